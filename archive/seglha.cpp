/*
 * Splits one LHA archive across numbered segment files and joins it back, using the inherited
 * TCompLHA operations. Compress builds the data archive in a temporary file and lists it into a
 * byte catalogue. That catalogue is packed into a small scan archive, and then a set header, the
 * scan archive and the data archive are streamed through WriteSet, which opens the next segment
 * when the current one's capacity_ is used up. Scan, Expand and Verify reverse this through
 * ReadSet: the catalogue comes first, then the data archive is copied out to a temporary file and
 * handed to the base class. Every operation starts with Begin and ends with ReleaseSet, and
 * TTempFiles removes the work files however it ends.
 */
#include "archive/seglha.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "platform/gui/dialogs.h"
#include "platform/rtl/dateutils.h"
#include "platform/rtl/files.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace {

// Largest piece moved in one transfer, and the step at which progress is reported.
constexpr Integer kPiece = 8192;

// Little-endian writers and readers used for every number in segment headers and catalogue
// records: 0x1234 goes out as bytes 34 12.
void PutU16(std::string& s, Word v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}
void PutU32(std::string& s, Cardinal v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
Cardinal GetU32(const Byte* p) {
  return static_cast<Cardinal>(p[0]) | (static_cast<Cardinal>(p[1]) << 8) |
         (static_cast<Cardinal>(p[2]) << 16) | (static_cast<Cardinal>(p[3]) << 24);
}
Word GetU16(const Byte* p) { return static_cast<Word>(p[0] | (p[1] << 8)); }

// True for a leading drive letter such as "A:" or "c:". SegmentFolder maps such a drive onto
// MediaFolder, and Prompt treats it as a removable disk.
bool HasDrive(const std::string& s) {
  return s.size() >= 2 && s[1] == ':' &&
         ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
}

// Free bytes on the volume of `folder`, measured at its nearest existing
// ancestor (the folder itself may not exist yet); -1 when unknown.
Int64 FolderFree(const std::string& folder) {
  // Walks up from the expanded path until a folder exists: for "/mnt/usb/sets/new" where only
  // "/mnt/usb" exists, the free space of "/mnt/usb" is measured. It stops when ExtractFileDir no
  // longer shortens the path, and falls back to "/" when nothing is left.
  std::string f = ExcludeTrailingPathDelimiter(ExpandFileName(folder));
  while (!f.empty() && !DirectoryExists(f)) {
    std::string up = ExtractFileDir(f);
    if (up == f) break;
    f = up;
  }
  return DiskFree(f.empty() ? "/" : f);
}

// Size of a whole file. A file that cannot be opened raises, and Compress turns that into its own
// error.
Int64 SizeOf(const std::string& file) {
  TFileStream s(file, fmOpenRead | fmShareDenyNone);
  return s.Size();
}

}  // namespace

// ---- catalogue ---------------------------------------------------------------------------------

std::string EncodeSegCatalogue(const std::vector<TSegCatalogueRecord>& records) {
  // Each record is one length byte, the name cut to 255 bytes, a zero byte, the method byte and 22
  // bytes of fields, so len + 24 bytes in all: a 7-byte name takes 31. Sizes, date and data
  // position are stored as 32 bits.
  std::string out;
  for (const TSegCatalogueRecord& r : records) {
    const std::string name = r.Name.substr(0, 255);
    out.push_back(static_cast<char>(name.size()));
    out += name;
    out.push_back('\0');
    out.push_back(static_cast<char>(r.Info.Method));
    PutU32(out, static_cast<Cardinal>(r.Info.PackedSize));
    PutU32(out, static_cast<Cardinal>(r.Info.OriginalSize));
    PutU32(out, static_cast<Cardinal>(r.Info.DateTime));
    PutU16(out, r.Info.Attribute);
    out.push_back(static_cast<char>(r.Info.HeaderLevel));
    PutU16(out, r.Info.CRC);
    PutU32(out, static_cast<Cardinal>(r.Info.DataPosition));
  }
  return out;
}

