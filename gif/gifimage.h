// The GIF picture format for the class library's picture classes: the
// in-memory document (image, logical screen, frames, extensions, colour
// tables), its settings and messages, and TGIFImage, the TGraphic that loads,
// saves, draws, animates and converts it.
//
// Reading and writing the stream live in gifreader.cpp / gifwriter.cpp, the
// image-data coders in giflzwdecoder.h and gifencoder.h, colour reduction in
// gifreduce.h, rendering and conversion in gifrender.cpp, the animation
// painter in gifpainter.h and frame optimisation in gifoptimize.cpp.
//
// Failures: GIFException (an EInvalidGraphic) with the texts below; warnings
// never interrupt and go to TGIFImage::OnWarningReport. The document is used
// by one thread at a time; only the painter list is shared with painter
// threads, under its own lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/gui/graphics.h"
#include "platform/rtl/streams.h"
#include "platform/rtl/threads.h"

// ---- messages ---------------------------------------------------------------
namespace gifmsg {
inline constexpr const char* kInvalidStream = "Invalid stream operation";
inline constexpr const char* kColorNotInTable = "Color not in color table";
inline constexpr const char* kColorTableEmpty = "Color table is empty";
inline constexpr const char* kImageEmpty = "Image is empty";
inline constexpr const char* kInvalidReduction = "Invalid reduction method";
inline constexpr const char* kGIFImage = "GIF Image";
inline constexpr const char* kLoading = "Loading...";
inline constexpr const char* kSaving = "Saving...";
inline constexpr const char* kConverting = "Converting...";
inline constexpr const char* kRendering = "Rendering...";
inline constexpr const char* kCopying = "Copying...";
inline constexpr const char* kOptimizing = "Optimizing...";
inline constexpr const char* kCircularTable = "Circular decoder table entry";
inline constexpr const char* kInvalidTrailer = "Invalid Image trailer";
inline constexpr const char* kExtensionMismatch =
    "Internal error: Extension Instance does not match Extension Label";
inline constexpr const char* kAppBlockSize = "Unsupported Application Extension block size";
inline constexpr const char* kUnknownBlock = "Unknown GIF block type";
inline constexpr const char* kUnsupportedClass = "Object type not supported for operation";
inline constexpr const char* kInvalidData = "Invalid GIF data";
inline constexpr const char* kHeightTooSmall = "Image height too small for contained frames";
inline constexpr const char* kWidthTooSmall = "Image width too small for contained frames";
inline constexpr const char* kClipboardFailed = "Failed to store GIF on clipboard";
inline constexpr const char* kExceedsScreen = "Image exceeds Logical Screen size";
inline constexpr const char* kNoColorTable = "No global or local color table defined";
inline constexpr const char* kInvalidPixel = "Invalid pixel coordinates";
inline constexpr const char* kUnsupportedPixelFormat = "Unsupported PixelFormat";
inline constexpr const char* kInvalidDimensions = "Invalid image dimensions";
inline constexpr const char* kNoDIB = "Image has no DIB";
inline constexpr const char* kPrematureEnd = "Premature end of data";
inline constexpr const char* kColorTableOverflow = "Color table overflow";
inline constexpr const char* kInvalidColorIndex = "Invalid color index";
inline constexpr const char* kUnsupportedVersion = "Unsupported GIF version";
inline constexpr const char* kInvalidSignature = "Invalid GIF signature";
inline constexpr const char* kUnknownExtension = "Unknown extension type";
inline constexpr const char* kInvalidIntroducer = "Invalid extension introducer";
inline constexpr const char* kNoDIBMemory = "Failed to allocate memory for GIF DIB";
inline constexpr const char* kBitUnderrun = "Decoder bit buffer under-run";
inline constexpr const char* kUnsupportedClipboard = "Unsupported clipboard format";
}  // namespace gifmsg

class GIFException : public EInvalidGraphic {
 public:
  using EInvalidGraphic::EInvalidGraphic;
};

// The largest frame the codec allocates, and the most pixels one image may
// hold over all its frames: the file gives 16-bit sizes, so a few hostile
// bytes could otherwise ask for 4 GB per frame.
inline constexpr int64_t kMaxFramePixels = int64_t{1} << 26;
inline constexpr int64_t kMaxImagePixels = int64_t{1} << 28;
// Frames larger than this are rendered through a 1-bit first step.
inline constexpr int64_t LargeBitmapThreshold = 500000;

