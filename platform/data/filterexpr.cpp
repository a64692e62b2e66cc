/*
 * Compiles either a filter text or a Locate search (field names plus values) into the byte block
 * laid out in filterblock.h. For a text, Lex splits it into tokens up front, and a
 * recursive-descent Parser builds nodes in a Tree: Expression handles OR, Term handles AND, Factor
 * handles NOT and parentheses, and Condition handles a single comparison. BuildLocateFilter builds
 * the same kind of nodes straight from the values and ANDs them. Literals are encoded in the
 * constant form that suits the field's type, and Tree::Serialize writes the nodes root first,
 * followed by the literal area. Errors raise EFilterExprError: a text error carries a 1-based
 * position and the offending token, while a Locate error carries position 0.
 */
#include "platform/data/filterexpr.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "platform/data/dataset.h"
#include "platform/data/indexdefs.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/unaligned.h"

// With a position, the message reads like "Invalid filter expression at position 7 ('x'):
// problem", or names "end of expression" when the token is empty. With position 0 the problem text
// is used as it stands.
EFilterExprError::EFilterExprError(const std::string& problem, Integer position, std::string token)
    : EDatabaseError(position > 0 ? Format("Invalid filter expression at position %d (%s): %s",
                                           {position, token.empty() ? std::string("end of expression")
                                                                    : "'" + token + "'",
                                            problem})
                                  : problem),
      position_(position),
      token_(std::move(token)) {}

namespace {

// How deeply NOT and parentheses may nest: keeps the parser's recursion
// small whatever the text; the tree's own depth is checked at the end.
constexpr Integer kMaxNesting = 200;

// Groups field types by the literal they accept. Two fields can be compared only when they share a
// Kind, and Unusable fields are refused when the operand is parsed.
enum class Kind { Text, Number, Date, Boolean, Unusable };

Kind KindOf(TFieldType type) {
  switch (type) {
    case ftString: return Kind::Text;
    case ftSmallint: case ftInteger: case ftWord: case ftAutoInc: case ftFloat: case ftCurrency: case ftBCD:
      return Kind::Number;
    case ftDate: case ftTime: case ftDateTime: return Kind::Date;
    case ftBoolean: return Kind::Boolean;
    default: return Kind::Unusable;
  }
}

// Width comes from the argument's type, so Word gives 2 bytes, Integer 4 and double 8, laid out by
// StoreAs.
template <typename T>
std::vector<Byte> BytesOf(T v) {
  std::vector<Byte> out(sizeof v);
  StoreAs(out.data(), v);
  return out;
}

// Low byte first, matching the block's little-endian layout: 0x0102 is written as 02 01.
void Put16(std::vector<Byte>& b, size_t at, Word v) {
  b[at] = Byte(v);
  b[at + 1] = Byte(v >> 8);
}

void Put32(std::vector<Byte>& b, size_t at, DWORD v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = Byte(v >> (8 * i));
}

// One struct serves every node class. a and b are indices into the Tree's node vector, not byte
// offsets, and -1 means there is no operand.
struct Node {
  DWORD cls = 0;
  DWORD op = 0;
  Integer a = -1, b = -1;  // operand nodes
  Word noCase = 0, partial = 0;
  Word fieldNo = 0;
  std::string name;   // field nodes
  Word constType = 0;
  std::vector<Byte> value;  // constant nodes
  Integer depth = 1;  // nodes on the longest path down from here, this one included
};

// The expression tree, serialised root first.
class Tree {
 public:
  // Keeps the column name so Serialize can store it in the literal area next to the field number.
  Integer Field(const TFieldDef& def) {
    Node n;
    n.cls = enFieldRef;
    n.fieldNo = Word(def.FieldNo());
    n.name = def.Name();
    return Add(std::move(n));
  }
  // `value` must already be in the byte form the constant type code describes.
  Integer Const(Word type, std::vector<Byte> value) {
    Node n;
    n.cls = enConst;
    n.constType = type;
    n.value = std::move(value);
    return Add(std::move(n));
  }
  Integer Unary(DWORD op, Integer operand) {
    Node n;
    n.cls = enUnary;
    n.op = op;
    n.a = operand;
    return Add(std::move(n));
  }
  // partial is the number of leading characters to compare; 0 compares the whole strings.
  Integer Compare(DWORD op, Integer left, Integer right, bool noCase, Word partial) {
    Node n;
    n.cls = enCompare;
    n.op = op;
    n.a = left;
    n.b = right;
    n.noCase = noCase ? 1 : 0;
    n.partial = partial;
    return Add(std::move(n));
  }
  // `items` joined by `op` as a balanced tree: evaluation still runs left
  // to right, but a long chain stays shallow.
  Integer Join(DWORD op, const std::vector<Integer>& items, size_t lo, size_t hi) {
    // A single item is returned unchanged, so callers must pass at least one item. Five items
    // split at mid = 2 into [0,2) and [2,5), which gives two levels of binary nodes above the
    // leaves instead of a chain of four.
    if (hi - lo == 1) return items[lo];
    const size_t mid = lo + (hi - lo) / 2;
    Node n;
    n.cls = enBinary;
    n.op = op;
    n.a = Join(op, items, lo, mid);
    n.b = Join(op, items, mid, hi);
    return Add(std::move(n));
  }
  Integer Depth(Integer node) const { return nodes_[size_t(node)].depth; }

