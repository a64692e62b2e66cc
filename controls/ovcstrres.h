// The controls' string table: every message and name of the controls by a
// 16-bit id.
#pragma once

#include <string>

#include "platform/rtl/types.h"

// Ids the controls look up by name.
enum : Word {
  scDuplicateCommand = 30169,
  scTableNotFound = 30170,
  scRangeError = 30179,
  scInvalidNumber = 30180,
  scRequiredField = 30181,
  scInvalidDate = 30182,
  scInvalidTime = 30183,
  scBlanksInField = 30184,
  scPartialEntry = 30185,
  scInvalidParameter = 30188,
  scNoTimersAvail = 30189,
  scInvalidPictureMask = 30202,
  scInvalidLongRange = 30203,
  scInvalidRealRange = 30204,
  scInvalidExtendedRange = 30205,
  scInvalidDoubleRange = 30206,
  scInvalidSingleRange = 30207,
  scInvalidCompRange = 30208,
  scInvalidDateRange = 30209,
  scInvalidTimeRange = 30210,
  scInvalidRangeValue = 30211,
  scLabelNotAttached = 30244,
  scGrid = 30266,
  scDefault = 30275,
  scWordStar = 30276,
  scUnknownTable = 30277,
  scEntryError = 30278,
  scRestore = 30279,
  scCut = 30280,
  scCopy = 30281,
  scPaste = 30282,
  scDelete = 30283,
  scSelectAll = 30284,
  scOwnerMustBeForm = 30330,
  scYes = 30368,
  scNo = 30369,
  scTrue = 30370,
  scFalse = 30371,
  scColorBlack = 30500,  // the 22 colour names follow in order up to 30521
  scCommandNameBase = 33768,   // + command code 0..75
  scDataTypeNameBase = 34068,  // + data type 0..15
};

// The text of `id`; empty when the table has no such id.
std::string FindLibraryString(Word id);
// The text of `id`; "Unknown" when the table has no such id.
std::string GetLibraryString(Word id);
