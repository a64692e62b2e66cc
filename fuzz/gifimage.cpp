// libFuzzer target for the GIF reader (and what runs on what it reads).
// Built with -DQUORVEL_FUZZ=ON (see fuzz/CMakeLists.txt); run as
//   build/fuzz/fuzz/fuzz_gifimage -max_total_time=300 -max_len=20000 <corpus dir> fuzz/corpus/gifimage
//
// The first input byte picks what follows the load: 0 nothing; 1 a save and
// a second load, which must give the same frames back; 2 frame optimisation
// and a save. 3 and 4 take the rest as pixels instead (byte 1: bits per
// pixel and interlacing, byte 2: width) and encode them with LZW or
// run-length coding; decoding must give them back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "gif/gifencoder.h"
#include "gif/gifimage.h"
#include "gif/gifreader.h"

namespace {

void EncodeRoundTrip(const uint8_t* data, size_t size, bool rle) {
  if (size < 3) return;
  Integer bits = 1 + data[0] % 8;
  bool interlaced = data[0] & 0x80;
  Integer width = 1 + data[1];
  std::vector<Byte> pixels(data + 2, data + size);
  Integer height = static_cast<Integer>(pixels.size()) / width;
  if (height == 0) return;
  pixels.resize(static_cast<size_t>(width) * height);
  for (Byte& p : pixels) p = static_cast<Byte>(p % (1 << bits));
  TStringStream s;
  std::unique_ptr<TGIFEncoder> enc;
  if (rle) enc = std::make_unique<TRLEEncoder>();
  else enc = std::make_unique<TLZWEncoder>();
  enc->EncodeFrame(s, bits, 1 << bits, pixels.data(), interlaced, height, width);
  s.SetPosition(0);
  std::vector<Byte> back(pixels.size());
  bool warned = false;
  DecodeLZWImageData(s, back, width, height, interlaced, 0, [&](const std::string&) { warned = true; });
  if (back != pixels || warned || s.Position() != s.Size()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (data[0] % 5 >= 3) {
    EncodeRoundTrip(data + 1, size - 1, data[0] % 5 == 4);
    return 0;
  }
  int mode = data[0] % 5;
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
      image.OptimizeFrames(opCrop | opMerge | opCleanup | opColorMap, TColorReduction::crNone, dtNearest, 8);
      TStringStream out;
      image.SaveToStream(out);
    }
  } catch (const GIFException&) {
    // Pixels past the colour table cannot be written; an image without
    // frames has no version.
  }
  return 0;
}