// ---- settings ----------------------------------------------------------------
enum TGIFDrawOption : Word {
  dfAsync = 1 << 0,
  dfTransparent = 1 << 1,
  dfAnimate = 1 << 2,
  dfLoop = 1 << 3,
  dfLoopForever = 1 << 4,
  dfValidateCanvas = 1 << 5,
  dfDirectDraw = 1 << 6,
  dfClearOnLoop = 1 << 7,
  dfTile = 1 << 8,
  dfDither = 1 << 9,
  dfAutoDither = 1 << 10,
};
using TGIFDrawOptions = Word;

enum class TColorReduction : Byte {
  crNone, crSystem20, crHalftone256, crSystemGray, crMonochrome, crGrayScale, crNetscape,
  crQuantize, crQuantizeSystem, crPalette
};
enum TDitherKind : Byte {
  dtNearest, dtFloydSteinberg, dtStucki, dtSierra, dtJaJuNi, dtSteveArche, dtBurkes
};
enum TGIFCompression : Byte { ccLZW, ccRLE };
enum TGIFOptimizeOption : Byte {
  opCrop = 1 << 0, opMerge = 1 << 1, opCleanup = 1 << 2, opColorMap = 1 << 3,
  opReduceColors = 1 << 4
};
using TGIFOptimizeOptions = Byte;
enum TProgressStage { psStarting, psRunning, psEnding };

enum TGIFVersion : Integer { gvUnknown = 0, gv87a = 1, gv89a = 2 };

// Unit-wide settings.
extern bool GIFRenderOnLoad;       // build each frame's bitmap as it is read
extern bool GIFOptimizeOnStream;   // optimise before writing into a component stream
extern bool GIFAutoDitherActive;   // the screen shows 256 colours or fewer

// Colours: a platform colour (0x00BBGGRR) against an RGB triplet.
struct TGIFColor {
  Byte Red = 0, Green = 0, Blue = 0;
  friend bool operator==(const TGIFColor&, const TGIFColor&) = default;
};
inline TColor GIFColorToColor(TGIFColor c) { return RGB(c.Red, c.Green, c.Blue); }
inline TGIFColor ColorToGIFColor(TColor c) { return {GetRValue(c), GetGValue(c), GetBValue(c)}; }

// 0 for no colours, else the smallest b >= 1 with 2^b >= count.
Integer BitsForColorCount(Integer count);

class TGIFImage;
class TGIFSubImage;
class TGIFPainter;

// ---- colour tables --------------------------------------------------------------
// Invariant: entries_.size() == 3 * count_ <= 3 * capacity_ <= 768.
class TGIFColorMap : public TPersistent {
 public:
  TGIFColorMap() = default;
  ~TGIFColorMap() override = default;
  TGIFColorMap(const TGIFColorMap&) = delete;
  TGIFColorMap& operator=(const TGIFColorMap&) = delete;

  void Clear();
  Integer Count() const { return count_; }
  Integer Capacity() const { return capacity_; }
  bool Optimized() const { return optimized_; }
  void SetOptimized(bool value) { optimized_ = value; }
  bool Empty() const { return count_ == 0; }
  // Raises "Color table overflow" at 256 entries.
  Integer Add(TColor color);
  // -1 when absent. An optimised table answers the first match, others the last.
  Integer IndexOf(TColor color) const;
  Integer AddUnique(TColor color);
  // Raises "Invalid color index" outside 0..Count-1.
  void RemoveEntry(Integer index);
  // Outside 0..Count-1: warning "Invalid color index", then entry 0, or
  // "Color table is empty" when there is none.
  TColor ColorAt(Integer index);
  TGIFColor Entry(Integer index) const { return {entries_[3 * index], entries_[3 * index + 1], entries_[3 * index + 2]}; }
  void SetEntry(Integer index, TColor color);
  Integer BitsPerPixel() const { return BitsForColorCount(count_); }
  // count triplets, red first (count <= 256).
  void SetRaw(const Byte* triplets, Integer count);
  const std::vector<Byte>& Raw() const { return entries_; }
  void ImportQuads(const std::vector<RGBQUAD>& quads);
  // The entries as a DIB colour table (empty when the table is).
  std::vector<RGBQUAD> ExportQuads() const;
  void Assign(TPersistent* source) override;

