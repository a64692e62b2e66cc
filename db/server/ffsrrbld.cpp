#include "db/server/ffsrrbld.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include "db/server/ffsreng.h"
#include "db/storage/ffconvff.h"
#include "db/storage/ffsrbase.h"
#include "db/storage/fftbbase.h"
#include "db/storage/fftbdata.h"
#include "db/storage/fftbindx.h"
#include "platform/rtl/files.h"

namespace {

std::string FilePath(const std::string& folder, const std::string& base, const std::string& ext) {
  return IncludeTrailingPathDelimiter(folder) + base + "." + ext;
}

std::string IntentPath(const std::string& folder, const std::string& table) {
  return FilePath(folder, table, "SWP");
}

// `written` tells whether the whole text went to the file.
void WriteIntent(TffFileSystem& fs, const std::string& path, const std::string& text, bool& written) {
  TffFileInfoPtr fi = ffNewFileInfo(path, "SWP", nullptr, &fs);
  ffOpenFile(fi.get(), true, ffcShareExclusive, true, true);
  ffWriteFile(fi.get(), DWORD(text.size()), text.data());
  written = true;
  ffFlushFile(fi.get());
  ffCloseFile(fi.get());
}

std::string ReadIntent(TffFileSystem& fs, const std::string& path) {
  TffFileInfoPtr fi = ffNewFileInfo(path, "SWP", nullptr, &fs);
  ffOpenFile(fi.get(), false, ffcShareAll, false, false);
  const UInt64 size = ffGetFileSize(fi.get()).Value();
  std::string text(size_t(std::min<UInt64>(size, 4096)), '\0');
  if (!text.empty()) ffReadFileExactAt(fi.get(), TffInt64{}, DWORD(text.size()), text.data());
  ffCloseFile(fi.get());
  return text;
}

// The lines of an intent; none for one cut short, which names nothing
// reliable. Such an intent was never acted on, because the renames start
// only after it is durable.
std::optional<std::vector<std::string>> IntentLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      lines.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (lines.size() < 3 || start != text.size()) return std::nullopt;
  return lines;
}

// The steps of a swap; each can run again after an interruption.
void RunSwap(TffFileSystem& fs, const std::string& folder, const std::string& table, const std::string& newName,
             const std::string& saveName, const std::vector<std::string>& exts) {
  // The old files move aside only while their new counterparts still wait
  // (a file only the old table has, marked "-", always goes).
  for (const std::string& x : exts) {
    const bool oldOnly = !x.empty() && x[0] == '-';
    const std::string e = oldOnly ? x.substr(1) : x;
    const std::string n = FilePath(folder, newName, e), t = FilePath(folder, table, e);
    if ((oldOnly || fs.Exists(n)) && fs.Exists(t)) ffRenameFile(t, FilePath(folder, saveName, e), &fs);
  }
  fs.SyncFolder(folder);
  for (const std::string& x : exts) {
    if (!x.empty() && x[0] == '-') continue;
    const std::string n = FilePath(folder, newName, x);
    if (fs.Exists(n)) ffRenameFile(n, FilePath(folder, table, x), &fs);
  }
  fs.SyncFolder(folder);
  for (const std::string& x : exts) {
    const std::string s = FilePath(folder, saveName, !x.empty() && x[0] == '-' ? x.substr(1) : x);
    if (fs.Exists(s)) ffDeleteFile(s, &fs);
  }
  ffDeleteFile(IntentPath(folder, table), &fs);
  fs.SyncFolder(folder);
}

}  // namespace

std::vector<std::string> ffsrTableExtensions(const TffDataDictionary& dict) {
  std::vector<std::string> exts{"FF2"};
  for (Integer i = 1; i < dict.FileCount(); ++i) exts.push_back(dict.GetFileExtension(i));
  return exts;
}

namespace {

// Takes back an intent that may not have reached the disk whole; false when
// it could not be removed and so stays for the next open to act on.
bool WithdrawIntent(TffFileSystem& fs, const std::string& folder, const std::string& table) noexcept {
  const std::string path = IntentPath(folder, table);
  try {
    if (fs.Exists(path)) ffDeleteFile(path, &fs);
  } catch (const std::exception&) {
    return false;
  }
  try {
    fs.SyncFolder(folder);
  } catch (const std::exception&) {
    // The intent is gone for every later open on this system; only a power
    // loss before the folder reaches the disk could bring it back.
  }
  return true;
}

// Whether the intent the next open finds would be carried out; when it
// cannot be read back, whether it was written whole.
bool IntentStaysWhole(TffFileSystem& fs, const std::string& folder, const std::string& table, bool written) noexcept {
  try {
    return IntentLines(ReadIntent(fs, IntentPath(folder, table))).has_value();
  } catch (const std::exception&) {
    return written;
  }
}

}  // namespace

