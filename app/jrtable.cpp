#include "app/jrtable.h"

#include <sodium.h>

#include <cassert>
#include <vector>

#include "app/jrpagecrypt.h"
#include "app/jrpagefields.h"
#include "app/jrprogress.h"
#include "app/jrsavedpages.h"
#include "app/jrsettings.h"
#include "app/jrstartrefusal.h"
#include "app/jrtabledefs.h"
#include "db/base/ffllexcp.h"
#include "db/remote/ffclcfg.h"
#include "db/client/ffdbbase.h"
#include "db/server/ffsrrbld.h"
#include "db/storage/ffsrbase.h"
#include "framework/stdate.h"
#include "framework/ststrs.h"
#include "platform/gui/dialogs.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/files.h"

namespace {

// A table of the journal put back by hand (note 6).
bool RestoredJournalTable(const TffRecordMisfit& m) {
  return m.kind != TffRecordMisfit::Ahead && (AnsiSameText(m.table, std::string(jr::kJournalTable)) ||
                                              AnsiSameText(m.table, std::string(jr::kPasswordTable)));
}

// Runs `work` in one engine transaction of `db`: committed when it returns,
// rolled back when it or the commit fails.
template <class F>
void InTransaction(TffDatabase& db, F&& work) {
  TffBaseServerEngine* engine = db.Engine();
  const TffDatabaseID id = db.GetDatabaseID();
  ffCheckResult(engine->TransactionStart(id, false));
  try {
    work();
  } catch (...) {
    engine->TransactionRollback(id);
    throw;
  }
  if (const TffResult r = engine->TransactionCommit(id)) {
    // A failed commit (a full disk) leaves its transaction open. Left so,
    // the next save would start a level nested in it, whose commit reaches
    // no disk, and the tables' close would roll every later save back.
    engine->TransactionRollback(id);
    ffCheckResult(r);
  }
}

// The database alias of the journal's data folder.
constexpr const char* kAlias = "Quorvel";

// The journal's session, on its own engine.
constexpr const char* kSession = "QuorvelSession";

// Present while a first start makes the tables.
constexpr const char* kFirstStartMark = "jrtables.new";

// Makes the empty file `path` in `folder`, durably: file and folder entry.
void PutMark(TffFileSystem& fs, const std::string& folder, const std::string& path) {
  TffFileInfoPtr fi = ffNewFileInfo(path, "new", nullptr, &fs);
  ffOpenFile(fi.get(), true, ffcShareExclusive, true, true);
  ffFlushFile(fi.get());
  ffCloseFile(fi.get());
  fs.SyncFolder(folder);
}

}  // namespace

TfmTables::TfmTables(TComponent* owner, std::string programFolder, std::string pageKey, TffFileSystem* fs)
    : TForm(owner),
      programFolder_(IncludeTrailingPathDelimiter(programFolder)),
      pageKey_(std::move(pageKey)) {
  SetName("fmTables");
  // The journal works on its own engine alone, never on a server. Its
  // client is bound to that engine, and made the default, before any
  // session, database or table exists: naming a database or table looks
  // for an alias of that name through its session, and a session of the
  // library's automatic client would connect as FF2.INI says (to a server
  // of this user on the local socket, which asks for a log-on).
  ffServerEngine = new TffServerEngine(this, fs);
  ffServerEngine->SetMaxRAM(50);
  // Note 5: the folder's journals wait for the database's open. The
  // journal's saves are committed without before images, so the check
  // would have had nothing to ask either.
  ffServerEngine->OnRecoveryCheck = [](TffServerEngine&) {};
  AskKeepRestored = [](const std::string& question) {
    return MessageBox(question, jr::kRestoredTableCaption, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) == IDYES;
  };
  ffClient = new TffClient(this);
  ffClient->SetClientName("JRClient");
  ffClient->SetTimeOut(0);
  ffClient->SetServerEngine(ffServerEngine);
  ffClient->SetIsDefault(true);
  ffSession = new TffSession(this);
  ffSession->SetClientName(ffClient->ClientName());
  // The database and tables name the session before they get their own
  // names. The session takes that name only in OpenSession, so the alias
  // look-up finds no session to open here: opening one would start the
  // engine before its alias names this folder's data.
  ffDatabase1 = new TffDatabase(this);
  ffDatabase1->SetSessionName(kSession);
  ffDatabase1->SetDatabaseName("jrdbnDataBase");
  tblPassword_ = new TffTable(this);
  tblPassword_->SetSessionName(kSession);
  tblPassword_->SetDatabaseName("jrdbnDataBase");
  tblQuorvel = new TffTable(this);
  tblQuorvel->SetSessionName(kSession);
  tblQuorvel->SetDatabaseName("jrdbnDataBase");
}

