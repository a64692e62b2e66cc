// A cursor's server-side filter: an expression over the fields of a record,
// sent by the client as one self-contained byte block, evaluated against
// record buffers while the cursor steps, with a time-out for filtered
// searches.
//
// The block comes from the client, so it is checked whole when the filter is
// made (sizes, offsets, node layouts, field numbers, constant sizes, no
// cycles); a bad block is refused there and evaluation never reads outside
// the block or the record.
#pragma once

#include <cstddef>
#include <vector>

#include "db/base/ffllbase.h"
#include "db/storage/fflldict.h"
// The block's layout is shared with the parser that writes it.
#include "platform/data/filterblock.h"

// "FF SERVER ERROR: The server-side filter timed out."
inline constexpr Integer DBIERR_FF_FilterTimeout = 15444;


// One side of a comparison: a field of the record or a constant of the block.
struct TffFilterOperand {
  Word fType = 0;    // TffFieldType of a field, type code of a constant
  Word fSize = 0;
  const Byte* fData = nullptr;
  bool fNull = false;
  bool fConst = false;
};

class TffSrFilter : public TffObject {
 public:
  // Copies the block (its total size, offset 2) when given and not empty.
  // `blockSize` is how many bytes the caller's buffer holds. A malformed
  // block raises EffException 338.
  TffSrFilter(Integer timeout, const Byte* expression, size_t blockSize, const TffDataDictionary* dict);
  ~TffSrFilter() override = default;

  // True without an expression, else the value of the root node.
  // REQUIRES: `record` holds the dictionary's record length.
  virtual bool MatchesRecord(const Byte* record);
  // Three-way compare of two non-null operands by the first one's kind.
  virtual Integer CompareOperands(const TffFilterOperand& a, const TffFilterOperand& b, Word partialLen,
                                  bool noCase);
  void BeginTimeout();
  // True (and `result` = 15444) once the deadline has passed. A time-out of
  // 0 means no limit.
  bool CheckTimeout(Integer& result);
  Word ExpressionSize() const { return Word(expr_.size()); }
  Integer Timeout() const { return timeout_; }

 private:
  void Validate();
  void CheckNode(Word offset, std::vector<Word>& path, Integer& visits);
  Word NodeAt(Word nodeOffset) const;
  bool EvalNode(Word nodeOffset, const Byte* record);
  bool EvalOperand(Word nodeOffset, const Byte* record, TffFilterOperand& op);
  bool EvalCompare(DWORD op, Word left, Word right, Word partial, bool noCase, const Byte* record);

  const TffDataDictionary* dict_;
  Integer timeout_;
  std::vector<Byte> expr_;
  Int64 deadline_ = 0;
};
