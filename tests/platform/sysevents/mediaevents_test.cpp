/*
 * Tests TDriveLetters, which tracks removable volumes from udev events and gives each a drive
 * letter while present, and SendVolumeChange, which turns one letter change into a volume
 * broadcast. Stick, UsbDisk and Disc build the property sets of typical devices. A table of events
 * fed to Apply in order shows which ones hand out or free a letter.
 */
#include "platform/sysevents/mediaevents.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ws/broadcast.h"

namespace {

// Properties as udev reports them for the volumes of a few devices.
TUdevEvent Stick(const char* action, const char* node) {
  return {action,
          {{"DEVNAME", node},
           {"DEVTYPE", "partition"},
           {"ID_BUS", "usb"},
           {"ID_FS_TYPE", "vfat"},
           {"ID_FS_USAGE", "filesystem"},
           {"removable", "1"}}};
}
TUdevEvent UsbDisk(const char* action, const char* node) {  // a disk that is not removable media
  return {action,
          {{"DEVNAME", node},
           {"DEVTYPE", "partition"},
           {"ID_BUS", "usb"},
           {"ID_FS_TYPE", "ext4"},
           {"ID_FS_USAGE", "filesystem"},
           {"removable", "0"}}};
}
// Without media the CD event lacks the filesystem properties, which reads as the disc being taken
// out.
TUdevEvent Disc(bool media) {
  TUdevEvent ev{"change",
                {{"DEVNAME", "/dev/sr0"},
                 {"DEVTYPE", "disk"},
                 {"ID_CDROM", "1"},
                 {"DISK_MEDIA_CHANGE", "1"},
                 {"removable", "1"}}};
  if (media) {
    ev.properties["ID_CDROM_MEDIA"] = "1";
    ev.properties["ID_FS_TYPE"] = "iso9660";
    ev.properties["ID_FS_USAGE"] = "filesystem";
  }
  return ev;
}

// Renders an Apply result as "in X", "out X", or "-" when no letter changed.
std::string Show(const std::optional<TDriveLetters::TChange>& c) {
  if (!c) return "-";
  return std::string(c->event == DBT_DEVICEARRIVAL ? "in " : "out ") + c->drive;
}

TEST(DriveLetters, RemovableVolumesHoldALetterWhilePresent) {
  TDriveLetters letters;
  struct Step {
    TUdevEvent ev;
    const char* expect;
  } steps[] = {
      {Stick("add", "/dev/sdb1"), "in D"},
      {Stick("add", "/dev/sdc1"), "in E"},
      {Stick("change", "/dev/sdb1"), "-"},  // still there
      {UsbDisk("add", "/dev/sdd1"), "-"},   // a disk, not removable media
      {Disc(true), "in F"},
      {Stick("remove", "/dev/sdb1"), "out D"},
      {Stick("add", "/dev/sde1"), "in D"},  // the lowest free letter again
      {Disc(false), "out F"},
      {Disc(false), "-"},
      {Stick("remove", "/dev/sdb1"), "-"},  // gone already
      {UsbDisk("remove", "/dev/sdd1"), "-"},
      {TUdevEvent{"add", {{"ID_FS_USAGE", "filesystem"}, {"removable", "1"}}}, "-"},  // no node
      {TUdevEvent{"move", Stick("add", "/dev/sdc1").properties}, "-"},
  };
  // Steps run in order on one tracker. The letters start at D, a freed letter is reused lowest
  // first, non-removable disks, nodeless events and the move action are ignored, and removing an
  // unknown node changes nothing.
  for (Step& s : steps)
    EXPECT_EQ(Show(letters.Apply(s.ev)), s.expect)
        << s.ev.action << " " << s.ev.properties["DEVNAME"];
  EXPECT_EQ(letters.Node('D'), "/dev/sde1");
  EXPECT_EQ(letters.Node('E'), "/dev/sdc1");
  // An empty string marks a letter that is no longer held.
  EXPECT_EQ(letters.Node('F'), "");
}

TEST(DriveLetters, VolumesBeyondZGetNoLetter) {
  TDriveLetters letters;
  // D to Z is 23 letters, so the first 23 sticks each get one.
  for (int i = 0; i < 23; ++i) {
    std::string node = "/dev/sd" + std::to_string(i);
    ASSERT_TRUE(letters.Apply(Stick("add", node.c_str()))) << i;
  }
  EXPECT_EQ(letters.Node('Z'), "/dev/sd22");
  // The 24th volume gets no letter, and its removal is then no change either.
  EXPECT_EQ(Show(letters.Apply(Stick("add", "/dev/sdx9"))), "-");
  EXPECT_EQ(Show(letters.Apply(Stick("remove", "/dev/sdx9"))), "-");
}

TEST(DriveLetters, TheBroadcastIsAMediaVolumeWithTheLettersBit) {
  std::vector<std::string> seen;
  SendVolumeChange(
      [&](UINT msg, WPARAM w, LPARAM l) {
        const auto* v = reinterpret_cast<const DEV_BROADCAST_VOLUME*>(l);
        EXPECT_EQ(msg, WM_DEVICECHANGE);
        EXPECT_EQ(v->dbcv_devicetype, DBT_DEVTYP_VOLUME);
        EXPECT_EQ(v->dbcv_flags, DBTF_MEDIA);
        // The unit mask has bit letter minus 'A' set, so E gives 1 << 4 = 16; wParam is the
        // change's event.
        seen.push_back(std::to_string(w) + " " + std::to_string(v->dbcv_unitmask));
        return true;
      },
      TDriveLetters::TChange{DBT_DEVICEREMOVECOMPLETE, 'E'});
  EXPECT_EQ(seen, std::vector<std::string>{std::to_string(DBT_DEVICEREMOVECOMPLETE) + " 16"});
}

}  // namespace
