/*
 * Saves the configuration to small tables in one folder and loads it back. Each read empties its
 * list first, then ReadTable opens the folder and hands every record to a callback that adds it
 * through the configuration's Add methods. Each write takes a snapshot under the matching lock,
 * builds a scratch table, and swaps it in through a saved-copy name, so an interrupted write
 * leaves either the old table or a saved copy that the next reader or writer restores. The field
 * indices used in reads and writes follow the field order of the dictionaries built here.
 * FolderUse either registers the folder in a shared list or opens a private one.
 */
#include "db/server/ffsrcfgs.h"

#include "db/server/ffsrafld.h"
#include "db/server/ffsrcfgt.h"
#include "db/server/ffsrobj.h"
#include "platform/rtl/files.h"

namespace {

std::unique_ptr<TffServerDataDict> NewDict() { return std::make_unique<TffServerDataDict>(4096); }

// Every field gets the same fixed values for the remaining AddField arguments.
void AddField(TffServerDataDict& d, const char* name, TffFieldType type, Integer units = 0) {
  d.AddField(name, "", type, units, 0, false, nullptr);
}

std::unique_ptr<TffServerDataDict> InfoDict() {
  auto d = NewDict();
  AddField(*d, "ServerName", fftShortString, 31);
  AddField(*d, "MaxRAM", fftWord32);
  // Field order fixes the record indices: ServerName 0, MaxRAM 1, these booleans 2 to 10, ports 11
  // to 16, UseEncrypt 17, ReadOnly 18, intervals 19 to 23, then 24 to 27.
  for (const char* n : {"IsSecure", "AutoUp", "AutoMini", "DebugLog", "UseSingleUser", "UseIPXSPX", "IPXSPXLFB",
                        "UseTCPIP", "TCPIPLFB"}) {
    AddField(*d, n, fftBoolean);
  }
  for (const char* n : {"TCPPort", "UDPPortSr", "UDPPortCl", "IPXSocketSr", "IPXSocketCl", "SPXSocket"}) {
    AddField(*d, n, fftInt32);
  }
  AddField(*d, "UseEncrypt", fftBoolean);
  AddField(*d, "ReadOnly", fftBoolean);
  for (const char* n : {"LstMsgIntvl", "KAInterval", "KARetries", "Priority", "TCPInterface"}) {
    AddField(*d, n, fftInt32);
  }
  AddField(*d, "NoAutoSaveCfg", fftBoolean);
  AddField(*d, "TempStoreSize", fftInt16);
  AddField(*d, "CollectEnabld", fftBoolean);
  AddField(*d, "CollectFreq", fftInt32);
  return d;
}

std::unique_ptr<TffServerDataDict> AliasDict() {
  auto d = NewDict();
  AddField(*d, "Alias", fftShortString, 31);
  // The lengths 31 and 219 match the limits AddAlias enforces, so an accepted alias always fits
  // its fields.
  AddField(*d, "Path", fftShortString, 219);
  AddField(*d, "CheckDisk", fftBoolean);
  // The pin as "device:inode"; tables written before pins end at CheckDisk
  // and read as aliases without one.
  AddField(*d, "Pin", fftShortString, 41);
  return d;
}

// The password hash is a salted slow hash string, so the field that held a
// 32-bit hash in older tables is text here; a table with the old field
// reads as users without a usable password.
constexpr Integer kPwdHashLength = 127;

std::unique_ptr<TffServerDataDict> UserDict() {
  auto d = NewDict();
  AddField(*d, "User", fftShortString, 31);
  AddField(*d, "LastName", fftShortString, 31);
  AddField(*d, "FirstName", fftShortString, 31);
  AddField(*d, "PwdHash", fftShortString, kPwdHashLength);
  // Rights is read back with GetByte(4).
  AddField(*d, "Rights", fftByteArray, 1);
  return d;
}

}  // namespace

// Keeps the configuration folder open for the length of one read or write.
class TffConfigTables::FolderUse {
 public:
  FolderUse(TffConfigTables& t, bool readOnly) : list_(t.folders_) {
    if (list_) {
      list_->BeginWrite();
      try {
        // The list is changed only under its write lock. If AddFolder throws, the lock is released
        // and the error is passed on.
        folder_ = list_->AddFolder(t.folder_, readOnly, &t.bm_);
      } catch (...) {
        list_->EndWrite();
        throw;
      }
      list_->EndWrite();
    } else {
      // With no shared list, the folder is private and closes when this object is destroyed.
      own_ = std::make_unique<TffSrFolder>(t.folder_, readOnly, &t.bm_);
      folder_ = own_.get();
    }
  }
  ~FolderUse() {
    if (list_) {
      list_->BeginWrite();
      // Each FolderUse that added the folder to the list removes it again under the write lock.
      list_->DeleteFolder(folder_);
      list_->EndWrite();
    }
  }
  TffSrFolder& operator*() const { return *folder_; }