std::vector<TSegCatalogueRecord> DecodeSegCatalogue(const std::string& bytes,
                                                    const std::string& errorText) {
  std::vector<TSegCatalogueRecord> out;
  const Byte* p = reinterpret_cast<const Byte*>(bytes.data());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t len = p[pos];
    // A record that would run past the end raises ESegLHAError with errorText, so a cut catalogue
    // never yields a partial record.
    if (bytes.size() - pos < len + 24) throw ESegLHAError(errorText);
    TSegCatalogueRecord r;
    r.Name = bytes.substr(pos + 1, len);
    // f points at the method byte; the offsets below follow the layout EncodeSegCatalogue writes,
    // skipping the zero byte after the name.
    const Byte* f = p + pos + 1 + len + 1;
    // A method byte above coTCR is refused as a damaged catalogue.
    if (f[0] > coTCR) throw ESegLHAError(errorText);
    r.Info.Method = static_cast<TCompLHAMethod>(f[0]);
    r.Info.PackedSize = static_cast<Integer>(GetU32(f + 1));
    r.Info.OriginalSize = static_cast<Integer>(GetU32(f + 5));
    r.Info.DateTime = static_cast<Integer>(GetU32(f + 9));
    r.Info.Attribute = GetU16(f + 13);
    r.Info.HeaderLevel = f[15];
    r.Info.CRC = GetU16(f + 16);
    r.Info.DataPosition = static_cast<Integer>(GetU32(f + 18));
    // Catalogue records carry no encryption flag, so every decoded entry reads as not encrypted.
    r.Info.Encrypted = false;
    out.push_back(std::move(r));
    pos += len + 24;
  }
  return out;
}

// ---- temporary files -------------------------------------------------------------------------------

// The operation's three temporary files, each created exclusively and removed
// when the operation ends however it ends.
struct TSegLHA::TTempFiles {
  explicit TTempFiles(const std::string& folder) : folder_(folder) {}
  // Deletes only the slots that were filled, so a file that was never made is never touched.
  ~TTempFiles() {
    for (const std::string& f : {data, catalogue, scan})
      if (!f.empty()) DeleteFile(f);
  }
  // The slot is set before any later step can fail, so the destructor removes the file even when
  // the operation raises right after. The path is returned for use inline.
  std::string& Make(std::string& slot) {
    slot = CreateUniqueTempFile(folder_, "LHA");
    return slot;
  }
  std::string data, catalogue, scan;

 private:
  std::string folder_;
};

// ---- construction -----------------------------------------------------------------------------------

TSegLHA::TSegLHA(TComponent* owner) : TCompLHA(owner) {
  AllowDuplicates = false;
  // The order fixes the Message indexes used below: 0 is the mount caption, 2 the folder label, 3
  // low space, 4 cancelled, 5 to 8 open failures, 9 the retry hint, and 10 to 13 the four header
  // checks.
  for (const char* m : {"Mount Segment # ", "Incorrect segment mounted!", "Segment directory:",
                        "Not enough Free space available", "Operation cancelled",
                        "Unable to open selected segment.", "Unable to open scan file.",
                        "Unable to open archive file.", "Unable to locate selected segment file.",
                        "Correct and press OK or Cancel to Abort.", "Segment ID Header invalid",
                        "Segment Set Header invalid", "Segment Scan Header invalid",
                        "Segment Archive Header invalid"})
    segMessages_.Add(m);
}

TSegLHA::~TSegLHA() = default;

std::string TSegLHA::Message(Integer index) const {
  // An index past the list gives an empty text rather than raising.
  return index < segMessages_.Count() ? segMessages_.Strings(index) : std::string();
}

// With segExt_ set, every segment gets the same file name and is told apart only by folder or
// medium. Otherwise the number, padded to three digits, is the extension: segment 7 is "base.007"
// and segment 1234 is "base.1234".
std::string TSegLHA::SegmentName(Word number) const {
  if (!segExt_.empty()) return segBaseName_ + "." + segExt_;
  std::string n = std::to_string(number);
  while (n.size() < 3) n.insert(n.begin(), '0');
  return segBaseName_ + "." + n;
}

std::string TSegLHA::SegmentFolder(const std::string& segDir) const {
  std::string dir = segDir;
  // A drive prefix is replaced by MediaFolder: "A:\sets" becomes MediaFolder plus "sets". Leading
  // separators of the rest are dropped so they do not double up.
  if (HasDrive(dir)) {
    std::string rest = dir.substr(2);
    while (!rest.empty() && (rest.front() == '\\' || rest.front() == '/')) rest.erase(0, 1);
    dir = IncludeTrailingPathDelimiter(MediaFolder) + rest;
  }
  return IncludeTrailingPathDelimiter(NormalizePathDelims(dir));
}