  virtual void ReportWarning(const std::string& message) = 0;
  // One (use count, index) pair per entry.
  virtual void CountEntryUse(std::vector<std::pair<Integer, Integer>>& histogram) = 0;
  // Rewrites the pixels that use this table through `table` (old -> new).
  virtual void RemapFramePixels(const std::vector<Byte>& table) = 0;
  // Sorts the entries by use, most used first; unused ones fall off the end.
  virtual bool SortByUse();
  virtual void NotifyChanged() = 0;

 private:
  void Grow(Integer needed);
  std::vector<Byte> entries_;
  Integer count_ = 0;
  Integer capacity_ = 0;
  bool optimized_ = false;
};

class TGIFGlobalColorMap : public TGIFColorMap {
 public:
  explicit TGIFGlobalColorMap(TGIFImage* image) : image_(image) {}
  void ReportWarning(const std::string& message) override;
  void CountEntryUse(std::vector<std::pair<Integer, Integer>>& histogram) override;
  void RemapFramePixels(const std::vector<Byte>& table) override;
  bool SortByUse() override;
  void NotifyChanged() override;

 private:
  TGIFImage* image_;
};

class TGIFLocalColorMap : public TGIFColorMap {
 public:
  explicit TGIFLocalColorMap(TGIFSubImage* frame) : frame_(frame) {}
  void ReportWarning(const std::string& message) override;
  void CountEntryUse(std::vector<std::pair<Integer, Integer>>& histogram) override;
  void RemapFramePixels(const std::vector<Byte>& table) override;
  void NotifyChanged() override;

 private:
  TGIFSubImage* frame_;
};

// ---- items ---------------------------------------------------------------------
class TGIFItem : public TPersistent {
 public:
  explicit TGIFItem(TGIFImage* image) : image_(image) {}
  TGIFImage* Image() const { return image_; }
  virtual TGIFVersion RequiredVersion() const { return gv87a; }
  void ReportWarning(const std::string& message);
  virtual void WriteBlock(TStream& stream) = 0;
  virtual void ReadBlock(TStream& stream) = 0;
  void SaveBlockToFile(const std::string& fileName);
  void LoadBlockFromFile(const std::string& fileName);

 protected:
  TGIFImage* image_;
};

// The signature, logical screen descriptor and global colour table.
class TGIFHeader : public TGIFItem {
 public:
  explicit TGIFHeader(TGIFImage* image) : TGIFItem(image), colorMap_(image) {}
  void WriteBlock(TStream& stream) override;
  void ReadBlock(TStream& stream) override;
  void Clear();
  // Recomputes PackedFields from the tables present (before writing).
  void Prepare();
  TGIFGlobalColorMap& ColorMap() { return colorMap_; }
  Word Width = 0, Height = 0;
  Byte PackedFields = 0, BackgroundColorIndex = 0, AspectRatio = 0;

 private:
  TGIFGlobalColorMap colorMap_;
};

class TGIFTrailer : public TGIFItem {
 public:
  using TGIFItem::TGIFItem;
  void WriteBlock(TStream& stream) override;
  void ReadBlock(TStream& stream) override;
};

// ---- extensions -------------------------------------------------------------------
class TGIFExtension;
using TGIFExtensionFactory = std::function<std::unique_ptr<TGIFExtension>(TGIFSubImage*)>;

class TGIFExtension : public TGIFItem {
 public:
  explicit TGIFExtension(TGIFSubImage* frame);
  TGIFSubImage* Frame() const { return frame_; }
  TGIFVersion RequiredVersion() const override { return gv89a; }
  virtual Byte BlockLabel() const = 0;
  // Reads "!" and the label and checks them against this class.
  void ReadBlock(TStream& stream) override;
  void WriteBlock(TStream& stream) override;
  // Copies into a new extension of `frame` through its stream form.
  std::unique_ptr<TGIFExtension> Clone(TGIFSubImage* frame);

 protected:
  virtual void ReadBody(TStream& stream) = 0;
  virtual void WriteBody(TStream& stream) = 0;
  TGIFSubImage* frame_;
};

