/*
 * Keeps bitmaps, image strips, string lists and wave sounds in containers that save to and load
 * from one binary format, plus a master container that holds one bitmap, image, string and wave
 * list. Each item writes a flags byte, an optional description and ident, then its own data. A
 * container writes a count, optionally a table of record positions, then the records; files put a
 * length byte and an eight-byte signature in front. Items keep a back pointer that Attach sets and
 * every removal clears, so an item's change reaches its container, which notifies its registered
 * clients and then its own OnChange. Bitmap items with an empty bitmap fill themselves on demand
 * from the container's source, and at design time the master container copies each changed list
 * into the global container.
 */
#include "complib/uclcont.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "complib/ucldraw.h"
#include "platform/gui/sound.h"
#include "platform/rtl/files.h"
#include "platform/rtl/resources.h"

namespace {

// Marked noreturn so the validation checks below can call it as the whole of an if-branch.
[[noreturn]] void Corrupt(const char* what) { throw EReadError(what); }

// Bytes left from the current position; counts read from a stream are checked against it before
// anything is allocated.
Int64 Remaining(TStream& s) { return s.Size() - s.Position(); }

// Pixels [x, x + w) of `from` as a new 24-bit bitmap.
std::unique_ptr<TBitmap> Crop(TBitmap& from, Integer x, Integer w, Integer h) {
  // The copy always starts at row 0, so the result holds the full strip height h of columns x to x
  // + w.
  auto b = std::make_unique<TBitmap>();
  b->SetPixelFormat(pf24bit);
  b->SetSize(w, h);
  b->Canvas()->CopyRect(RECT{0, 0, w, h}, from.Canvas(), RECT{x, 0, x + w, h});
  return b;
}

// A colour counts as set unless it is 0x1FFFFFFF, the same value as TUclApplication's LastColor
// default; BkColor, BlendColor and Draw's colour take effect only when set.
bool IsColor(TColor c) { return static_cast<Cardinal>(c) != 0x1FFFFFFF; }

}  // namespace

// ---- base container --------------------------------------------------------------------------

TUclBaseContainer::~TUclBaseContainer() {
  // Swapping into a local first empties clients_ before any callback, so a client that calls
  // RemoveClient from ContainerDetached does not alter the vector being walked.
  std::vector<IUclContainerClient*> clients;
  clients.swap(clients_);
  for (IUclContainerClient* c : clients) c->ContainerDetached(this);
}

void TUclBaseContainer::AddClient(IUclContainerClient* client) {
  // Duplicates are ignored, so a client gets one ContainerChanged per change.
  if (std::find(clients_.begin(), clients_.end(), client) == clients_.end()) clients_.push_back(client);
}

void TUclBaseContainer::RemoveClient(IUclContainerClient* client) {
  // Removes every occurrence; an unregistered client is a no-op.
  clients_.erase(std::remove(clients_.begin(), clients_.end(), client), clients_.end());
}

void TUclBaseContainer::Changed() {
  // While updating nothing is sent; EndUpdate(true) later calls Changed once for the whole batch.
  if (Updating()) return;
  // Clients are notified from a copy so they may add or remove clients during the callback; they
  // hear of the change before OnChange does.
  const std::vector<IUclContainerClient*> clients = clients_;
  for (IUclContainerClient* c : clients) c->ContainerChanged(this);
  TUclCustomComponent::Changed();
}

// The colour count of a save format (mono 2, 4-bit 16, 8-bit 256, -1 for any other, spfDefault
// included), handed to UclWriteBitmap; masks are always written with 2.
Integer UclPixelFormatValue(TUclSavePixelFormat format) {
  switch (format) {
    case spfMono:
      return 2;
    case spf4bit:
      return 16;
    case spf8bit:
      return 256;
    default:
      return -1;
  }
}

// Indexed directly by kind, so kind must be one of the six enumerators; each signature is exactly
// the eight bytes SaveToFile writes and CheckSignature compares.
const char* UclListSignature(TUclListKind kind) {
  static const char* const names[] = {"UCLIML30", "UCLBML30", "UCLWVL30", "UCLSLL30", "UCLGLL50", "UCLRTL50"};
  return names[kind];
}

const char* UclListExtension(TUclListKind kind) {
  static const char* const names[] = {"iml", "bmp", "wav", "txt", "*", "rtf"};
  return names[kind];
}

// ---- items ---------------------------------------------------------------------------------------

void TUclListItem::SetDescription(const std::string& v) {
  // Unchanged values return early so no change notification is sent.
  if (v == description_) return;
  description_ = v;
  Changed();
}

void TUclListItem::SetIdent(Word v) {
  if (v == ident_) return;
  ident_ = v;
  Changed();
}

