// Reading a GIF stream into the document: what is accepted, repaired with a
// warning, or rejected.
#include "gif/gifreader.h"

#include <cctype>
#include <cstring>

#include "gif/gifstream.h"

using namespace gifio;

namespace {

// Skips 0 bytes between blocks; answers the next byte without taking it,
// -1 at the end.
Integer PeekAfterZeros(TStream& s) {
  for (;;) {
    Integer b = ReadByte(s);
    if (b < 0) return -1;
    if (b != 0) {
      s.Seek(-1, soCurrent);
      return b;
    }
  }
}

bool IsSignature(const Byte* b) {
  return std::toupper(b[0]) == 'G' && std::toupper(b[1]) == 'I' && std::toupper(b[2]) == 'F';
}

// The color table that follows a descriptor with the table flag set: its
// size is in the packed byte's low three bits, and `sortedBit` is where that
// descriptor keeps the sorted flag (the screen and an image differ).
void ReadColorTable(TStream& s, Byte packed, Byte sortedBit, TGIFColorMap& map) {
  const Integer count = 2 << (packed & 7);
  Byte table[768];
  ReadExact(s, table, 3 * count);
  map.SetRaw(table, count);
  map.SetOptimized((packed & sortedBit) != 0);
}

}  // namespace

void TGIFHeader::Clear() {
  colorMap_.Clear();
  Width = Height = 0;
  PackedFields = BackgroundColorIndex = AspectRatio = 0;
}

void TGIFHeader::ReadBlock(TStream& s) {
  Int64 start = s.Position();
  Byte sig[6];
  ReadExact(s, sig, 6);
  if (!IsSignature(sig)) {
    // Some writers put a few bytes before the signature.
    s.SetPosition(start + 4);
    if (s.Read(sig, 6) != 6 || !IsSignature(sig)) throw GIFException(gifmsg::kInvalidSignature);
  }
  Byte lsd[7];
  ReadExact(s, lsd, 7);
  Width = static_cast<Word>(lsd[0] | (lsd[1] << 8));
  Height = static_cast<Word>(lsd[2] | (lsd[3] << 8));
  PackedFields = lsd[4];
  BackgroundColorIndex = lsd[5];
  AspectRatio = lsd[6];
  if (PackedFields & 0x80) {
    ReadColorTable(s, PackedFields, 0x08, colorMap_);
  } else {
    colorMap_.Clear();
  }
}

void TGIFTrailer::ReadBlock(TStream& s) {
  Integer b = ReadByte(s);
  if (b >= 0 && b != ';') ReportWarning(gifmsg::kInvalidTrailer);
}

void TGIFSubImage::ReadExtensions(TStream& s) {
  Integer b = ReadByte(s);
  if (b < 0) return;
  while (b != ',' && b != ';') {
    if (b != '!') {
      ReportWarning(gifmsg::kInvalidIntroducer);
      break;
    }
    s.Seek(-1, soCurrent);
    AddExtension(ReadExtension(s, this));
    b = ReadByte(s);
    if (b < 0) return;
  }
  s.Seek(-1, soCurrent);
}

void TGIFSubImage::ReadBlock(TStream& s) {
  Clear();
  ReadExtensions(s);
  Integer next = ReadByte(s);
  if (next >= 0) s.Seek(-1, soCurrent);
  // Extensions after the last frame (a comment before the trailer) make a
  // frame of their own that holds no image.
  if (next < 0 || next == ';' || next == 0) return;
  Byte d[10];
  ReadExact(s, d, 10);
  Integer left = d[1] | (d[2] << 8), top = d[3] | (d[4] << 8);
  Integer width = d[5] | (d[6] << 8), height = d[7] | (d[8] << 8);
  packedFields_ = d[9];
  if (width == 0 || height == 0) {
    width = image_->Width();
    height = image_->Height();
    ReportWarning(gifmsg::kExceedsScreen);
  }
  int64_t pixels = static_cast<int64_t>(width) * height;
  if (pixels > kMaxFramePixels) throw GIFException(gifmsg::kInvalidDimensions);
  const int64_t before = image_->pixelsLoaded_ ? *image_->pixelsLoaded_ : image_->FramePixels();
  const int64_t total = pixels + before;
  if (total > kMaxImagePixels) throw GIFException(gifmsg::kInvalidDimensions);
  if (image_->pixelsLoaded_) image_->pixelsLoaded_ = total;
  SetBounds(left, top, width, height);
  if (packedFields_ & 0x80) ReadColorTable(s, packedFields_, 0x20, colorMap_);
  Byte fill = transparent_ && gce_ ? gce_->TransparentColorIndex() : 0;
  DecodeLZWImageData(s, data_, width_, height_, Interlaced(), fill,
                     [this](const std::string& m) { ReportWarning(m); });
  if (GIFRenderOnLoad) Bitmap();
}

void TGIFImage::LoadFromStream(TStream& s) {
  Progress(psStarting, 0, false, gifmsg::kLoading);
  Clear();
  Int64 start = s.Position();
  pixelsLoaded_ = 0;
  try {
    header_.ReadBlock(s);
    Int64 size = s.Size();
    for (Integer b = PeekAfterZeros(s); b >= 0 && b != ';'; b = PeekAfterZeros(s)) {
      if (b != '!' && b != ',') {
        ReportWarning(this, 1, gifmsg::kUnknownBlock);
        // The trailer check below reads the same byte again.
        break;
      }
      auto frame = std::make_unique<TGIFSubImage>(this);
      frame->ReadBlock(s);
      frames_.push_back(std::move(frame));
      Int64 at = s.Position();
      Progress(psRunning, static_cast<Byte>(size > 0 ? std::min<Int64>(100, at * 100 / size) : 0),
               GIFRenderOnLoad, gifmsg::kLoading);
    }
    TGIFTrailer trailer(this);
    trailer.ReadBlock(s);
  } catch (...) {
    pixelsLoaded_.reset();
    Clear();
    s.SetPosition(start);
    Progress(psEnding, 0, true, gifmsg::kLoading);
    throw;
  }
  pixelsLoaded_.reset();
  Progress(psEnding, 100, true, gifmsg::kLoading);
  Changed();
}
