/*
 * Tests how memory-pressure readings in the kernel's PSI text become WM_COMPACTING broadcasts.
 * CompactRatioFromPressure maps the "some avg10" percentage onto a fraction of 65536, never below
 * the floor it is given and capped at 65535. OpenMemoryPressure yields a source that polls for
 * POLLPRI, or null when the file is missing.
 */
#include "platform/sysevents/memorypressure.h"

#include <clocale>
#include <fstream>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/rtl/rtl_temp_dir.h"
#include "platform/ws/broadcast.h"
#include "tests/support/test_locale.h"

namespace {

constexpr WPARAM kFloor = 6553;  // the trigger's 10%

TEST(MemoryPressure, RatioIsTheStalledShareOfTimeAtLeastTheTriggers) {
  struct Case {
    const char* text;
    // Examples: 50.00 gives 32768 and 12.50 gives 8192. 2.00 gives 1310, which is below the floor,
    // so 6553 is returned. Text without a parsable "some" line also yields the floor.
    WPARAM ratio;
  } cases[] = {
      {"some avg10=50.00 avg60=1.00 avg300=0.00 total=9\nfull avg10=40.00 avg60=0 avg300=0 "
       "total=1\n",
       32768},
      {"some avg10=12.50 avg60=0.00 avg300=0.00 total=1\n", 8192},
      {"some avg10=2.00 avg60=0.00 avg300=0.00 total=1\n", kFloor},   // the window was worse
      {"some avg10=100.00 avg60=0.00 avg300=0.00 total=1\n", 65535},  // capped
      {"full avg10=70.00 avg60=0.00 avg300=0.00 total=1\n", kFloor},  // no "some" line
      {"some avg10=x\n", kFloor},
      {"", kFloor},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CompactRatioFromPressure(c.text, kFloor), c.ratio) << c.text;
}

TEST(MemoryPressure, FiguresAreReadTheKernelsWayInAnyLocale) {
  // The name is copied because a later setlocale call may overwrite the buffer the returned
  // pointer refers to.
  const char* old = std::setlocale(LC_NUMERIC, nullptr);
  std::string saved = old ? old : "C";
  // In a German locale a decimal comma is expected, so this shows that the parser does not depend
  // on LC_NUMERIC.
  if (!ProvideTestLocale("de_DE.UTF-8") || !std::setlocale(LC_NUMERIC, "de_DE.UTF-8"))
    GTEST_SKIP() << "no German locale";
  WPARAM r = CompactRatioFromPressure("some avg10=12.50 avg60=0.00 avg300=0.00 total=1\n", kFloor);
  // Restored before the check so a failure does not leave the locale changed for later tests.
  std::setlocale(LC_NUMERIC, saved.c_str());
  EXPECT_EQ(r, 8192u);
}

TEST(MemoryPressure, AFiredTriggerIsACompactingBroadcastOfTheReading) {
  TTempDir dir;
  std::ofstream(dir / "memory").flush();
  // Opening writes a trigger into the file, so it must exist first.
  auto src = OpenMemoryPressure(dir / "memory");
  ASSERT_NE(src, nullptr);
  // The kernel's reading replaces the trigger written into the stand-in.
  std::ofstream(dir / "memory") << "some avg10=25.00 avg60=3.00 avg300=1.00 total=77\n";
  EXPECT_EQ(src->Events(), POLLPRI);
  std::vector<std::pair<UINT, WPARAM>> seen;
  ASSERT_TRUE(src->Ready([&](UINT m, WPARAM w, LPARAM) {
    seen.emplace_back(m, w);
    return true;
  }));
  // 25.00 percent maps to 16384.
  EXPECT_EQ(seen, (std::vector<std::pair<UINT, WPARAM>>{{WM_COMPACTING, 16384}}));
}

TEST(MemoryPressure, NoPressureFileIsNoSource) {
  TTempDir dir;
  EXPECT_EQ(OpenMemoryPressure(dir / "missing"), nullptr);
}

}  // namespace
