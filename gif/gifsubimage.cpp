// Frames: bounds, pixel data, local colour table and extensions.
#include <algorithm>
#include <cassert>

#include "gif/gifimage.h"

void TGIFItem::ReportWarning(const std::string& message) {
  // A frame without an owning image drops its warnings.
  if (image_) image_->ReportWarning(this, 1, message);
}

void TGIFItem::SaveBlockToFile(const std::string& fileName) {
  TFileStream s(fileName, fmCreate);
  WriteBlock(s);
}

void TGIFItem::LoadBlockFromFile(const std::string& fileName) {
  TFileStream s(fileName, fmOpenRead | fmShareDenyWrite);
  ReadBlock(s);
}

TGIFSubImage::TGIFSubImage(TGIFImage* image) : TGIFItem(image), colorMap_(this) {}

TGIFSubImage::~TGIFSubImage() {
  // Extensions reach back into the frame while they go.
  while (!extensions_.empty()) extensions_.pop_back();
}

TGIFVersion TGIFSubImage::RequiredVersion() const {
  // An optimized local table or any extension raises the requirement to 89a; otherwise 87a
  // suffices.
  if (colorMap_.Optimized() || !extensions_.empty()) return gv89a;
  return gv87a;
}

void TGIFSubImage::SetBounds(Integer left, Integer top, Integer width, Integer height) {
  left = std::clamp(left, 0, 65535);
  top = std::clamp(top, 0, 65535);
  width = std::clamp(width, 0, 65535);
  height = std::clamp(height, 0, 65535);
  // The product is taken in 64 bits, since 65535 × 65535 overflows a 32-bit Integer.
  if (static_cast<int64_t>(width) * height > kMaxFramePixels)
    throw GIFException(gifmsg::kInvalidDimensions);
  // Pixel data is reallocated and zeroed only when the size changes, so moving a frame keeps its
  // pixels.
  if (width != width_ || height != height_) {
    DropBitmap();
    data_.assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0);
    width_ = static_cast<Word>(width);
    height_ = static_cast<Word>(height);
  }
  left_ = static_cast<Word>(left);
  top_ = static_cast<Word>(top);
  if (!image_) return;
  TGIFHeader& h = image_->Header();
  bool warned = false;
  // The screen is 16 bits wide; a frame reaching past 65535 keeps the edge.
  auto grow = [&](Integer needed, Word& screen, const char* warning) {
    needed = std::min(needed, 65535);
    if (needed <= screen) return;
    if (screen != 0) {
      ReportWarning(warning);
      warned = true;
    }
    screen = static_cast<Word>(needed);
    // A cached image bitmap is dropped once the screen has grown.
    image_->DropBitmap();
  };
  grow(left + width, h.Width, gifmsg::kWidthTooSmall);
  grow(top + height, h.Height, gifmsg::kHeightTooSmall);
  if (warned) ReportWarning(gifmsg::kExceedsScreen);
}

Byte* TGIFSubImage::Scanline(Integer y) {
  if (y < 0 || y >= height_) throw GIFException(gifmsg::kInvalidPixel);
  // A frame with 0 width or 0 height has no scanlines at all.
  if (static_cast<size_t>(width_) * height_ == 0) throw GIFException(gifmsg::kImageEmpty);
  // Pixel data of a non-empty frame is allocated here, zero-filled, on first access.
  if (data_.empty()) data_.assign(static_cast<size_t>(width_) * height_, 0);
  return data_.data() + static_cast<size_t>(y) * width_;
}

Byte TGIFSubImage::Pixel(Integer x, Integer y) {
  if (x < 0 || x >= width_) throw GIFException(gifmsg::kInvalidPixel);
  return Scanline(y)[x];
}

void TGIFSubImage::SetPixel(Integer x, Integer y, Byte value) {
  if (x < 0 || x >= width_) throw GIFException(gifmsg::kInvalidPixel);
  Scanline(y)[x] = value;
  // Any change invalidates the frame's cached bitmap and mask, and through DropBitmap the image's
  // as well.
  DropBitmap();
}

void TGIFSubImage::Clear() {
  while (!extensions_.empty()) extensions_.pop_back();
  // Extensions go first, one at a time from the back, before gce_ is cleared and the size reset.
  colorMap_.Clear();
  data_.clear();
  width_ = height_ = 0;
  transparent_ = false;
  gce_ = nullptr;
  DropBitmap();
}

TGIFColorMap& TGIFSubImage::ActiveColorMap() {
  // The local table when it has entries, else the image's global one, else the empty local table,
  // so a map is always returned.
  if (!colorMap_.Empty()) return colorMap_;
  if (image_ && !image_->GlobalColorMap().Empty()) return image_->GlobalColorMap();
  return colorMap_;
}

void TGIFSubImage::AddExtension(std::unique_ptr<TGIFExtension> extension) {
  extensions_.push_back(std::move(extension));
}

void TGIFSubImage::DeleteExtension(TGIFExtension* extension) {
  auto it = std::find_if(extensions_.begin(), extensions_.end(),
                         [&](const auto& e) { return e.get() == extension; });
  // A pointer that is not among the frame's extensions is ignored; a found one is destroyed by the
  // erase.
  if (it != extensions_.end()) extensions_.erase(it);
}

void TGIFSubImage::DropBitmap() {
  bitmap_.reset();
  mask_.reset();
  // maskNeeded_ makes the mask be built again along with the bitmap.
  maskNeeded_ = true;
  if (image_) image_->DropBitmap();
}