std::string ffsrSwapTables(TffFileSystem& fs, const std::string& folder, const std::string& table,
                           const std::string& newName, const std::string& saveName,
                           const std::vector<std::string>& exts) {
  std::string text = newName + "\n" + saveName + "\n";
  for (const std::string& e : exts) text += e + "\n";
  // The intent is durable before the first rename: from here on, every
  // open of the table finishes the swap.
  bool written = false;
  try {
    WriteIntent(fs, IntentPath(folder, table), text, written);
    fs.SyncFolder(folder);
  } catch (const std::exception&) {
    // An intent left whole on disk, durable or not, is carried out by the
    // next open: the failure is answered only once it is gone, or when what
    // stays is cut short (the next open removes it unread). One that stays
    // whole makes a swap that has begun.
    if (WithdrawIntent(fs, folder, table) || !IntentStaysWhole(fs, folder, table, written)) throw;
  }
  try {
    RunSwap(fs, folder, table, newName, saveName, exts);
  } catch (const std::exception& e) {
    // Past the intent the swap cannot be taken back: every open of the
    // table finishes it, so it is done, only not yet in place.
    return e.what();
  }
  return "";
}

void ffsrRecoverTableSwap(TffFileSystem& fs, const std::string& folder, const std::string& table) {
  const std::string path = IntentPath(folder, table);
  if (!fs.Exists(path)) return;
  const std::optional<std::vector<std::string>> read = IntentLines(ReadIntent(fs, path));
  if (!read) {
    ffDeleteFile(path, &fs);
    fs.SyncFolder(folder);
    return;
  }
  const std::vector<std::string>& lines = *read;
  for (const std::string& l : lines)
    if (l.empty() || l == "-" || l.find('/') != std::string::npos || l.find("..") != std::string::npos) return;
  const std::vector<std::string> exts(lines.begin() + 2, lines.end());
  RunSwap(fs, folder, table, lines[0], lines[1], exts);
}

namespace {

// The names of the files in `folder` matching `pattern`.
std::vector<std::string> FilesMatching(const std::string& folder, const std::string& pattern) {
  std::vector<std::string> names;
  TSearchRec sr;
  if (FindFirst(IncludeTrailingPathDelimiter(folder) + pattern, faReadOnly | faHidden | faSysFile | faArchive, sr) ==
      0) {
    do {
      if ((sr.Attr & faDirectory) == 0) names.push_back(sr.Name);
    } while (FindNext(sr) == 0);
    FindClose(sr);
  }
  return names;
}

// True for a file of a table the rebuilds name: a prefix, digits, a dot.
bool IsRebuildCopy(const std::string& file) {
  for (const char* prefix : {"_PACKSV", "_PACK", "_REST"}) {
    const size_t n = std::strlen(prefix);
    if (file.compare(0, n, prefix) != 0) continue;
    size_t i = n;
    while (i < file.size() && file[i] >= '0' && file[i] <= '9') ++i;
    return i > n && i < file.size() && file[i] == '.';
  }
  return false;
}

}  // namespace

void ffsrRemoveRebuildLeftovers(TffFileSystem& fs, const std::string& folder) noexcept {
  // A clean-up: whatever fails here leaves a file behind, never a table
  // worse off, and the next open of the folder tries again.
  try {
    for (const std::string& intent : FilesMatching(folder, "*.SWP")) {
      ffsrRecoverTableSwap(fs, folder, intent.substr(0, intent.size() - 4));
    }
    // A swap still pending may need its copy.
    if (!FilesMatching(folder, "*.SWP").empty()) return;
    bool removed = false;
    for (const std::string& name : FilesMatching(folder, "_*")) {
      if (!IsRebuildCopy(name)) continue;
      try {
        fs.Delete(FilePath(folder, name.substr(0, name.find('.')), name.substr(name.find('.') + 1)));
        removed = true;
      } catch (const std::exception&) {
        // Kept until the next open of the folder.
      }
    }
    if (removed) fs.SyncFolder(folder);
  } catch (const std::exception&) {
    // As above: the leftovers stay until the folder is next opened.
  }
}