// The item's own OnChange comes first, then the container's Changed; a detached item (container_
// null) stops at its own event.
void TUclListItem::Changed() {
  TUclCustomComponent::Changed();
  if (container_ != nullptr) container_->Changed();
}

// Copies only description, ident and Compressed: the container link and the data stay as they are;
// other source types go to the base Assign.
void TUclListItem::Assign(TPersistent* source) {
  if (auto* other = dynamic_cast<TUclListItem*>(source)) {
    description_ = other->description_;
    ident_ = other->ident_;
    Compressed = other->Compressed;
    return;
  }
  TUclCustomComponent::Assign(source);
}

// Flag bits: 0x01 compressed, 0x02 description follows, 0x04 ident follows, 0x08 data follows
// (only for items that use the data flag), plus the format bits from FormatFlags; for example a
// compressed spf4bit item with description "Logo" and ident 7 writes 0x27, the string, the integer
// 7, then its data as UsesDataFlag decides.
void TUclListItem::WriteRecord(TStream& s) {
  const bool data = HasData();
  Byte flags = FormatFlags();
  if (Compressed) flags |= 0x01;
  if (!description_.empty()) flags |= 0x02;
  if (ident_ != 0) flags |= 0x04;
  if (UsesDataFlag() && data) flags |= 0x08;
  UclWriteByte(s, flags);
  if (!description_.empty()) UclWriteShortString(s, description_);
  // The Word ident is stored as a full Integer.
  if (ident_ != 0) UclWriteInteger(s, ident_);
  if (!UsesDataFlag() || data) WriteData(s);
}

// Mirrors WriteRecord; absent fields are reset to empty or 0 so values from an earlier load do not
// survive, and Compressed is set here before ReadData, which depends on it.
void TUclListItem::ReadRecord(TStream& s) {
  const Byte flags = UclReadByte(s);
  Compressed = (flags & 0x01) != 0;
  description_ = (flags & 0x02) != 0 ? UclReadShortString(s) : std::string();
  ident_ = (flags & 0x04) != 0 ? static_cast<Word>(UclReadInteger(s)) : Word{0};
  SetFormatFromFlags(flags);
  if (!UsesDataFlag() || (flags & 0x08) != 0)
    ReadData(s);
  else
    ClearData();
}

namespace {

// One bit per explicit format; spfDefault gives no bit, and when several bits are set on reading,
// mono wins, then 4-bit, then 8-bit.
Byte PixelFlags(TUclSavePixelFormat f) {
  return f == spfMono ? 0x10 : f == spf4bit ? 0x20 : f == spf8bit ? 0x40 : 0;
}
TUclSavePixelFormat PixelFromFlags(Byte flags) {
  return (flags & 0x10) ? spfMono : (flags & 0x20) ? spf4bit : (flags & 0x40) ? spf8bit : spfDefault;
}

}  // namespace

// bitmap item

TUclBitmapListItem::TUclBitmapListItem(TComponent* owner)
    : TUclListItem(owner), bitmap_(std::make_unique<TBitmap>()) {}

// Fills on demand only when the bitmap is empty, the item is attached and neither loading nor
// designing; if the source has nothing, the bitmap stays empty and the next call tries again.
TBitmap* TUclBitmapListItem::Bitmap() {
  if (bitmap_->Empty() && !ComponentState().Contains(csLoading) &&
      !ComponentState().Contains(csDesigning) && Container() != nullptr)
    FillFromSource();
  return bitmap_.get();
}

void TUclBitmapListItem::SetBitmap(TBitmap* value) {
  bitmap_->Assign(value);
  Changed();
}

// Bitmap() has already checked that Container() is non-null.
void TUclBitmapListItem::FillFromSource() {
  TUclCustomContainer* c = Container();
  switch (c->SourceKind) {
    case skContainerFile: {
      // Reads the record whose position in the container file equals this item's Ident, not its
      // position in the list; a record of another item type leaves the bitmap unchanged.
      std::unique_ptr<TUclListItem> item = c->ReadItemFromFile(c->SourcePath(), Ident());
      if (auto* b = dynamic_cast<TUclBitmapListItem*>(item.get())) bitmap_->Assign(b->bitmap_.get());
      break;
    }
    case skResource: {
      // Bitmap resources carry BMP file images under their number.
      if (const TResource* r = FindResource("BITMAP", std::to_string(Ident()))) {
        TMemoryStream m;
        if (!r->Data.empty()) m.WriteBuffer(r->Data.data(), static_cast<Integer>(r->Data.size()));
        // Rewinds after writing so LoadFromStream reads from the first byte.
        m.Seek(0, soBeginning);
        bitmap_->LoadFromStream(m);
      }
      break;
    }
    case skBitmapFile: {
      // Builds prefix folder + the first three characters of FileName + ident + ".bmp": FileName
      // "images.dat", ident 12 and ppProgram give the program folder plus "ima12.bmp"; names
      // shorter than three characters are used whole, and ppFixed adds no folder.
      const std::string path = UclPathPrefix(c->PathPrefix) + c->FileName.substr(0, 3) +
                               std::to_string(Ident()) + ".bmp";
      if (FileExists(path)) bitmap_->LoadFromFile(path);
      break;
    }
    default:
      break;
  }
}