 private:
  TffSrFolderList* list_;
  std::unique_ptr<TffSrFolder> own_;
  TffSrFolder* folder_ = nullptr;
};

TffConfigTables::TffConfigTables(TffServerConfiguration& cfg, TffBufferManager& bufMgr, std::string folder,
                                 TffSrFolderList* folders)
    : cfg_(cfg), bm_(bufMgr), folder_(std::move(folder)), folders_(folders) {}
TffConfigTables::TffConfigTables(TffConfigTables&&) noexcept = default;
TffConfigTables::~TffConfigTables() = default;

void TffConfigTables::KeepFolderOpen() {
  // This only applies with a shared list. kept_ holds one FolderUse alive so the folder stays
  // listed between reads and writes.
  if (kept_ || !folders_) return;
  try {
    // If opening fails, nothing is kept and the error is swallowed.
    kept_ = std::make_unique<FolderUse>(*this, readOnly_);
  } catch (const std::exception&) {
    // Not kept: each use opens the folder itself and answers for it.
  }
}

void TffConfigTables::SetReadOnly(bool readOnly) {
  // Dropping the kept folder when the mode changes keeps it from staying open in the old mode; a
  // later KeepFolderOpen reopens it.
  if (readOnly != readOnly_) kept_.reset();
  readOnly_ = readOnly;
}

template <typename F>
void TffConfigTables::ReadTable(const char* table, F&& fn) {
  const bool readOnlyFolder = readOnly_;
  try {
    FolderUse folder(*this, readOnlyFolder);
    TffSimpleTables t(bm_, *folder);
    // A read-only folder skips restoring the saved copy, because the rename would write.
    if (!readOnlyFolder && !t.Exists(table)) {
      // Rule 5.
      const std::string saved = std::string("SAV") + (table + 3);
      if (t.Exists(saved)) t.Rename(saved, table);
    }
    // With no table, the callback never runs and the lists stay as the caller left them.
    if (!t.Exists(table)) return;
    t.Read(table, fn);
  } catch (const std::exception&) {
    // A configuration that cannot be read leaves the defaults.
  }
}

void TffConfigTables::ReadGeneralInfo() {
  ReadTable("FFSINFO", [this](const TffDataDictionary&, const TffSimpleRecord& r) {
    // The padlock is taken inside the callback, so it is held while a record is copied, not while
    // the table is opened.
    std::lock_guard g(cfg_.Padlock());
    TffGeneralInfo& gi = cfg_.GeneralInfo();
    gi.giServerName = r.GetShortString(0);
    gi.giMaxRAM = r.GetInt(1);
    gi.giIsSecure = r.GetBool(2);
    gi.giAutoUp = r.GetBool(3);
    gi.giAutoMini = r.GetBool(4);
    gi.giDebugLog = r.GetBool(5);
    gi.giSingleUser = r.GetBool(6);
    gi.giIPXSPX = r.GetBool(7);
    gi.giIPXSPXLFB = r.GetBool(8);
    gi.giTCPIP = r.GetBool(9);
    gi.giTCPIPLFB = r.GetBool(10);
    gi.giTCPPort = r.GetInt(11);
    gi.giUDPPortSr = r.GetInt(12);
    gi.giUDPPortCl = r.GetInt(13);
    gi.giIPXSocketSr = r.GetInt(14);
    gi.giIPXSocketCl = r.GetInt(15);
    gi.giSPXSocket = r.GetInt(16);
    gi.giAllowEncrypt = r.GetBool(17);
    gi.giReadOnly = r.GetBool(18);
    gi.giLastMsgInterval = r.GetInt(19);
    gi.giKAInterval = r.GetInt(20);
    gi.giKARetries = r.GetInt(21);
    gi.giPriority = r.GetInt(22);
    gi.giTCPInterface = r.GetInt(23);
    gi.giNoAutoSaveCfg = r.GetBool(24);
    // A 16-bit field into the low half of the 32-bit size.
    gi.giTempStoreSize = (gi.giTempStoreSize & ~0xFFFF) | (r.GetInt(25) & 0xFFFF);
    gi.giCollectEnabled = r.GetBool(26);
    gi.giCollectFreq = r.GetInt(27);
  });
}