// ---- prompts -----------------------------------------------------------------------------------

bool TSegLHA::WarningBox(const std::string& text) {
  // True only for OK; Cancel lets the caller abort.
  return MessageBox(text, "", MB_OKCANCEL | MB_ICONWARNING) == IDOK;
}

bool TSegLHA::PromptBox(const std::string& caption, const std::string& label, std::string& dir) {
  return InputQuery(caption, label, dir);
}

// Aborted is set before raising, so code that looks at the flag after the throw sees the cancel.
void TSegLHA::RaiseAborted() {
  Aborted = true;
  throw ECompLHAOperationAborted(Message(4));
}

void TSegLHA::Prompt() {
  // A handler replaces the dialog. It is given segDir_, segName_ and segNumber_, and may set
  // Aborted to cancel.
  if (OnSegPrompt) {
    OnSegPrompt(segDir_, segName_, segNumber_);
  } else {
    const std::string caption = Message(0) + std::to_string(segNumber_);
    // A drive stands for a removable medium: say which disk goes in.
    const std::string label = HasDrive(segDir_)
                                  ? "Insert disk " + std::to_string(segNumber_) + ". " + Message(2)
                                  : Message(2);
    // Asks again while the answer is empty; Cancel marks the operation aborted.
    for (;;) {
      std::string dir = segDir_;
      if (!PromptBox(caption, label, dir)) {
        Aborted = true;
        break;
      }
      if (!dir.empty()) {
        segDir_ = dir;
        break;
      }
    }
    // The box covered the owner: show it whole again before the work goes on.
    if (auto* form = dynamic_cast<TControl*>(Owner())) form->Repaint();
  }
  if (Aborted) RaiseAborted();
  std::string dir = segDir_;
  // segPath_ joins the raw answer and the segment name with "\" when the folder does not end in a
  // separator. It names the segment for OnSegChange and for error texts, while the file itself is
  // opened through SegmentFolder.
  if (!dir.empty() && dir.back() != '\\' && dir.back() != '/') dir += '\\';
  segPath_ = dir + segName_;
  if (OnSegChange) OnSegChange(segPath_);
  // Checked again because OnSegChange may cancel too.
  if (Aborted) RaiseAborted();
}

// ---- segments ----------------------------------------------------------------------------------

struct TSegLHA::TSegmentHash {
  // Running hash of the segment being written; hash_ holds it only while that segment is open.
  XXH3_state_t state;
};

void TSegLHA::NoteWritten(const void* data, Int64 count) {
  // Valid only between OpenSegmentForWriting and SealWrittenSegment. It adds the bytes to the hash
  // and to the size of the last written_ entry, which CheckWrittenSegments compares later.
  assert(hash_ && !written_.empty());
  XXH3_64bits_update(&hash_->state, data, static_cast<size_t>(count));
  written_.back().size += count;
}

void TSegLHA::SealWrittenSegment() {
  // Stores the digest of the current segment and drops the hash, so a second call does nothing.
  // Compress calls it for the last segment, and CloseSegment calls it for the others.
  if (!hash_ || written_.empty()) return;
  written_.back().digest = XXH3_64bits_digest(&hash_->state);
  hash_.reset();
}

void TSegLHA::CheckWrittenSegments() const {
  // Reads each segment written by the last Compress back from its path in 256 KiB blocks, and
  // compares the byte count and XXH3 digest with what WriteSet recorded. A segment that cannot be
  // read, or that differs, raises ESegLHAError naming its path.
  std::vector<Byte> buffer(1 << 18);
  for (const TWrittenSegment& w : written_) {
    XXH3_state_t state;
    XXH3_64bits_reset(&state);
    Int64 size = 0;
    try {
      TFileStream in(w.path, fmOpenRead | fmShareDenyWrite);
      for (;;) {
        const Integer n = in.Read(buffer.data(), static_cast<Integer>(buffer.size()));
        if (n <= 0) break;
        XXH3_64bits_update(&state, buffer.data(), static_cast<size_t>(n));
        size += n;
      }
    } catch (const Exception& e) {
      throw ESegLHAError("Segment " + w.path + " does not read back: " + e.Message());
    }
    if (size != w.size || XXH3_64bits_digest(&state) != w.digest)
      throw ESegLHAError("Segment " + w.path + " does not read back as it was written");
  }
}

