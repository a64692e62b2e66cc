// Writing the document as a GIF stream.
#include "gif/gifencoder.h"
#include "gif/gifstream.h"

using namespace gifio;

namespace {

// Entries then black ones up to the table's power-of-two size.
void WriteColorTable(TStream& s, const TGIFColorMap& map) {
  // An empty map writes nothing, so the table flag must be clear for it.
  if (map.Empty()) return;
  WriteBytes(s, map.Raw().data(), static_cast<Integer>(map.Raw().size()));
  // Example: 5 entries at 3 bits pad to 8 entries, adding 9 zero bytes after the 15 bytes of the
  // entries.
  Integer padded = 1 << map.BitsPerPixel();
  std::vector<Byte> black(static_cast<size_t>(3 * (padded - map.Count())), 0);
  WriteBytes(s, black.data(), static_cast<Integer>(black.size()));
}

}  // namespace

void TGIFHeader::Prepare() {
  Integer largest = colorMap_.BitsPerPixel();
  for (Integer i = 0; i < image_->Count(); ++i)
    largest = std::max(largest, image_->Frame(i)->ColorMap().BitsPerPixel());
  // Packed byte of the screen descriptor: 0x80 for a global table, 0x08 when it is optimized, bits
  // 4 to 6 the deepest table among global and frames minus one, bits 0 to 2 the global size minus
  // one (or that depth when there is none). Example: global at 4 bits and a frame at 8 give 0x80 |
  // 0x70 | 0x03.
  Byte p = 0;
  if (!colorMap_.Empty()) {
    p |= 0x80;
    if (colorMap_.Optimized()) p |= 0x08;
  }
  p |= static_cast<Byte>((std::max(largest - 1, 0) & 7) << 4);
  if (!colorMap_.Empty())
    p |= static_cast<Byte>((colorMap_.BitsPerPixel() - 1) & 7);
  else
    p |= static_cast<Byte>(std::max(largest - 1, 0) & 7);
  PackedFields = p;
}

void TGIFHeader::WriteBlock(TStream& s) {
  TGIFVersion v = image_->Version();
  if (v == gvUnknown) throw GIFException(gifmsg::kUnsupportedVersion);
  WriteBytes(s, v == gv87a ? "GIF87a" : "GIF89a", 6);
  // Prepare runs before the fields it fills are written, so PackedFields matches colorMap_ at
  // write time.
  Prepare();
  WriteWord(s, Width);
  WriteWord(s, Height);
  Byte rest[3] = {PackedFields, BackgroundColorIndex, AspectRatio};
  WriteBytes(s, rest, 3);
  // The table follows only when Prepare set the flag, that is when the global map has entries.
  if (PackedFields & 0x80) WriteColorTable(s, colorMap_);
}

void TGIFTrailer::WriteBlock(TStream& s) { WriteByte(s, ';'); }

void TGIFSubImage::WriteBlock(TStream& s) {
  // Extensions precede the image descriptor; a frame with no pixels writes only them.
  for (auto& e : extensions_) e->WriteBlock(s);
  if (Empty()) return;
  if (!colorMap_.Empty()) {
    // With a local table: bit 0x40 is kept, 0x80 is set, 0x20 when optimized, and the size minus
    // one goes in the low bits, so 16 colours at 4 bits give 0x83 plus the kept bit.
    packedFields_ = static_cast<Byte>((packedFields_ & 0x40) | 0x80 |
                                      (colorMap_.Optimized() ? 0x20 : 0) |
                                      ((colorMap_.BitsPerPixel() - 1) & 7));
  } else {
    // Without one, the table flag and size bits are cleared and only bits 0x58 stay.
    packedFields_ &= 0x58;
  }
  WriteByte(s, ',');
  WriteWord(s, left_);
  WriteWord(s, top_);
  WriteWord(s, width_);
  WriteWord(s, height_);
  WriteByte(s, packedFields_);
  WriteColorTable(s, colorMap_);
  // Pixel data follows the local table, which WriteColorTable skips when it is empty.
  CompressSubImageData(*this, s);
}

void TGIFImage::SaveToStream(TStream& s) {
  Progress(psStarting, 0, false, gifmsg::kSaving);
  // bitsWhileSaving_ holds the depth for the save's duration and is reset on success and on
  // failure alike.
  bitsWhileSaving_ = BitsPerPixel();
  try {
    header_.WriteBlock(s);
    for (Integer i = 0; i < Count(); ++i) {
      frames_[i]->WriteBlock(s);
      // Progress after each frame: frame 2 of 4 reports 50.
      Progress(psRunning, static_cast<Byte>((i + 1) * 100 / Count()), false, gifmsg::kSaving);
    }
    TGIFTrailer trailer(this);
    trailer.WriteBlock(s);
  } catch (...) {
    bitsWhileSaving_.reset();
    Progress(psEnding, 0, true, gifmsg::kSaving);
    throw;
  }
  bitsWhileSaving_.reset();
  Progress(psEnding, 100, true, gifmsg::kSaving);
}
