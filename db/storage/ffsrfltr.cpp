/*
 * Checks a filter expression block sent by a client and then evaluates it against record buffers.
 * The constructor copies the block and Validate walks it once through CheckNode, so that EvalNode,
 * EvalOperand and EvalCompare can later read nodes without bounds checks. Node offsets are
 * relative to a base word at block offset 6, and literal offsets are relative to a base word at
 * offset 8. Comparisons convert both operands to a shared kind through the helpers in the
 * anonymous namespace. BeginTimeout must run before CheckTimeout, because the deadline starts at
 * 0.
 */
#include "db/storage/ffsrfltr.h"

#include <algorithm>
#include <cstring>

#include "db/storage/ffconvff.h"
#include "db/storage/ffstdate.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/unaligned.h"

namespace {

// The value class that CompareOperands uses to choose how two operands are compared.
enum Kind { kInteger, kFloat, kDate, kBoolean, kString, kBytes };

// Constants carry fld* type codes and fields carry fft* field types, so the two are classified by
// separate switches; any type not listed compares as raw bytes.
Kind KindOf(const TffFilterOperand& op) {
  if (op.fConst) {
    switch (op.fType) {
      case fldInt16: case fldInt32: case fldUInt16: case fldUInt32: return kInteger;
      case fldFloat: case fldExtended: return kFloat;
      case fldDate: case fldTime: case fldTimeStamp: return kDate;
      case fldBool: return kBoolean;
      case fldString: return kString;
      default: return kBytes;
    }
  }
  switch (op.fType) {
    case fftByte: case fftWord16: case fftWord32: case fftInt8: case fftInt16: case fftInt32: case fftAutoInc:
    case fftComp:
      return kInteger;
    case fftSingle: case fftDouble: case fftExtended: case fftCurrency: return kFloat;
    case fftStDate: case fftStTime: case fftDateTime: return kDate;
    case fftBoolean: return kBoolean;
    case fftChar: case fftShortString: case fftShortAnsiStr: case fftNullString: case fftNullAnsiStr:
      return kString;
    default: return kBytes;
  }
}

// Minimum bytes a constant of a type code needs.
size_t ConstSize(Word type) {
  // Validate requires a constant to be at least this size, so the As* loads stay inside the block.
  // A result of 0 accepts any size, and such constants are compared bytewise.
  switch (type) {
    case fldInt16: case fldUInt16: case fldBool: return 2;
    case fldInt32: case fldUInt32: case fldDate: case fldTime: return 4;
    case fldFloat: case fldTimeStamp: return 8;
    case fldExtended: return 10;
    case fldString: return 1;
    default: return 0;
  }
}

// For constants, the default case covers fldUInt32. For fields, the default case covers fftComp,
// which is read as a full Int64.
Int64 AsInteger(const TffFilterOperand& op) {
  const Byte* p = op.fData;
  if (op.fConst) {
    switch (op.fType) {
      case fldInt16: return LoadAs<int16_t>(p);
      case fldInt32: return LoadAs<Integer>(p);
      case fldUInt16: return LoadAs<Word>(p);
      default: return LoadAs<DWORD>(p);
    }
  }
  switch (op.fType) {
    case fftByte: return p[0];
    case fftWord16: return LoadAs<Word>(p);
    case fftWord32: case fftAutoInc: return LoadAs<DWORD>(p);
    case fftInt8: return LoadAs<int8_t>(p);
    case fftInt16: return LoadAs<int16_t>(p);
    case fftInt32: return LoadAs<Integer>(p);
    default: return LoadAs<Int64>(p);
  }
}

// Integer kinds are widened through AsInteger. Currency is stored as an Int64 scaled by 10000, so
// a stored 12345 compares as 1.2345.
long double AsFloat(const TffFilterOperand& op) {
  if (KindOf(op) == kInteger) return (long double)AsInteger(op);
  const Byte* p = op.fData;
  if (op.fConst) return op.fType == fldFloat ? (long double)LoadAs<double>(p) : ffReadExtended(p);
  switch (op.fType) {
    case fftSingle: return LoadAs<float>(p);
    case fftDouble: return LoadAs<double>(p);
    case fftExtended: return ffReadExtended(p);
    default: return (long double)LoadAs<Int64>(p) / 10000.0L;  // fftCurrency
  }
}

// Constant times and timestamps are milliseconds, and dividing by 86400000 turns them into days:
// 43200000 becomes 0.5. A field fftStDate is converted and then offset by 693594 days.
double AsDate(const TffFilterOperand& op) {
  const Byte* p = op.fData;
  if (op.fConst) {
    switch (op.fType) {
      case fldDate: return LoadAs<Integer>(p);
      case fldTime: return LoadAs<Integer>(p) / 86400000.0;
      default: return LoadAs<double>(p) / 86400000.0;
    }
  }
  switch (op.fType) {
    case fftStDate: return ffStDateToDateTime(LoadAs<Integer>(p)) + 693594.0;
    case fftStTime: return ffStTimeToDateTime(LoadAs<Integer>(p));
    default: return LoadAs<double>(p);
  }
}

bool AsBoolean(const TffFilterOperand& op) {
  // Constants store a boolean as a Word, while fields store it in one byte.
  return op.fConst ? LoadAs<Word>(op.fData) != 0 : op.fData[0] != 0;
}

std::string AsString(const TffFilterOperand& op) {
  const auto* c = reinterpret_cast<const char*>(op.fData);
  // Each c_str() copy stops at the first NUL, so an embedded zero shortens the string.
  if (!op.fConst && op.fType == fftChar) return std::string(1, c[0]).c_str();
  if (!op.fConst && (op.fType == fftShortString || op.fType == fftShortAnsiStr)) {
    // The length byte is capped at fSize-1. A length of 9 with fSize 6 reads 5 characters.
    const size_t n = std::min<size_t>(op.fData[0], op.fSize > 0 ? op.fSize - 1u : 0u);
    return std::string(c + 1, n).c_str();
  }
  size_t n = 0;
  while (n < op.fSize && c[n] != '\0') ++n;
  return std::string(c, n);
}

}  // namespace

