#include "platform/sysevents/powerevents.h"

#include <dbus/dbus.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ws/broadcast.h"

namespace {

// Where the system bus listens when DBUS_SYSTEM_BUS_ADDRESS does not say.
constexpr char kSystemBusAddress[] = "unix:path=/var/run/dbus/system_bus_socket";
constexpr char kLogin1Path[] = "/org/freedesktop/login1";
constexpr char kLogin1Manager[] = "org.freedesktop.login1.Manager";
constexpr char kDisplayDevicePath[] = "/org/freedesktop/UPower/devices/DisplayDevice";
constexpr char kPowerDevice[] = "org.freedesktop.UPower.Device";
constexpr char kProperties[] = "org.freedesktop.DBus.Properties";
// The power daemon's warning levels: none 1, discharging 2, low 3,
// critical 4, action 5.
constexpr uint32_t kWarningLow = 3;

// The broadcasts a change of the warning level means: "low" once when it
// is reached, again only after it cleared.
std::vector<WPARAM> BatteryWarningBroadcasts(uint32_t before, uint32_t now) {
  if (now >= kWarningLow && before < kWarningLow) return {PBT_APMBATTERYLOW};
  return {};
}

class TPowerEvents : public TSystemEventSource {
 public:
  explicit TPowerEvents(DBusConnection* bus) : bus_(bus) {}
  ~TPowerEvents() override {
    dbus_connection_close(bus_);
    dbus_connection_unref(bus_);
  }

  int Fd() const override {
    int fd = -1;
    dbus_connection_get_unix_fd(bus_, &fd);
    return fd;
  }

  bool Ready(const TBroadcastSink& send) override {
    if (!dbus_connection_read_write(bus_, 0)) return false;
    while (DBusMessage* m = dbus_connection_pop_message(bus_)) {
      Handle(m, send);
      dbus_message_unref(m);
    }
    return dbus_connection_get_is_connected(bus_);
  }

 private:
  void Handle(DBusMessage* m, const TBroadcastSink& send) {
    if (dbus_message_is_signal(m, kLogin1Manager, "PrepareForSleep")) {
      dbus_bool_t start = FALSE;
      if (!dbus_message_get_args(m, nullptr, DBUS_TYPE_BOOLEAN, &start, DBUS_TYPE_INVALID)) return;
      if (start) {
        send(WM_POWERBROADCAST, PBT_APMSUSPEND, 0);
      } else {
        // Woken by whatever woke it; the user is taken to be back too.
        send(WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0);
        send(WM_POWERBROADCAST, PBT_APMRESUMESUSPEND, 0);
      }
      return;
    }
    if (dbus_message_is_signal(m, kProperties, "PropertiesChanged")) {
      const char* path = dbus_message_get_path(m);
      if (!path || std::strcmp(path, kDisplayDevicePath) != 0) return;
      uint32_t level = 0;
      if (!WarningLevelOf(m, &level)) return;
      for (WPARAM w : BatteryWarningBroadcasts(warningLevel_, level)) send(WM_POWERBROADCAST, w, 0);
      warningLevel_ = level;
    }
  }

  // PropertiesChanged(interface, {name: value}, [invalidated]): the new
  // WarningLevel of a power device, when it is among the changes.
  static bool WarningLevelOf(DBusMessage* m, uint32_t* level) {
    DBusMessageIter args, dict;
    if (!dbus_message_iter_init(m, &args) ||
        dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_STRING)
      return false;
    const char* iface = nullptr;
    dbus_message_iter_get_basic(&args, &iface);
    if (std::strcmp(iface, kPowerDevice) != 0 || !dbus_message_iter_next(&args) ||
        dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_ARRAY)
      return false;
    for (dbus_message_iter_recurse(&args, &dict);
         dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY;
         dbus_message_iter_next(&dict)) {
      DBusMessageIter entry, value;
      dbus_message_iter_recurse(&dict, &entry);
      if (dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_STRING) continue;
      const char* name = nullptr;
      dbus_message_iter_get_basic(&entry, &name);
      if (std::strcmp(name, "WarningLevel") != 0 || !dbus_message_iter_next(&entry)) continue;
      dbus_message_iter_recurse(&entry, &value);
      if (dbus_message_iter_get_arg_type(&value) != DBUS_TYPE_UINT32) return false;
      dbus_uint32_t v = 0;
      dbus_message_iter_get_basic(&value, &v);
      *level = v;
      return true;
    }
    return false;
  }

  DBusConnection* bus_;        // private, owned; watcher thread only
  uint32_t warningLevel_ = 0;  // the last level the daemon reported (0: none yet)
};

bool AddMatch(DBusConnection* bus, const char* rule) {
  DBusError err;
  dbus_error_init(&err);
  dbus_bus_add_match(bus, rule, &err);
  bool ok = !dbus_error_is_set(&err);
  dbus_error_free(&err);
  return ok;
}

}  // namespace

std::unique_ptr<TSystemEventSource> OpenPowerEvents() {
  // The address is looked up at each call: the library's own lookup keeps
  // the first one it found for the life of the process.
  const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  std::string address = env && *env ? env : kSystemBusAddress;
  DBusError err;
  dbus_error_init(&err);
  DBusConnection* bus = dbus_connection_open_private(address.c_str(), &err);
  if (bus && !dbus_bus_register(bus, &err)) {
    dbus_connection_close(bus);
    dbus_connection_unref(bus);
    bus = nullptr;
  }
  dbus_error_free(&err);
  if (!bus) return nullptr;
  // A bus that goes away ends this source, never the program.
  dbus_connection_set_exit_on_disconnect(bus, FALSE);
  std::string sleep = std::string("type='signal',path='") + kLogin1Path + "',interface='" +
                      kLogin1Manager + "',member='PrepareForSleep'";
  std::string battery = std::string("type='signal',path='") + kDisplayDevicePath + "',interface='" +
                        kProperties + "',member='PropertiesChanged'";
  if (!AddMatch(bus, sleep.c_str()) || !AddMatch(bus, battery.c_str())) {
    dbus_connection_close(bus);
    dbus_connection_unref(bus);
    return nullptr;
  }
  return std::make_unique<TPowerEvents>(bus);
}
