// libFuzzer target for the component library's block decoder and block
// stream reader. Built with -DQUORVEL_FUZZ=ON (see fuzz/CMakeLists.txt).
//
// The first input byte picks the target: 0 one block into a buffer of the
// size given by bytes 1-2, 1 a whole block stream, 2 a compress and
// decompress round trip that must give the input back, 3-6 a string, wave,
// bitmap or image list container read from the bytes (with an offset table
// when byte 1 is odd).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "complib/uclcont.h"
#include "complib/ucllzrw.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int mode = data[0] % 7;
  const Integer capacity = data[1] | (data[2] << 8);
  const std::vector<Byte> body(data + 3, data + size);
  try {
    if (mode == 0) {
      std::vector<Byte> out(static_cast<size_t>(capacity));
      LzrwDecompress(body.data(), static_cast<Integer>(body.size()), out.data(), capacity);
    } else if (mode == 1) {
      TStringStream in(std::string(body.begin(), body.end())), out;
      ReadCompressedBlocks(in, out);
    } else if (mode >= 3) {
      std::unique_ptr<TUclCustomContainer> list;
      if (mode == 3) list = std::make_unique<TUclStringList>(nullptr);
      if (mode == 4) list = std::make_unique<TUclWaveList>(nullptr);
      if (mode == 5) list = std::make_unique<TUclBitmapList>(nullptr);
      if (mode == 6) list = std::make_unique<TUclImageList>(nullptr);
      TStringStream in(std::string(body.begin(), body.end()));
      list->ReadFromStream(in, (data[1] & 1) != 0);
    } else {
      std::vector<Byte> input(body.begin(), body.begin() + std::min<size_t>(body.size(), LzrwMaxBlock));
      std::vector<Byte> block = LzrwCompress(input);
      std::vector<Byte> back(input.size() + 1);
      Integer n = LzrwDecompress(block.data(), static_cast<Integer>(block.size()), back.data(),
                                 static_cast<Integer>(back.size()));
      back.resize(static_cast<size_t>(n));
      if (back != input) abort();
    }
  } catch (const EStreamError&) {
  } catch (const EInvalidGraphic&) {
  } catch (const EInvalidWave&) {
  } catch (const EInvalidOperation&) {
  }
  return 0;
}
