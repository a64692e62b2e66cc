// The image: frames, settings, warnings and progress, the clipboard, and the
// codec's registration with the picture classes.
#include "gif/gifimage.h"

#include <algorithm>

#include "platform/gui/clipbrd.h"

bool GIFRenderOnLoad = false;
bool GIFOptimizeOnStream = false;
// The display is 32 bits per pixel: frames are never dithered for it unless
// asked to without dfAutoDither.
bool GIFAutoDitherActive = false;

namespace {

Integer startCount = 0;

// Using TGIFImage (this file is linked whenever it is) registers the format.
struct TAutoStart {
  TAutoStart() { GIFImageStartup(); }
} autoStart;

}  // namespace

void GIFImageStartup() {
  if (startCount++ > 0) return;
  TPicture::RegisterFileFormat("GIF", gifmsg::kGIFImage,
                               [] { return std::unique_ptr<TGraphic>(new TGIFImage()); });
  RegisterClipboardFormat(gifmsg::kGIFImage);
}

void GIFImageShutdown() {
  if (startCount == 0 || --startCount > 0) return;
  TPicture::UnregisterFileFormat("GIF");
}

// Asked each time: registering a known name only looks it up, and the
// window system's registry may have been started afresh since.
UINT TGIFImage::ClipboardFormat() { return RegisterClipboardFormat(gifmsg::kGIFImage); }

TGIFImage::TGIFImage() : header_(this) { Clear(); }

TGIFImage::~TGIFImage() {
  StopAllPainters();
  {
    // Painters still listed (none once all have stopped) must not reach
    // back into an image that is gone.
    std::lock_guard<std::recursive_mutex> lock(painterLock_);
    painters_.clear();
    drawPainter_ = nullptr;
  }
  frames_.clear();
}

void TGIFImage::Clear() {
  StopAllPainters();
  bitmap_.reset();
  frames_.clear();
  header_.Clear();
  header_.Prepare();
  PaletteModified = false;
}

void TGIFImage::SetWidth(Integer width) {
  for (auto& f : frames_)
    if (width < f->Left() + f->Width()) throw GIFException(gifmsg::kWidthTooSmall);
  width = std::clamp(width, 0, 65535);
  if (width == header_.Width) return;
  header_.Width = static_cast<Word>(width);
  DropBitmap();
  Changed();
}

void TGIFImage::SetHeight(Integer height) {
  for (auto& f : frames_)
    if (height < f->Top() + f->Height()) throw GIFException(gifmsg::kHeightTooSmall);
  height = std::clamp(height, 0, 65535);
  if (height == header_.Height) return;
  header_.Height = static_cast<Word>(height);
  DropBitmap();
  Changed();
}

Integer TGIFImage::Add(std::unique_ptr<TGIFSubImage> frame) {
  // Painter threads walk the frame list: none may run while it changes.
  StopAllPainters();
  frames_.push_back(std::move(frame));
  DropBitmap();
  Changed();
  return Count() - 1;
}

Integer TGIFImage::Add(TPersistent* source) {
  if (auto* sub = dynamic_cast<TGIFSubImage*>(source)) {
    // Frames are owned by their image: an outside frame is copied in.
    auto frame = std::make_unique<TGIFSubImage>(this);
    frame->Assign(sub);
    return Add(std::move(frame));
  }
  if (dynamic_cast<TGraphic*>(source)) {
    auto frame = std::make_unique<TGIFSubImage>(this);
    frame->Assign(source);
    return Add(std::move(frame));
  }
  throw GIFException(gifmsg::kUnsupportedClass);
}

void TGIFImage::DeleteFrame(Integer index) {
  if (index < 0 || index >= Count()) return;
  StopAllPainters();
  frames_.erase(frames_.begin() + index);
  DropBitmap();
}

TGIFVersion TGIFImage::Version() const {
  TGIFVersion v = gvUnknown;
  for (const auto& f : frames_) v = std::max(v, f->RequiredVersion());
  return v;
}

Integer TGIFImage::BitsPerPixel() {
  if (bitsWhileSaving_) return *bitsWhileSaving_;
  Integer bits = header_.ColorMap().BitsPerPixel();
  for (auto& f : frames_) bits = std::max(bits, f->ColorMap().BitsPerPixel());
  return bits;
}

int64_t TGIFImage::FramePixels() const {
  int64_t total = 0;
  for (const auto& f : frames_) total += static_cast<int64_t>(f->Width()) * f->Height();
  return total;
}

void TGIFImage::SetQuantizeBits(Integer bits) { quantizeBits_ = std::clamp(bits, 1, 8); }

void TGIFImage::ReportWarning(TObject* sender, Integer severity, const std::string& message) {
  if (OnWarningReport) OnWarningReport(sender, severity, message);
}

void TGIFImage::Progress(TProgressStage stage, Byte percent, bool redrawNow,
                         const std::string& message) {
  if (OnProgress) OnProgress(this, stage, percent, redrawNow, RECT{}, message);
}

bool TGIFImage::RendersDithered() const {
  return (PaintOptions & dfDither) && (!(PaintOptions & dfAutoDither) || GIFAutoDitherActive);
}

void TGIFImage::DropBitmap() {
  if (bitmap_ && drawPainter_) {
    // A drawing painter paints into the bitmap: it goes first.
    StopDrawingPainter();
  }
  bitmap_.reset();
}

void TGIFImage::WriteData(TStream& stream) {
  if (GIFOptimizeOnStream)
    OptimizeFrames(opCrop | opMerge | opCleanup | opColorMap | opReduceColors, TColorReduction::crNone, dtNearest,
                   quantizeBits_);
  SaveToStream(stream);
}

// ---- clipboard ----

void TGIFImage::LoadFromClipboardFormat(UINT format) {
  if (format == ClipboardFormat()) {
    TStringStream s(Clipboard().GetAsHandle(format));
    LoadFromStream(s);
    return;
  }
  if (format == CF_BITMAP) {
    TStringStream s(Clipboard().GetAsHandle(format));
    TBitmap bitmap;
    bitmap.LoadFromStream(s);
    Assign(&bitmap);
    return;
  }
  throw GIFException(gifmsg::kUnsupportedClipboard);
}

void TGIFImage::SaveToClipboardFormat() {
  if (Empty()) return;
  TStringStream s;
  SaveToStream(s);
  if (!Clipboard().SetAsHandle(ClipboardFormat(), s.DataString()))
    throw GIFException(gifmsg::kClipboardFailed);
}
