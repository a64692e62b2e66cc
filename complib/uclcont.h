// List containers: components that hold numbered resources (bitmaps, image
// strips with masks, string lists, wave sounds) for other components, and
// their compact binary form.
//
// Container stream form:  N (4), [offset table: 4 × N stream positions,
// only with a table and N > 0], N item records.
// Container file:         signature (length byte 8 + 8 characters naming the
// kind), then the stream form with the offset table.
// Item record:            flags (1): 0x01 compressed, 0x02 description,
// 0x04 ident, 0x08 data, 0x10/0x20/0x40 pixel format mono/4-bit/8-bit;
// description (short string) when 0x02; ident (4) when 0x04; the kind's data.
//
// Reading checks what it relies on: an offset table must point at the items
// as they are read, and counts and lengths must fit the stream; anything
// else raises EReadError and leaves the container empty. GUI thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "complib/uclclass.h"
#include "complib/ucllzrw.h"
#include "platform/gui/graphics.h"

class TUclBaseContainer;
class TUclCustomContainer;

// Something that wants to hear when a container changes or goes.
class IUclContainerClient {
 public:
  virtual ~IUclContainerClient() = default;
  virtual void ContainerChanged(TUclBaseContainer* container) = 0;
  virtual void ContainerDetached(TUclBaseContainer* container) = 0;
};

class TUclBaseContainer : public TUclCustomComponent {
 public:
  explicit TUclBaseContainer(TComponent* owner) : TUclCustomComponent(owner) {}
  ~TUclBaseContainer() override;
  void AddClient(IUclContainerClient* client);
  void RemoveClient(IUclContainerClient* client);
  // Tells every client, then the change event.
  void Changed() override;

 private:
  std::vector<IUclContainerClient*> clients_;
};

enum TUclSavePixelFormat { spfDefault, spfMono, spf4bit, spf8bit };
// The bitmap writer's pixel format for a save format: -1, 2, 16, 256.
Integer UclPixelFormatValue(TUclSavePixelFormat format);

enum TUclListKind { lkImageList, lkBitmapList, lkWaveList, lkStringList, lkGlyphList, lkRichTextList };
// "UCLIML30", "UCLBML30", "UCLWVL30", "UCLSLL30", "UCLGLL50", "UCLRTL50".
const char* UclListSignature(TUclListKind kind);
// "iml", "bmp", "wav", "txt", "*", "rtf".
const char* UclListExtension(TUclListKind kind);

// ---- items ------------------------------------------------------------------------------------

class TUclListItem : public TUclCustomComponent {
 public:
  explicit TUclListItem(TComponent* owner) : TUclCustomComponent(owner) {}

  const std::string& Description() const { return description_; }
  void SetDescription(const std::string& v);
  Word Ident() const { return ident_; }
  void SetIdent(Word v);
  bool Compressed = false;
  // The container the item belongs to (nullptr when none).
  TUclCustomContainer* Container() const { return container_; }

  // Notifies the owning container as well.
  void Changed() override;
  virtual bool HasData() { return false; }
  virtual void ClearData() {}
  virtual void Assign(TPersistent* source) override;

  void WriteRecord(TStream& s);
  void ReadRecord(TStream& s);

 protected:
  // Pixel-format flag bits of the record (bitmap and image items).
  virtual Byte FormatFlags() const { return 0; }
  virtual void SetFormatFromFlags(Byte) {}
  // Whether flag 0x08 is used by this kind.
  virtual bool UsesDataFlag() const { return true; }
  virtual void WriteData(TStream& s) = 0;
  virtual void ReadData(TStream& s) = 0;

 private:
  friend class TUclCustomContainer;
  std::string description_;
  Word ident_ = 0;
  TUclCustomContainer* container_ = nullptr;
};

class TUclBitmapListItem : public TUclListItem {
 public:
  explicit TUclBitmapListItem(TComponent* owner);
  // The bitmap; an empty one is filled from the container's source first
  // (outside loading and design time).
  TBitmap* Bitmap();
  void SetBitmap(TBitmap* value);
  TUclSavePixelFormat PixelFormat = spfDefault;
  bool HasData() override { return !bitmap_->Empty(); }
  void ClearData() override { bitmap_ = std::make_unique<TBitmap>(); }
  void Assign(TPersistent* source) override;

 protected:
  Byte FormatFlags() const override;
  void SetFormatFromFlags(Byte flags) override;
  void WriteData(TStream& s) override;
  void ReadData(TStream& s) override;

 private:
  void FillFromSource();
  std::unique_ptr<TBitmap> bitmap_;
};

class TUclImageListItem : public TUclListItem {
 public:
  explicit TUclImageListItem(TComponent* owner);