  // Raises through `fail` when the block would not fit its 16-bit sizes.
  template <typename Fail>
  std::vector<Byte> Serialize(Integer root, Fail fail) const {
    // Pre-order walk with an explicit stack. b is pushed before a, so a is popped first, giving
    // root, then left subtree, then right subtree. The root therefore gets offset 0, and only
    // nodes reachable from the root are written.
    std::vector<Integer> order;
    std::vector<Integer> stack{root};
    while (!stack.empty()) {
      const Integer at = stack.back();
      stack.pop_back();
      order.push_back(at);
      const Node& n = nodes_[size_t(at)];
      if (n.b >= 0) stack.push_back(n.b);
      if (n.a >= 0) stack.push_back(n.a);
    }
    // A node's offset is the total size of the nodes before it in that order. A binary root (12
    // bytes) followed by a compare node puts the compare node at offset 12.
    std::vector<size_t> offset(nodes_.size(), 0);
    size_t nodeBytes = 0;
    for (Integer i : order) {
      offset[size_t(i)] = nodeBytes;
      nodeBytes += SizeOf(nodes_[size_t(i)]);
    }
    // Field nodes add their name plus a zero byte; constants add their value bytes; other classes
    // have an empty value and add nothing.
    size_t litBytes = 0;
    for (Integer i : order) {
      const Node& n = nodes_[size_t(i)];
      litBytes += n.cls == enFieldRef ? n.name.size() + 1 : n.value.size();
    }
    // The total is checked before any cast to Word, so every size and offset written below fits in
    // 16 bits. Both callers' fail raises.
    const size_t total = kFilterHeaderSize + nodeBytes + litBytes;
    if (total > 0xFFFF) fail("the expression is too long");
    std::vector<Byte> b(total, 0);
    const size_t nodeStart = kFilterHeaderSize, litStart = kFilterHeaderSize + nodeBytes;
    Put16(b, 0, kFilterBlockVersion);
    Put16(b, 2, Word(total));
    Put16(b, 4, Word(order.size()));
    Put16(b, 6, Word(nodeStart));
    Put16(b, 8, Word(litStart));
    // lit is the running offset inside the literal area. Literals are placed in the same pre-order
    // as the nodes.
    size_t lit = 0;
    for (Integer i : order) {
      const Node& n = nodes_[size_t(i)];
      const size_t at = nodeStart + offset[size_t(i)];
      // Every node gets its class and operator; field and constant nodes carry operator 0.
      Put32(b, at, n.cls);
      Put32(b, at + 4, n.op);
      switch (n.cls) {
        // Operand slots hold byte offsets from the node-area start, looked up in `offset`, not
        // node indices.
        case enUnary: Put16(b, at + 8, Word(offset[size_t(n.a)])); break;
        case enBinary:
          Put16(b, at + 8, Word(offset[size_t(n.a)]));
          Put16(b, at + 10, Word(offset[size_t(n.b)]));
          break;
        case enCompare:
          Put16(b, at + 8, n.noCase);
          Put16(b, at + 10, n.partial);
          Put16(b, at + 12, Word(offset[size_t(n.a)]));
          Put16(b, at + 14, Word(offset[size_t(n.b)]));
          break;
        case enFieldRef:
          Put16(b, at + 8, n.fieldNo);
          Put16(b, at + 10, Word(lit));
          std::memcpy(b.data() + litStart + lit, n.name.c_str(), n.name.size() + 1);
          lit += n.name.size() + 1;
          break;
        case enConst:
          Put16(b, at + 8, n.constType);
          Put16(b, at + 10, Word(n.value.size()));
          Put16(b, at + 12, Word(lit));
          std::memcpy(b.data() + litStart + lit, n.value.data(), n.value.size());
          lit += n.value.size();
          break;
        // Any other class gets nothing beyond its first 8 bytes; the rest of its size stays zero
        // from the buffer's initialisation.
        default: break;
      }
    }
    return b;
  }

