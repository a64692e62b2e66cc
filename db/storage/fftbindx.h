// B-tree indexes stored in index blocks, key comparison, and index helpers.
//
// Each file that holds indexes has one index header block with a slot for
// each of up to 256 indexes (key length, flags, key count, root, node count);
// the nodes of every index are ordinary blocks of that file. Trees change top
// down in one pass: a full node is split or relieved into a sibling before
// it is entered on insertion, a minimal node is filled before it is entered
// on deletion, so the tree grows and shrinks only at the root.
//
// Every on-disk count and block number is checked before it is used: a
// corrupt index gives code 33 or 80, never a crash or an endless walk.
#pragma once

#include <array>
#include <string>

#include "db/base/ffllbase.h"
#include "db/storage/fflldict.h"
#include "db/storage/ffsrbase.h"
#include "db/storage/fftbstrm.h"

// ---- Key comparison -------------------------------------------------------------

// What a comparison routine needs besides the two keys.
struct TffCompareData {
  Integer cdKeyLen = 0;
  const TffDataDictionary* cdDict = nullptr;
  Integer cdIndex = 0;
  Integer cdFldCnt = 0;   // whole fields for a partial comparison, 0 = all
  Integer cdPartLen = 0;  // prefix of the next field, 0 = whole field
  bool cdAscend = true;
  bool cdNoCase = false;
};

// Negative, 0 or positive.
using TffKeyCompareFunc = Integer (*)(const Byte* key1, const Byte* key2, const TffCompareData& cd);

// Keys built from dictionary fields, with their null bits.
Integer ffKeyCompareComposite(const Byte* key1, const Byte* key2, const TffCompareData& cd);
// Per-type routines. The limit in characters is the partial length when not
// 0, else the key length; each applies the ascending flag.
Integer ffCompareRefKeys(const Byte* key1, const Byte* key2, const TffCompareData& cd);
Integer ffCompareByteKeys(const Byte* key1, const Byte* key2, const TffCompareData& cd);
Integer ffCompareShStrKeys(const Byte* key1, const Byte* key2, const TffCompareData& cd);
Integer ffCompareNullStrKeys(const Byte* key1, const Byte* key2, const TffCompareData& cd);
Integer ffCompareAnsiShStrKeys(const Byte* key1, const Byte* key2, const TffCompareData& cd);
Integer ffCompareAnsiNullStrKeys(const Byte* key1, const Byte* key2, const TffCompareData& cd);
Integer ffCompareWideCharKeys(const Byte* key1, const Byte* key2, const TffCompareData& cd);
Integer ffCompareWideStrKeys(const Byte* key1, const Byte* key2, const TffCompareData& cd);

// ---- Index helpers --------------------------------------------------------------

inline constexpr Integer ffe_IHAlreadyRegistered = 343;
inline constexpr Integer ffe_IHNotRegistered = 344;
inline constexpr Integer ffe_IHTypeNotSupported = 345;
inline constexpr Integer ffe_CannotCompareBLOBs = 178;

using TffFieldTypes = std::array<bool, 51>;

// Builds and compares one key field; registered by name.
class TffSrIndexHelper : public TffUCStrListItem {
 public:
  TffSrIndexHelper(std::string_view name, const TffFieldTypes& types);
  ~TffSrIndexHelper() override = default;
  // L < 0: the whole field; short strings with L >= 0: cut to L characters;
  // other types: L bytes.
  virtual void BuildKey(const Byte* value, Byte* dest, Integer length, const TffFieldDescriptor& field);
  // L < 0 compares the whole field.
  virtual Integer CompareKey(const Byte* value1, const Byte* value2, bool noCase, Integer length,
                             const TffFieldDescriptor& field);
  std::string Name() const { return std::string(KeyAsStr()); }
  bool Accepts(TffFieldType t) const { return Integer(t) < 51 && types_[t]; }

 private:
  TffFieldTypes types_;
};

// Keeps only the digits (and the byte 254) of a short string.
class TffSrNumbersOnlyIH : public TffSrIndexHelper {
 public:
  using TffSrIndexHelper::TffSrIndexHelper;
  void BuildKey(const Byte* value, Byte* dest, Integer length, const TffFieldDescriptor& field) override;
};

// Registers a helper made by `make` (code 343 when the name is taken, case
// ignored).
void ffRegisterIndexHelper(TffSrIndexHelper* helper);
// Code 344 for an unknown name, 345 when the helper does not take `type`.
TffSrIndexHelper* ffFindIndexHelper(std::string_view name, TffFieldType type);
// Frees every registered helper of class T or a class derived from it.
template <typename T>
void ffUnregisterIndexHelperClass();
void ffUnregisterIndexHelpersIf(bool (*pred)(TffSrIndexHelper*));