void TfmTables::Start() { AsAStart([this] { StartTables(); }); }

void TfmTables::AsAStart(const std::function<void()>& step) {
  try {
    step();
  } catch (const jr::ETold&) {
    throw;
  } catch (const EffFolderInUse&) {
    throw;  // already the person's words: which folder, and what to close
  } catch (const EDatabaseError& e) {
    throw jr::StartFailure(ffServerEngine->FileSystem(), programFolder_, e);
  } catch (const EffException& e) {
    throw jr::StartFailure(ffServerEngine->FileSystem(), programFolder_, e);
  }
}

void TfmTables::StartTables() {
  const std::string folder = jr::DataFolder(programFolder_);
  if (!dataHold_) dataHold_ = std::make_unique<TffFolderHold>(folder);
  OpenSession();
  const std::string journal = jr::TableFile(programFolder_, jr::kJournalTable);
  const std::string password = jr::TableFile(programFolder_, jr::kPasswordTable);
  TffFileSystem& fs = ffServerEngine->FileSystem();
  // A pack that a crash cut between its renames leaves a table's file under
  // another name until the table is next opened: the swap is finished first,
  // or the table would look missing (and both missing, a first start).
  for (std::string_view table : {jr::kJournalTable, jr::kPasswordTable}) {
    ffsrRecoverTableSwap(fs, folder, std::string(table));
  }
  const std::string mark = IncludeTrailingPathDelimiter(folder) + kFirstStartMark;
  if (fs.Exists(mark) || (!FileExists(journal) && !FileExists(password))) {
    // A first start: two empty tables of the journal's layout, made under a
    // mark. A start that finds the mark (a first start a crash cut short)
    // makes them again, whatever the crash left of them: one table alone
    // would stop every start, and a torn one would not open. The mark goes,
    // durably, before a page can be saved into the tables.
    PutMark(fs, folder, mark);
    // Opening the database first replays the folder's journals, which may
    // name the tables.
    TffDatabaseID db = 0;
    Connect([&] { db = ffDatabase1->GetDatabaseID(); });
    NoteRecovery();
    for (const std::string& table : {journal, password}) {
      if (fs.Exists(table)) fs.Delete(table);
    }
    ffCheckResult(ffServerEngine->TableBuild(db, false, std::string(jr::kJournalTable), false,
                                             *jr::JournalTableDictionary()));
    ffCheckResult(ffServerEngine->TableBuild(db, false, std::string(jr::kPasswordTable), false,
                                             *jr::PasswordTableDictionary()));
    ffDatabase1->Close();
    fs.Delete(mark);
    fs.SyncFolder(folder);
  }
  if (!FileExists(journal)) throw Exception("Quorvel Table Not Found");
  tblQuorvel->SetTableName(journal);
  tblQuorvel->SetIndexName("InternalID");
  if (!FileExists(password)) throw Exception("Password File Not Found");
  tblPassword_->SetTableName(password);
  tblPassword_->SetIndexName("InternalID");
  SetTablesActive(true);
}

TfmTables::~TfmTables() {
  try {
    SetTablesActive(false);
  } catch (...) {
  }
}

bool TfmTables::OpenSession() {
  ffWriteClientProtocol("Single User");
  ffClient->SetServerEngine(ffServerEngine);
  ffClient->Close();
  ffClient->Open();
  ffSession->Close();
  ffSession->SetClientName(ffClient->ClientName());
  ffSession->SetSessionName(kSession);
  // Before the engine starts: its recovery visits the alias's folder.
  PointAliasAtDataFolder();
  ffSession->Open();
  ffDatabase1->SetSessionName(ffSession->SessionName());
  ffDatabase1->SetAliasName(kAlias);
  // The tables find their database through this session.
  tblPassword_->SetSessionName(ffSession->SessionName());
  tblQuorvel->SetSessionName(ffSession->SessionName());
  return true;
}