class TGIFGraphicControlExtension : public TGIFExtension {
 public:
  explicit TGIFGraphicControlExtension(TGIFSubImage* frame);
  ~TGIFGraphicControlExtension() override;
  Byte BlockLabel() const override { return 0xF9; }
  bool Transparent() const { return PackedFields & 1; }
  void SetTransparent(bool value);
  Byte TransparentColorIndex() const { return transparentIndex_; }
  // A value at or past the active table's count (when not 0) warns "Invalid
  // color index" and stores 0.
  void SetTransparentColorIndex(Integer index);
  Word Delay() const { return Delay_; }
  void SetDelay(Word value) { Delay_ = value; }
  bool UserInput() const { return PackedFields & 2; }
  Byte Disposal() const { return (PackedFields >> 2) & 7; }
  void SetDisposal(Byte value) { PackedFields = static_cast<Byte>((PackedFields & ~0x1C) | ((value & 7) << 2)); }
  Byte PackedFields = 0;

 protected:
  void ReadBody(TStream& stream) override;
  void WriteBody(TStream& stream) override;

 private:
  Word Delay_ = 0;
  Byte transparentIndex_ = 0;
};

class TGIFTextExtension : public TGIFExtension {
 public:
  using TGIFExtension::TGIFExtension;
  Byte BlockLabel() const override { return 0x01; }
  Word Left = 0, Top = 0, Width = 0, Height = 0;
  Byte CellWidth = 0, CellHeight = 0, ForegroundColorIndex = 0, BackgroundColorIndex = 0;
  std::vector<std::string> Text;

 protected:
  void ReadBody(TStream& stream) override;
  void WriteBody(TStream& stream) override;
};

class TGIFCommentExtension : public TGIFExtension {
 public:
  using TGIFExtension::TGIFExtension;
  Byte BlockLabel() const override { return 0xFE; }
  std::vector<std::string> Text;

 protected:
  void ReadBody(TStream& stream) override;
  void WriteBody(TStream& stream) override;
};

class TGIFApplicationExtension : public TGIFExtension {
 public:
  using TGIFExtension::TGIFExtension;
  Byte BlockLabel() const override { return 0xFF; }
  // 8 identifier bytes followed by 3 authentication bytes.
  std::string Identifier() const { return std::string(ident_, ident_ + 11); }
  void SetIdentifier(const std::string& elevenBytes);

 protected:
  void ReadBody(TStream& stream) override;
  void WriteBody(TStream& stream) override;
  virtual void ReadAppData(TStream& stream) = 0;
  virtual void WriteAppData(TStream& stream) = 0;

 private:
  char ident_[11] = {};
};

class TGIFUnknownAppExtension : public TGIFApplicationExtension {
 public:
  using TGIFApplicationExtension::TGIFApplicationExtension;
  std::vector<std::string> Blocks;  // each 1..255 bytes

 protected:
  void ReadAppData(TStream& stream) override;
  void WriteAppData(TStream& stream) override;
};

class TGIFAppExtNSLoop : public TGIFApplicationExtension {
 public:
  explicit TGIFAppExtNSLoop(TGIFSubImage* frame);
  Word Loops = 0;          // 0: without end
  uint32_t BufferSize = 0;  // written only when not 0

 protected:
  void ReadAppData(TStream& stream) override;
  void WriteAppData(TStream& stream) override;
};

// The class registries: a later registration of the same key wins.
void RegisterExtensionClass(Byte label, TGIFExtensionFactory factory);
void RegisterAppExtensionClass(const std::string& identifier, TGIFExtensionFactory factory);

// ---- frames --------------------------------------------------------------------------
// Invariant: Data.size() is 0 or Width * Height; Transparent mirrors the
// transparent flag of gce_ (the first graphic control extension made for it).
class TGIFSubImage : public TGIFItem {
 public:
  explicit TGIFSubImage(TGIFImage* image);
  ~TGIFSubImage() override;
  TGIFVersion RequiredVersion() const override;
  void WriteBlock(TStream& stream) override;
  void ReadBlock(TStream& stream) override;
  void Assign(TPersistent* source) override;
  void AssignTo(TPersistent* dest) override;