void TSegLHA::OpenSegmentForWriting() {
  segName_ = SegmentName(segNumber_);
  // Loops until a folder with room is given. Each pass prompts and deletes any old segment of the
  // same name; when 2048 bytes or fewer are free, it warns and retries.
  for (;;) {
    Prompt();
    const std::string folder = SegmentFolder(segDir_);
    const std::string path = folder + segName_;
    if (FileExists(path)) DeleteFile(path);
    const Int64 free = FolderFree(folder);
    if (free > 2048) {
      // The segment holds the smaller of segSize_ and the free space, less the 6 header bytes:
      // with segSize_ 1,457,664 and 500,000 bytes free, 499,994 data bytes go into it.
      capacity_ = std::min<Int64>(segSize_, free);
      try {
        ForceDirectories(folder);
        segment_ = std::make_unique<TFileStream>(path, fmCreate);
        // written_ gets its entry and hash_ its fresh state before the header is written, so the
        // header bytes are part of the recorded size and digest.
        written_.push_back({path, 0, 0});
        hash_ = std::make_unique<TSegmentHash>();
        XXH3_64bits_reset(&hash_->state);
        std::string header = "SSID";
        PutU16(header, segNumber_);
        // The "SSID" tag and the 16-bit segment number go straight to the stream, outside
        // WriteSet, so opening a segment never re-enters NextPiece.
        segment_->WriteBuffer(header.data(), 6);
        NoteWritten(header.data(), 6);
      } catch (const Exception&) {
        // Any failure to create the folder, the file or the header becomes Message(5), and the
        // half-opened stream is dropped.
        segment_.reset();
        throw ESegLHAError(Message(5));
      }
      capacity_ -= 6;
      return;
    }
    if (!WarningBox(Message(3) + "\n\r" + Message(9))) RaiseAborted();
  }
}

void TSegLHA::OpenSegmentForReading() {
  segName_ = SegmentName(segNumber_);
  for (;;) {
    Prompt();
    const std::string path = SegmentFolder(segDir_) + segName_;
    // Message 8 when the file is missing or will not open; message 1 when it opens but its header
    // is not "SSID" with this segment's number.
    Integer message = 8;
    if (FileExists(path)) {
      message = 1;
      try {
        auto s = std::make_unique<TFileStream>(path, fmOpenRead | fmShareDenyWrite);
        Byte h[6] = {};
        if (s->Read(h, 6) == 6 && std::memcmp(h, "SSID", 4) == 0 && GetU16(h + 4) == segNumber_) {
          s->Seek(0, soBeginning);
          segment_ = std::move(s);
          // capacity_ starts at the whole file size and the header is read again through ReadSet,
          // so those 6 bytes are counted off. Segment boundaries on reading therefore follow the
          // real file sizes.
          capacity_ = segment_->Size();
          ReadSet(h, 6);
          if (std::memcmp(h, "SSID", 4) != 0) throw ESegLHAError(Message(10));
          return;
        }
      } catch (const ESegLHAError&) {
        // Header errors raised here end the operation; only open and read failures lead to another
        // prompt.
        throw;
      } catch (const Exception&) {
        message = 8;
      }
    }
    if (!WarningBox(Message(message) + "\n\r" + Message(9))) RaiseAborted();
  }
}

void TSegLHA::CloseSegment(bool written) {
  // The stream leaves segment_ first, so a raising flush still leaves no segment open. A segment
  // opened for reading is just closed.
  std::unique_ptr<TFileStream> segment = std::move(segment_);
  if (!segment || !written) return;
  SealWrittenSegment();
  // A segment on a removable medium must be on it before the next is asked
  // for; one that did not reach it (full or removed medium) fails the set.
  try {
    segment->Flush();
  } catch (const Exception& e) {
    throw ESegLHAError("Segment " + segPath_ + " could not be written: " + e.Message());
  }
}