void TfmTables::PointAliasAtDataFolder() {
  // The alias is kept in the configuration tables of the program folder, so
  // a folder that was copied, moved or restored from a file backup brings
  // the path of the folder it came from. Left so, the copy would open (and
  // its engine's recovery visit) the original's tables, or, the original
  // gone, not start at all. The alias is made to name this folder's data at
  // every start, before the engine reads any table through it.
  ffServerEngine->LoadConfiguration();
  TffAliasList& aliases = ffServerEngine->Configuration().AliasList();
  const std::string folder = jr::DataFolder(programFolder_);
  bool changed = false;
  aliases.BeginWrite();
  try {
    const std::string before = aliases.Path(kAlias);
    aliases.Delete(kAlias);
    ffServerEngine->Configuration().AddAlias(kAlias, folder, false);
    changed = aliases.Path(kAlias) != before;
  } catch (...) {
    aliases.EndWrite();
    throw;
  }
  aliases.EndWrite();
  if (changed) ffCheckResult(ffServerEngine->WriteAliases());
}

void TfmTables::SetTablesActive(bool on) {
  Application->ProcessMessages();
  if (on) {
    try {
      const bool opening = !ffDatabase1->Connected();
      if (opening && !ReadyToOpen()) return;
      Connect([&] { ffDatabase1->SetConnected(true); });
      if (opening) NoteRecovery();
      KeepOrStopRestored();
      OpenTable(*tblPassword_);
      OpenTable(*tblQuorvel);
    } catch (const jr::ETold&) {
      throw;
    } catch (const EffFolderInUse&) {
      throw;  // already the person's words: which folder, and what to close
    } catch (const Exception& e) {
      // A start tells its own faults (Start); after a tool, the window
      // that tells this one is the tool's.
      if (!openedOnce_) throw;
      throw jr::ETold(jr::NotReopenedWords(jr::CauseOf(e)), e.Message());
    }
    openedOnce_ = true;
  } else {
    // The key goes first: whatever the tables hold when they open again (a
    // restore may bring another journal), a password opens it anew.
    key_.reset();
    olderPages_ = false;
    tblQuorvel->Close();
    tblPassword_->Close();
    ffDatabase1->SetConnected(false);
  }
}

void TfmTables::SetTablesExclusive(bool on) {
  tblPassword_->SetExclusive(on);
  tblQuorvel->SetExclusive(on);
}

void TfmTables::SetPageIndex(const std::string& name) { tblQuorvel->SetIndexName(name); }

void TfmTables::Connect(const std::function<void()>& open) {
  try {
    open();
  } catch (const Exception& e) {
    // The engine refused the folder before writing anything; the person
    // hears why in words of the journal's own, read from the files.
    const std::string folder = jr::DataFolder(programFolder_);
    std::optional<jr::EStartRefused> refusal =
        jr::StartRefusal(ffServerEngine->FileSystem(), folder, PagesTableFile(), e);
    if (refusal) throw *refusal;
    throw;
  }
}

std::string TfmTables::PagesTableFile() const {
  return ResolvePathCase(jr::TableFile(programFolder_, jr::kJournalTable));
}

void TfmTables::NoteRecovery() {
  TffRecoveryReport report;
  ffCheckResult(ffServerEngine->DatabaseRecovery(ffDatabase1->GetDatabaseID(), report));
  TffFileSystem& fs = ffServerEngine->FileSystem();
  // Note 7: another account's journals that the open could not set aside
  // (a shared folder with the sticky bit). Those the person gave up at an
  // earlier start are neither asked about nor told again; those he gives
  // up at this one are told once, and remembered where they stay.
  TIniFile ini(programFolder_ + "jrconfig.ini");
  std::vector<std::string> givenUpNow;
  std::erase_if(report.foreign, [&](const TffForeignFile& f) {
    if (!f.aside.empty() || !AnsiSameText(ExtractFileExt(f.file), std::string(".") + ffcJournalExt)) return false;
    if (jr::SavesGivenUp(fs, ini, f.file)) return true;
    if (!goOnWithout_) return false;
    givenUpNow.push_back(f.file);
    return true;
  });
  if (!givenUpNow.empty()) openLoss_.AddNotSetAside(givenUpNow);
  givenUpInPlace_.insert(givenUpInPlace_.end(), givenUpNow.begin(), givenUpNow.end());
  // Read before the tables open: which pages the files set aside hold is
  // told against the pages table as recovery left it.
  openLoss_.Add(report, fs, PagesTableFile());
  // The engine's own words name its files and checks: the journal says it
  // in its own (app/jrfoldermodes.h).
  folderWithoutModes_ = report.modesNotKept.empty() ? std::string() : ResolvePathCase(jr::DataFolder(programFolder_));
  restored_.clear();
  for (const TffRecordMisfit& m : report.recordMisfits) {
    if (RestoredJournalTable(m)) restored_.push_back(m);
  }
}