std::string ffsrFreeTableName(const std::string& folder, const std::string& prefix) {
  const std::string p = prefix.substr(0, 31);
  // Not the first free number: a rebuild cut short leaves journals of its
  // copy that a person may move out and put back after a later rebuild
  // (of any table) built its own copy under that name, and the journals
  // would meet a file they did not write, be taken as overtaken by later
  // saves, and be counted lost. Under a name of its own, the copy the
  // cleanup removed is gone for them, and they write nothing.
  for (;;) {
    const std::string name = p + std::to_string(ffNewStateId());
    if (!FileExists(FilePath(folder, name, "FF2"))) return name;
  }
}

// ============================================================================
// Threads
// ============================================================================

TffSrRebuildThread::TffSrRebuildThread(TffServerEngine& engine, std::unique_ptr<TffSrRebuildJob> job)
    : TThread(true), engine_(engine), job_(std::move(job)), statusID_(job_->statusID) {}

TffSrRebuildThread::~TffSrRebuildThread() = default;

void TffSrRebuildThread::Begin() {
  if (TffResult r = engine_.seTransactionStart(*job_->db, false, false)) throw EffResultError(r);
}

void TffSrRebuildThread::Commit() {
  if (engine_.seTransactionCommit(*job_->db) != 0) {
    engine_.seTransactionRollback(*job_->db);
    ffRaiseServer(fferrCommitFailed);
  }
}

void TffSrRebuildThread::Progress(Integer read, Integer written) {
  engine_.RebuildList().UpdateProgress(job_->statusID, read, written, 0);
}

void TffSrRebuildThread::Execute() {
  // Rebuilds have no deadline: they run until done or stopped.
  ffSetOperationTimeout(0);
  Integer read = 0, written = 0;
  TffResult result;
  try {
    result = Work(read, written);
  } catch (const EffResultError& e) {
    result = e.Result();
  } catch (const std::exception& e) {
    result = engine_.ConvertException(e);
  }
  if (job_->db->Transaction()) engine_.seTransactionRollback(*job_->db);
  for (auto* c : {&job_->source, &job_->target}) {
    if (*c) (*c)->Free();
    c->reset();
  }
  engine_.RebuildList().UpdateProgress(job_->statusID, read, written, result);
  engine_.RebuildList().MarkFinished(job_->statusID);
  job_->db->Free();
}

// ---- Pack -------------------------------------------------------------------------------

TffSrPackThread::~TffSrPackThread() {
  Terminate();
  if (!Suspended()) WaitFor();
}