Integer TSegLHA::NextPiece(Int64 count, bool writing) {
  // Segments are changed lazily: a write that exactly fills one does not open the next until more
  // bytes come, so no empty trailing segment is made.
  if (capacity_ == 0) {
    CloseSegment(writing);
    ++segNumber_;
    if (writing) {
      OpenSegmentForWriting();
    } else {
      OpenSegmentForReading();
    }
  }
  // At most 8192 bytes, and never more than the current segment still holds.
  return static_cast<Integer>(std::min<Int64>({count, kPiece, capacity_}));
}

void TSegLHA::ReleaseSet() {
  // Drops any open segment without flushing and clears ArchiveName, which by then points at a
  // temporary file. After any operation, ArchiveName is empty.
  segment_.reset();
  ArchiveName.clear();
}

void TSegLHA::WriteSet(const void* data, Int64 count) {
  const Byte* p = static_cast<const Byte*>(data);
  // 20,000 bytes with 5,000 left in the current segment go as 5,000 here. The next segment is then
  // prompted for and receives 8,192 and then 6,808.
  while (count > 0) {
    const Integer n = NextPiece(count, true);
    segment_->WriteBuffer(p, n);
    NoteWritten(p, n);
    capacity_ -= n;
    p += n;
    count -= n;
  }
}

void TSegLHA::ReadSet(void* data, Int64 count) {
  Byte* p = static_cast<Byte*>(data);
  // Reads across segment boundaries the same way, asking for the next segment once the current
  // one's bytes are used.
  while (count > 0) {
    const Integer n = NextPiece(count, false);
    segment_->ReadBuffer(p, n);
    capacity_ -= n;
    p += n;
    count -= n;
  }
}

void TSegLHA::Progress() {
  if (!OnShowProgress) return;
  // A pct of -1 after the handler, or Aborted being set, stops the operation with the cancelled
  // message. With no handler, nothing is checked.
  Integer pct = LhaPercentage64(bytesDone_, bytesTotal_);
  OnShowProgress(pct);
  if (pct == -1 || Aborted) RaiseAborted();
}

void TSegLHA::CopyPieces(Int64 size, bool progress, const std::function<void(Byte*, Integer)>& move) {
  std::vector<Byte> buf(kPiece);
  // The counters are reset for each copy, so percentages run over that copy alone. A size of 0
  // moves nothing.
  bytesDone_ = 0;
  bytesTotal_ = size;
  while (bytesDone_ < size) {
    const Integer n = static_cast<Integer>(std::min<Int64>(kPiece, size - bytesDone_));
    move(buf.data(), n);
    bytesDone_ += n;
    if (progress) Progress();
  }
}

void TSegLHA::CopyToSet(const std::string& file, Int64 size, bool progress) {
  TFileStream in(file, fmOpenRead | fmShareDenyWrite);
  CopyPieces(size, progress, [&](Byte* buf, Integer n) {
    // ReadBuffer raises if the file is shorter than size.
    in.ReadBuffer(buf, n);
    WriteSet(buf, n);
  });
}

void TSegLHA::CopyFromSet(const std::string& file, Int64 size, bool progress) {
  // The temporary file already exists from TTempFiles::Make, so it is opened rather than created.
  TFileStream out(file, fmOpenReadWrite | fmShareExclusive);
  CopyPieces(size, progress, [&](Byte* buf, Integer n) {
    ReadSet(buf, n);
    out.WriteBuffer(buf, n);
  });
}

// ---- operations -----------------------------------------------------------------------------

void TSegLHA::Begin() {
  Aborted = false;
  // Every operation starts at segment 1 with no segment open. Since NextPiece with capacity_ 0
  // would move on to segment 2, the operations open segment 1 themselves first.
  segNumber_ = 1;
  bytesDone_ = 0;
  bytesTotal_ = 0;
  capacity_ = 0;
}