void TfmTables::OpenTable(TffTable& table) {
  try {
    table.Open();
  } catch (const EffDatabaseError& e) {
    // The table's files hold states that do not go together: the person
    // hears which file and what to put back, the engine's words go along.
    const Integer code = e.ErrorCode();
    if (code != ffMapServerErrorCode(ffcErrBlockAfterHeader) && code != ffMapServerErrorCode(ffcErrTableFilesDiffer) &&
        code != ffMapServerErrorCode(ffcErrTablesOfCommitDiffer))
      throw;
    const std::string file = IncludeTrailingPathDelimiter(jr::DataFolder(programFolder_)) +
                             ExtractFileName(ChangeFileExt(table.TableName(), ".FF2"));
    throw jr::EStartRefused(jr::TableApartWords(ResolvePathCase(file)), e.Message());
  }
}

void TfmTables::AskKeepRestoredTable(const TffRecordMisfit& m) {
  if (accepted_.count(m.table) != 0 || keep_.count(m.table) != 0) return;
  std::optional<int32_t> newest;
  if (AnsiSameText(m.table, std::string(jr::kJournalTable)))
    newest = jr::NewestPageIn(ffServerEngine->FileSystem(), m.file);
  if (!AskKeepRestored(jr::KeepRestoredQuestion(m, newest))) {
    // Nothing was written: the engine refuses the table at its open
    // until it is put back or kept, so the next start asks again.
    throw jr::EStartRefused(jr::RestoredStopWords(m), "");
  }
  keep_.insert(m.table);
}

void TfmTables::KeepOrStopRestored() {
  for (const TffRecordMisfit& m : restored_) {
    if (accepted_.count(m.table) != 0) continue;
    AskKeepRestoredTable(m);
    // The engine has the folder open, and the process holds it: the
    // acceptance goes through the open folder's own record.
    ffCheckResult(ffServerEngine->AcceptRestoredTable(jr::DataFolder(programFolder_), m.table));
    accepted_.insert(m.table);
    keep_.erase(m.table);
  }
}

bool TfmTables::ReadyToOpen() {
  waitForStep_ = false;
  TffFileSystem& fs = ffServerEngine->FileSystem();
  const std::string folder = jr::DataFolder(programFolder_);
  // The engine's own plan, as its open makes it: the same judgement of
  // whose each journal is, and of the tables against the folder's record.
  TffFolderRecovery plan;
  try {
    plan = ffPlanFolderRecovery(fs, folder);
  } catch (const Exception&) {
    return true;  // the open meets the same failure, and tells it (Connect)
  }
  // A folder the open refuses is told in the refusal's own words (Connect).
  if (!plan.report.refused.empty() || !plan.report.error.empty()) return true;
  for (const TffRecordMisfit& m : plan.report.recordMisfits) {
    if (RestoredJournalTable(m)) AskKeepRestoredTable(m);
  }
  if (goOnWithout_) return true;
  TffRecoveryReport waiting;
  TIniFile ini(programFolder_ + "jrconfig.ini");
  for (const auto& [file, owner] : plan.foreign) {
    // One given up where it stays (note 7) is not asked about again.
    if (AnsiSameText(ExtractFileExt(file), std::string(".") + ffcJournalExt) && !jr::SavesGivenUp(fs, ini, file))
      waiting.foreign.push_back({file, owner, ""});
  }
  for (const std::string& aside : jr::SavesNotGivenUp(fs, folder, ini))
    waiting.foreign.push_back({jr::NameBeforeSetAside(aside), "", aside});
  if (waiting.foreign.empty()) return true;
  openLoss_.Add(waiting, fs, PagesTableFile());
  waitForStep_ = true;
  assert(!goOnWithout_);
  return false;
}