// Copies the common fields, then the bitmap and its save format.
void TUclBitmapListItem::Assign(TPersistent* source) {
  if (auto* other = dynamic_cast<TUclBitmapListItem*>(source)) {
    TUclListItem::Assign(source);
    bitmap_->Assign(other->bitmap_.get());
    PixelFormat = other->PixelFormat;
    return;
  }
  TUclListItem::Assign(source);
}

Byte TUclBitmapListItem::FormatFlags() const { return PixelFlags(PixelFormat); }
void TUclBitmapListItem::SetFormatFromFlags(Byte flags) { PixelFormat = PixelFromFlags(flags); }

void TUclBitmapListItem::WriteData(TStream& s) {
  UclWriteBitmap(s, *bitmap_, Compressed, UclPixelFormatValue(PixelFormat));
}

// Reading into a new bitmap and moving it in afterwards means that if UclReadBitmap throws, the
// previous bitmap is kept.
void TUclBitmapListItem::ReadData(TStream& s) {
  auto b = std::make_unique<TBitmap>();
  UclReadBitmap(s, *b, Compressed);
  bitmap_ = std::move(b);
}

// image item

TUclImageListItem::TUclImageListItem(TComponent* owner)
    : TUclListItem(owner), strip_(std::make_unique<TBitmap>()) {}

// Keeps width, height and the masked setting; only the images go, with a fresh empty mask when
// masked.
void TUclImageListItem::ClearData() {
  strip_ = std::make_unique<TBitmap>();
  if (masked_) mask_ = std::make_unique<TBitmap>();
  slots_.clear();
  usedWidth_ = 0;
}

// Stored images sit at multiples of the old width, so any size change discards them; zero or
// negative sizes are ignored.
void TUclImageListItem::SetHeight(Integer v) {
  if (v <= 0 || v == height_) return;
  height_ = v;
  ClearData();
  Changed();
}

void TUclImageListItem::SetWidth(Integer v) {
  if (v <= 0 || v == width_) return;
  width_ = v;
  ClearData();
  Changed();
}

void TUclImageListItem::SetMasked(bool v) {
  if (v == masked_) return;
  masked_ = v;
  // A new mask is black, meaning opaque, over every existing image so Draw shows them unchanged.
  if (v) {
    mask_ = std::make_unique<TBitmap>();
    mask_->SetPixelFormat(pf24bit);
    if (!strip_->Empty()) {
      // Opaque everywhere until images bring their own masks.
      mask_->SetSize(strip_->Width(), strip_->Height());
      mask_->Canvas()->Brush()->SetColor(clBlack);
      mask_->Canvas()->FillRect(RECT{0, 0, mask_->Width(), mask_->Height()});
    }
  } else {
    mask_.reset();
  }
  // Each slot keeps its x offset in the low 16 bits and records the masked state in bit 0x10000.
  for (Cardinal& slot : slots_) slot = (slot & 0xFFFF) | (v ? 0x10000u : 0u);
  Changed();
}

// Images sit side by side in one strip of height height_; total width is capped at 32768 so every
// offset fits the slot's low 16 bits, e.g. at width 16 the 2049th image is refused.
void TUclImageListItem::AddImage(TBitmap* image, TBitmap* mask) {
  if (usedWidth_ + width_ > 32768) throw EInvalidOperation("Too many images");
  const Integer x = usedWidth_;
  if (strip_->Empty()) strip_->SetPixelFormat(pf24bit);
  // The strip only grows and is forced to height_; the source image must cover at least width_ ×
  // height_ from its top-left corner.
  if (strip_->Width() < x + width_ || strip_->Height() != height_)
    strip_->SetSize(std::max(strip_->Width(), x + width_), height_);
  strip_->Canvas()->CopyRect(RECT{x, 0, x + width_, height_}, image->Canvas(), RECT{0, 0, width_, height_});
  if (masked_) {
    if (mask_->Empty()) mask_->SetPixelFormat(pf24bit);
    if (mask_->Width() < x + width_ || mask_->Height() != height_)
      mask_->SetSize(std::max(mask_->Width(), x + width_), height_);
    const RECT r{x, 0, x + width_, height_};
    if (mask != nullptr) {
      mask_->Canvas()->CopyRect(r, mask->Canvas(), RECT{0, 0, width_, height_});
    } else {
      mask_->Canvas()->Brush()->SetColor(clBlack);
      mask_->Canvas()->FillRect(r);
    }
  }
  slots_.push_back(static_cast<Cardinal>(x) | (masked_ ? 0x10000u : 0u));
  usedWidth_ += width_;
  // Invariant kept by every path that fills slots: images are packed with no gaps.
  assert(usedWidth_ == static_cast<Integer>(slots_.size()) * width_);
  Changed();
}