namespace {

// The component's own events swapped out for silent ones while it packs or
// unpacks its catalogue, and back in place however that ends.
class TSilentEvents {
 public:
  // The user's handlers are moved into this object, and the destructor puts them back together
  // with TargetPath, ArchiveName and AllowDuplicates, which the inner operation changes.
  // FilesToProcess and FilesProcessed are not kept here; the callers save those themselves.
  explicit TSilentEvents(TCompLHA& c)
      : c_(c),
        check_(std::move(c.OnCheckFile)),
        after_(std::move(c.OnAfterProcessed)),
        progress_(std::move(c.OnShowProgress)),
        confirm_(c.Confirm),
        target_(c.TargetPath()),
        archive_(c.ArchiveName),
        duplicates_(c.AllowDuplicates) {
    c.OnCheckFile = nullptr;
    c.OnAfterProcessed = nullptr;
    c.OnShowProgress = nullptr;
    c.Confirm = false;
  }
  ~TSilentEvents() {
    c_.OnCheckFile = std::move(check_);
    c_.OnAfterProcessed = std::move(after_);
    c_.OnShowProgress = std::move(progress_);
    c_.Confirm = confirm_;
    c_.SetTargetPath(target_);
    c_.ArchiveName = archive_;
    c_.AllowDuplicates = duplicates_;
  }
  TSilentEvents(const TSilentEvents&) = delete;
  TSilentEvents& operator=(const TSilentEvents&) = delete;

 private:
  TCompLHA& c_;
  TCompLHAFilenameCheckEvent check_;
  TCompLHAAfterProcessedEvent after_;
  TCompLHAShowProgressEvent progress_;
  bool confirm_;
  std::string target_;
  std::string archive_;
  bool duplicates_;
};

}  // namespace

void TSegLHA::Compress() {
  Begin();
  // written_ is rebuilt for this run only, so CheckWrittenSegments looks at this set alone.
  written_.clear();
  hash_.reset();
  TTempFiles temps(TempFolder());
  std::unique_ptr<ECompLHAFilesSkipped> skipped;
  try {
    // 1. The data archive. The temporary file exists already (made
    // exclusively), so it is appended to rather than rebuilt.
    {
      const bool dup = AllowDuplicates;
      ArchiveName = temps.Make(temps.data);
      // AllowDuplicates is forced on for the inner compress and set back on every path.
      AllowDuplicates = true;
      try {
        TCompLHA::Compress();
      } catch (const ECompLHAFilesSkipped& e) {
        // A skipped-files report is held back so the set is still written; it is raised after
        // ReleaseSet.
        skipped = std::make_unique<ECompLHAFilesSkipped>(e.Message());
      } catch (...) {
        AllowDuplicates = dup;
        throw;
      }
      AllowDuplicates = dup;
    }

    // 2. The catalogue, packed into its own small archive.
    {
      // The inner Scan and the catalogue compress reuse FilesToProcess and FilesProcessed, so both
      // are saved. SkippedFiles is restored only on success, which drops whatever the catalogue
      // compress added.
      TStringList toProcess, processed;
      toProcess.Assign(&FilesToProcess());
      processed.Assign(&FilesProcessed());
      FilesToProcess().Clear();
      FilesProcessed().Clear();
      TStringList skippedList;
      skippedList.Assign(&SkippedFiles());
      try {
        // Scans the data archive, since ArchiveName is still temps.data, to get each entry's name
        // and header fields for the catalogue.
        TCompLHA::Scan();
        std::vector<TSegCatalogueRecord> records;
        for (Integer i = 0; i < FileList().Count(); ++i)
          records.push_back({FileList().Strings(i), FileInformation()[static_cast<std::size_t>(i)]});
        // Emptied so that no entries of the temporary archive stay visible to the caller.
        FileList().Clear();
        FileInformation().clear();
        try {
          TStringStream bytes(EncodeSegCatalogue(records));
          TFileStream cat(temps.Make(temps.catalogue), fmOpenReadWrite | fmShareExclusive);
          cat.CopyFrom(bytes, 0);
        } catch (const Exception&) {
          throw ESegLHAError(Message(6));
        }
        // Declared after the catalogue file is written. Its destructor runs before the catch
        // below, restoring ArchiveName to temps.data along with the target path.
        TSilentEvents silent(*this);
        ArchiveName = temps.Make(temps.scan);
        AllowDuplicates = true;
        FilesToProcess().Clear();
        FilesToProcess().Add(temps.catalogue);
        // TargetPath becomes the temp folder, where the catalogue file lies.
        SetTargetPath(TempFolder());
        TCompLHA::Compress();
      } catch (...) {
        FilesToProcess().Assign(&toProcess);
        FilesProcessed().Assign(&processed);
        throw;
      }
      FilesToProcess().Assign(&toProcess);
      FilesProcessed().Assign(&processed);
      SkippedFiles().Assign(&skippedList);
    }

    // 3. The set, across the segments.
    Int64 scanSize = 0, dataSize = 0;
    try {
      scanSize = SizeOf(temps.scan);
    } catch (const Exception&) {
      throw ESegLHAError(Message(6));
    }
    try {
      dataSize = SizeOf(temps.data);
    } catch (const Exception&) {
      throw ESegLHAError(Message(7));
    }
    // Both sizes go into 32-bit fields that the reader takes as signed, so anything past
    // 0x7FFFFFFF is refused here.
    if (scanSize > 0x7FFFFFFF || dataSize > 0x7FFFFFFF)
      throw ESegLHAError(Message(7));
    OpenSegmentForWriting();
    // The set header is "SSET", the method byte, the current time as the 8 bytes of a double, and
    // segSize_ as 32 bits: 17 bytes that ReadCatalogue reads as one block. "SSCN" and the scan
    // archive size follow.
    std::string head = "SSET";
    head.push_back(static_cast<char>(CompressionMethod));
    const double now = Now();
    uint64_t bits = 0;
    std::memcpy(&bits, &now, 8);
    for (int i = 0; i < 8; ++i) head.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
    PutU32(head, static_cast<Cardinal>(segSize_));
    head += "SSCN";
    PutU32(head, static_cast<Cardinal>(scanSize));
    WriteSet(head.data(), static_cast<Int64>(head.size()));
    // Only the data copy reports progress; the catalogue archive is copied without it.
    CopyToSet(temps.scan, scanSize, false);
    std::string arcHead = "SARC";
    PutU32(arcHead, static_cast<Cardinal>(dataSize));
    WriteSet(arcHead.data(), 8);
    CopyToSet(temps.data, dataSize, true);
    // The last segment must reach the medium: a flush failure is a write failure.
    segment_->Flush();
    SealWrittenSegment();
  } catch (...) {
    ReleaseSet();
    throw;
  }
  ReleaseSet();
  // Skipped files are reported last, after the set is complete.
  if (skipped) throw ECompLHAFilesSkipped(skipped->Message());
}