 private:
  // The default also covers the continue class, whose size is that of a unary node.
  static size_t SizeOf(const Node& n) {
    switch (n.cls) {
      case enUnary: return kUnaryNodeSize;
      case enBinary: return kBinaryNodeSize;
      case enCompare: return kCompareNodeSize;
      case enFieldRef: return kFieldNodeSize;
      case enConst: return kConstNodeSize;
      default: return kContinueNodeSize;
    }
  }
  // Operands are always added before the node that uses them, so their depths are already known. A
  // leaf gets depth 1, and a node gets one more than its deeper operand.
  Integer Add(Node n) {
    n.depth = 1 + std::max(n.a >= 0 ? nodes_[size_t(n.a)].depth : 0, n.b >= 0 ? nodes_[size_t(n.b)].depth : 0);
    nodes_.push_back(std::move(n));
    return Integer(nodes_.size() - 1);
  }
  std::vector<Node> nodes_;
};

// A whole number as the narrowest constant that holds it exactly.
std::pair<Word, std::vector<Byte>> IntegerConst(Int64 v) {
  // Tries the signed 32-bit range first. 3000000000 becomes fldUInt32, while -3000000000 or
  // 5000000000 become fldFloat.
  if (v >= INT32_MIN && v <= INT32_MAX) return {fldInt32, BytesOf(Integer(v))};
  if (v >= 0 && v <= Int64(UINT32_MAX)) return {fldUInt32, BytesOf(DWORD(v))};
  return {fldFloat, BytesOf(double(v))};
}

// A number written in the filter text (or a search text): whole numbers
// exactly, others as 64-bit floats with "." as the decimal point.
std::optional<std::pair<Word, std::vector<Byte>>> NumberConst(const std::string& s) {
  Int64 i;
  // Whole-number text stays exact as an integer constant. "1.5" and "1e3" fall through to the
  // float parse.
  if (TryStrToInt64(s, i)) return IntegerConst(i);
  // A fixed '.' separator makes the text mean the same whatever the locale. Text that overflows,
  // such as "1e999", is refused whether the parse fails or yields infinity.
  TFormatSettings dot;
  dot.DecimalSeparator = '.';
  double d;
  if (!TryStrToFloat(s, d, dot) || !std::isfinite(d)) return std::nullopt;
  return std::make_pair(fldFloat, BytesOf(d));
}

// 80-bit extended float, written field by field (64-bit mantissa with its
// integer bit, 15-bit biased exponent, sign).
std::vector<Byte> ExtendedBytes(long double v) {
  std::vector<Byte> out(10, 0);
  // Zero returns ten zero bytes.
  if (v == 0) return out;
  int e = 0;
  // frexp gives v = m * 2^e with m in [0.5, 1). Scaling m by 2^64 sets bit 63, which is the
  // explicit integer bit. The stored exponent is e - 1 because the value equals (2m) * 2^(e-1).
  // For 1.0: m = 0.5 and e = 1, giving mantissa 0x8000000000000000 and exponent 16383.
  const long double m = std::frexp(std::fabs(v), &e);  // [0.5, 1)
  const uint64_t mantissa = uint64_t(std::ldexp(m, 64));
  const Word exponent = Word((e - 1 + 16383) | (v < 0 ? 0x8000 : 0));
  for (int i = 0; i < 8; ++i) out[size_t(i)] = Byte(mantissa >> (8 * i));
  out[8] = Byte(exponent);
  out[9] = Byte(exponent >> 8);
  return out;
}

// A currency field holds whole ten-thousandths and is compared as that
// count / 10000 in 80 bits; the constant is made the same way, so 1.2345
// equals a stored 12345 (a 64-bit float constant would not).
std::optional<std::pair<Word, std::vector<Byte>>> CurrencyConst(double value) {
  // Rounds to whole ten-thousandths, so 1.23456 becomes 12346 units, which is 1.2346. The 9.2e18
  // bound keeps the Int64 cast within range, and infinities or overflows return nullopt for the
  // caller to report.
  const double units = std::round(value * 10000.0);
  if (!std::isfinite(units) || std::fabs(units) > 9.2e18) return std::nullopt;
  return std::make_pair(fldExtended, ExtendedBytes((long double)(Int64(units)) / 10000.0L));
}

// The value of a constant NumberConst or IntegerConst made.
double NumberValue(const std::pair<Word, std::vector<Byte>>& c) {
  // Only fldInt32, fldUInt32 and fldFloat constants reach here, so the default branch reads a
  // double.
  switch (c.first) {
    case fldInt32: return LoadAs<Integer>(c.second.data());
    case fldUInt32: return LoadAs<DWORD>(c.second.data());
    default: return LoadAs<double>(c.second.data());
  }
}

// The constant of a date, time or datetime field's type.
std::pair<Word, std::vector<Byte>> DateConst(TFieldType type, TDateTime v) {
  // The DateTimeTo* conversions raise EConvertError for years outside 1 to 9999; both callers
  // catch it. The default branch serves datetime fields.
  switch (type) {
    case ftDate: return {fldDate, BytesOf(DateTimeToDayCount(v))};
    case ftTime: return {fldTime, BytesOf(DateTimeToMSecsOfDay(v))};
    default: return {fldTimeStamp, BytesOf(DateTimeToMSecs(v))};
  }
}

// Used when a literal written on the left is moved to the right: 5 < [Qty] becomes [Qty] > 5.
// Equality and inequality are unchanged.
DWORD Mirror(DWORD op) {
  switch (op) {
    case roGT: return roLT;
    case roLT: return roGT;
    case roGE: return roLE;
    case roLE: return roGE;
    default: return op;
  }
}

// The list always ends with exactly one End token, whose position is the text length plus 1.
struct Token {
  enum Type { End, Name, Bracket, Text, Number, Sign, Op, LParen, RParen } type = End;
  std::string text;   // as written
  std::string value;  // name, unquoted text, operator
  Integer pos = 0;    // 1-based
};

class Parser {
 public:
  // Case-insensitive text comparison is off unless foCaseInsensitive is set; a trailing '*'
  // partial match is on unless foNoPartialCompare is set. Lexing runs in the constructor, so a bad
  // character raises before any parsing.
  Parser(std::string_view text, const TFieldDefs& defs, unsigned options)
      : text_(text), defs_(defs), noCase_((options & foCaseInsensitive) != 0),
        partial_((options & foNoPartialCompare) == 0) {
    Lex();
  }