TffResult TffSrPackThread::Work(Integer& read, Integer& written) {
  TffSrCursor& src = *job_->source;
  TffSrCursor& dst = *job_->target;
  const TffServerDataDict& dict = src.Dictionary();
  const Integer recLen = dict.GetRecordLength();
  const Integer commitEvery = std::max<Integer>(1, 1048576 / recLen);
  Integer autoIncField = -1;
  const bool hasAutoInc = dst.Dictionary().HasAutoIncField(autoIncField);
  DWORD autoIncMax = 0;
  std::vector<Byte> rec(static_cast<size_t>(recLen));
  std::vector<Byte> out(static_cast<size_t>(dst.Dictionary().GetRecordLength()));
  Begin();
  Integer nextCommit = commitEvery;
  Int64 blobBytes = 0;
  TffInt64 ref{};
  for (;;) {
    if (Terminated()) throw EffResultError(ffrcServerNotStarted);  // the engine is stopping
    ref = src.Table().GetNextRecordSeq(job_->db->Transaction(), ref, rec.data());
    if (ref.Value() == 0) break;
    ++read;
    Byte* copy = rec.data();
    if (job_->fieldMap) {
      if (TffResult r = MapRecord(rec.data(), out.data(), blobBytes)) return r;
      copy = out.data();
    } else {
      for (Integer f = 0; f < dict.FieldCount(); ++f) {
        if (!ffIsBLOBType(dict.GetFieldType(f)) || dict.IsRecordFieldNull(f, rec.data())) continue;
        TffInt64 oldNr, newNr;
        std::memcpy(&oldNr.iLow, rec.data() + dict.GetFieldOffset(f), 4);
        std::memcpy(&oldNr.iHigh, rec.data() + dict.GetFieldOffset(f) + 4, 4);
        DWORD len = 0;
        if (TffResult r = src.BLOBGetLength(oldNr, len)) return r;
        blobBytes += len;
        if (TffResult r = dst.CopyBLOB(src, oldNr, newNr)) return r;
        dict.SetRecordField(f, rec.data(), &newNr);
      }
    }
    if (TffResult r = dst.InsertRecordNoDefault(copy, ffsltNone)) return r;
    if (hasAutoInc) {
      DWORD v = 0;
      if (!dst.Dictionary().GetRecordField(autoIncField, copy, &v)) autoIncMax = std::max(autoIncMax, v);
    }
    ++written;
    // Commits along the way keep one transaction from holding much more
    // than the buffer manager's RAM: every 1 MB of records, 10 MB of BLOB
    // data, or when the RAM in use passes its limit by a tenth.
    const Integer maxRAM = engine_.BufferManager().GetMaxRAM();
    if (read >= nextCommit || blobBytes >= 10485760 ||
        engine_.BufferManager().GetRAMUsed() >= maxRAM + maxRAM / 10) {
      if (read >= nextCommit) nextCommit += commitEvery;
      blobBytes = 0;
      Commit();
      Begin();
    }
    if (read % 10 == 0) Progress(read, written);
  }
  if (hasAutoInc) dst.SetAutoIncValue(autoIncMax);
  Commit();
  // Both tables close before their files are renamed.
  const std::string folder = job_->db->Folder()->GetPath();
  std::vector<std::string> exts = ffsrTableExtensions(dst.Dictionary());
  for (const std::string& e : ffsrTableExtensions(src.Dictionary()))
    if (std::find(exts.begin(), exts.end(), e) == exts.end()) exts.push_back("-" + e);
  job_->source->Free();
  job_->target->Free();
  job_->source.reset();
  job_->target.reset();
  engine_.TableList().RemoveUnusedTables();
  // The swap puts another file under the table's name: no journal of the
  // folder that names it may be left complete on disk, or the next start
  // would write the old file's blocks into the new one.
  try {
    job_->db->Folder()->TransactionMgr()->SettleForSwap();
  } catch (...) {
    engine_.seDeleteTable(*job_->db, job_->targetName);
    throw;
  }
  const std::string save = ffsrFreeTableName(folder, "_PACKSV");
  std::string left;
  try {
    left = ffsrSwapTables(engine_.FileSystem(), folder, job_->tableName, job_->targetName, save, exts);
  } catch (...) {
    // Taken back: the table is the old one, and the new one is not wanted.
    engine_.seDeleteTable(*job_->db, job_->targetName);
    throw;
  }
  // The table's name holds another file now, which no live snapshot saw
  // there (whether the swap finished or its next open finishes it).
  std::vector<std::string> kept;
  for (const std::string& e : exts) kept.push_back(e[0] == '-' ? e.substr(1) : e);
  engine_.BufferManager().NoteFilesReplaced(ffTableFileNames(folder, job_->tableName, kept));
  if (!left.empty())
    engine_.LogErrorFmt("Rebuild of %s: the next open of the table finishes its swap (%s)",
                        {job_->tableName, left}, false);
  return 0;
}

namespace {

std::string FieldLabel(const TffSrFieldMapField& f) { return f.name + " (" + ffFieldTypeName(f.type) + ")"; }

bool IsEmptyString(const Byte* v, TffFieldType t) {
  switch (t) {
    case fftShortString:
    case fftShortAnsiStr:
    case fftNullString:
    case fftNullAnsiStr: return v[0] == 0;
    case fftWideString: return v[0] == 0 && v[1] == 0;
    default: return false;
  }
}

}  // namespace