void TSegLHA::ReadCatalogue(TTempFiles& temps) {
  OpenSegmentForReading();
  Byte set[17];
  // Opens segment 1 and checks the set and scan tags; the SSET fields after the tag are read past.
  ReadSet(set, 17);
  if (std::memcmp(set, "SSET", 4) != 0) throw ESegLHAError(Message(11));
  Byte scn[8];
  ReadSet(scn, 8);
  if (std::memcmp(scn, "SSCN", 4) != 0) throw ESegLHAError(Message(12));
  // Cast through Integer, so a size of 2^31 or more turns negative and is refused.
  const Int64 scanSize = static_cast<Integer>(GetU32(scn + 4));
  if (scanSize < 0) throw ESegLHAError(Message(12));
  try {
    temps.Make(temps.scan);
  } catch (const Exception&) {
    throw ESegLHAError(Message(6));
  }
  CopyFromSet(temps.scan, scanSize, false);

  // The catalogue goes to its own exclusive temporary file, whatever name the
  // catalogue archive gives it.
  temps.Make(temps.catalogue);
  {
    // Closing this scope puts the user's handlers back. That also drops the OnCheckFile lambda
    // below, which refers to the local `first`.
    TSilentEvents silent(*this);
    TStringList toProcess;
    toProcess.Assign(&FilesToProcess());
    // An empty FilesToProcess makes the base Expand select every entry.
    FilesToProcess().Clear();
    ArchiveName = temps.scan;
    SetTargetPath(TempFolder());
    bool first = true;
    const std::string catalogue = temps.catalogue;
    // The first entry is redirected to the catalogue temp file, and each later entry gets an empty
    // name, which skips it.
    OnCheckFile = [&first, catalogue](const std::string&, std::string& newPath, Integer,
                                      TCompLHAProcessMode) {
      newPath = first ? catalogue : std::string();
      first = false;
    };
    try {
      TCompLHA::Expand();
    } catch (...) {
      FilesToProcess().Assign(&toProcess);
      throw;
    }
    FilesToProcess().Assign(&toProcess);
    // No expanded entry means the scan archive held no catalogue.
    if (FilesProcessed().Count() == 0) throw ESegLHAError(Message(6));
  }
  std::string bytes;
  try {
    TMemoryStream m;
    m.LoadFromFile(temps.catalogue);
    bytes.assign(reinterpret_cast<const char*>(m.Memory()), static_cast<std::size_t>(m.Size()));
  } catch (const Exception&) {
    throw ESegLHAError(Message(6));
  }
  FileList().Clear();
  FileInformation().clear();
  // The decoded catalogue replaces FileList and FileInformation, keeping the two the same length.
  for (TSegCatalogueRecord& r : DecodeSegCatalogue(bytes, Message(6))) {
    FileList().Add(r.Name);
    FileInformation().push_back(r.Info);
  }
}