  std::vector<Byte> Run() {
    // A single token can only be End, so an empty or all-whitespace text gives the header-only
    // block.
    if (tokens_.size() == 1) return EmptyFilterBlock();
    const Integer root = Expression(0);
    // Anything left after a complete expression is an error, for example a stray ")".
    if (Peek().type != Token::End) Fail("AND, OR or the end expected", Peek());
    // Join keeps AND and OR chains shallow, but nested NOTs and parentheses still add depth, so
    // the finished tree is checked against the evaluator's limit.
    if (tree_.Depth(root) > kFilterMaxDepth) Fail("the expression is too complex", tokens_[0]);
    return tree_.Serialize(root, [&](const char* why) { Fail(why, tokens_[0]); });
  }

 private:
  [[noreturn]] void Fail(const std::string& why, const Token& at) const {
    // Long tokens are cut to 32 characters plus "...". An End token passes an empty token so the
    // message says "end of expression".
    std::string shown = at.text.size() > 32 ? at.text.substr(0, 32) + "..." : at.text;
    throw EFilterExprError(why, at.pos, at.type == Token::End ? std::string() : shown);
  }
  // Builds a token from the raw text so that lexing errors are reported in the same way as parsing
  // errors, with a 1-based position.
  [[noreturn]] void FailAt(const std::string& why, size_t index, size_t length) const {
    Token t;
    t.type = Token::Name;
    t.text = std::string(text_.substr(index, length));
    t.pos = Integer(index + 1);
    Fail(why, t);
  }