TffResult TffSrPackThread::MapRecord(const Byte* src, Byte* out, Int64& blobBytes) {
  const TffSrFieldMapList& map = *job_->fieldMap;
  const TffDataDictionary& sd = job_->source->Dictionary();
  const TffDataDictionary& td = job_->target->Dictionary();
  td.InitRecord(out);
  for (Integer i = 0; i < map.Count(); ++i) {
    const TffSrFieldMapField& sf = map.SourceField(i);
    const TffSrFieldMapField& tf = map.TargetField(i);
    if (sd.IsRecordFieldNull(sf.number, src)) continue;
    const Byte* sv = src + sf.offset;
    if (ffIsBLOBType(tf.type)) {
      if (IsEmptyString(sv, sf.type)) continue;
      TffInt64 nr{};
      if (ffIsBLOBType(sf.type)) {
        TffInt64 old;
        std::memcpy(&old.iLow, sv, 4);
        std::memcpy(&old.iHigh, sv + 4, 4);
        DWORD len = 0;
        if (TffResult r = job_->source->BLOBGetLength(old, len)) return r;
        blobBytes += len;
        // The copy's own number goes into the field: no empty BLOB is left
        // behind in its place.
        if (TffResult r = job_->target->CopyBLOB(*job_->source, old, nr)) return r;
      } else {
        blobBytes += sf.length;
        if (TffResult r = job_->target->BLOBAdd(nr)) return r;
        Integer n = sf.length;
        const Byte* data = sv;
        if (sf.type == fftShortString || sf.type == fftShortAnsiStr) {
          n = sv[0];
          data = sv + 1;
        }
        if (n > 0) {
          if (TffResult r = job_->target->BLOBWrite(nr, 0, DWORD(n), data)) return r;
        }
      }
      td.SetRecordField(tf.number, out, &nr);
      continue;
    }
    if (ffIsBLOBType(sf.type)) ffRaiseServer(179, {FieldLabel(sf), FieldLabel(tf)});
    // Converted aside: setting the field copies it in and clears its null
    // flag (clearing the flag alone would zero the value).
    std::vector<Byte> value(size_t(tf.length), 0);
    if (ConvertFieldValue(sv, value.data(), sf.type, tf.type, tf.length, sf.length) != 0)
      ffRaiseServer(179, {FieldLabel(sf), FieldLabel(tf)});
    td.SetRecordField(tf.number, out, value.data());
  }
  // Required fields the map left empty are present with zero bytes; a
  // required BLOB gets an empty BLOB of its own.
  for (Integer f = 0; f < td.FieldCount(); ++f) {
    if (!td.GetFieldRequired(f) || !td.IsRecordFieldNull(f, out)) continue;
    if (ffIsBLOBType(td.GetFieldType(f))) {
      TffInt64 nr{};
      if (TffResult r = job_->target->BLOBAdd(nr)) return r;
      td.SetRecordField(f, out, &nr);
    } else {
      td.SetRecordFieldNull(f, out, false);
    }
  }
  return 0;
}

// ---- Reindex ----------------------------------------------------------------------------

TffSrReindexThread::~TffSrReindexThread() {
  Terminate();
  if (!Suspended()) WaitFor();
}

TffResult TffSrReindexThread::Work(Integer& read, Integer& written) {
  TffSrCursor& src = *job_->source;
  auto* table = dynamic_cast<TffSrTable*>(&src.Table());
  if (table == nullptr) return ffrcInvalidIndexType;
  const Integer index = job_->index;
  const TffServerDataDict& dict = table->GetDictionary();
  std::vector<Byte> rec(size_t(dict.GetRecordLength())), key;
  // The whole rebuild is one transaction: the index is cleared and filled
  // again in it, so a failure part way leaves the old index as it was
  // rather than an index that misses records.
  Begin();
  TffSrTransaction* t = job_->db->Transaction();
  TffKeyIndexData kid;
  table->FillIndexInfo(index, kid);
  TffTransInfo ti = table->TransInfo(t);
  ffDeleteAllKeys(&ti, kid);
  TffInt64 ref{};
  for (;;) {
    if (Terminated()) throw EffResultError(ffrcServerNotStarted);
    ref = table->GetNextRecordSeq(t, ref, rec.data());
    if (ref.Value() == 0) break;
    ++read;
    bool ok;
    if (index == 0) {
      Byte k[8];
      ffPutDW(k, 0, ref.iLow);
      ffPutDW(k, 4, ref.iHigh);
      ok = table->InsertKey(t, 0, k, ref);
      if (!ok) ffRaiseServer(85);
    } else {
      if (!table->BuildKey(index, rec.data(), key)) {
        if (dict.IsIndexKeyUserDefined(index)) return ffrcKeyViol;
        continue;
      }
      ok = table->InsertKey(t, index, key.data(), ref);
      if (!ok) return ffrcKeyViol;
    }
    ++written;
    if (read % 10 == 0) Progress(read, written);
  }
  Commit();
  return 0;
}

// ---- Record count -----------------------------------------------------------------------

TffSrGetRecordCountThread::~TffSrGetRecordCountThread() {
  Terminate();
  if (!Suspended()) WaitFor();
}

TffResult TffSrGetRecordCountThread::Work(Integer& read, Integer& written) {
  Integer count = 0;
  const TffResult r = job_->source->GetRecordCount(count);
  read = count;
  written = count;
  return r;
}

