/*
 * Turns udev block-device events into volume arrival and removal broadcasts. OpenMediaEvents opens
 * a netlink monitor filtered to the block subsystem and hands it to a TMediaEvents source. Each
 * Ready flattens every received device into a TUdevEvent through EventOf, then lets the one shared
 * TDriveLetters table decide under g_lettersLock whether a letter is handed out or given back. The
 * lock is held only around Apply, so RemovableDriveNode can read the table from any thread, while
 * the broadcast itself is sent outside the lock.
 */
#include "platform/sysevents/mediaevents.h"

#include <libudev.h>

#include <cassert>
#include <mutex>

#include "platform/ws/broadcast.h"

namespace {

constexpr char kFirstLetter = 'D';
constexpr char kLastLetter = 'Z';

std::mutex g_lettersLock;
TDriveLetters g_letters;  // the removable volumes present; under g_lettersLock

std::string Property(const TUdevEvent& ev, const char* name) {
  auto it = ev.properties.find(name);
  return it == ev.properties.end() ? std::string() : it->second;
}

// A volume the user can take away: a file system on a removable disk, or a
// disc in an optical drive.
bool RemovableVolume(const TUdevEvent& ev) {
  if (Property(ev, "ID_FS_USAGE") != "filesystem") return false;
  return Property(ev, "removable") == "1" || Property(ev, "ID_CDROM") == "1" ||
         Property(ev, "ID_DRIVE_FLASH_SD") == "1";
}

TUdevEvent EventOf(udev_device* dev) {
  TUdevEvent ev;
  if (const char* a = udev_device_get_action(dev)) ev.action = a;
  for (udev_list_entry* e = udev_device_get_properties_list_entry(dev); e;
       e = udev_list_entry_get_next(e))
    ev.properties[udev_list_entry_get_name(e)] =
        udev_list_entry_get_value(e) ? udev_list_entry_get_value(e) : "";
  // A partition's removability is its disk's.
  udev_device* disk = udev_device_get_parent_with_subsystem_devtype(dev, "block", "disk");
  // The attribute is asked of the parent disk when there is one; failing that, of the device
  // itself.
  const char* removable = udev_device_get_sysattr_value(disk ? disk : dev, "removable");
  if (!removable && disk) removable = udev_device_get_sysattr_value(dev, "removable");
  if (removable) ev.properties["removable"] = removable;
  return ev;
}

class TMediaEvents : public TSystemEventSource {
 public:
  TMediaEvents(udev* u, udev_monitor* mon) : udev_(u), monitor_(mon) {}
  ~TMediaEvents() override {
    udev_monitor_unref(monitor_);
    udev_unref(udev_);
  }
  int Fd() const override { return udev_monitor_get_fd(monitor_); }

  bool Ready(const TBroadcastSink& send) override {
    // Receives until the monitor yields no device, so all events waiting at this wake are handled
    // in one call.
    while (udev_device* dev = udev_monitor_receive_device(monitor_)) {
      TUdevEvent ev = EventOf(dev);
      udev_device_unref(dev);
      std::optional<TDriveLetters::TChange> change;
      {
        std::lock_guard<std::mutex> g(g_lettersLock);
        change = g_letters.Apply(ev);
      }
      if (change) SendVolumeChange(send, *change);
    }
    return true;
  }

 private:
  udev* udev_;             // owned
  udev_monitor* monitor_;  // owned, receiving block devices
};

}  // namespace

std::optional<TDriveLetters::TChange> TDriveLetters::Apply(const TUdevEvent& ev) {
  std::string node = Property(ev, "DEVNAME");
  if (node.empty()) return std::nullopt;
  // held is the letter already mapped to this node, or 0 when there is none; because nodes are
  // unique, at most one letter can match.
  char held = 0;
  for (const auto& [letter, n] : nodes_)
    if (n == node) held = letter;
  bool present = false;
  if (ev.action == "add") {
    present = RemovableVolume(ev);
  } else if (ev.action == "change") {
    // A disc put in or taken out changes its drive; a stick's volume comes
    // and goes with add and remove.
    present = RemovableVolume(ev) && Property(ev, "ID_CDROM_MEDIA") != "0";
    // A change that leaves presence as it was is dropped here. For example, a drive that still has
    // its disc in and already holds a letter reports nothing new.
    if (present == (held != 0)) return std::nullopt;
  } else if (ev.action != "remove") {
    return std::nullopt;
  }
  std::optional<TChange> change;
  if (present && !held) {
    // Takes the lowest free letter from D upward: with D and E held, a new stick gets F. When all
    // 23 letters are held, the loop finds none and the event yields no change.
    for (char c = kFirstLetter; c <= kLastLetter; ++c)
      if (!nodes_.count(c)) {
        nodes_[c] = node;
        change = TChange{DBT_DEVICEARRIVAL, c};
        break;
      }
  } else if (!present && held) {
    nodes_.erase(held);
    change = TChange{DBT_DEVICEREMOVECOMPLETE, held};
  }
  assert(nodes_.empty() ||
         (nodes_.begin()->first >= kFirstLetter && nodes_.rbegin()->first <= kLastLetter));
  return change;
}

void SendVolumeChange(const TBroadcastSink& send, const TDriveLetters::TChange& change) {
  DEV_BROADCAST_VOLUME volume;
  // Bit 0 of the mask stands for A, so drive F sets bit 5, giving mask 0x20. The record lives on
  // this stack frame and its address goes as lParam, so the sink must use it before it returns.
  volume.dbcv_unitmask = 1u << (change.drive - 'A');
  volume.dbcv_flags = DBTF_MEDIA;
  send(WM_DEVICECHANGE, change.event, reinterpret_cast<LPARAM>(&volume));
}

std::string TDriveLetters::Node(char drive) const {
  auto it = nodes_.find(drive);
  return it == nodes_.end() ? std::string() : it->second;
}

std::string RemovableDriveNode(char drive) {
  std::lock_guard<std::mutex> g(g_lettersLock);
  return g_letters.Node(drive);
}

// On any failure while creating or setting up the monitor, whatever was already made is released
// and nullptr is returned.
std::unique_ptr<TSystemEventSource> OpenMediaEvents() {
  udev* u = udev_new();
  if (!u) return nullptr;
  udev_monitor* mon = udev_monitor_new_from_netlink(u, "udev");
  if (!mon || udev_monitor_filter_add_match_subsystem_devtype(mon, "block", nullptr) < 0 ||
      udev_monitor_enable_receiving(mon) < 0) {
    if (mon) udev_monitor_unref(mon);
    udev_unref(u);
    return nullptr;
  }
  return std::make_unique<TMediaEvents>(u, mon);
}