void TUclImageListItem::AddImages(TUclImageListItem& other) {
  // Sizes must match exactly; the combined width is checked up front, so no image is added when
  // the batch would not fit.
  if (other.width_ != width_ || other.height_ != height_) throw EInvalidOperation("Invalid image size");
  if (usedWidth_ + other.usedWidth_ > 32768) throw EInvalidOperation("Too many images");
  for (Integer i = 0; i < other.Count(); ++i) {
    const Integer x = static_cast<Integer>(other.slots_[static_cast<std::size_t>(i)] & 0xFFFF);
    std::unique_ptr<TBitmap> image = Crop(*other.strip_, x, width_, height_);
    std::unique_ptr<TBitmap> mask;
    // Masks are copied only when both items are masked; otherwise AddImage gives each image an
    // opaque mask. Each image added sends its own change notification.
    if (masked_ && other.masked_) mask = Crop(*other.mask_, x, width_, height_);
    AddImage(image.get(), mask.get());
  }
}

// An index out of range draws nothing; drawing is per pixel, with the image's top-left at (x, y).
void TUclImageListItem::Draw(TCanvas* canvas, Integer x, Integer y, Integer index) {
  if (index < 0 || index >= Count()) return;
  const Integer x0 = static_cast<Integer>(slots_[static_cast<std::size_t>(index)] & 0xFFFF);
  TCanvas* strip = strip_->Canvas();
  // Without a mask, or with ImageType 1, every pixel is copied as it is.
  const bool useMask = masked_ && ImageType != 1;
  for (Integer py = 0; py < height_; ++py)
    for (Integer px = 0; px < width_; ++px) {
      const TColor c = strip->Pixel(x0 + px, py);
      if (!useMask) {
        canvas->SetPixel(x + px, y + py, c);
        continue;
      }
      // White in the mask: the image is transparent there.
      const bool clear = mask_->Canvas()->Pixel(x0 + px, py) == clWhite;
      bool draw = !clear;
      TColor out = c;
      // Transparent pixels are skipped unless DrawingStyle is not 3 and BkColor is set, in which
      // case BkColor fills them.
      if (clear && DrawingStyle != 3 && IsColor(BkColor)) {
        draw = true;
        out = BkColor;
      }
      if (DrawingStyle <= 1 && IsColor(BlendColor)) {
        const bool xOdd = (px & 1) != 0, yOdd = (py & 1) != 0;
        // Styles 0 and 1 overlay BlendColor in a pattern relative to the image origin: style 1
        // covers pixels where exactly one of px, py is odd (half of them), style 0 every pixel
        // except where both are odd (three of four); at (1,1) neither covers, at (0,1) both do.
        const bool cover = DrawingStyle == 1 ? (xOdd != yOdd) : (!xOdd || !yOdd);
        if (cover) {
          draw = true;
          out = BlendColor;
        }
      }
      if (draw) canvas->SetPixel(x + px, y + py, out);
    }
}

// Deep-copies strip and mask so the two items share no bitmap.
void TUclImageListItem::Assign(TPersistent* source) {
  if (auto* other = dynamic_cast<TUclImageListItem*>(source)) {
    TUclListItem::Assign(source);
    height_ = other->height_;
    width_ = other->width_;
    AllocBy = other->AllocBy;
    BkColor = other->BkColor;
    BlendColor = other->BlendColor;
    DrawingStyle = other->DrawingStyle;
    ImageType = other->ImageType;
    PixelFormat = other->PixelFormat;
    masked_ = other->masked_;
    strip_ = std::make_unique<TBitmap>();
    strip_->Assign(other->strip_.get());
    mask_.reset();
    if (masked_) {
      mask_ = std::make_unique<TBitmap>();
      mask_->Assign(other->mask_.get());
    }
    slots_ = other->slots_;
    usedWidth_ = other->usedWidth_;
    return;
  }
  TUclListItem::Assign(source);
}

Byte TUclImageListItem::FormatFlags() const { return PixelFlags(PixelFormat); }
void TUclImageListItem::SetFormatFromFlags(Byte flags) { PixelFormat = PixelFromFlags(flags); }