// ============================================================================
// Engine operations
// ============================================================================

void TffServerEngine::AddRebuildThread(std::unique_ptr<TThread> thread) {
  TThread* t = thread.get();
  {
    std::lock_guard g(rebuildThreadsMutex_);
    // Finished jobs go when the next one comes.
    std::erase_if(rebuildThreads_, [](const std::unique_ptr<TThread>& p) { return p->Finished(); });
    rebuildThreads_.push_back(std::move(thread));
  }
  t->Start();
}

void TffServerEngine::StopRebuildThreads() noexcept {
  std::vector<std::unique_ptr<TThread>> threads;
  {
    std::lock_guard g(rebuildThreadsMutex_);
    threads.swap(rebuildThreads_);
  }
  // No rebuild outlives the engine: each is asked to stop and joined.
  for (auto& t : threads) t->Terminate();
  threads.clear();
}

namespace {

// A database of the job's own on the caller's folder, with a padlock of its
// own: the job's thread never waits for the client's calls (a client call
// may be waiting for the table the job holds).
std::shared_ptr<TffSrDatabase> NewJobDatabase(TffServerEngine& e, TffSrDatabase& from) {
  e.FolderList().BeginWrite();
  TffSrFolder* folder;
  try {
    folder = e.FolderList().AddFolder(from.Folder()->GetPath(), e.GetIsReadOnly(), &e.BufferManager());
  } catch (...) {
    e.FolderList().EndWrite();
    throw;
  }
  e.FolderList().EndWrite();
  auto db = std::make_shared<TffSrDatabase>(from.Session(), from.Alias(), folder, omReadWrite, smShared, 0, false,
                                            std::make_shared<TffPadlock>());
  e.Handles().Add(db);
  return db;
}

Integer RecordCountOf(TffSrCursor& c) {
  TffTransInfo ti = c.Table().TransInfo(c.Database().Transaction());
  TffRecordInfo info;
  ffGetRecordInfo(c.Table().GetFileInfo(0), &ti, info);
  return info.riRecCount;
}

// Frees what a start made when it fails.
void DropJob(TffSrRebuildJob& job) {
  for (auto* c : {&job.source, &job.target}) {
    if (*c) (*c)->Free();
    c->reset();
  }
  if (job.db) job.db->Free();
}

// Opens the job's source table exclusively for the job's own database; a
// failed open leaves no cursor behind. The table closes with the cursor.
void OpenJobSource(TffServerEngine& e, TffSrRebuildJob& job, const TffName& indexName, Integer indexID) {
  job.source = e.NewCursor(job.db, 0);
  try {
    job.source->Open(job.tableName, indexName, 0, false, 0, smExclusive, omReadWrite, indexID);
  } catch (...) {
    job.source->Free();
    job.source.reset();
    throw;
  }
  job.source->SetCloseTable(true);
}

// The source table's key routines lent to the target, under the target's
// name, for the user-keyed indexes of the target's dictionary (171 when the
// source has none for one of them), for as long as the target is being
// built and opened: the open table keeps the routines it bound, and the
// source's own entries keep their library loaded.
class TffLentKeyProcs {
 public:
  TffLentKeyProcs(TffServerEngine& e, const std::string& folder, const std::string& source, const std::string& target,
                  const TffDataDictionary& dict)
      : config_(e.Configuration()), folder_(folder), target_(target) {
    std::lock_guard g(config_.Padlock());
    TffKeyProcList& list = config_.KeyProcList();
    try {
      for (Integer i = 1; i < dict.IndexCount(); ++i) {
        if (!dict.IsIndexKeyUserDefined(i)) continue;
        const Integer at = list.IndexOf(folder, source, i);
        if (at < 0) ffRaiseServer(fferrNoKeyProcs);
        const TffKeyProcItem& item = list.Item(at);
        config_.AddKeyProc(folder, target, i, item.DLL, item.BuildKeyName, item.CompareKeyName);
        lent_.push_back(i);
      }
    } catch (...) {
      Return();
      throw;
    }
  }
  ~TffLentKeyProcs() {
    std::lock_guard g(config_.Padlock());
    Return();
  }
  TffLentKeyProcs(const TffLentKeyProcs&) = delete;
  TffLentKeyProcs& operator=(const TffLentKeyProcs&) = delete;

 private:
  // REQUIRES: the configuration's padlock held.
  void Return() noexcept {
    for (Integer i : lent_) config_.KeyProcList().Delete(folder_, target_, i);
    lent_.clear();
  }