// A null block, a buffer under 4 bytes or a total of 0 leaves expr_ empty, and MatchesRecord then
// passes every record.
TffSrFilter::TffSrFilter(Integer timeout, const Byte* expression, size_t blockSize, const TffDataDictionary* dict)
    : dict_(dict), timeout_(timeout) {
  if (expression == nullptr || blockSize < 4) return;
  const Word total = LoadAs<Word>(expression + 2);
  if (total == 0) return;
  // A header with no room for a root node is the client's "no filter"
  // (sent when filtering is switched off): it matches every record.
  if (total == kFilterHeaderSize && blockSize >= kFilterHeaderSize) return;
  auto refuse = [] { ffRaiseException(ffStrResGeneral(), ffe_InvalidParameter, {"filter expression", 2}); };
  // The dictionary is required because CheckNode checks field numbers against it.
  if (total > blockSize || total < kFilterHeaderSize || dict == nullptr) refuse();
  expr_.assign(expression, expression + total);
  try {
    Validate();
  } catch (...) {
    expr_.clear();
    throw;
  }
}

// The sum wraps in 16 bits; CheckNode compares the wrapped result with the block size.
Word TffSrFilter::NodeAt(Word nodeOffset) const { return Word(LoadAs<Word>(expr_.data() + 6) + nodeOffset); }

void TffSrFilter::Validate() {
  std::vector<Word> path;
  Integer visits = 0;
  // The root is always the node at relative offset 0.
  CheckNode(0, path, visits);
}