void TffConfigTables::ReadAliases() {
  TffAliasList& list = cfg_.AliasList();
  // Emptying happens under the write lock, before the table is opened. If the read then fails, no
  // aliases remain.
  list.BeginWrite();
  list.Empty();
  list.EndWrite();
  ReadTable("FFSALIAS", [&](const TffDataDictionary& d, const TffSimpleRecord& r) {
    // The write lock is needed here because AddAlias does not lock the alias list itself.
    list.BeginWrite();
    try {
      // The pin is read only when a fourth short-string field exists. Older tables give an empty
      // TFolderId, and tables with fewer than three fields give CheckDisk false.
      const bool hasPin = d.FieldCount() >= 4 && d.GetFieldType(3) == fftShortString;
      cfg_.AddAlias(r.GetShortString(0), r.GetShortString(1), d.FieldCount() >= 3 && r.GetBool(2),
                    hasPin ? ffPinFromText(r.GetShortString(3)) : TFolderId{});
    } catch (const std::exception&) {
      // A record that cannot be an alias (a duplicate in another case, a
      // path too long) is skipped.
    }
    list.EndWrite();
  });
}

void TffConfigTables::ReadUsers() {
  {
    std::lock_guard g(cfg_.Padlock());
    cfg_.UserList().Empty();
  }
  ReadTable("FFSUSER", [&](const TffDataDictionary& d, const TffSimpleRecord& r) {
    std::string hash;
    // The hash is taken only from a text field at index 3. A table whose fourth field has another
    // type leaves the hash empty, and ffVerifyPassword refuses empty hashes.
    if (d.FieldCount() > 3 && d.GetFieldType(3) == fftShortString) hash = r.GetShortString(3);
    try {
      // AddUser takes the padlock itself.
      cfg_.AddUser(r.GetShortString(0), r.GetShortString(1), r.GetShortString(2), std::move(hash), r.GetByte(4));
    } catch (const std::exception&) {
      // Duplicates are skipped.
    }
  });
}

void TffConfigTables::ReadKeyProcs() {
  {
    std::lock_guard g(cfg_.Padlock());
    cfg_.KeyProcList().Empty();
  }
  ReadTable("FFSINDEX", [&](const TffDataDictionary&, const TffSimpleRecord& r) {
    try {
      cfg_.AddKeyProc(r.GetShortString(0), r.GetShortString(1), r.GetInt(2), r.GetShortString(3),
                      r.GetShortString(4), r.GetShortString(5));
    } catch (const std::exception&) {
      // Duplicates and unusable paths are skipped.
    }
  });
}

TffResult TffConfigTables::WriteTable(const char* table, const char* saved, const char* scratch,
                                      const std::function<void(TffSimpleTables&)>& build) {
  // step records the last stage that finished, and the undo path reads it.
  int step = 0;
  try {
    FolderUse folder(*this, false);
    TffSimpleTables t(bm_, *folder);
    // Rule 5 before anything is deleted: a lone saved copy is the table.
    if (!t.Exists(table) && t.Exists(saved)) t.Rename(saved, table);
    // With the live table now certain, leftover saved and scratch copies from an interrupted write
    // are removed so the steps below start clean.
    if (t.Exists(saved)) t.Delete(saved);
    if (t.Exists(scratch)) t.Delete(scratch);
    try {
      build(t);  // rule 1
      step = 1;
      // stopAfter_ lets tests stop after stage 1, 2 or 3. EffStopForTests skips the undo, leaving
      // the files as they are at that stage.
      if (stopAfter_ == 1) throw EffStopForTests();
      if (t.Exists(table)) t.Rename(table, saved);  // rule 2
      step = 2;
      if (stopAfter_ == 2) throw EffStopForTests();
      t.Rename(scratch, table);  // rule 3
      step = 3;
      if (stopAfter_ == 3) throw EffStopForTests();
      if (t.Exists(saved)) t.Delete(saved);  // rule 4
      step = 4;
    } catch (const EffStopForTests&) {
      throw;
    } catch (...) {
      // Undo in reverse: the live table comes back, the scratch goes.
      try {
        // Only after stage 2 is the live table missing while its saved copy exists, so only then
        // is the copy renamed back. A failure after stage 3 leaves the new table live.
        if (step == 2 && !t.Exists(table) && t.Exists(saved)) t.Rename(saved, table);
        if (t.Exists(scratch)) t.Delete(scratch);
      } catch (const std::exception&) {
        // The next reader puts the saved copy back (rule 5).
      }
      throw;
    }
    // 0 means success. A result error returns its own code, and any other exception is converted.
    return 0;
  } catch (const EffStopForTests&) {
    throw;
  } catch (const EffResultError& e) {
    return e.Result();
  } catch (const std::exception& e) {
    return ConvertServerException(e, nullptr, true);
  }
}