  TffServerConfiguration& config_;
  std::string folder_, target_;
  std::vector<Integer> lent_;
};

// Builds the job's target under a free name with `prefix`; a failed build
// leaves neither cursor nor file. The target is marked as a rebuild copy and
// closes with its cursor. Its data file header keeps the joint commits of
// the table it replaces (rule 23): the swap would lose them otherwise.
void BuildJobTarget(TffServerEngine& e, TffSrRebuildJob& job, const std::string& prefix,
                    const TffDataDictionary& dict) {
  job.targetName = ffsrFreeTableName(job.db->Folder()->GetPath(), prefix);
  job.target = e.NewCursor(job.db, 0);
  try {
    TffLentKeyProcs lent(e, job.db->Folder()->GetPath(), job.tableName, job.targetName, dict);
    job.target->Build(job.targetName, dict, 0, false, 0, smExclusive, omReadWrite, job.tableName);
  } catch (...) {
    job.target->Free();
    job.target.reset();
    e.seDeleteTable(*job.db, job.targetName);
    throw;
  }
  job.target->Table().SetAttributeBit(2);
  job.target->SetCloseTable(true);
}

}  // namespace

TffResult TffServerEngine::seStartRebuild(
    TffDatabaseID databaseID, const TffName& tableName, TffResult refusal, Byte action, Byte failAction,
    TffRebuildID& rebuildID, const std::function<TffResult(TffSrDatabase&, TffSrRebuildJob&, Integer&)>& prepare,
    const std::function<std::unique_ptr<TThread>(std::unique_ptr<TffSrRebuildJob>)>& makeThread) {
  rebuildID = TffRebuildID(-1);
  if (GetIsReadOnly()) return ffrcTableReadOnly;
  TffSrActive<TffSrDatabase> db;
  if (TffResult r = seCheckDatabaseIDAndGet(databaseID, db)) return r;
  if (TffResult r = seDatabaseRights(*db, TffSrRequest::ChangeStructure, tableName)) return r;
  ffSetDeadline(db->Timeout());
  if (refusal != 0) return refusal;
  if (TffResult r = db->Extenders().Notify(db.get(), action, failAction)) return r;
  auto job = std::make_unique<TffSrRebuildJob>();
  TffResult r = Guard([&]() -> TffResult {
    seCheckTableName(tableName, false);
    ffsrRecoverTableSwap(*fs_, db->Folder()->GetPath(), tableName);
    job->db = NewJobDatabase(*this, *db);
    job->tableName = tableName;
    Integer total = 0;
    if (TffResult rc = prepare(*db, *job, total)) return rc;
    rebuildID = job->statusID = rebuilds_.AddRebuild(intptr_t(db->Session().Client().Handle()), total)->RebuildID();
    return 0;
  });
  if (r != 0) {
    if (job->target) {
      // The target table goes with its file.
      const std::string name = job->targetName;
      job->target->Free();
      job->target.reset();
      tables_.RemoveUnusedTables();
      seDeleteTable(*db, name);
    }
    DropJob(*job);
    rebuildID = TffRebuildID(-1);
    return r;
  }
  AddRebuildThread(makeThread(std::move(job)));
  return 0;
}

TffResult TffServerEngine::TablePack(TffDatabaseID databaseID, const TffName& tableName, TffRebuildID& rebuildID) {
  return seStartRebuild(
      databaseID, tableName, 0, ffeaBeforeTabPack, ffeaTabPackFail, rebuildID,
      [&](TffSrDatabase& db, TffSrRebuildJob& job, Integer& total) -> TffResult {
        TffSrFolder& folder = *db.Folder();
        if (folder.PackSrcTableVersion != 0) folder.SetExistingTableVersion(folder.PackSrcTableVersion);
        try {
          OpenJobSource(*this, job, "", 0);
        } catch (...) {
          folder.SetExistingTableVersion(0);
          throw;
        }
        folder.SetExistingTableVersion(0);
        total = RecordCountOf(*job.source);
        TffServerDataDict dict(DWORD(job.source->Dictionary().GetBlockSize()));
        dict.Assign(&job.source->Dictionary());
        BuildJobTarget(*this, job, "_PACK", dict);
        return 0;
      },
      [&](std::unique_ptr<TffSrRebuildJob> job) { return std::make_unique<TffSrPackThread>(*this, std::move(job)); });
}

