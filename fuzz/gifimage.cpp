// libFuzzer target for the GIF reader (and what runs on what it reads).
// Built with -DQUORVEL_FUZZ=ON (see fuzz/CMakeLists.txt); run as
//   build/fuzz/fuzz/fuzz_gifimage -max_total_time=300 -max_len=20000 <corpus dir> fuzz/corpus/gifimage
//
// The first input byte picks what follows the load: 0 nothing; 1 a save and
// a second load, which must give the same frames back; 2 frame optimisation
// and a save.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "gif/gifimage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int mode = data[0] % 3;
  TStringStream in(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  TGIFImage image;
  try {
    image.LoadFromStream(in);
  } catch (const GIFException&) {
    return 0;
  }
  // Writing back a frame of millions of pixels finds nothing new and would
  // slow the search down a thousandfold.
  int64_t pixels = 0;
  for (Integer i = 0; i < image.Count(); ++i)
    pixels += static_cast<int64_t>(image.Frame(i)->Width()) * image.Frame(i)->Height();
  if (pixels > (1 << 20)) return 0;
  try {
    if (mode == 1) {
      TStringStream out;
      image.SaveToStream(out);
      out.SetPosition(0);
      TGIFImage back;
      back.LoadFromStream(out);
      if (back.Count() > image.Count()) abort();
      for (Integer i = 0, j = 0; i < image.Count(); ++i) {
        if (image.Frame(i)->Empty()) continue;
        while (j < back.Count() && back.Frame(j)->Empty()) ++j;
        if (j >= back.Count() || back.Frame(j)->Data() != image.Frame(i)->Data()) abort();
        ++j;
      }
    } else if (mode == 2) {
      image.OptimizeFrames(opCrop | opMerge | opCleanup | opColorMap, crNone, dtNearest, 8);
      TStringStream out;
      image.SaveToStream(out);
    }
  } catch (const GIFException&) {
    // Pixels past the colour table cannot be written; an image without
    // frames has no version.
  }
  return 0;
}
