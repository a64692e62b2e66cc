/*
 * Builds unsaved pages (Id -1) for a day, either fresh or copying a shown page's formatting.
 */
#include "app/jrpagerecord.h"

namespace jr {

TPageRecord DefaultPage(int32_t day) {
  TPageRecord p;
  p.DayNumber = day;
  return p;
}

TPageRecord CarriedPage(int32_t day, const TPageRecord& shown) {
  TPageRecord p = shown;
  p.Id = -1;
  p.Time = -1;
  p.DayNumber = day;
  return p;
}

}  // namespace jr
