// Removable media from udev: a volume with a file system on a removable
// device (a stick, a card, a disc in its drive) arriving or going is a
// WM_DEVICECHANGE (DBT_DEVICEARRIVAL / DBT_DEVICEREMOVECOMPLETE) of a
// volume with DBTF_MEDIA.
//
// Linux has no drive letters, and the volume record carries nothing else,
// so each removable volume gets a letter from "D" to "Z" for as long as it
// is present (the lowest free one; "A" to "C" stand for floppies and the
// system on the desktop the record comes from), and its removal reports the
// same letter. RemovableDriveNode answers the device behind a letter.
// Volumes beyond the 23rd at once get none and are not reported.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/sysevents/systemevents.h"

// A device event as udev reports it: the action ("add", "remove",
// "change") and the device's properties (DEVNAME, ID_FS_USAGE, ...), with
// the "removable" attribute of its disk as the property "removable".
struct TUdevEvent {
  std::string action;
  std::map<std::string, std::string> properties;
};

// The letters handed to the removable volumes present. Not thread-safe:
// the media source keeps the program's one table under a lock.
class TDriveLetters {
 public:
  // What the event means: the WM_DEVICECHANGE event and the letter, or
  // nothing for an event that is no removable volume's arrival or removal
  // (or that finds no free letter).
  struct TChange {
    WPARAM event;
    char drive;
  };
  std::optional<TChange> Apply(const TUdevEvent& ev);
  // The device node holding the letter; empty when none does.
  std::string Node(char drive) const;

 private:
  std::map<char, std::string> nodes_;  // letter -> DEVNAME, letters in 'D'..'Z', nodes unique
};

// Sends the change as the WM_DEVICECHANGE of a volume with removable media
// whose unit mask holds the letter.
void SendVolumeChange(const TBroadcastSink& send, const TDriveLetters::TChange& change);

// A source on udev's device events; nullptr when udev cannot be reached.
std::unique_ptr<TSystemEventSource> OpenMediaEvents();

// The device node ("/dev/sdb1") of the removable volume holding `drive`
// now; empty when none does. From any thread.
std::string RemovableDriveNode(char drive);
