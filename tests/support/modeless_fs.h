// A file layer over a file system that keeps no modes of its own, as a FAT
// or NTFS drive, a network share or a virtual machine's shared folder shows
// its files with its mount's defaults: every file 0777 whatever it was
// given, and taking the write bits away changes nothing. The files are the
// platform's; only what the engine sees of their modes is the mount's.
#pragma once

#include "db/storage/fffile.h"

class ModelessFileSystem : public TffFileSystemWrapper {
 public:
  ModelessFileSystem() : TffFileSystemWrapper(ffDefaultFileSystem()) {}
  TffFileOwnership Ownership(PffFileInfo fi) override {
    TffFileOwnership o = target_.Ownership(fi);
    o.mode = (o.mode & ~DWORD(07777)) | 0777;
    return o;
  }
  void KeepWritesToOwner(PffFileInfo) override {}
};