  // Bytes from 0x80 upward count as letters, so names in non-ASCII encodings lex as one name.
  static bool IsLetter(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
  static bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

  void Lex() {
    size_t i = 0;
    const size_t n = text_.size();
    while (true) {
      while (i < n && (text_[i] == ' ' || text_[i] == '\t' || text_[i] == '\r' || text_[i] == '\n')) ++i;
      Token t;
      t.pos = Integer(i + 1);
      if (i >= n) {
        tokens_.push_back(t);
        return;
      }
      const size_t start = i;
      const unsigned char c = static_cast<unsigned char>(text_[i]);
      // Keywords lex as ordinary names; they are recognised later, with case ignored.
      if (IsLetter(c)) {
        while (i < n && (IsLetter(static_cast<unsigned char>(text_[i])) || IsDigit(static_cast<unsigned char>(text_[i])))) ++i;
        t.type = Token::Name;
        t.value = std::string(text_.substr(start, i - start));
      } else if (IsDigit(c)) {
        while (i < n && IsDigit(static_cast<unsigned char>(text_[i]))) ++i;
        if (i + 1 < n && text_[i] == '.' && IsDigit(static_cast<unsigned char>(text_[i + 1]))) {
          ++i;
          while (i < n && IsDigit(static_cast<unsigned char>(text_[i]))) ++i;
        }
        if (i < n && (text_[i] == 'e' || text_[i] == 'E')) {
          size_t j = i + 1;
          if (j < n && (text_[j] == '+' || text_[j] == '-')) ++j;
          if (j < n && IsDigit(static_cast<unsigned char>(text_[j]))) {
            i = j;
            while (i < n && IsDigit(static_cast<unsigned char>(text_[i]))) ++i;
          }
        }
        // "12abc" fails here, and the reported text includes the first letter.
        if (i < n && IsLetter(static_cast<unsigned char>(text_[i]))) FailAt("a number ends in letters", start, i + 1 - start);
        t.type = Token::Number;
        t.value = std::string(text_.substr(start, i - start));
      } else if (c == '\'') {
        ++i;
        for (;;) {
          if (i >= n) FailAt("the text has no closing quote", start, 1);
          // Refused because string constants are zero-terminated in the block.
          if (text_[i] == '\0') FailAt("a text may not hold a zero byte", i, 1);
          if (text_[i] == '\'') {
            if (i + 1 < n && text_[i + 1] == '\'') {
              t.value += '\'';
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          t.value += text_[i++];
        }
        t.type = Token::Text;
      } else if (c == '[') {
        const size_t close = text_.find(']', i + 1);
        if (close == std::string_view::npos) FailAt("the field name has no closing ]", start, 1);
        t.value = Trim(text_.substr(i + 1, close - i - 1));
        if (t.value.empty()) FailAt("empty field name", start, close + 1 - start);
        i = close + 1;
        t.type = Token::Bracket;
      } else if (c == '(' || c == ')') {
        t.type = c == '(' ? Token::LParen : Token::RParen;
        ++i;
      } else if (c == '-' || c == '+') {
        t.type = Token::Sign;
        t.value = std::string(1, char(c));
        ++i;
      } else if (c == '=' || c == '<' || c == '>' || c == '!') {
        ++i;
        // Two-character operators are "<=", ">=", "<>", "==" and "!=". "=<" lexes as "=" then "<",
        // and "==" lexes but is later refused as an unknown comparison.
        if (i < n && (text_[i] == '=' || (c == '<' && text_[i] == '>'))) ++i;
        t.value = std::string(text_.substr(start, i - start));
        if (t.value == "!") FailAt("unexpected character", start, 1);
        t.type = Token::Op;
      } else {
        FailAt("unexpected character", start, 1);
      }
      // The text as written; for a quoted text this includes the quotes.
      t.text = std::string(text_.substr(start, i - start));
      tokens_.push_back(std::move(t));
    }
  }

  const Token& Peek() const { return tokens_[pos_]; }
  // Never moves past End, so repeated calls at the end keep returning End.
  const Token& Take() { return tokens_[pos_ < tokens_.size() - 1 ? pos_++ : pos_]; }
  bool IsKeyword(const Token& t, const char* word) const {
    // Only Name tokens can be keywords, so [AND] in brackets is a field name.
    return t.type == Token::Name && AnsiCompareText(t.value, word) == 0;
  }
  // These words cannot name a field unless they are bracketed.
  bool IsReserved(const Token& t) const {
    for (const char* w : {"AND", "OR", "NOT", "IS", "NULL", "TRUE", "FALSE"}) {
      if (IsKeyword(t, w)) return true;
    }
    return false;
  }

  // OR binds more loosely than AND: A=1 AND B=2 OR C=3 is (A=1 AND B=2) OR C=3. Only NOT and
  // parentheses raise `nesting`.
  Integer Expression(Integer nesting) {
    std::vector<Integer> items{Term(nesting)};
    while (IsKeyword(Peek(), "OR")) {
      Take();
      items.push_back(Term(nesting));
    }
    return tree_.Join(roOr, items, 0, items.size());
  }

  Integer Term(Integer nesting) {
    std::vector<Integer> items{Factor(nesting)};
    while (IsKeyword(Peek(), "AND")) {
      Take();
      items.push_back(Factor(nesting));
    }
    return tree_.Join(roAnd, items, 0, items.size());
  }

  Integer Factor(Integer nesting) {
    // Checked before recursing, so 200 nested "(" or NOTs fail without deeper recursion.
    if (nesting >= kMaxNesting) Fail("the expression is nested too deeply", Peek());
    if (IsKeyword(Peek(), "NOT")) {
      Take();
      // NOT applies to one factor: NOT A=1 AND B=2 means (NOT A=1) AND B=2.
      return tree_.Unary(roNot, Factor(nesting + 1));
    }
    if (Peek().type == Token::LParen) {
      Take();
      const Integer inner = Expression(nesting + 1);
      if (Peek().type != Token::RParen) Fail(") expected", Peek());
      Take();
      return inner;
    }
    return Condition();
  }

  struct Operand {
    const TFieldDef* field = nullptr;
    Token literal;  // when not a field: Text, Number or a TRUE/FALSE name
  };

  Operand ParseOperand() {
    const Token& t = Take();
    Operand o;
    // A bracketed name or a non-reserved name must be an existing field; an unknown name fails
    // here rather than becoming a literal.
    if (t.type == Token::Bracket || (t.type == Token::Name && !IsReserved(t))) {
      const Integer i = defs_.IndexOf(t.value);
      if (i < 0) Fail("no field of that name", t);
      o.field = &defs_.Items(i);
      if (KindOf(o.field->DataType()) == Kind::Unusable) {
        Fail(Format("field '%s' of type %s cannot be compared", {o.field->Name(), FieldTypeName(o.field->DataType())}), t);
      }
      return o;
    }
    if (t.type == Token::Text || t.type == Token::Number || IsKeyword(t, "TRUE") || IsKeyword(t, "FALSE")) {
      o.literal = t;
      return o;
    }
    // "-5" becomes one numeric literal only when the sign directly precedes the digits; "- 5"
    // fails.
    if (t.type == Token::Sign && Peek().type == Token::Number && Peek().pos == t.pos + 1) {
      o.literal = Take();
      o.literal.value = t.value + o.literal.value;
      o.literal.text = o.literal.value;
      o.literal.pos = t.pos;
      return o;
    }
    Fail("a field or a value expected", t);
  }

  Integer Condition() {
    // Copied so that errors about the whole condition point at its first token.
    const Token first = Peek();
    Operand left = ParseOperand();
    if (IsKeyword(Peek(), "IS")) {
      const Token is = Take();
      bool negate = false;
      if (IsKeyword(Peek(), "NOT")) {
        Take();
        negate = true;
      }
      if (!IsKeyword(Peek(), "NULL")) Fail("NULL expected", Peek());
      Take();
      // 'x' IS NULL parses but is refused, since only a field can be tested for blank.
      if (left.field == nullptr) Fail("IS NULL needs a field", first);
      return tree_.Unary(negate ? roNotBlank : roBlank, tree_.Field(*left.field));
    }
    if (Peek().type == Token::Op) {
      const Token opToken = Take();
      DWORD op = roEQ;
      if (opToken.value == "=") op = roEQ;
      else if (opToken.value == "<>" || opToken.value == "!=") op = roNE;
      else if (opToken.value == "<") op = roLT;
      else if (opToken.value == ">") op = roGT;
      else if (opToken.value == "<=") op = roLE;
      else if (opToken.value == ">=") op = roGE;
      else Fail("unknown comparison", opToken);
      Operand right = ParseOperand();
      return Comparison(std::move(left), op, std::move(right), first);
    }
    // A boolean field alone means "is true": [Paid] compiles as Paid = 1, and NOT [Paid] works
    // through Factor.
    if (left.field != nullptr && left.field->DataType() == ftBoolean) {
      return tree_.Compare(roEQ, tree_.Field(*left.field), tree_.Const(fldBool, BytesOf(Word(1))), false, 0);
    }
    Fail("a comparison expected", Peek());
  }

  Integer Comparison(Operand left, DWORD op, Operand right, const Token& first) {
    // At least one side must be a field. When only the right side is, the sides are swapped and
    // the operator mirrored.
    if (left.field == nullptr && right.field == nullptr) Fail("a comparison needs a field", first);
    if (left.field == nullptr) {
      std::swap(left, right);
      op = Mirror(op);
    }
    const TFieldDef& field = *left.field;
    const Kind kind = KindOf(field.DataType());
    if (right.field != nullptr) {
      if (KindOf(right.field->DataType()) != kind) {
        Fail(Format("fields '%s' and '%s' cannot be compared", {field.Name(), right.field->Name()}), first);
      }
      // Field-to-field comparisons never use partial matching, and ignore case only for text
      // fields.
      return tree_.Compare(op, tree_.Field(field), tree_.Field(*right.field), noCase_ && kind == Kind::Text, 0);
    }
    const Token& lit = right.literal;
    auto mismatch = [&](const char* wanted) {
      Fail(Format("field '%s' needs %s", {field.Name(), wanted}), lit);
    };
    switch (kind) {
      case Kind::Text: {
        if (lit.type != Token::Text) mismatch("a quoted text");
        std::string value = lit.value;
        Word partial = 0;
        // With partial matching on, a trailing '*' on = or <> compares only the prefix: [Name] =
        // 'Sm*' compares 2 characters. On other operators the '*' is kept literally.
        if (partial_ && (op == roEQ || op == roNE) && !value.empty() && value.back() == '*') {
          value.pop_back();
          // '*' alone matches any non-blank value for =, and only blank values for <>.
          if (value.empty()) return tree_.Unary(op == roEQ ? roNotBlank : roBlank, tree_.Field(field));
          if (value.size() > 0xFFFF) Fail("the text is too long", lit);
          partial = Word(value.size());
        }
        // The zero terminator is appended here; the lexer has already refused zero bytes inside
        // the text.
        std::vector<Byte> bytes(value.begin(), value.end());
        bytes.push_back(0);
        return tree_.Compare(op, tree_.Field(field), tree_.Const(fldString, std::move(bytes)), noCase_, partial);
      }
      case Kind::Number: {
        // A quoted number is accepted too and is trimmed: [Qty] = ' 12 ' compares with 12.
        if (lit.type != Token::Text && lit.type != Token::Number) mismatch("a number");
        const std::string s = Trim(lit.value);
        auto c = NumberConst(s);
        // Currency literals are re-encoded as 80-bit ten-thousandths: '1.2345' becomes 12345
        // units, which is 1.2345. An out-of-range value becomes nullopt and fails below.
        if (c && field.DataType() == ftCurrency) {
          c = CurrencyConst(NumberValue(*c));
        }
        if (!c) Fail(Format("'%s' is not a number", {s}), lit);
        return tree_.Compare(op, tree_.Field(field), tree_.Const(c->first, std::move(c->second)), false, 0);
      }
      case Kind::Boolean: {
        bool value = false;
        // Accepts the TRUE/FALSE keywords or the quoted words in any case; the constant is u16 1
        // or 0.
        if (IsKeyword(lit, "TRUE") || (lit.type == Token::Text && SameText(lit.value, "True"))) value = true;
        else if (IsKeyword(lit, "FALSE") || (lit.type == Token::Text && SameText(lit.value, "False"))) value = false;
        else mismatch("TRUE or FALSE");
        return tree_.Compare(op, tree_.Field(field), tree_.Const(fldBool, BytesOf(Word(value ? 1 : 0))), false, 0);
      }
      case Kind::Date: {
        if (lit.type != Token::Text) mismatch("a quoted date or time");
        TDateTime v;
        const std::string s = Trim(lit.value);
        // ISO text is tried first. After that, a time field accepts the settings' time form, and
        // date and datetime fields accept the settings' date form.
        const bool ok = TryIsoDateTime(s, v) || (field.DataType() != ftTime && TryStrToDate(s, v, FormatSettings)) ||
                        (field.DataType() == ftTime && TryStrToTime(s, v, FormatSettings));
        if (!ok) Fail(Format("'%s' is not a valid date or time", {s}), lit);
        // DateConst raises EConvertError for years outside 1 to 9999; this is reported as an
        // invalid date.
        try {
          auto c = DateConst(field.DataType(), v);
          return tree_.Compare(op, tree_.Field(field), tree_.Const(c.first, std::move(c.second)), false, 0);
        } catch (const EConvertError&) {
          Fail(Format("'%s' is not a valid date or time", {s}), lit);
        }
      }
      default: break;
    }
    // Unusable fields were already refused in ParseOperand, so this is a fallback.
    Fail("cannot be compared", lit);
  }

  // Only a view: the parser must not outlive the text, which ParseFilterExpression guarantees by
  // using it within one call.
  std::string_view text_;
  const TFieldDefs& defs_;
  bool noCase_;
  bool partial_;
  std::vector<Token> tokens_;
  size_t pos_ = 0;
  Tree tree_;
};

}  // namespace

// Header only: no nodes, both area starts at the end of the header, and a total size of 10.
std::vector<Byte> EmptyFilterBlock() {
  std::vector<Byte> b(kFilterHeaderSize, 0);
  Put16(b, 0, kFilterBlockVersion);
  Put16(b, 2, Word(kFilterHeaderSize));
  Put16(b, 6, Word(kFilterHeaderSize));
  Put16(b, 8, Word(kFilterHeaderSize));
  return b;
}

std::vector<Byte> ParseFilterExpression(std::string_view text, const TFieldDefs& defs, unsigned options) {
  return Parser(text, defs, options).Run();
}

// Each listed field gets one equality test against the value at the same index, and all the tests
// are ANDed. A null value becomes a blank test.
std::vector<Byte> BuildLocateFilter(const TFieldDefs& defs, std::string_view names, const TVariant& values,
                                    unsigned locateOptions) {
  const std::vector<std::string> list = SplitFieldNames(names);
  if (list.empty()) throw EFilterExprError("no fields to search", 0, "");
  const bool noCase = (locateOptions & loCaseInsensitive) != 0;
  Tree tree;
  std::vector<Integer> items;
  for (size_t i = 0; i < list.size(); ++i) {
    const Integer index = defs.IndexOf(list[i]);
    // Locate errors carry position 0, so the message has no position prefix; the field name is
    // kept as the token.
    if (index < 0) throw EFilterExprError(Format("Field '%s' not found", {list[i]}), 0, list[i]);
    const TFieldDef& def = defs.Items(index);
    const Kind kind = KindOf(def.DataType());
    const TVariant& v = values.Element(i);
    if (v.IsNull()) {
      items.push_back(tree.Unary(roBlank, tree.Field(def)));
      continue;
    }
    try {
      switch (kind) {
        case Kind::Text: {
          const std::string s = v.AsString();
          if (s.find('\0') != std::string::npos) throw EConvertError("a text may not hold a zero byte");
          // A partial key applies only to the last field. An empty partial text matches any
          // non-blank value.
          const bool partial = (locateOptions & loPartialKey) != 0 && i + 1 == list.size();
          if (partial && s.empty()) {
            items.push_back(tree.Unary(roNotBlank, tree.Field(def)));
            break;
          }
          if (s.size() >= 0xFFFF) throw EConvertError("the text is too long");
          std::vector<Byte> bytes(s.begin(), s.end());
          bytes.push_back(0);
          items.push_back(tree.Compare(roEQ, tree.Field(def), tree.Const(fldString, std::move(bytes)), noCase,
                                       partial ? Word(s.size()) : Word(0)));
          break;
        }
        case Kind::Number: {
          std::pair<Word, std::vector<Byte>> c;
          // Integer variants stay exact and float variants must be finite. String variants are
          // parsed like filter text, and any other variant type is refused.
          if (v.Type() == TVarType::Integer) {
            c = IntegerConst(v.AsInt64());
          } else if (v.Type() == TVarType::Float) {
            if (!std::isfinite(v.AsFloat())) throw EConvertError("not a finite number");
            c = {fldFloat, BytesOf(v.AsFloat())};
          } else if (v.Type() == TVarType::String) {
            auto parsed = NumberConst(Trim(v.AsString()));
            if (!parsed) throw EConvertError(Format("'%s' is not a number", {v.AsString()}));
            c = std::move(*parsed);
          } else {
            throw EConvertError(Format("a %s value is not a number", {VarTypeName(v.Type())}));
          }
          // Same ten-thousandths re-encoding as in filter text, so a Locate on a currency field
          // matches stored values.
          if (def.DataType() == ftCurrency) {
            auto cur = CurrencyConst(NumberValue(c));
            if (!cur) throw EConvertError("the value is out of range");
            c = std::move(*cur);
          }
          items.push_back(tree.Compare(roEQ, tree.Field(def), tree.Const(c.first, std::move(c.second)), false, 0));
          break;
        }
        case Kind::Boolean:
          items.push_back(tree.Compare(roEQ, tree.Field(def), tree.Const(fldBool, BytesOf(Word(v.AsBoolean() ? 1 : 0))),
                                       false, 0));
          break;
        case Kind::Date: {
          TDateTime d;
          // An ISO string is taken directly; any other value goes through the variant's own date
          // conversion.
          if (v.Type() == TVarType::String && TryIsoDateTime(Trim(v.AsString()), d)) {
          } else {
            d = v.AsDateTime();
          }
          auto c = DateConst(def.DataType(), d);
          items.push_back(tree.Compare(roEQ, tree.Field(def), tree.Const(c.first, std::move(c.second)), false, 0));
          break;
        }
        case Kind::Unusable:
          throw EConvertError(Format("type %s cannot be searched", {FieldTypeName(def.DataType())}));
      }
    } catch (const EConvertError& e) {
      // Every conversion failure for a field is reported as "Field 'X': reason".
      throw EFilterExprError(Format("Field '%s': %s", {def.Name(), std::string(e.what())}), 0, def.Name());
    }
  }
  // items has one entry per listed field, since each loop pass either adds one or raises, so Join
  // always gets at least one item.
  const Integer root = tree.Join(roAnd, items, 0, items.size());
  return tree.Serialize(root, [](const char* why) -> void { throw EFilterExprError(why, 0, ""); });
}