// Layout: height, width, AllocBy, masked byte, image count, then, only when there are images, the
// strip cropped to the used width and the mask as a two-colour bitmap.
void TUclImageListItem::WriteData(TStream& s) {
  UclWriteInteger(s, height_);
  UclWriteInteger(s, width_);
  UclWriteInteger(s, AllocBy);
  UclWriteByte(s, masked_ ? 1 : 0);
  const Integer n = Count();
  UclWriteInteger(s, n);
  if (n == 0) return;
  std::unique_ptr<TBitmap> strip = Crop(*strip_, 0, usedWidth_, height_);
  UclWriteBitmap(s, *strip, Compressed, UclPixelFormatValue(PixelFormat));
  if (masked_) {
    std::unique_ptr<TBitmap> mask = Crop(*mask_, 0, usedWidth_, height_);
    UclWriteBitmap(s, *mask, Compressed, 2);
  }
}

// Every header field is checked before any state changes: sizes 1 to 32768 and count × width at
// most 32768, the same cap AddImage keeps, multiplied in 64 bits so a huge count cannot overflow;
// width 16 with 2049 images is rejected.
void TUclImageListItem::ReadData(TStream& s) {
  const Integer h = UclReadInteger(s);
  const Integer w = UclReadInteger(s);
  const Integer allocBy = UclReadInteger(s);
  const bool masked = UclReadByte(s) != 0;
  const Integer n = UclReadInteger(s);
  if (h <= 0 || w <= 0 || h > 32768 || w > 32768 || n < 0 || static_cast<Int64>(n) * w > 32768)
    Corrupt("Image list item is corrupt");
  height_ = h;
  width_ = w;
  AllocBy = allocBy;
  masked_ = masked;
  mask_.reset();
  if (masked_) mask_ = std::make_unique<TBitmap>();
  strip_ = std::make_unique<TBitmap>();
  slots_.clear();
  usedWidth_ = 0;
  if (n == 0) return;
  UclReadBitmap(s, *strip_, Compressed);
  if (masked_) UclReadBitmap(s, *mask_, Compressed);
  // The bitmaps read must be at least count × width wide and exactly the stated height, so every
  // rebuilt slot points inside them.
  if (strip_->Width() < n * w || strip_->Height() != h ||
      (masked_ && (mask_->Width() < n * w || mask_->Height() != h)))
    Corrupt("Image list item is corrupt");
  // Slots are rebuilt at i × w, packed from the left.
  for (Integer i = 0; i < n; ++i) slots_.push_back(static_cast<Cardinal>(i * w) | (masked_ ? 0x10000u : 0u));
  usedWidth_ = n * w;
}

// string list item

void TUclStringListItem::Assign(TPersistent* source) {
  if (auto* other = dynamic_cast<TUclStringListItem*>(source)) {
    TUclListItem::Assign(source);
    items_.Assign(&other->items_);
    return;
  }
  TUclListItem::Assign(source);
}

void TUclStringListItem::WriteData(TStream& s) { UclWriteStringList(s, items_, Compressed); }
void TUclStringListItem::ReadData(TStream& s) { UclReadStringList(s, items_, Compressed); }

// wave

void TUclWave::Replace(std::string image) {
  // A sound still playing may be this one: stop it before its bytes go.
  if (!image_.empty() && SoundPlaying()) StopSound();
  image_ = std::move(image);
  if (OnChange) OnChange(this);
}

void TUclWave::LoadFromMemory(const std::string& image, const std::string& name) {
  // An empty image clears the wave instead of failing the header check.
  if (image.empty()) {
    Clear();
    return;
  }
  const Byte* p = reinterpret_cast<const Byte*>(image.data());
  // Only the fixed RIFF/WAVE layout with the "fmt " chunk straight after the header is accepted;
  // the fields are then read little-endian from offsets 20, 22 and 24, e.g. bytes 44 AC 00 00 at
  // 24 give a rate of 44100.
  if (image.size() < 28 || std::memcmp(p, "RIFF", 4) != 0 || std::memcmp(p + 8, "WAVE", 4) != 0 ||
      std::memcmp(p + 12, "fmt ", 4) != 0)
    throw EInvalidWave("TUclWave: " + Format("Cannot open file %s", {name}));
  formatTag_ = static_cast<Word>(p[20] | (p[21] << 8));
  channels_ = static_cast<Word>(p[22] | (p[23] << 8));
  rate_ = static_cast<Cardinal>(p[24]) | (static_cast<Cardinal>(p[25]) << 8) |
          (static_cast<Cardinal>(p[26]) << 16) | (static_cast<Cardinal>(p[27]) << 24);
  Replace(image);
}

void TUclWave::LoadFromStream(TStream& s) {
  // Takes every byte from the current position to the end of the stream.
  std::string image(static_cast<std::size_t>(std::max<Int64>(0, Remaining(s))), '\0');
  try {
    if (!image.empty()) s.ReadBuffer(image.data(), static_cast<Integer>(image.size()));
  } catch (const EStreamError&) {
    throw EErrorCheckingWave("GetWaveData: " + Format("Cannot open file %s", {std::string()}));
  }
  LoadFromMemory(image);
}

