// A stream over one BLOB field of the current record: reads and writes go to
// the engine in chunks of at most 64000 bytes, so a page of any size moves
// without one large buffer.
//
// A stream opened for writing works inside one engine transaction, begun
// when it opens and committed once when it closes: a write that fails part
// way (or a stream given up with Abandon) rolls back, so the old contents of
// the BLOB survive instead of a truncated or half-written one.
#pragma once

#include "db/base/fflleng.h"
#include "db/storage/fflldict.h"
#include "platform/data/dataset.h"
#include "platform/data/fields.h"
#include "platform/rtl/streams.h"

// What a BLOB stream needs from the data set it works through.
class TffBlobStreamHost {
 public:
  virtual ~TffBlobStreamHost() = default;
  virtual TffBaseServerEngine* BlobEngine() = 0;
  virtual TffCursorID BlobCursor() = 0;
  virtual TffDatabaseID BlobDatabase() = 0;
  virtual const TffDataDictionary& BlobDictionary() = 0;
  virtual TDataSetState BlobState() = 0;
  // The active record buffer (physical layout); null when there is none.
  virtual Byte* BlobRecord() = 0;
  // Set by a stream opened for writing, cleared by one opened for reading;
  // freeing a BLOB passes read-only = not this flag.
  virtual void SetBlobWriteFlag(bool value) = 0;
  virtual bool BlobWriteFlag() = 0;
  // A modified stream closed: the field's value changed.
  virtual void BlobFieldChanged(TField* field) = 0;
  // A stream is about to write the BLOB of field `fieldIndex` of `record`
  // (before its transaction begins). A host whose edit can still be
  // cancelled puts a BLOB of the edit's own in the field first, holding the
  // old contents when `keepContents`, so that the stored BLOB stays as it
  // was until the edit is posted. Raises what the engine raises.
  virtual void BlobWillBeWritten(Integer /*fieldIndex*/, Byte* /*record*/, bool /*keepContents*/) {}
};

inline constexpr DWORD ffcBlobChunkSize = 64000;

// Lets the engine go of the BLOB in field `fieldIndex` of `record` after
// use (read-only unless the host's write flag is set). A BLOB a writer
// left empty is deleted by the engine: the field then becomes null in
// `record` and the function returns true, so the caller can store the
// record. A null field frees nothing; other engine errors are raised.
bool ffFreeBlob(TffBlobStreamHost& host, Byte* record, Integer fieldIndex);

class TffBlobStream : public TStream {
 public:
  // `fieldIndex` is the dictionary's (0-based) field number. Raises 54577 in
  // the filter state, 54578 for a read-only field and 54579 outside edit or
  // insert for the write modes, each naming the field.
  TffBlobStream(TffBlobStreamHost& host, TField* field, Integer fieldIndex, TBlobStreamMode mode);
  // Closes as Close does; a failure to commit rolls back quietly.
  ~TffBlobStream() override;

  Integer Read(void* buffer, Integer count) override;
  Integer Write(const void* buffer, Integer count) override;
  Int64 Seek(Int64 offset, TSeekOrigin origin) override;
  Int64 Size() override;
  void SetSize(Int64 newSize) override;
  // Cuts the BLOB at the current position.
  void Truncate();

  // Commits the writes and reports the change; raises when the commit fails
  // (the BLOB is then as it was before the stream opened). A stream that
  // leaves its field unmodified frees the field's BLOB; when the engine
  // deletes it as empty, the field becomes null and the record is stored.
  void Close();
  // Rolls back every write of this stream.
  void Abandon();

 private:
  // The BLOB number of the field; false for a null field. A non-null field
  // whose number is zero raises 10030.
  bool GetBlobNr(TffInt64& nr);
  void EnsureBlob(TffInt64& nr);
  // Rolls the transaction back and puts the record's field as it was.
  void RollBack();
  void Check(TffResult r);

  TffBlobStreamHost& host_;
  Byte* record_;  // the data set's active buffer when the stream was made
  TField* field_;
  Integer fieldIndex_;
  TBlobStreamMode mode_;
  DWORD position_ = 0;
  bool opened_ = false;
  bool modified_ = false;
  // Invariant: inTransaction_ only while opened_ in a write mode; the field's
  // value before the stream (savedNr_, savedNull_) is what a rollback puts
  // back into the record.
  bool inTransaction_ = false;
  TffInt64 savedNr_{};
  bool savedNull_ = true;
};