  Integer Height() const { return height_; }
  Integer Width() const { return width_; }
  // A new positive size clears all images.
  void SetHeight(Integer v);
  void SetWidth(Integer v);
  Integer AllocBy = 4;
  bool Masked() const { return masked_; }
  // Keeps the images; sizes the mask to the strip or drops it.
  void SetMasked(bool v);
  TColor BkColor = static_cast<TColor>(0x1FFFFFFF);
  TColor BlendColor = static_cast<TColor>(0x1FFFFFFF);
  Byte DrawingStyle = 2;
  Byte ImageType = 0;
  bool ShareImages = false;
  TUclSavePixelFormat PixelFormat = spfDefault;

  Integer Count() const { return static_cast<Integer>(slots_.size()); }
  TBitmap* Strip() { return strip_.get(); }
  TBitmap* Mask() { return mask_.get(); }
  // Slot i: x offset in the low 16 bits, masked flag in bit 16.
  Cardinal Slot(Integer i) const { return slots_.at(static_cast<std::size_t>(i)); }
  // Appends the images of `other`; raises EInvalidOperation "Invalid image
  // size" when the sizes differ and "Too many images" past 32768 pixels.
  void AddImages(TUclImageListItem& other);
  // Appends one image (and its mask when masked) of Width × Height.
  void AddImage(TBitmap* image, TBitmap* mask);
  // Draws image `index` with its top-left corner at (x, y).
  void Draw(TCanvas* canvas, Integer x, Integer y, Integer index);

  bool HasData() override { return !slots_.empty(); }
  void ClearData() override;
  void Assign(TPersistent* source) override;

 protected:
  Byte FormatFlags() const override;
  void SetFormatFromFlags(Byte flags) override;
  bool UsesDataFlag() const override { return false; }
  void WriteData(TStream& s) override;
  void ReadData(TStream& s) override;

 private:
  Integer height_ = 16;
  Integer width_ = 16;
  bool masked_ = false;
  std::unique_ptr<TBitmap> strip_;
  std::unique_ptr<TBitmap> mask_;  // only while masked_
  // Invariant: usedWidth_ == slots_.size() * width_ <= strip_->Width().
  Integer usedWidth_ = 0;
  std::vector<Cardinal> slots_;
};

class TUclStringListItem : public TUclListItem {
 public:
  explicit TUclStringListItem(TComponent* owner) : TUclListItem(owner) {}
  TStringList& Items() { return items_; }
  void SetItems(const TStrings& v) { items_.Assign(const_cast<TStrings*>(&v)); Changed(); }
  bool HasData() override { return items_.Count() > 0; }
  void ClearData() override { items_.Clear(); }
  void Assign(TPersistent* source) override;

 protected:
  void WriteData(TStream& s) override;
  void ReadData(TStream& s) override;

 private:
  TStringList items_;
};

class EInvalidWave : public Exception {
 public:
  using Exception::Exception;
};
class EErrorCheckingWave : public Exception {
 public:
  using Exception::Exception;
};

// One wave file image in memory; empty when there is none.
class TUclWave : public TPersistent {
 public:
  TNotifyEvent OnChange;
  // Raises EInvalidWave "TUclWave: Cannot open file <name>" for data that is
  // not a wave image; an image of size 0 clears the wave.
  void LoadFromMemory(const std::string& image, const std::string& name = "");
  void LoadFromStream(TStream& s);
  void LoadFromFile(const std::string& fileName);
  void SaveToStream(TStream& s) const;
  void SaveToFile(const std::string& fileName) const;
  void Assign(TPersistent* source) override;
  void Clear();
  bool Empty() const { return image_.empty(); }
  Integer Size() const { return static_cast<Integer>(image_.size()); }
  const std::string& Image() const { return image_; }
  Word FormatTag() const { return formatTag_; }
  Word Channels() const { return channels_; }
  Cardinal SampleRate() const { return rate_; }

 private:
  void Replace(std::string image);
  std::string image_;
  Word formatTag_ = 0;
  Word channels_ = 0;
  Cardinal rate_ = 0;
};

class TUclWaveListItem : public TUclListItem {
 public:
  explicit TUclWaveListItem(TComponent* owner) : TUclListItem(owner) {}
  TUclWave& Wave() { return wave_; }
  bool HasData() override { return !wave_.Empty(); }
  void ClearData() override { wave_.Clear(); }
  void Assign(TPersistent* source) override;

 protected:
  void WriteData(TStream& s) override;
  void ReadData(TStream& s) override;

 private:
  TUclWave wave_;
};

// ---- containers --------------------------------------------------------------------------------

// Where an empty bitmap item gets its picture.
enum TUclSourceKind : Byte { skSelf = 0, skContainerFile = 1, skResource = 2, skModule = 3, skBitmapFile = 4 };

class TUclCustomContainer : public TUclBaseContainer {
 public:
  TUclCustomContainer(TComponent* owner, TUclListKind kind);
  ~TUclCustomContainer() override;