void TUclWave::LoadFromFile(const std::string& fileName) {
  std::string image;
  {
    TFileStream f(fileName, fmOpenRead | fmShareDenyRead);
    image.resize(static_cast<std::size_t>(f.Size()));
    if (!image.empty()) f.ReadBuffer(image.data(), static_cast<Integer>(image.size()));
  }
  LoadFromMemory(image, fileName);
}

void TUclWave::SaveToStream(TStream& s) const {
  // Writes the raw image; an empty wave writes nothing.
  if (!image_.empty()) s.WriteBuffer(image_.data(), static_cast<Integer>(image_.size()));
}

void TUclWave::SaveToFile(const std::string& fileName) const {
  TFileStream f(fileName, fmCreate);
  SaveToStream(f);
}

void TUclWave::Assign(TPersistent* source) {
  if (auto* other = dynamic_cast<TUclWave*>(source)) {
    formatTag_ = other->formatTag_;
    channels_ = other->channels_;
    rate_ = other->rate_;
    // Replace is called last so OnChange sees the copied format fields.
    Replace(other->image_);
    return;
  }
  TPersistent::Assign(source);
}

void TUclWave::Clear() {
  // Already empty: no OnChange is sent.
  if (image_.empty()) return;
  formatTag_ = channels_ = 0;
  rate_ = 0;
  Replace({});
}

void TUclWaveListItem::Assign(TPersistent* source) {
  if (auto* other = dynamic_cast<TUclWaveListItem*>(source)) {
    TUclListItem::Assign(source);
    wave_.Assign(&other->wave_);
    return;
  }
  TUclListItem::Assign(source);
}

void TUclWaveListItem::WriteData(TStream& s) {
  const std::string& image = wave_.Image();
  // Compressed data goes through WriteCompressedBlocks; otherwise an Integer length then the raw
  // bytes.
  if (Compressed) {
    TStringStream in(image);
    WriteCompressedBlocks(in, s, static_cast<Integer>(image.size()));
  } else {
    UclWriteInteger(s, static_cast<Integer>(image.size()));
    if (!image.empty()) s.WriteBuffer(image.data(), static_cast<Integer>(image.size()));
  }
}

void TUclWaveListItem::ReadData(TStream& s) {
  std::string image;
  if (Compressed) {
    TStringStream out;
    ReadCompressedBlocks(s, out);
    image = out.DataString();
  } else {
    const Integer n = UclReadInteger(s);
    // The length must fit in what the stream still holds before memory is reserved.
    if (n < 0 || n > Remaining(s)) Corrupt("Stream read error");
    image.resize(static_cast<std::size_t>(n));
    if (n > 0) s.ReadBuffer(image.data(), n);
  }
  // An empty image clears the wave, and bytes that are not a WAVE image raise EInvalidWave.
  wave_.LoadFromMemory(image);
}

// ---- containers -----------------------------------------------------------------------------------

TUclCustomContainer::TUclCustomContainer(TComponent* owner, TUclListKind kind)
    : TUclBaseContainer(owner), kind_(kind) {}

TUclCustomContainer::~TUclCustomContainer() {
  // Clears every item's back pointer so no item keeps pointing at the destroyed container.
  for (auto& item : items_) item->container_ = nullptr;
}

// The only place items are linked to a container.
void TUclCustomContainer::Attach(TUclListItem* item) { item->container_ = this; }

TUclListItem* TUclCustomContainer::Add(std::unique_ptr<TUclListItem> item) {
  // With no item given, a new item of the list's kind is made with DefaultCompressed; a supplied
  // item keeps its own Compressed.
  if (!item) {
    item = CreateItem();
    item->Compressed = DefaultCompressed;
  }
  Attach(item.get());
  items_.push_back(std::move(item));
  Changed();
  // The item stays owned by the container; the returned pointer lives until it is removed or
  // cleared.
  return items_.back().get();
}

void TUclCustomContainer::Clear() {
  for (auto& item : items_) item->container_ = nullptr;
  items_.clear();
  Changed();
}

void TUclCustomContainer::Assign(TPersistent* source) {
  auto* other = dynamic_cast<TUclCustomContainer*>(source);
  // Only a container of the same kind is copied item by item; anything else goes to the base
  // Assign.
  if (other == nullptr || other->kind_ != kind_) {
    TUclBaseContainer::Assign(source);
    return;
  }
  // The update bracket makes clients see a single change after the whole copy.
  BeginUpdate();
  for (auto& item : items_) item->container_ = nullptr;
  items_.clear();
  DefaultCompressed = other->DefaultCompressed;
  // The static casts in CopySettings rely on the kind check above.
  CopySettings(*other);
  for (auto& from : other->items_) {
    std::unique_ptr<TUclListItem> item = CreateItem();
    item->Assign(from.get());
    Attach(item.get());
    items_.push_back(std::move(item));
  }
  EndUpdate(true);
}