void TfmTables::GoOnWithoutWaitingSaves() {
  goOnWithout_ = true;
  waitForStep_ = false;
  // The start's own open, which waited for the person's answer.
  AsAStart([this] { SetTablesActive(true); });
  // Once the open set them aside: a start cut short before it asks again.
  TIniFile ini(programFolder_ + "jrconfig.ini");
  jr::RememberSavesGivenUp(ffServerEngine->FileSystem(), ini, jr::DataFolder(programFolder_), givenUpInPlace_);
}

std::string TfmTables::TakeOpenLoss() { return openLoss_.Take(); }

std::vector<std::string> TfmTables::SetAsideFiles() {
  const std::string folder = jr::DataFolder(programFolder_);
  std::vector<std::string> files = jr::SetAsideJournalFiles(folder);
  // Given up where they stay (note 7): set aside all the same.
  TIniFile ini(programFolder_ + "jrconfig.ini");
  for (std::string& f : jr::SavesGivenUpInPlace(ffServerEngine->FileSystem(), folder, ini))
    files.push_back(std::move(f));
  return files;
}

std::string TfmTables::SetAsidePages() {
  return jr::PagesSentence(jr::PagesSavedIn(ffServerEngine->FileSystem(), SetAsideFiles(), PagesTableFile()));
}

bool TfmTables::FindRecord(int32_t day) {
  if (tblQuorvel->IsEmpty()) return false;
  if (tblQuorvel->IndexName() != "DateIndex") tblQuorvel->SetIndexName("DateIndex");
  return tblQuorvel->FindKey({TVariant::FromDateTime(StDate::DayNumberToDateTime(day))});
}

const jr::TDataKey& TfmTables::Key() const {
  if (!key_) throw Exception("The journal is locked: its password has not been given");
  return *key_;
}

bool TfmTables::FindPageByDate(int32_t day, jr::TPageRecord& page, std::string& text) {
  if (!FindRecord(day)) return false;
  jr::TPageFields f;
  f.InternalID = tblQuorvel->FieldByName("InternalID")->AsInteger();
  f.Date = tblQuorvel->FieldByName("Date")->AsDateTime();
  f.Time = tblQuorvel->FieldByName("Time")->AsDateTime();
  const std::string stored = tblQuorvel->FieldByName("Page")->AsString();
  f.Font = tblQuorvel->FieldByName("Font")->AsInteger();
  f.Size = tblQuorvel->FieldByName("Size")->AsInteger();
  f.Italic = tblQuorvel->FieldByName("Italic")->AsBoolean();
  f.Underline = tblQuorvel->FieldByName("Underline")->AsBoolean();
  f.Bold = tblQuorvel->FieldByName("Bold")->AsBoolean();
  f.EditorColor = tblQuorvel->FieldByName("EditorColor")->AsInteger();
  f.TextColor = tblQuorvel->FieldByName("TextColor")->AsInteger();
  const jr::TDataKey& key = Key();
  page = jr::PageRecordOf(f);
  // The stored date is what the text was sealed for: a text moved to
  // another record fails here.
  if (jr::IsSealedPage(stored)) text = jr::OpenSealedPage(key, page.DayNumber, stored);
  else if (olderPages_) text = ScrambleShortString(stored, pageKey_);
  else throw Exception(std::string(jr::kPageUnreadable));
  return true;
}