  TUclListKind Kind() const { return kind_; }
  bool DefaultCompressed = false;
  TUclSourceKind SourceKind = skSelf;
  std::string FileName;
  TUclPathPrefix PathPrefix = ppProgram;

  Integer Count() const { return static_cast<Integer>(items_.size()); }
  bool IsEmpty() const { return items_.empty(); }
  TUclListItem* Items(Integer index) const { return items_.at(static_cast<std::size_t>(index)).get(); }
  // Adds `item` (taking it over) or a new item of the container's class.
  TUclListItem* Add(std::unique_ptr<TUclListItem> item = nullptr);
  void Clear();
  // Copies a container of the same class.
  void Assign(TPersistent* source) override;

  void WriteToStream(TStream& s, bool withOffsets);
  void ReadFromStream(TStream& s, bool withOffsets);
  // The container file: signature, then the stream form with offsets.
  void SaveToFile(const std::string& fileName);
  void LoadFromFile(const std::string& fileName);
  // Reads item `index` of a container file of this kind, at its offset.
  std::unique_ptr<TUclListItem> ReadItemFromFile(const std::string& fileName, Integer index);
  // The full path of FileName under PathPrefix.
  std::string SourcePath() const;

  virtual std::unique_ptr<TUclListItem> CreateItem() = 0;

 protected:
  virtual void CopySettings(TUclCustomContainer&) {}

 private:
  void Attach(TUclListItem* item);
  TUclListKind kind_;
  std::vector<std::unique_ptr<TUclListItem>> items_;
};

class TUclBitmapList : public TUclCustomContainer {
 public:
  explicit TUclBitmapList(TComponent* owner) : TUclCustomContainer(owner, lkBitmapList) {}
  TUclSavePixelFormat DefaultPixelFormat = spfDefault;
  std::unique_ptr<TUclListItem> CreateItem() override;
  TUclBitmapListItem* Bitmaps(Integer i) const { return static_cast<TUclBitmapListItem*>(Items(i)); }
  // Picture-list interface.
  TCanvas* Canvas(Integer i) { return Bitmaps(i)->Bitmap()->Canvas(); }
  RECT Bounds(Integer i) { return RECT{0, 0, Bitmaps(i)->Bitmap()->Width(), Bitmaps(i)->Bitmap()->Height()}; }
  bool IsValid(Integer i) { return i >= 0 && i < Count() && !Bitmaps(i)->Bitmap()->Empty(); }
  TColor TransparentColor(Integer i) { return Bitmaps(i)->Bitmap()->TransparentColor(); }
  TColor PixelColor(Integer i, Integer x, Integer y) { return Bitmaps(i)->Bitmap()->Canvas()->Pixel(x, y); }
  // Draws item `i` through the drawing modes.
  void Draw(Integer i, TCanvas* canvas, const RECT& dest, Word flags, TColor color = static_cast<TColor>(0x1FFFFFFF));

 protected:
  void CopySettings(TUclCustomContainer& from) override;
};

class TUclImageList : public TUclCustomContainer {
 public:
  explicit TUclImageList(TComponent* owner) : TUclCustomContainer(owner, lkImageList) {}
  TUclSavePixelFormat DefaultPixelFormat = spfDefault;
  std::unique_ptr<TUclListItem> CreateItem() override;
  TUclImageListItem* Images(Integer i) const { return static_cast<TUclImageListItem*>(Items(i)); }

 protected:
  void CopySettings(TUclCustomContainer& from) override;
};

class TUclStringList : public TUclCustomContainer {
 public:
  explicit TUclStringList(TComponent* owner) : TUclCustomContainer(owner, lkStringList) {}
  std::unique_ptr<TUclListItem> CreateItem() override;
};

class TUclWaveList : public TUclCustomContainer {
 public:
  explicit TUclWaveList(TComponent* owner) : TUclCustomContainer(owner, lkWaveList) {}
  std::unique_ptr<TUclListItem> CreateItem() override;
};

// One container of each kind.
class TUclContainer : public TUclBaseContainer, private IUclContainerClient {
 public:
  explicit TUclContainer(TComponent* owner);
  ~TUclContainer() override;
  TUclBitmapList& BitmapList() { return *bitmaps_; }
  TUclImageList& ImageList() { return *images_; }
  TUclStringList& StringList() { return *strings_; }
  TUclWaveList& WaveList() { return *waves_; }

 private:
  void ContainerChanged(TUclBaseContainer* container) override;
  void ContainerDetached(TUclBaseContainer*) override {}
  std::unique_ptr<TUclBitmapList> bitmaps_;
  std::unique_ptr<TUclImageList> images_;
  std::unique_ptr<TUclStringList> strings_;
  std::unique_ptr<TUclWaveList> waves_;
};

// The process's global container, created on first use.
TUclContainer* UclGlobalContainer();
void UclFreeGlobalContainer();