// Layout: count, then with offsets a table of absolute stream positions (written as zeros and
// patched once the records are written), then the records; from SaveToFile the first record is at
// 13 + 4n, e.g. 21 for two items.
void TUclCustomContainer::WriteToStream(TStream& s, bool withOffsets) {
  const Integer n = Count();
  UclWriteInteger(s, n);
  if (!withOffsets || n == 0) {
    for (auto& item : items_) item->WriteRecord(s);
    return;
  }
  const Int64 table = s.Position();
  for (Integer i = 0; i < n; ++i) UclWriteInteger(s, 0);
  std::vector<Integer> offsets;
  for (auto& item : items_) {
    offsets.push_back(static_cast<Integer>(s.Position()));
    item->WriteRecord(s);
  }
  const Int64 end = s.Position();
  s.Seek(table, soBeginning);
  for (Integer o : offsets) UclWriteInteger(s, o);
  // Leaves the stream after the last record so callers can keep writing.
  s.Seek(end, soBeginning);
}

void TUclCustomContainer::ReadFromStream(TStream& s, bool withOffsets) {
  // On success the container holds exactly the records read; on any failure it ends empty, never
  // with its old items.
  BeginUpdate();
  try {
    for (auto& item : items_) item->container_ = nullptr;
    items_.clear();
    const Integer n = UclReadInteger(s);
    // Every item record is at least its flags byte, plus 4 bytes of table.
    if (n < 0 || static_cast<Int64>(n) * (withOffsets ? 5 : 1) > Remaining(s))
      Corrupt("Container item count is corrupt");
    std::vector<Integer> offsets;
    if (withOffsets)
      for (Integer i = 0; i < n; ++i) offsets.push_back(UclReadInteger(s));
    for (Integer i = 0; i < n; ++i) {
      // Each record must begin exactly at its table position, so a table that disagrees with the
      // records is rejected.
      if (withOffsets && s.Position() != offsets[static_cast<std::size_t>(i)])
        Corrupt("Container offset table is corrupt");
      std::unique_ptr<TUclListItem> item = CreateItem();
      // Marked loading so the bitmap fill-on-demand cannot run while a record is read.
      item->IncludeState(csLoading);
      item->ReadRecord(s);
      item->ExcludeState(csLoading);
      Attach(item.get());
      items_.push_back(std::move(item));
    }
  } catch (...) {
    for (auto& item : items_) item->container_ = nullptr;
    items_.clear();
    // Clients are notified of the now empty container before the exception propagates.
    EndUpdate(true);
    throw;
  }
  EndUpdate(true);
}

namespace {

void CheckSignature(TStream& s, TUclListKind kind, const std::string& fileName) {
  // Expects a length byte of 8 followed by the kind's signature; a short file or a list of another
  // kind raises EReadError, and the stream is left after the signature.
  Byte sig[9] = {};
  if (s.Read(sig, 9) != 9 || sig[0] != 8 || std::memcmp(sig + 1, UclListSignature(kind), 8) != 0)
    throw EReadError(Format("Cannot open file %s", {fileName}));
}

}  // namespace

void TUclCustomContainer::SaveToFile(const std::string& fileName) {
  // The whole file is built in memory and written in one go.
  TMemoryStream m;
  const Byte len = 8;
  m.WriteBuffer(&len, 1);
  m.WriteBuffer(UclListSignature(kind_), 8);
  WriteToStream(m, true);
  m.SaveToFile(fileName);
}

void TUclCustomContainer::LoadFromFile(const std::string& fileName) {
  TMemoryStream m;
  m.LoadFromFile(fileName);
  CheckSignature(m, kind_, fileName);
  ReadFromStream(m, true);
}

// Reads one record through the offset table without loading the others; the returned item belongs
// to the caller and is attached to nothing.
std::unique_ptr<TUclListItem> TUclCustomContainer::ReadItemFromFile(const std::string& fileName,
                                                                    Integer index) {
  TMemoryStream m;
  m.LoadFromFile(fileName);
  CheckSignature(m, kind_, fileName);
  const Integer n = UclReadInteger(m);
  if (index < 0 || index >= n || static_cast<Int64>(n) * 4 > Remaining(m))
    throw EReadError(Format("Cannot open file %s", {fileName}));
  // From just after the count, skips index table entries; for n = 3 and index 2 the entry read is
  // at byte 21 and must point at 25 or later.
  m.Seek(static_cast<Int64>(index) * 4, soCurrent);
  const Integer offset = UclReadInteger(m);
  if (offset < 13 + 4 * n || offset >= m.Size()) Corrupt("Container offset table is corrupt");
  m.Seek(offset, soBeginning);
  std::unique_ptr<TUclListItem> item = CreateItem();
  item->ReadRecord(m);
  return item;
}

