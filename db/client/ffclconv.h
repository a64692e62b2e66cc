// Conversion of single field values between the engine's physical record
// layout and the class library's field buffers, the field descriptors that
// drive it, and the map from engine field types to the class library's.
//
// Client buffer forms: boolean 16-bit (0 / -1), small integers 16-bit,
// integers 32-bit, floats double, dates a 32-bit day count from 1 January
// 0001 (day 1), times 32-bit milliseconds of the day, date-times a double of
// milliseconds from 1 January 0001, BLOBs the 32-bit BLOB number, bytes as
// stored, texts zero-terminated.
#pragma once

#include <cstddef>
#include <string>

#include "db/storage/fflldict.h"
#include "platform/data/fields.h"

// Logical (client) field types.
inline constexpr Word fldZSTRING = 1;
inline constexpr Word fldDATE = 2;
inline constexpr Word fldBLOB = 3;
inline constexpr Word fldBOOL = 4;
inline constexpr Word fldINT16 = 5;
inline constexpr Word fldINT32 = 6;
inline constexpr Word fldFLOAT = 7;
inline constexpr Word fldBYTES = 9;
inline constexpr Word fldTIME = 10;
inline constexpr Word fldTIMESTAMP = 11;
inline constexpr Word fldUINT16 = 12;
// Subtypes.
inline constexpr Word fldstMONEY = 21;
inline constexpr Word fldstMEMO = 22;
inline constexpr Word fldstBINARY = 23;
inline constexpr Word fldstFMTMEMO = 24;
inline constexpr Word fldstOLEOBJ = 25;
inline constexpr Word fldstGRAPHIC = 26;
inline constexpr Word fldstDBSOLEOBJ = 27;
inline constexpr Word fldstTYPEDBINARY = 28;
inline constexpr Word fldstAUTOINC = 29;

// Texts longer than this are handed to the class library as memos.
inline constexpr Integer ffcMaxStringFieldLen = 8192;
// The class library's day count of 30 December 1899.
inline constexpr Integer ffcClientDateDelta = 693594;

struct TffFieldTypeMapping {
  Word logicalType = 0;
  Word subType = 0;
  Word logicalLength = 0;
  TFieldType fieldType = ftUnknown;
  Integer defSize = 0;  // the field definition's Size
};

// The mapping of one engine field (type and physical length). A reserved
// engine type raises EffClientException 1008.
TffFieldTypeMapping ffMapFieldType(TffFieldType type, Integer length);

// A field's physical and logical descriptors (the logical layout packs the
// fields in order, so offsets are running sums of logical lengths).
struct TffFLDDesc {
  Word iFldNum = 0;
  std::string szName;
  Word iFldType = 0;
  Word iSubType = 0;
  Word iUnits1 = 0;
  Word iUnits2 = 0;
  Word iOffset = 0;
  Word iLen = 0;
  Word iNullOffset = 0;
  Word efldvVchk = 0;
  Word efldrRights = 0;
};

// Builds the physical and logical descriptor of every dictionary field.
void ffBuildFieldDescs(const TffDataDictionary& dict, std::vector<TffFLDDesc>& physical,
                       std::vector<TffFLDDesc>& logical);

// Character-set switches for texts read from and written to the engine
// (string and character fields; not memos). A switch turned off makes the
// engine's texts OEM ones: converted from the OEM code page on reading, to
// it on writing.
extern bool ffStringsAreAnsiRead;
extern bool ffStringsAreAnsiWrite;

// Engine value (`length` bytes at `engine`) to the client buffer
// (`clientSize` bytes). False when the value cannot be converted; the client
// buffer is then unspecified.
bool ffEngineToClient(TffFieldType type, Integer length, const void* engine, void* client, size_t clientSize);
// Client buffer to the engine value. Never writes past the field's `length`
// bytes and leaves the field unchanged when it returns false.
bool ffClientToEngine(TffFieldType type, Integer length, const void* client, size_t clientSize, void* engine);
