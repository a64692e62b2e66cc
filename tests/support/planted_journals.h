// A file layer that counts the bytes read from files under journal names
// (".FF$", set aside or not), and shows the files `planted` (by name) as
// another user's, mode 0644: what a member of a shared folder may leave
// there under a journal's name.
#pragma once

#include <unistd.h>

#include <set>
#include <string>

#include "db/storage/ffsrbase.h"
#include "db/storage/fffile.h"
#include "platform/rtl/files.h"

class PlantedJournalsFileSystem : public TffFileSystemWrapper {
 public:
  PlantedJournalsFileSystem() : TffFileSystemWrapper(ffDefaultFileSystem()) {}
  DWORD Read(PffFileInfo fi, DWORD n, void* buffer) override {
    const DWORD got = target_.Read(fi, n, buffer);
    if (fi->fiName.find(std::string(".") + ffcJournalExt) != std::string::npos) bytes += got;
    return got;
  }
  TffFileOwnership Ownership(PffFileInfo fi) override {
    TffFileOwnership o = target_.Ownership(fi);
    if (planted.count(ExtractFileName(fi->fiName)) != 0) {
      o.owner = DWORD(geteuid()) + 4242;
      o.mode = (o.mode & ~DWORD(07777)) | 0644;
    }
    return o;
  }
  std::set<std::string> planted;
  UInt64 bytes = 0;
};