std::string TUclCustomContainer::SourcePath() const {
  // ppFixed uses FileName as given; any other prefix keeps only the file's name part and puts it
  // in the prefix folder.
  if (PathPrefix == ppFixed) return FileName;
  return UclPathPrefix(PathPrefix) + ExtractFileName(NormalizePathDelims(FileName));
}

std::unique_ptr<TUclListItem> TUclBitmapList::CreateItem() {
  auto item = std::make_unique<TUclBitmapListItem>(nullptr);
  item->PixelFormat = DefaultPixelFormat;
  return item;
}

void TUclBitmapList::CopySettings(TUclCustomContainer& from) {
  // Copies the list's default format, which later created items receive.
  DefaultPixelFormat = static_cast<TUclBitmapList&>(from).DefaultPixelFormat;
}

void TUclBitmapList::Draw(Integer i, TCanvas* canvas, const RECT& dest, Word flags, TColor color) {
  // Bitmap() may fill the item from the container's source first.
  TBitmap* b = Bitmaps(i)->Bitmap();
  RECT covered;
  // An unset colour falls back to the bitmap's own transparent colour; the covered rectangle is
  // not used here.
  if (!IsColor(color)) color = b->TransparentColor();
  UclDrawBitmap(canvas, dest, b, covered, color, flags);
}

std::unique_ptr<TUclListItem> TUclImageList::CreateItem() {
  auto item = std::make_unique<TUclImageListItem>(nullptr);
  item->PixelFormat = DefaultPixelFormat;
  return item;
}

void TUclImageList::CopySettings(TUclCustomContainer& from) {
  DefaultPixelFormat = static_cast<TUclImageList&>(from).DefaultPixelFormat;
}

std::unique_ptr<TUclListItem> TUclStringList::CreateItem() {
  return std::make_unique<TUclStringListItem>(nullptr);
}

std::unique_ptr<TUclListItem> TUclWaveList::CreateItem() {
  return std::make_unique<TUclWaveListItem>(nullptr);
}

// ---- master container -------------------------------------------------------------------------------

namespace {

// Created by UclGlobalContainer on first use and freed by UclFreeGlobalContainer.
std::unique_ptr<TUclContainer>& GlobalContainer() {
  static std::unique_ptr<TUclContainer> global;
  return global;
}

}  // namespace

TUclContainer::TUclContainer(TComponent* owner)
    : TUclBaseContainer(owner),
      bitmaps_(std::make_unique<TUclBitmapList>(nullptr)),
      images_(std::make_unique<TUclImageList>(nullptr)),
      strings_(std::make_unique<TUclStringList>(nullptr)),
      waves_(std::make_unique<TUclWaveList>(nullptr)) {
  // Registering as a client of all four lists routes every list change into ContainerChanged.
  for (TUclBaseContainer* c : std::initializer_list<TUclBaseContainer*>{bitmaps_.get(), images_.get(),
                                                                       strings_.get(), waves_.get()})
    c->AddClient(this);
}

TUclContainer::~TUclContainer() {
  // Unregistering before the lists are destroyed keeps their destructors from calling
  // ContainerDetached on this half-destroyed object.
  for (TUclBaseContainer* c : std::initializer_list<TUclBaseContainer*>{bitmaps_.get(), images_.get(),
                                                                       strings_.get(), waves_.get()})
    c->RemoveClient(this);
}

void TUclContainer::ContainerChanged(TUclBaseContainer* container) {
  // At design time the global container mirrors what the form's container holds.
  TUclContainer* global = GlobalContainer().get();
  // The global container never mirrors into itself; each Assign replaces the whole matching global
  // list.
  if (ComponentState().Contains(csDesigning) && global != nullptr && global != this) {
    if (container == bitmaps_.get()) global->bitmaps_->Assign(bitmaps_.get());
    if (container == images_.get()) global->images_->Assign(images_.get());
    if (container == strings_.get()) global->strings_->Assign(strings_.get());
    if (container == waves_.get()) global->waves_->Assign(waves_.get());
  }
  // The master's own clients and OnChange hear of every list change, design time or not.
  Changed();
}

TUclContainer* UclGlobalContainer() {
  auto& g = GlobalContainer();
  // Made with no owner on first call.
  if (!g) g = std::make_unique<TUclContainer>(nullptr);
  return g.get();
}

// A later UclGlobalContainer call makes a new, empty one.
void UclFreeGlobalContainer() { GlobalContainer().reset(); }