// Works depth-first. `path` holds the absolute offsets of the current ancestors, so only a true
// cycle is refused. A node shared by two branches is allowed, but every visit counts toward
// kFilterMaxVisits.
void TffSrFilter::CheckNode(Word offset, std::vector<Word>& path, Integer& visits) {
  auto refuse = [] { ffRaiseException(ffStrResGeneral(), ffe_InvalidParameter, {"filter expression", 2}); };
  const size_t size = expr_.size();
  const Word at = NodeAt(offset);
  if (++visits > kFilterMaxVisits || Integer(path.size()) >= kFilterMaxDepth) refuse();
  if (std::find(path.begin(), path.end(), at) != path.end()) refuse();  // a cycle
  // Every node needs 8 bytes because EvalNode reads its class dword at 0 and its operator dword at
  // 4.
  if (size_t(at) + 8 > size) refuse();
  const Byte* n = expr_.data() + at;
  const DWORD cls = LoadAs<DWORD>(n);
  size_t need = 8;
  switch (cls) {
    // Each size covers the last Word that the evaluators read. For example, a compare node reads
    // its right operand at 14 and 15, so it needs 16.
    case enUnary: case enFieldRef: case enContinue: need = 10; break;
    case enBinary: need = 12; break;
    case enConst: need = 14; break;
    case enCompare: need = 16; break;
    default: break;  // evaluates false
  }
  if (size_t(at) + need > size) refuse();
  path.push_back(at);
  switch (cls) {
    case enUnary: CheckNode(LoadAs<Word>(n + 8), path, visits); break;
    case enBinary:
      CheckNode(LoadAs<Word>(n + 8), path, visits);
      CheckNode(LoadAs<Word>(n + 10), path, visits);
      break;
    case enCompare:
      CheckNode(LoadAs<Word>(n + 12), path, visits);
      CheckNode(LoadAs<Word>(n + 14), path, visits);
      break;
    case enFieldRef: {
      const Word field = LoadAs<Word>(n + 8);
      // Field numbers are 1-based; EvalOperand subtracts 1.
      if (field < 1 || field > dict_->FieldCount()) refuse();
      break;
    }
    case enConst: {
      const Word type = LoadAs<Word>(n + 8);
      const Word csize = LoadAs<Word>(n + 10);
      // The literal's offset wraps in 16 bits, as in NodeAt.
      const Word lit = Word(LoadAs<Word>(expr_.data() + 8) + LoadAs<Word>(n + 12));
      if (size_t(lit) + csize > size || csize < ConstSize(type)) refuse();
      break;
    }
    default: break;
  }
  path.pop_back();
}

bool TffSrFilter::MatchesRecord(const Byte* record) {
  if (expr_.empty()) return true;
  return EvalNode(0, record);
}

bool TffSrFilter::EvalNode(Word nodeOffset, const Byte* record) {
  const Byte* n = expr_.data() + NodeAt(nodeOffset);
  // The operator is read for every class, but only unary, binary and compare nodes use it.
  const DWORD op = LoadAs<DWORD>(n + 4);
  switch (LoadAs<DWORD>(n)) {
    case enUnary: {
      const Word operand = LoadAs<Word>(n + 8);
      if (op == roNot) return !EvalNode(operand, record);
      // The blank tests read their child as an operand. A child that is not a field or a constant
      // yields false rather than either answer.
      if (op == roBlank || op == roNotBlank) {
        TffFilterOperand v;
        if (!EvalOperand(operand, record, v)) return false;
        return op == roBlank ? v.fNull : !v.fNull;
      }
      return false;
    }
    case enBinary: {
      const Word a = LoadAs<Word>(n + 8), b = LoadAs<Word>(n + 10);
      if (op == roAnd) return EvalNode(a, record) && EvalNode(b, record);
      if (op == roOr) return EvalNode(a, record) || EvalNode(b, record);
      // A binary node with any operator other than And or Or compares its two children,
      // case-sensitively and with no partial length.
      return EvalCompare(op, a, b, 0, false, record);
    }
    case enCompare:
      // A compare node holds the no-case flag at 8, the partial length at 10 and the operands at
      // 12 and 14.
      return EvalCompare(op, LoadAs<Word>(n + 12), LoadAs<Word>(n + 14), LoadAs<Word>(n + 10), LoadAs<Word>(n + 8) != 0,
                         record);
    case enContinue: return LoadAs<Word>(n + 8) != 0;
    default: return false;
  }
}

