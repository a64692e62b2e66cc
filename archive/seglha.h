// TSegLHA: an LHA archive spread over numbered segment files of bounded size,
// so that a backup can span several removable media or sit in a folder in
// pieces, and read back from such a set.
//
// Writing packs the files into a temporary data archive, lists its entries in
// a catalogue packed into a second small archive, and streams both behind a
// set header across the segments:
//
//   segment file:  "SSID", u16 segment number, then the next set bytes
//   set stream:    "SSET", method (1), creation time (IEEE double, 8),
//                  SegSize (4), "SSCN", S (4), catalogue archive (S bytes),
//                  "SARC", A (4), data archive (A bytes)
//
// Every segment but the last is filled exactly to its capacity: SegSize, or
// the free space of the segment's folder when that is smaller.
//
// Folders. SegDir is a folder; a drive prefix ("A:\") stands for the removable
// medium and is mapped to MediaFolder, so the diskette workflow keeps asking
// "Insert disk N" before each segment. Free space is measured on the volume
// of the segment's folder (64-bit).
//
// Temporary files (data archive, catalogue, catalogue archive) are created
// exclusively with the prefix "LHA" in TempFolder() and removed when an
// operation ends, normally or not. Prompts and warning boxes are modal on the
// caller's (GUI) thread; an event handler can replace the prompt.
#pragma once

#include <functional>
#include <memory>
#include <cstdint>
#include <string>
#include <vector>

#include "archive/complha_component.h"

class ESegLHAError : public ECompLHA {
 public:
  using ECompLHA::ECompLHA;
};

using TSegChangeEvent = std::function<void(const std::string& SegPath)>;
using TSegExpandEvent = std::function<void(const std::string& CurTargetPath,
                                           std::string& NewTargetPath, TStringList& ListOfFiles)>;
using TSegPromptEvent =
    std::function<void(std::string& SegDir, const std::string& SegName, Word SegNumber)>;

// One catalogue record: a data-archive entry and where its data lies.
struct TSegCatalogueRecord {
  std::string Name;
  TCompLHAFileInfo Info;
};
// The catalogue file's bytes for `records` (L + 24 bytes each).
std::string EncodeSegCatalogue(const std::vector<TSegCatalogueRecord>& records);
// Parses catalogue bytes; raises ESegLHAError (message 6) on a record that
// runs past the end.
std::vector<TSegCatalogueRecord> DecodeSegCatalogue(const std::string& bytes,
                                                    const std::string& errorText);

class TSegLHA : public TCompLHA {
 public:
  explicit TSegLHA(TComponent* owner);
  ~TSegLHA() override;

  const std::string& SegBaseName() const { return segBaseName_; }
  void SetSegBaseName(const std::string& v) { segBaseName_ = v.empty() ? "SegData" : v; }
  const std::string& SegDir() const { return segDir_; }
  void SetSegDir(const std::string& v) { segDir_ = v.empty() ? "a:\\" : v; }
  const std::string& SegExt() const { return segExt_; }
  void SetSegExt(const std::string& v) { segExt_ = v.substr(0, 3); }
  TStrings& SegMessages() { return segMessages_; }
  void SetSegMessages(const TStrings& v) { segMessages_.Assign(const_cast<TStrings*>(&v)); }
  Integer SegSize() const { return segSize_; }
  void SetSegSize(Integer v) { segSize_ = v < 8192 ? 8192 : v; }
  // The folder a drive-prefixed SegDir ("A:\") stands for.
  std::string MediaFolder = "/media/floppy0";

  TSegChangeEvent OnSegChange;
  TSegExpandEvent OnSegExpand;
  TSegPromptEvent OnSegPrompt;

  bool Scan() override;
  void Compress() override;
  void Expand() override;
  void Verify() override;

  // Segment file name for `number`: SegBaseName + "." + SegExt, or + 3-digit number.
  std::string SegmentName(Word number) const;
  // The file-system folder of a SegDir value (drive prefix -> MediaFolder).
  std::string SegmentFolder(const std::string& segDir) const;
  // Message `index` of SegMessages, "" when the list is shorter.
  std::string Message(Integer index) const;

  // Raises ESegLHAError unless every segment the last Compress wrote reads
  // back from its folder with the bytes that were written to it. A check of
  // the medium, cheap beside expanding the set: it compares a hash taken
  // while writing with one of the bytes read back.
  void CheckWrittenSegments() const;

 protected:
  // The warning box (OK, Cancel); true for OK. Virtual so that a form can
  // show its own.
  virtual bool WarningBox(const std::string& text);
  // The built-in prompt; false when cancelled.
  virtual bool PromptBox(const std::string& caption, const std::string& label, std::string& dir);

 private:
  struct TTempFiles;
  void Prompt();
  void OpenSegmentForWriting();
  void OpenSegmentForReading();
  // Closes the open segment; a written one is flushed first, and a failed
  // flush raises.
  void CloseSegment(bool written);
  // However an operation on the set ends: its open segment is dropped and the
  // single archive it packs or unpacks forgotten.
  void ReleaseSet();
  void WriteSet(const void* data, Int64 count);
  void ReadSet(void* data, Int64 count);
  // How many of `count` bytes the current segment takes next; a full segment
  // is closed and the next one opened first.
  Integer NextPiece(Int64 count, bool writing);
  void CopyToSet(const std::string& file, Int64 size, bool progress);
  void CopyFromSet(const std::string& file, Int64 size, bool progress);
  // Runs `move` over `size` bytes one buffer-sized piece at a time, counting
  // them for the progress report.
  void CopyPieces(Int64 size, bool progress, const std::function<void(Byte*, Integer)>& move);
  void Progress();
  [[noreturn]] void RaiseAborted();
  // Reads the set header and the catalogue into FileList/FileInformation.
  void ReadCatalogue(TTempFiles& temps);
  void ExpandOrVerify(bool verify);
  // Raises unless the data archive (ArchiveName) holds exactly the entries
  // of `catalogue`, in its order and with its sizes, checksums and places: a
  // set whose two halves disagree is not one backup, and is not expanded.
  void CheckAgainstCatalogue(const std::vector<TSegCatalogueRecord>& catalogue);
  void Begin();

  std::string segBaseName_ = "SegData";
  std::string segDir_ = "a:\\";
  std::string segExt_;
  TStringList segMessages_;
  Integer segSize_ = 1440000;

  // Invariant: segment_ is open only inside an operation; capacity_ is the
  // number of bytes still to be written to or read from it (0..SegSize).
  std::unique_ptr<TFileStream> segment_;
  // One per segment the last Compress opened, in order. Invariant: digest
  // and size are final for every segment but the open one, whose bytes so
  // far are in hash_ (and size) until SealWrittenSegment.
  struct TWrittenSegment {
    std::string path;
    Int64 size = 0;
    uint64_t digest = 0;
  };
  struct TSegmentHash;
  std::vector<TWrittenSegment> written_;
  std::unique_ptr<TSegmentHash> hash_;
  void NoteWritten(const void* data, Int64 count);
  void SealWrittenSegment();
  Word segNumber_ = 1;
  std::string segName_;
  std::string segPath_;
  Int64 capacity_ = 0;
  Int64 bytesDone_ = 0;
  Int64 bytesTotal_ = 0;
};