bool TSegLHA::Scan() {
  Begin();
  TTempFiles temps(TempFolder());
  try {
    ReadCatalogue(temps);
  } catch (...) {
    ReleaseSet();
    throw;
  }
  ReleaseSet();
  // True when the catalogue lists at least one entry. Only the segments up to the end of the
  // catalogue are read.
  return FileList().Count() > 0;
}

void TSegLHA::ExpandOrVerify(bool verify) {
  Begin();
  TTempFiles temps(TempFolder());
  try {
    ReadCatalogue(temps);
    // The catalogue is copied before FileList is cleared, for CheckAgainstCatalogue later.
    std::vector<TSegCatalogueRecord> catalogue;
    for (Integer i = 0; i < FileList().Count(); ++i)
      catalogue.push_back({FileList().Strings(i), FileInformation()[static_cast<std::size_t>(i)]});
    // Every listed name becomes the selection in FilesToProcess.
    FilesToProcess().Assign(&FileList());
    FileList().Clear();
    FileInformation().clear();
    // OnSegExpand may change the target folder and narrow the list before anything is copied. It
    // receives the current target, a copy it may change, and the list.
    if (OnSegExpand) {
      std::string target = TargetPath();
      TStringList list;
      list.Assign(&FilesToProcess());
      OnSegExpand(TargetPath(), target, list);
      SetTargetPath(target);
      FilesToProcess().Assign(&list);
    }
    if (Aborted) RaiseAborted();

    try {
      temps.Make(temps.data);
    } catch (const Exception&) {
      throw ESegLHAError(Message(7));
    }
    Byte arc[8];
    ReadSet(arc, 8);
    if (std::memcmp(arc, "SARC", 4) != 0) throw ESegLHAError(Message(13));
    const Int64 dataSize = static_cast<Integer>(GetU32(arc + 4));
    if (dataSize < 0) throw ESegLHAError(Message(13));
    // The whole data archive is copied out of the set before any entry is expanded, with progress
    // over its bytes.
    CopyFromSet(temps.data, dataSize, true);

    ArchiveName = temps.data;
    // The data archive must match the catalogue entry for entry before the base class expands or
    // verifies from it.
    CheckAgainstCatalogue(catalogue);
    if (verify)
      TCompLHA::Verify();
    else
      TCompLHA::Expand();
    if (Aborted) RaiseAborted();
  } catch (...) {
    ReleaseSet();
    throw;
  }
  ReleaseSet();
}

void TSegLHA::CheckAgainstCatalogue(const std::vector<TSegCatalogueRecord>& catalogue) {
  TCompLHA::Scan();
  // Equal only when the counts match and every entry agrees in name and all header fields, in the
  // same order. The first difference ends the loop.
  bool same = static_cast<std::size_t>(FileList().Count()) == catalogue.size();
  for (std::size_t i = 0; same && i < catalogue.size(); ++i) {
    const TCompLHAFileInfo& a = catalogue[i].Info;
    const TCompLHAFileInfo& b = FileInformation()[i];
    same = catalogue[i].Name == FileList().Strings(static_cast<Integer>(i)) && a.Method == b.Method &&
           a.PackedSize == b.PackedSize && a.OriginalSize == b.OriginalSize &&
           a.DateTime == b.DateTime && a.Attribute == b.Attribute &&
           a.HeaderLevel == b.HeaderLevel && a.CRC == b.CRC && a.DataPosition == b.DataPosition;
  }
  // Emptied either way, so after Expand or Verify FileList holds nothing.
  FileList().Clear();
  FileInformation().clear();
  if (!same)
    throw ESegLHAError("The set's catalogue does not match its data archive; nothing was expanded");
}

void TSegLHA::Expand() { ExpandOrVerify(false); }
void TSegLHA::Verify() { ExpandOrVerify(true); }
