// A file layer that counts the bytes read from files under journal names
// (".FF$", set aside or not), and shows the files `planted` (by name) as
// another user's, mode 0644: what a member of a shared folder may leave
// there under a journal's name.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/storage/ffsrbase.h"
#include "db/storage/fffile.h"
#include "db/storage/ffsrjrnl.h"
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

// Raises the reserve of journal numbers in the folder's FFSTRAN.CFG `cfg`
// to `number`, as the saves that wrote a journal numbered so would have
// left it (each flushes the next reserve before its journal): a journal
// planted past the mark is then one the folder's own saves may have
// written, not one newer than its FFSTRAN.CFG. Raises when the file holds
// no reserve.
inline void ReserveJournalNumber(const std::string& cfg, DWORD number) {
  std::vector<Byte> bytes;
  {
    std::ifstream in(cfg, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::optional<TffReserve> reserve = ffParseReserve(bytes.data(), bytes.size());
  if (!reserve) throw std::runtime_error(cfg + " holds no reserve");
  reserve->number = std::max(reserve->number, number);
  const std::vector<Byte> put = ffReserveBytes(*reserve, bytes.data() + 4);
  std::copy(put.begin(), put.end(), bytes.begin() + ffcReserveAt);
  std::ofstream out(cfg, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  if (!out.flush()) throw std::runtime_error(cfg + " could not be written");
}