  Word Left() const { return left_; }
  Word Top() const { return top_; }
  Word Width() const { return width_; }
  Word Height() const { return height_; }
  void SetLeft(Integer v) { SetBounds(v, top_, width_, height_); }
  void SetTop(Integer v) { SetBounds(left_, v, width_, height_); }
  void SetWidth(Integer v) { SetBounds(left_, top_, v, height_); }
  void SetHeight(Integer v) { SetBounds(left_, top_, width_, v); }
  // Raises "Invalid image dimensions" past kMaxFramePixels. A new size drops
  // bitmap, mask and data and allocates zero-filled data; the screen grows
  // to hold the frame (with warnings when it was not 0).
  void SetBounds(Integer left, Integer top, Integer width, Integer height);
  bool Interlaced() const { return packedFields_ & 0x40; }
  void SetInterlaced(bool value) { packedFields_ = static_cast<Byte>(value ? packedFields_ | 0x40 : packedFields_ & ~0x40); }
  bool Empty() const { return data_.empty() || width_ == 0 || height_ == 0; }
  Byte Pixel(Integer x, Integer y);
  void SetPixel(Integer x, Integer y, Byte value);
  Byte* Scanline(Integer y);
  std::vector<Byte>& Data() { return data_; }
  const std::vector<Byte>& Data() const { return data_; }
  void Clear();

  TGIFLocalColorMap& ColorMap() { return colorMap_; }
  // The local table when not empty, else the global one when not empty,
  // else the (empty) local table.
  TGIFColorMap& ActiveColorMap();

  std::vector<std::unique_ptr<TGIFExtension>>& Extensions() { return extensions_; }
  void AddExtension(std::unique_ptr<TGIFExtension> extension);
  void DeleteExtension(TGIFExtension* extension);
  TGIFGraphicControlExtension* GraphicControlExtension() const { return gce_; }
  bool Transparent() const { return transparent_; }

  // ---- rendering (gifrender.cpp) ----
  TBitmap* Bitmap();
  void SetBitmap(std::unique_ptr<TBitmap> bitmap);
  bool HasBitmap() const { return bitmap_ != nullptr; }
  bool HasMask();
  TBitmap* Mask() const { return mask_.get(); }
  // The frame's colours as a DIB colour table (dithered: the 216-colour cube).
  std::vector<RGBQUAD> Palette();
  void Draw(TCanvas* canvas, const RECT& rect, bool transparent, bool tile);
  void DropBitmap();

  // ---- optimisation (gifoptimize.cpp) ----
  void CropTransparentBorder();
  void MergeWithPrevious(TGIFSubImage* previous);

  Byte PackedFields() const { return packedFields_; }
  void SetPackedFields(Byte value) { packedFields_ = value; }

 private:
  friend class TGIFGraphicControlExtension;
  void AssignBitmap(TBitmap* source);
  void AssignFrame(TGIFSubImage* source);
  void ApplyMask(TBitmap* mask);
  void BuildBitmap(bool dithered);
  void ReadExtensions(TStream& stream);

  Word left_ = 0, top_ = 0, width_ = 0, height_ = 0;
  Byte packedFields_ = 0;
  std::vector<Byte> data_;
  TGIFLocalColorMap colorMap_;
  std::vector<std::unique_ptr<TGIFExtension>> extensions_;
  std::unique_ptr<TBitmap> bitmap_;
  std::unique_ptr<TBitmap> mask_;  // 1 bit per pixel, 1 = transparent
  bool maskNeeded_ = true;
  bool transparent_ = false;
  TGIFGraphicControlExtension* gce_ = nullptr;
};

// ---- the image --------------------------------------------------------------------------
using TGIFWarning = std::function<void(TObject* sender, Integer severity, const std::string& message)>;
using TGIFProgress = std::function<void(TObject* sender, TProgressStage stage, Byte percent,
                                        bool redrawNow, const RECT& rect, const std::string& message)>;

class TGIFImage : public TGraphic {
 public:
  TGIFImage();
  ~TGIFImage() override;

  // TGraphic
  bool Empty() const override { return frames_.empty(); }
  Integer Width() const override { return header_.Width; }
  Integer Height() const override { return header_.Height; }
  // Raises "Image width/height too small for contained frames".
  void SetWidth(Integer width) override;
  void SetHeight(Integer height) override;
  void Draw(TCanvas* canvas, const RECT& rect) override;
  // Raises GIFException for data that is not a GIF; a failed load leaves the
  // image cleared and the stream where it was.
  void LoadFromStream(TStream& stream) override;
  // Raises "Unsupported GIF version" for an image without frames.
  void SaveToStream(TStream& stream) override;
  void Assign(TPersistent* source) override;
  void AssignTo(TPersistent* dest) override;
  bool Equals(const TGIFImage* other) const { return other == this; }
  // Writes the image for a component stream (optimised first when
  // GIFOptimizeOnStream is set).
  void WriteData(TStream& stream);