// Only field-ref and constant nodes are operands. A field's data points into `record` at its
// descriptor offset, which is why MatchesRecord requires a full record.
bool TffSrFilter::EvalOperand(Word nodeOffset, const Byte* record, TffFilterOperand& v) {
  const Byte* n = expr_.data() + NodeAt(nodeOffset);
  switch (LoadAs<DWORD>(n)) {
    case enFieldRef: {
      const Integer field = Integer(LoadAs<Word>(n + 8)) - 1;
      const auto& f = dict_->FieldDescriptor(field);
      v.fType = Word(f.fdType);
      v.fSize = Word(f.fdLength);
      v.fData = record + f.fdOffset;
      v.fNull = dict_->IsRecordFieldNull(field, record);
      v.fConst = false;
      return true;
    }
    case enConst:
      v.fType = LoadAs<Word>(n + 8);
      v.fSize = LoadAs<Word>(n + 10);
      v.fData = expr_.data() + Word(LoadAs<Word>(expr_.data() + 8) + LoadAs<Word>(n + 12));
      v.fNull = false;
      v.fConst = true;
      return true;
    default: return false;
  }
}

bool TffSrFilter::EvalCompare(DWORD op, Word left, Word right, Word partial, bool noCase, const Byte* record) {
  TffFilterOperand a, b;
  if (!EvalOperand(left, record, a) || !EvalOperand(right, record, b)) return false;
  Integer c;
  // A null sorts below every value, and two nulls are equal. With a null left side and a right
  // side of 5, roLT gets c=-1 and is true.
  if (a.fNull || b.fNull) c = (a.fNull && b.fNull) ? 0 : (a.fNull ? -1 : 1);
  else c = CompareOperands(a, b, partial, noCase);
  switch (op) {
    case roEQ: case roEQ2: return c == 0;
    case roNE: return c != 0;
    case roGT: return c > 0;
    case roLT: return c < 0;
    case roGE: return c >= 0;
    case roLE: return c <= 0;
    default: return false;
  }
}

// The pairs are tested in order. An integer pair compares exactly as Int64, any other numeric pair
// compares as long double, and two dates, two booleans or two strings compare by kind. Every other
// mix, such as a date against a string or any kBytes operand, compares raw bytes over the shorter
// size.
Integer TffSrFilter::CompareOperands(const TffFilterOperand& a, const TffFilterOperand& b, Word partialLen,
                                     bool noCase) {
  const Kind ka = KindOf(a), kb = KindOf(b);
  const bool numericA = ka == kInteger || ka == kFloat, numericB = kb == kInteger || kb == kFloat;
  if (ka == kInteger && kb == kInteger) return ffCmp(AsInteger(a), AsInteger(b));
  if (numericA && numericB) return ffCmp(AsFloat(a), AsFloat(b));
  if (ka == kDate && kb == kDate) return ffCmp(AsDate(a), AsDate(b));
  if (ka == kBoolean && kb == kBoolean) return ffCmp(AsBoolean(a), AsBoolean(b));
  if (ka == kString && kb == kString) {
    const std::string sa = AsString(a), sb = AsString(b);
    // A nonzero partial length compares only that many leading characters.
    if (partialLen > 0) {
      return noCase ? AnsiStrLIComp(sa.c_str(), sb.c_str(), partialLen)
                    : AnsiStrLComp(sa.c_str(), sb.c_str(), partialLen);
    }
    return noCase ? AnsiStrIComp(sa.c_str(), sb.c_str()) : AnsiStrComp(sa.c_str(), sb.c_str());
  }
  return ffCmpBytes(a.fData, b.fData, std::min(a.fSize, b.fSize));
}

void TffSrFilter::BeginTimeout() { deadline_ = MonotonicMs() + timeout_; }

bool TffSrFilter::CheckTimeout(Integer& result) {
  // A time-out of 0 or less never expires.
  if (timeout_ <= 0 || MonotonicMs() <= deadline_) return false;
  result = DBIERR_FF_FilterTimeout;
  return true;
}
