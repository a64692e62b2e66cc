// libFuzzer target for the LHA header reader and every coder. Built with
// -DQUORVEL_FUZZ=ON (see fuzz/CMakeLists.txt); run as
//   build/fuzz/fuzz/fuzz_complha -max_total_time=300 -max_len=40000 <corpus dir> fuzz/corpus/complha
//
// The first input byte picks the target: 0 archive headers, 4 the same after an
// older-format archive header, 1/2/3 the -lh1-/-lh5-/-rle- decoders (bytes 1-2
// give the stated original size / 4), 5/6 a -lh5-/-lh1- pack and unpack round
// trip that must give the input back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "archive/complha.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  int mode = data[0] % 7;
  Integer orig = (data[1] | (data[2] << 8)) * 4;
  std::string body(reinterpret_cast<const char*>(data + 3), size - 3);
  try {
    if (mode == 0 || mode == 4) {
      TStringStream s(body);
      bool older = mode == 4 && ReadOldArchiveHeader(s);
      TCompLHAHeader h; std::string name; Word crc;
      int n = 0;
      while (n++ < 64 && ReadLhaHeader(s, h, name, crc, older)) s.Seek(h.PackedSize, soCurrent);
    } else if (mode <= 3) {
      TCompLHAThreadSafety st;
      TStringStream src(body), dst;
      Word crc;
      Integer method = mode == 1 ? colh1 : mode == 2 ? colh5 : coTCR;
      LhaCodeStream(st, "", dst, src, false, true, crc, method, orig, (Integer)body.size());
    } else {
      Integer method = mode == 5 ? colh5 : colh1;
      TCompLHAThreadSafety st;
      TStringStream src(body), packed, out;
      Word crc, crc2;
      Integer n;
      try { n = LhaCodeStream(st, "", packed, src, false, false, crc, method, 0, (Integer)body.size()); }
      catch (const EUnableToCompress&) { return 0; }
      packed.Seek(0, soBeginning);
      LhaCodeStream(st, "", out, packed, false, true, crc2, method, (Integer)body.size(), n);
      if (out.DataString() != body || crc != crc2) abort();
    }
  } catch (const ECompLHA&) {
  } catch (const EStreamError&) {
  }
  return 0;
}