  // Clipboard: the format registered as "GIF Image", or CF_BITMAP data.
  void LoadFromClipboardFormat(UINT format);
  void SaveToClipboardFormat();
  static UINT ClipboardFormat();

  void Clear();
  // A TGraphic becomes a new frame, a frame of any image is copied in;
  // anything else raises "Object type not supported for operation".
  Integer Add(TPersistent* source);
  Integer Add(std::unique_ptr<TGIFSubImage> frame);
  void DeleteFrame(Integer index);
  Integer Count() const { return static_cast<Integer>(frames_.size()); }
  TGIFSubImage* Frame(Integer index) const { return frames_[index].get(); }
  std::vector<std::unique_ptr<TGIFSubImage>>& Frames() { return frames_; }
  TGIFHeader& Header() { return header_; }
  TGIFColorMap& GlobalColorMap() { return header_.ColorMap(); }
  TGIFVersion Version() const;
  // The largest BitsPerPixel of the global and every local table.
  Integer BitsPerPixel();
  // The pixels of every frame together: what a load may add up to.
  int64_t FramePixels() const;
  // The composite of the first frame (none when empty).
  TBitmap* Bitmap();
  bool HasBitmap() const { return bitmap_ != nullptr; }
  void DropBitmap();
  std::vector<RGBQUAD> Palette();
  bool RendersDithered() const;

  void ReportWarning(TObject* sender, Integer severity, const std::string& message);
  void Progress(TProgressStage stage, Byte percent, bool redrawNow, const std::string& message);
  void SignalChanged() { Changed(); }

  void OptimizeFrames(TGIFOptimizeOptions options, TColorReduction method, TDitherKind dither,
                      Integer quantizeBits);

  // settings
  TGIFDrawOptions PaintOptions = dfAsync | dfTransparent | dfAnimate | dfLoop | dfDither | dfAutoDither;
  TColorReduction ReductionMethod = TColorReduction::crNetscape;
  TDitherKind DitherKind = dtNearest;
  TGIFCompression DataEncoding = ccLZW;
  TThreadPriority PainterPriority = tpNormal;
  Integer PlaybackSpeed = 100;
  TColor BackdropColor = clNone;
  Integer QuantizeBits() const { return quantizeBits_; }
  // Kept within 1..8 (a value outside would never end the reduction).
  void SetQuantizeBits(Integer bits);

  TGIFWarning OnWarningReport;
  TGIFProgress OnProgress;
  TNotifyEvent OnPaintStart, OnFrameBefore, OnFrameAfter, OnPassStart, OnPaintEnd;

  // ---- painters (gifpainter.cpp) ----
  std::recursive_mutex& PainterLock() { return painterLock_; }
  std::vector<TGIFPainter*>& Painters() { return painters_; }
  TGIFPainter* DrawPainter() const { return drawPainter_; }
  void StopDrawingPainter();
  void StopAllPainters();
  bool PaletteModified = false;

 private:
  friend class TGIFPainter;
  friend class TGIFSubImage;
  std::vector<std::unique_ptr<TGIFSubImage>> frames_;
  // What each frame would otherwise work out again from every frame before
  // it, which makes loading and saving quadratic in the frame count. Each
  // holds a value only while LoadFromStream (the frames' pixels so far) or
  // SaveToStream (BitsPerPixel) runs; frames cannot be added or resized
  // meanwhile.
  std::optional<int64_t> pixelsLoaded_;
  std::optional<Integer> bitsWhileSaving_;
  TGIFHeader header_;
  std::unique_ptr<TBitmap> bitmap_;
  Integer quantizeBits_ = 8;
  bool drawing_ = false;
  // Guards painters_ and drawPainter_ between the GUI thread and painter
  // threads (each painter unlinks itself when it ends).
  std::recursive_mutex painterLock_;
  std::vector<TGIFPainter*> painters_;
  TGIFPainter* drawPainter_ = nullptr;
};

// Reference-counted start and stop of the codec: the first start registers
// "GIF" with TPicture and the "GIF Image" clipboard format; the last stop
// unregisters it. Using TGIFImage starts it once for the process.
void GIFImageStartup();
void GIFImageShutdown();