TffResult TffConfigTables::WriteGeneralInfo() {
  return WriteTable("FFSINFO", "SAVINFO", "XXSINFO", [this](TffSimpleTables& t) {
    // The dictionary is rebuilt for each write, and the single record is written at the same
    // indices ReadGeneralInfo reads.
    auto d = InfoDict();
    TffSimpleRecord r(*d);
    r.Clear();
    bool encrypted;
    {
      std::lock_guard g(cfg_.Padlock());
      const TffGeneralInfo& gi = cfg_.GeneralInfo();
      // The encryption setting decides whether the new table is built encrypted.
      encrypted = gi.giAllowEncrypt;
      r.SetShortString(0, gi.giServerName);
      r.SetInt(1, gi.giMaxRAM);
      r.SetBool(2, gi.giIsSecure);
      r.SetBool(3, gi.giAutoUp);
      r.SetBool(4, gi.giAutoMini);
      r.SetBool(5, gi.giDebugLog);
      r.SetBool(6, gi.giSingleUser);
      r.SetBool(7, gi.giIPXSPX);
      r.SetBool(8, gi.giIPXSPXLFB);
      r.SetBool(9, gi.giTCPIP);
      r.SetBool(10, gi.giTCPIPLFB);
      r.SetInt(11, gi.giTCPPort);
      r.SetInt(12, gi.giUDPPortSr);
      r.SetInt(13, gi.giUDPPortCl);
      r.SetInt(14, gi.giIPXSocketSr);
      r.SetInt(15, gi.giIPXSocketCl);
      r.SetInt(16, gi.giSPXSocket);
      r.SetBool(17, gi.giAllowEncrypt);
      r.SetBool(18, gi.giReadOnly);
      r.SetInt(19, gi.giLastMsgInterval);
      r.SetInt(20, gi.giKAInterval);
      r.SetInt(21, gi.giKARetries);
      r.SetInt(22, gi.giPriority);
      r.SetInt(23, gi.giTCPInterface);
      r.SetBool(24, gi.giNoAutoSaveCfg);
      r.SetInt(25, gi.giTempStoreSize);
      r.SetBool(26, gi.giCollectEnabled);
      r.SetInt(27, gi.giCollectFreq);
    }
    // Build writes only the scratch name; the swap is left to WriteTable.
    t.Build("XXSINFO", *d, encrypted, {r});
  });
}

TffResult TffConfigTables::WriteAliases() {
  return WriteTable("FFSALIAS", "SAVALIAS", "XXSALIAS", [this](TffSimpleTables& t) {
    auto d = AliasDict();
    std::vector<TffSimpleRecord> recs;
    TffAliasList& list = cfg_.AliasList();
    list.BeginRead();
    // Items returns copies, so the read lock is released before records are made and the table is
    // built.
    const auto items = list.Items();
    list.EndRead();
    for (const auto& a : items) {
      TffSimpleRecord r(*d);
      r.Clear();
      r.SetShortString(0, a.Name);
      r.SetShortString(1, a.Path);
      r.SetBool(2, a.CheckDisk);
      r.SetShortString(3, ffPinText(a.Pin));
      recs.push_back(std::move(r));
    }
    bool encrypted;
    {
      std::lock_guard g(cfg_.Padlock());
      // The encryption flag lives in the general record, which the padlock guards.
      encrypted = cfg_.GeneralInfo().giAllowEncrypt;
    }
    t.Build("XXSALIAS", *d, encrypted, recs);
  });
}

TffResult TffConfigTables::WriteUsers() {
  return WriteTable("FFSUSER", "SAVUSER", "XXSUSER", [this](TffSimpleTables& t) {
    auto d = UserDict();
    std::vector<TffSimpleRecord> recs;
    bool encrypted;
    {
      // The users are copied into records under the padlock, and the table is built after it is
      // released.
      std::lock_guard g(cfg_.Padlock());
      encrypted = cfg_.GeneralInfo().giAllowEncrypt;
      const TffUserList& users = cfg_.UserList();
      for (Integer i = 0; i < users.Count(); ++i) {
        const TffUserItem& u = users.Item(i);
        TffSimpleRecord r(*d);
        r.Clear();
        r.SetShortString(0, u.UserID);
        r.SetShortString(1, u.LastName);
        r.SetShortString(2, u.FirstName);
        r.SetShortString(3, u.PasswordHash);
        r.SetByte(4, u.Rights);
        recs.push_back(std::move(r));
      }
    }
    t.Build("XXSUSER", *d, encrypted, recs);
  });
}
