// Layout of a compiled filter expression: the self-contained byte block that
// the filter-expression parser writes and the storage layer's filter reads.
// Both sides take the numbers from here, so the writer and the reader cannot
// drift apart.
//
// Block (little-endian, every offset 16-bit):
//   0  u16 version (kFilterBlockVersion; not read by the evaluator)
//   2  u16 total size in bytes (0 = no expression)
//   4  u16 node count
//   6  u16 start of the node area, from the start of the block
//   8  u16 start of the literal area, from the start of the block
// A node lies at node-area start + its node offset; the root is at offset 0.
// Every node starts with u32 class, u32 operator, then by class:
//   unary    +8 u16 operand
//   binary   +8 u16 first operand, +10 u16 second operand
//   compare  +8 u16 case-insensitive flag, +10 u16 partial length (0 = whole
//            strings), +12 u16 first operand, +14 u16 second operand
//   field    +8 u16 field number from 1, +10 u16 literal offset of the
//            field's zero-terminated name (written by our parser so a client
//            can re-bind a node by name; the evaluator reads only +8)
//   constant +8 u16 constant type code, +10 u16 size, +12 u16 literal offset
//   continue +8 u16 value (non-zero = true)
#pragma once

#include <cstddef>

#include "platform/rtl/types.h"

inline constexpr Word kFilterBlockVersion = 2;
inline constexpr size_t kFilterHeaderSize = 10;

// Limits the evaluator enforces on a block, so the writer can stay inside
// them: nodes on the path from the root to any node (the root counts), and
// node visits while checking the whole tree.
inline constexpr Integer kFilterMaxDepth = 1000;
inline constexpr Integer kFilterMaxVisits = 100000;

// Node classes.
inline constexpr DWORD enUnary = 1, enBinary = 2, enCompare = 3, enFieldRef = 4, enConst = 5, enContinue = 7;

// Operators.
inline constexpr DWORD roBlank = 1, roNotBlank = 2, roEQ = 3, roNE = 4, roGT = 5, roLT = 6, roGE = 7, roLE = 8,
                       roNot = 9, roAnd = 10, roOr = 11, roEQ2 = 30;

// Constant type codes and the value each one holds.
inline constexpr Word fldString = 1;     // zero-terminated text
inline constexpr Word fldDate = 2;       // i32 day count, 1 = 1 January 0001
inline constexpr Word fldBool = 4;       // u16, non-zero = true
inline constexpr Word fldInt16 = 5;      // i16
inline constexpr Word fldInt32 = 6;      // i32
inline constexpr Word fldFloat = 7;      // 64-bit float
inline constexpr Word fldTime = 10;      // i32 milliseconds of the day
inline constexpr Word fldTimeStamp = 11; // 64-bit float milliseconds on the fldDate day count
inline constexpr Word fldUInt16 = 12;    // u16
inline constexpr Word fldUInt32 = 13;    // u32
inline constexpr Word fldExtended = 14;  // 80-bit float

// Node sizes in bytes, by class, as the parser writes them.
inline constexpr size_t kUnaryNodeSize = 10, kBinaryNodeSize = 12, kCompareNodeSize = 16, kFieldNodeSize = 12,
                        kConstNodeSize = 14, kContinueNodeSize = 10;
