// Memory pressure from the kernel's pressure-stall information: a trigger
// on /proc/pressure/memory fires when tasks waited for memory for at least
// 10% of a two-second window, and each firing is a WM_COMPACTING whose
// ratio is the share of time tasks stalled, in 1/65536ths (0x8000: half).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/sysevents/systemevents.h"

// A source on the pressure file at `path`; nullptr when the kernel keeps no
// such file or refuses the trigger (too old a kernel, no right to it).
std::unique_ptr<TSystemEventSource> OpenMemoryPressure(
    const std::string& path = "/proc/pressure/memory");

// The ratio for a reading of the pressure file ("some avg10=12.50 ..."): the
// "some" line's ten-second average, and at least `floor` (the trigger's own
// threshold, which the last window reached). Capped at 65535; `floor` alone
// when the text has no such figure.
WPARAM CompactRatioFromPressure(std::string_view text, WPARAM floor);