template <typename T>
void ffUnregisterIndexHelperClass() {
  ffUnregisterIndexHelpersIf([](TffSrIndexHelper* h) { return dynamic_cast<T*>(h) != nullptr; });
}

// ---- Index blocks ---------------------------------------------------------------

inline constexpr DWORD ffc_SigIndexBlock = 0x48494646;  // "FFIH"
inline constexpr Integer fferrBadIndexBlock = 80;
inline constexpr Integer fferrBadMergeCall = 83;
inline constexpr Integer ffcMaxKeyPathLevels = 32;
inline constexpr Integer ffcNodeHeader = 36;
inline constexpr Byte ffcIndexFlagDups = 1, ffcIndexFlagRefsOnly = 2;

// Offsets of the index header block's tables and of a node's fields.
namespace ffidx {
inline constexpr int KeyLens = 36, Flags = 548, KeyCounts = 804, Roots = 1828, NodeCounts = 2852;
inline constexpr int Kind = 16, IsLeaf = 17, Level = 18, RefsOnly = 19, IndexNum = 20, KeyLen = 22, KeyCount = 24,
                     MaxKeys = 28, LeftChild = 32;
}  // namespace ffidx

// What the tree routines need of an index: its file, number and comparison.
struct TffKeyIndexData {
  PffFileInfo kidFI = nullptr;
  Integer kidIndex = 0;
  TffKeyCompareFunc kidCompare = nullptr;
  TffCompareData kidCompareData;
};

enum TffKeyPathPosition : Byte {
  kppUnknown = 0, kppBOF = 1, kppOnCrackBefore = 2, kppOnCrackAfter = 3, kppOnKey = 4, kppEOF = 5
};

struct TffKeyPathElement {
  Integer kpeBlock = 0;
  Integer kpeItem = 0;
};

// A cursor's position in an index: node block numbers and element indexes
// from the root down, and the LSN of the index header when it was set.
struct TffKeyPath {
  Integer kpCount = 0;
  TffKeyPathElement kpPath[ffcMaxKeyPathLevels];
  TffKeyPathPosition kpPos = kppUnknown;
  DWORD kpLSN = 0;
};

enum TffSearchKeyAction : Byte { skaEqual = 0, skaEqualCrack = 1, skaGreater = 2, skaGreaterEqual = 3 };

// Maximum keys of a node: odd.
DWORD ffMaxKeysInNode(Integer blockSize, Integer keyLength, bool leaf, bool refsOnly);

void ffCreateIndexHeader(PffFileInfo fi, PffTransInfo ti);
void ffAddIndexToHeader(PffFileInfo fi, PffTransInfo ti, Integer index, bool sequential, bool allowDups,
                        Integer keyLength);
void ffRemoveIndexFromHeader(PffFileInfo fi, PffTransInfo ti, Integer index);
// The slot of `index` in the index header: key count, root, node count.
struct TffIndexSlot {
  Integer KeyLength = 0;
  Byte Flags = 0;
  DWORD KeyCount = 0;
  Integer Root = -1;
  DWORD NodeCount = 0;
};
TffIndexSlot ffGetIndexSlot(PffFileInfo fi, PffTransInfo ti, Integer index);

// False when the key is there already (no duplicates) or the same key with
// the same reference is there.
bool ffInsertKey(TffKeyIndexData& kid, const TffInt64& refNr, PffTransInfo ti, const Byte* key);
// False when the entry is not there. `changed` tells whether the tree's shape
// changed on the way.
bool ffDeleteKey(TffKeyIndexData& kid, PffTransInfo ti, const Byte* key, const TffInt64& refNr, bool& changed);
void ffDeleteAllKeys(PffTransInfo ti, TffKeyIndexData& kid);
bool ffFindKey(TffKeyIndexData& kid, TffInt64& refNr, PffTransInfo ti, TffSearchKeyAction action, TffKeyPath& path,
               Byte* key);
// `refNr` and `key` are the current position in, the next (previous) out.
bool ffNextKey(TffKeyIndexData& kid, TffInt64& refNr, PffTransInfo ti, TffKeyPath& path, Byte* key);
bool ffPrevKey(TffKeyIndexData& kid, TffInt64& refNr, PffTransInfo ti, TffKeyPath& path, Byte* key);
void ffInitKeyPath(TffKeyPath& path);
void ffSetKeyPathToBOF(TffKeyPath& path);
void ffSetKeyPathToEOF(TffKeyPath& path);

// One field value against another by type (BLOB types: code 178).
Integer ffCompareFieldValues(const Byte* value1, const Byte* value2, TffFieldType type, bool noCase, Integer size);