TffResult TffServerEngine::TableReindex(TffDatabaseID databaseID, const TffName& tableName, const TffName& indexName,
                                        Integer indexID, TffRebuildID& rebuildID) {
  return seStartRebuild(
      databaseID, tableName, 0, ffeaBeforeRebuildIndex, ffeaRebuildIndexFail, rebuildID,
      [&](TffSrDatabase&, TffSrRebuildJob& job, Integer& total) -> TffResult {
        OpenJobSource(*this, job, indexName, indexID);
        job.index = job.source->IndexID();
        total = RecordCountOf(*job.source);
        job.source->Table().AcquireTableLock(job.source->CursorOwner(), ffsltExclusive);
        return 0;
      },
      [&](std::unique_ptr<TffSrRebuildJob> job) { return std::make_unique<TffSrReindexThread>(*this, std::move(job)); });
}

TffResult TffServerEngine::TableGetRecCountAsync(TffCursorID cursorID, TffRebuildID& rebuildID) {
  rebuildID = TffRebuildID(-1);
  TffSrActive<TffSrCursor> c;
  if (TffResult r = seCheckIDAndGet<TffSrCursor>(cursorID, TffSrKind::Cursor, ffrcUnknownCursor, c)) return r;
  ffSetDeadline(c->Timeout());
  auto job = std::make_unique<TffSrRebuildJob>();
  TffResult r = Guard([&]() -> TffResult {
    job->db = NewJobDatabase(*this, c->Database());
    job->source = c->CloneCursor(omReadOnly, job->db);
    rebuildID = job->statusID =
        rebuilds_.AddRebuild(intptr_t(c->Database().Session().Client().Handle()), RecordCountOf(*c))->RebuildID();
    return 0;
  });
  if (r != 0) {
    DropJob(*job);
    rebuildID = TffRebuildID(-1);
    return r;
  }
  AddRebuildThread(std::make_unique<TffSrGetRecordCountThread>(*this, std::move(job)));
  return 0;
}

TffResult TffServerEngine::TableRestructure(TffDatabaseID databaseID, const TffName& tableName,
                                            const TffDataDictionary& dict, TStrings* fieldMap,
                                            TffRebuildID& rebuildID) {
  // Without a field map a restructure would replace the table by an empty
  // one: refused, so that an omitted map loses no records.
  return seStartRebuild(
      databaseID, tableName, fieldMap == nullptr ? ffrcInvalidRestructure : 0, ffeaBeforeTabRestructure,
      ffeaTabRestructureFail, rebuildID,
      [&](TffSrDatabase&, TffSrRebuildJob& job, Integer& total) -> TffResult {
        if (TffResult rc = dict.CheckNameLengths()) return rc;
        OpenJobSource(*this, job, "", 0);
        const TffDataDictionary& old = job.source->Dictionary();
        total = RecordCountOf(*job.source);
        // A user-keyed index takes the routines of the same index of the
        // table, so it must be one there too with the same key length; a new
        // one has no routines to take but for an empty table.
        const Integer common = std::min(old.IndexCount(), dict.IndexCount());
        for (Integer i = 1; i < dict.IndexCount(); ++i) {
          if (!dict.IsIndexKeyUserDefined(i)) continue;
          if (i >= common ? total > 0
                          : !old.IsIndexKeyUserDefined(i) || old.GetIndexKeyLength(i) != dict.GetIndexKeyLength(i))
            return ffrcInvalidRestructure;
        }
        job.fieldMap = std::make_unique<TffSrFieldMapList>(old, dict);
        if (TffResult rc = job.fieldMap->AddStringList(*fieldMap)) return rc;
        for (Integer i = 0; i < job.fieldMap->Count(); ++i) {
          const TffSrFieldMapField& sf = job.fieldMap->SourceField(i);
          const TffSrFieldMapField& tf = job.fieldMap->TargetField(i);
          const bool blobs = ffIsBLOBType(sf.type) || ffIsBLOBType(tf.type);
          if ((blobs && ffIsBLOBType(sf.type) && !ffIsBLOBType(tf.type)) ||
              (!blobs && ConvertFieldValue(nullptr, nullptr, sf.type, tf.type, tf.length, sf.length) != 0))
            ffRaiseServer(179, {sf.name, tf.name});
        }
        BuildJobTarget(*this, job, "_REST", dict);
        return 0;
      },
      [&](std::unique_ptr<TffSrRebuildJob> job) { return std::make_unique<TffSrPackThread>(*this, std::move(job)); });
}