void TfmTables::SavePage(jr::TPageRecord& page, const std::string& text) {
  jr::TPageFields f = jr::PageFieldsOf(page);
  f.Page = jr::SealPage(Key(), page.DayNumber, text);
  bool editing = false;
  if (page.Id >= 0) {
    tblQuorvel->SetIndexName("InternalID");
    editing = tblQuorvel->FindKey({TVariant(page.Id)});
  }
  // One transaction for the text and the fields: the text's stream commits
  // on its own otherwise, and a crash between the two commits kept the new
  // text under the old formatting.
  try {
    InTransaction(*ffDatabase1, [&] { WritePage(f, editing); });
  } catch (const Exception& e) {
    CancelPageEdit();
    // Told by the cause the engine names (a full disk); its own words, which
    // name its codes and paths, go along as the details.
    throw jr::ETold(jr::PageNotSavedWords(jr::CauseOf(e)), e.Message());
  } catch (...) {
    CancelPageEdit();
    throw;
  }
  if (!editing) {
    // The new record's id, so the next save edits it instead of adding
    // a second record for the date.
    if (FindRecord(page.DayNumber)) page.Id = tblQuorvel->FieldByName("InternalID")->AsInteger();
  }
}

void TfmTables::CancelPageEdit() {
  if (tblQuorvel->State() == dsEdit || tblQuorvel->State() == dsInsert) tblQuorvel->Cancel();
}

void TfmTables::WritePage(const jr::TPageFields& f, bool editing) {
  if (editing) tblQuorvel->Edit();
  else tblQuorvel->Append();
  tblQuorvel->FieldByName("Date")->SetAsDateTime(f.Date);
  tblQuorvel->FieldByName("Time")->SetAsDateTime(f.Time);
  tblQuorvel->FieldByName("Page")->SetAsString(f.Page);
  tblQuorvel->FieldByName("Font")->SetAsInteger(f.Font);
  tblQuorvel->FieldByName("Size")->SetAsInteger(f.Size);
  tblQuorvel->FieldByName("Italic")->SetAsBoolean(f.Italic);
  tblQuorvel->FieldByName("Underline")->SetAsBoolean(f.Underline);
  tblQuorvel->FieldByName("Bold")->SetAsBoolean(f.Bold);
  tblQuorvel->FieldByName("EditorColor")->SetAsInteger(f.EditorColor);
  tblQuorvel->FieldByName("TextColor")->SetAsInteger(f.TextColor);
  tblQuorvel->Post();
}

std::string TfmTables::Where() const {
  return ResolvePathCase(jr::TableFile(programFolder_, jr::kPasswordTable));
}

std::optional<std::string> TfmTables::Stored() {
  if (tblPassword_->IsEmpty()) return std::nullopt;
  tblPassword_->First();
  return tblPassword_->FieldByName("Password")->AsString();
}

void TfmTables::Replace(const std::string& value) {
  InTransaction(*ffDatabase1, [&] {
    // Record by record, so the removal is part of the transaction.
    tblPassword_->First();
    while (!tblPassword_->IsEmpty()) tblPassword_->Delete();
    tblPassword_->Append();
    tblPassword_->FieldByName("Password")->SetAsString(value);
    tblPassword_->Post();
  });
}

void TfmTables::Unlock(const jr::TDataKey& key, bool sealOlderPages) {
  key_ = key.Copy();
  olderPages_ = sealOlderPages;
  if (sealOlderPages) {
    SealOlderPages();
    olderPages_ = false;
  }
}

void TfmTables::SealOlderPages() {
  const jr::TDataKey& key = Key();
  // The records to seal first, then each found again by its id: the writes
  // move the table's cursor.
  std::vector<int32_t> older;
  tblQuorvel->SetIndexName("InternalID");
  tblQuorvel->First();
  while (!tblQuorvel->Eof()) {
    if (!jr::IsSealedPage(tblQuorvel->FieldByName("Page")->AsString()))
      older.push_back(tblQuorvel->FieldByName("InternalID")->AsInteger());
    tblQuorvel->Next();
  }
  for (const int32_t id : older) {
    if (!tblQuorvel->FindKey({TVariant(id)})) continue;
    const std::string stored = tblQuorvel->FieldByName("Page")->AsString();
    if (jr::IsSealedPage(stored)) continue;
    const int32_t day = StDate::DayNumberFromDateTime(tblQuorvel->FieldByName("Date")->AsDateTime());
    std::string text = ScrambleShortString(stored, pageKey_);
    const std::string sealed = jr::SealPage(key, day, text);
    sodium_memzero(text.data(), text.size());
    // One page per transaction: a page is scrambled or sealed, never torn,
    // and a sealing cut short goes on from the pages still scrambled.
    try {
      InTransaction(*ffDatabase1, [&] {
        tblQuorvel->Edit();
        tblQuorvel->FieldByName("Page")->SetAsString(sealed);
        tblQuorvel->Post();
      });
    } catch (...) {
      if (tblQuorvel->State() == dsEdit) tblQuorvel->Cancel();
      throw;
    }
  }
}

