// Power notices from the system bus: the log-in manager's PrepareForSleep
// signal (the machine is about to sleep, or has woken) and the power
// daemon's warning level of the machine's battery.
//
//   about to sleep                 PBT_APMSUSPEND
//   woken                          PBT_APMRESUMEAUTOMATIC, then PBT_APMRESUMESUSPEND
//   battery warning reaches "low"  PBT_APMBATTERYLOW (once, until it clears)
//
// The bus is the one DBUS_SYSTEM_BUS_ADDRESS names, else the system's own.
#pragma once

#include <memory>

#include "platform/sysevents/systemevents.h"

// A source on the system bus; nullptr when there is none to connect to.
std::unique_ptr<TSystemEventSource> OpenPowerEvents();
