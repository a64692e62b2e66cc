/*
 * Builds each control exception's message from the library string table when the exception is
 * constructed. The range exception picks its text by data type, and its date and time texts use
 * the current pictures from the shared international settings.
 */
#include "controls/ovcexcpt.h"

#include "controls/ovcintl.h"
#include "controls/ovcstrres.h"

namespace {

// Integer types share one message with their limits formatted in, e.g. dtSmallInt gives -32768 and
// 32767. Each floating or comp type has a fixed text. Any other type, such as dtString, gets the
// generic range message.
std::string RangeMessage(Byte dataType) {
  auto longRange = [](Int64 low, Int64 high) {
    return Format(GetLibraryString(scInvalidLongRange), {low, high});
  };
  switch (dataType) {
    case dtLongInt: return longRange(-2147483648LL, 2147483647LL);
    case dtWord: return longRange(0, 65535);
    case dtSmallInt: return longRange(-32768, 32767);
    case dtByte: return longRange(0, 255);
    case dtShortInt: return longRange(-128, 127);
    case dtReal: return GetLibraryString(scInvalidRealRange);
    case dtExtended: return GetLibraryString(scInvalidExtendedRange);
    case dtDouble: return GetLibraryString(scInvalidDoubleRange);
    case dtSingle: return GetLibraryString(scInvalidSingleRange);
    case dtComp: return GetLibraryString(scInvalidCompRange);
    case dtDate:
      // Shows the short date picture with a four-digit year.
      return Format(GetLibraryString(scInvalidDateRange), {IntlSup().ShortDatePicture(true)});
    case dtTime:
      // Shows the time picture without seconds.
      return Format(GetLibraryString(scInvalidTimeRange), {IntlSup().TimePicture(false)});
    default: return GetLibraryString(scInvalidRangeValue);
  }
}

}  // namespace

ENoTimersAvailable::ENoTimersAvailable() : EOvcException(GetLibraryString(scNoTimersAvail)) {}
ETableNotFound::ETableNotFound() : ECmdProcessorError(GetLibraryString(scTableNotFound)) {}
EDuplicateCommand::EDuplicateCommand()
    : ECmdProcessorError(GetLibraryString(scDuplicateCommand)) {}
EInvalidPictureMask::EInvalidPictureMask(const std::string& picture)
    : EEntryFieldError(Format(GetLibraryString(scInvalidPictureMask), {picture})) {}
EInvalidRangeValue::EInvalidRangeValue(Byte dataType) : EEntryFieldError(RangeMessage(dataType)) {}