namespace {

// How long a pack's job may report nothing before the wait for it ends. A
// job reports every ten records; the longest silences of a genuine pack (one
// large page copied, a commit, the swap of the files) take seconds.
constexpr Int64 kPackStallMs = 5 * 60 * 1000;

}  // namespace

void TfmTables::PackTables() {
  std::unique_ptr<TfmProgress, TComponentDeleter> progress(new TfmProgress(this));
  progress->Show();
  ffDatabase1->Open();
  try {
    for (TffTable* t : {tblPassword_, tblQuorvel}) {
      progress->SetPercent(0);
      TffRebuildID id = 0;
      ffCheckResult(ffDatabase1->PackTable(t->TableName(), id));
      // The job runs on the engine's thread; this one keeps the window
      // alive and waits a little between looks, so the job has the machine.
      // A job reports every few records, so a long time without a change
      // means it has stopped: the wait ends there instead of for ever.
      TffRebuildStatus status{};
      TffRebuildStatus seen{};
      Int64 lastChange = MonotonicMs();
      for (;;) {
        bool finished = false;
        ffCheckResult(ffSession->GetRebuildStatus(id, finished, status));
        if (finished) break;
        if (status.rsSnapshotTime != seen.rsSnapshotTime || status.rsRecsRead != seen.rsRecsRead ||
            status.rsRecsWritten != seen.rsRecsWritten) {
          seen = status;
          lastChange = MonotonicMs();
        } else if (MonotonicMs() - lastChange > kPackStallMs) {
          throw Exception("Packing " + t->TableName() + " made no progress for " +
                          std::to_string(kPackStallMs / 60000) +
                          " minutes; Quorvel stopped waiting for it. Start Quorvel again before "
                          "packing again.");
        }
        progress->SetPercent(status.rsPercentDone);
        Application->ProcessMessages();
        SleepMs(10);
      }
      // A job that failed left its table as it was; the user hears why.
      ffCheckResult(status.rsErrorCode);
      Application->ProcessMessages();
    }
    progress->SetPercent(100);
  } catch (...) {
    ffDatabase1->Close();
    throw;
  }
  ffDatabase1->Close();
}

namespace {

// Holds the data form without an owner and hands its work through.
class TTableJournal : public jr::TJournalData {
 public:
  explicit TTableJournal(std::unique_ptr<TfmTables, TComponentDeleter> form) : form_(std::move(form)) {}
  void SetTablesActive(bool on) override { form_->SetTablesActive(on); }
  bool FindPageByDate(int32_t day, jr::TPageRecord& page, std::string& text) override {
    return form_->FindPageByDate(day, page, text);
  }
  void SavePage(jr::TPageRecord& page, const std::string& text) override { form_->SavePage(page, text); }
  void PackTables() override { form_->PackTables(); }
  jr::TPasswordStore& Passwords() override { return form_->Passwords(); }
  std::string TakeOpenLoss() override { return form_->TakeOpenLoss(); }
  bool OpenLossStepBringsBack() override { return form_->OpenLossStepBringsBack(); }
  bool SavesWaitForAStep() override { return form_->SavesWaitForAStep(); }
  void GoOnWithoutWaitingSaves() override { form_->GoOnWithoutWaitingSaves(); }
  std::vector<std::string> SetAsideFiles() override { return form_->SetAsideFiles(); }
  std::string SetAsidePages() override { return form_->SetAsidePages(); }
  std::string FolderWithoutPermissions() override { return form_->FolderWithoutPermissions(); }

 private:
  std::unique_ptr<TfmTables, TComponentDeleter> form_;
};

}  // namespace

std::unique_ptr<jr::TJournalData> OpenTableJournal(const std::string& programFolder,
                                                   const std::string& pageKey, TffFileSystem* fs) {
  std::unique_ptr<TfmTables, TComponentDeleter> form(new TfmTables(nullptr, programFolder, pageKey, fs));
  form->Start();
  return std::make_unique<TTableJournal>(std::move(form));
}
