// The class library's drawing objects over the drawing layer: fonts, pens and
// brushes that make GDI objects on demand, the canvas that selects them into
// a device context, and the graphic classes (bitmap, icon) with the picture
// that loads any registered graphic class by file extension.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/classes.h"
#include "platform/ws/bitmaps.h"
#include "platform/ws/fonts.h"
#include "platform/ws/gdi.h"
#include "platform/ws/window.h"

class TStream;

using TColor = COLORREF;

// The sixteen basic colours and the system colours the forms use.
constexpr TColor clBlack = 0x000000;
constexpr TColor clMaroon = 0x000080;
constexpr TColor clGreen = 0x008000;
constexpr TColor clOlive = 0x008080;
constexpr TColor clNavy = 0x800000;
constexpr TColor clPurple = 0x800080;
constexpr TColor clTeal = 0x808000;
constexpr TColor clGray = 0x808080;
constexpr TColor clSilver = 0xC0C0C0;
constexpr TColor clRed = 0x0000FF;
constexpr TColor clLime = 0x00FF00;
constexpr TColor clYellow = 0x00FFFF;
constexpr TColor clBlue = 0xFF0000;
constexpr TColor clFuchsia = 0xFF00FF;
constexpr TColor clAqua = 0xFFFF00;
constexpr TColor clWhite = 0xFFFFFF;
constexpr TColor clScrollBar = SYSCOLOR_FLAG | COLOR_SCROLLBAR;
constexpr TColor clBackground = SYSCOLOR_FLAG | COLOR_BACKGROUND;
constexpr TColor clActiveCaption = SYSCOLOR_FLAG | COLOR_ACTIVECAPTION;
constexpr TColor clMenu = SYSCOLOR_FLAG | COLOR_MENU;
constexpr TColor clWindow = SYSCOLOR_FLAG | COLOR_WINDOW;
constexpr TColor clWindowFrame = SYSCOLOR_FLAG | COLOR_WINDOWFRAME;
constexpr TColor clMenuText = SYSCOLOR_FLAG | COLOR_MENUTEXT;
constexpr TColor clWindowText = SYSCOLOR_FLAG | COLOR_WINDOWTEXT;
constexpr TColor clCaptionText = SYSCOLOR_FLAG | COLOR_CAPTIONTEXT;
constexpr TColor clAppWorkSpace = SYSCOLOR_FLAG | COLOR_APPWORKSPACE;
constexpr TColor clHighlight = SYSCOLOR_FLAG | COLOR_HIGHLIGHT;
constexpr TColor clHighlightText = SYSCOLOR_FLAG | COLOR_HIGHLIGHTTEXT;
constexpr TColor clBtnFace = SYSCOLOR_FLAG | COLOR_BTNFACE;
constexpr TColor clBtnShadow = SYSCOLOR_FLAG | COLOR_BTNSHADOW;
constexpr TColor clGrayText = SYSCOLOR_FLAG | COLOR_GRAYTEXT;
constexpr TColor clBtnText = SYSCOLOR_FLAG | COLOR_BTNTEXT;
constexpr TColor clBtnHighlight = SYSCOLOR_FLAG | COLOR_BTNHIGHLIGHT;
constexpr TColor cl3DDkShadow = SYSCOLOR_FLAG | COLOR_3DDKSHADOW;
constexpr TColor cl3DLight = SYSCOLOR_FLAG | COLOR_3DLIGHT;
constexpr TColor clInfoText = SYSCOLOR_FLAG | COLOR_INFOTEXT;
constexpr TColor clInfoBk = SYSCOLOR_FLAG | COLOR_INFOBK;

// ---- font styles -----------------------------------------------------------
enum TFontStyle : Byte { fsBold = 1, fsItalic = 2, fsUnderline = 4, fsStrikeOut = 8 };
using TFontStyles = Byte;  // a set of TFontStyle bits
enum TFontPitch { fpDefault, fpVariable, fpFixed };

enum TPenStyle { psSolid, psDash, psDot, psDashDot, psDashDotDot, psClear, psInsideFrame };
enum TPenMode { pmBlack, pmWhite, pmNop, pmNot, pmCopy, pmXor };
enum TBrushStyle { bsSolid, bsClear, bsHorizontal, bsVertical, bsFDiagonal, bsBDiagonal, bsCross,
                   bsDiagCross };

// Base of the font, pen and brush: an OnChange after every real change, and
// a GDI handle made on first use and dropped when a property changes.
class TGraphicsObject : public TPersistent {
 public:
  TGraphicsObject() = default;
  ~TGraphicsObject() override;
  TGraphicsObject(const TGraphicsObject&) = delete;
  TGraphicsObject& operator=(const TGraphicsObject&) = delete;
  TNotifyEvent OnChange;

 protected:
  virtual HGDIOBJ MakeHandle() const = 0;
  HGDIOBJ CachedHandle() const;
  void Changed();

 private:
  mutable HGDIOBJ handle_ = 0;
};

class TFont : public TGraphicsObject {
 public:
  TFont() = default;
  void Assign(TPersistent* source) override;
  bool SameAs(const TFont& other) const;

  HFONT Handle() const { return static_cast<HFONT>(CachedHandle()); }
  const std::string& Name() const { return name_; }
  void SetName(const std::string& name);
  // Points at PixelsPerInch; Height is the (negative) pixel height.
  Integer Size() const;
  void SetSize(Integer points);
  Integer Height() const { return height_; }
  void SetHeight(Integer height);
  TColor Color() const { return color_; }
  void SetColor(TColor color);
  TFontStyles Style() const { return style_; }
  void SetStyle(TFontStyles style);
  TFontPitch Pitch() const { return pitch_; }
  void SetPitch(TFontPitch pitch);
  // The resolution of the device the font draws on (96 for the screen).
  // Changing it keeps the point size; Assign keeps the source's point size
  // too, so a screen font assigned to a printer's font prints as large.
  Integer PixelsPerInch() const { return pixelsPerInch_; }
  void SetPixelsPerInch(Integer ppi);

 protected:
  HGDIOBJ MakeHandle() const override;

 private:
  // The (negative) pixel height of `points` at PixelsPerInch.
  Integer HeightFor(Integer points) const;

  std::string name_ = "MS Sans Serif";
  Integer height_ = -11;  // 8 points
  TColor color_ = clWindowText;
  TFontStyles style_ = 0;
  TFontPitch pitch_ = fpDefault;
  Integer pixelsPerInch_ = 96;
};

class TPen : public TGraphicsObject {
 public:
  void Assign(TPersistent* source) override;
  HPEN Handle() const { return static_cast<HPEN>(CachedHandle()); }
  TColor Color() const { return color_; }
  void SetColor(TColor color);
  Integer Width() const { return width_; }
  void SetWidth(Integer width);
  TPenStyle Style() const { return style_; }
  void SetStyle(TPenStyle style);
  TPenMode Mode() const { return mode_; }
  void SetMode(TPenMode mode);

 protected:
  HGDIOBJ MakeHandle() const override;

 private:
  TColor color_ = clBlack;
  Integer width_ = 1;
  TPenStyle style_ = psSolid;
  TPenMode mode_ = pmCopy;
};

class TBrush : public TGraphicsObject {
 public:
  void Assign(TPersistent* source) override;
  HBRUSH Handle() const { return static_cast<HBRUSH>(CachedHandle()); }
  TColor Color() const { return color_; }
  void SetColor(TColor color);
  TBrushStyle Style() const { return style_; }
  void SetStyle(TBrushStyle style);

 protected:
  HGDIOBJ MakeHandle() const override;

 private:
  TColor color_ = clWhite;
  TBrushStyle style_ = bsSolid;
};

class TGraphic;

enum TCanvasState : Byte { csHandleValid = 1, csFontValid = 2, csPenValid = 4, csBrushValid = 8 };

// Drawing through a device context with the canvas's font, pen and brush.
// A plain TCanvas draws on a context it is given (SetHandle) and never frees
// it; descendants make their context on demand (CreateHandle).
class TCanvas : public TPersistent {
 public:
  TCanvas();
  ~TCanvas() override;
  TCanvas(const TCanvas&) = delete;
  TCanvas& operator=(const TCanvas&) = delete;

  // The context; descendants make one when none is set. Raises
  // EInvalidOperation "Canvas does not allow drawing" when there is none.
  HDC Handle();
  void SetHandle(HDC dc);
  bool HandleAllocated() const { return dc_ != 0; }

  TFont* Font() { return font_.get(); }
  TPen* Pen() { return pen_.get(); }
  TBrush* Brush() { return brush_.get(); }
  void SetFont(TFont* font) { font_->Assign(font); }

  void MoveTo(Integer x, Integer y);
  void LineTo(Integer x, Integer y);
  POINT PenPos();
  void Rectangle(Integer x1, Integer y1, Integer x2, Integer y2);
  void Rectangle(const RECT& r) { Rectangle(r.left, r.top, r.right, r.bottom); }
  void RoundRect(Integer x1, Integer y1, Integer x2, Integer y2, Integer x3, Integer y3);
  void Ellipse(Integer x1, Integer y1, Integer x2, Integer y2);
  void Polygon(const std::vector<POINT>& points);
  void Polyline(const std::vector<POINT>& points);
  void FillRect(const RECT& r);
  void FrameRect(const RECT& r);
  void DrawFocusRect(const RECT& r);
  void TextOut(Integer x, Integer y, const std::string& text);
  void TextRect(const RECT& r, Integer x, Integer y, const std::string& text);
  SIZE TextExtent(const std::string& text);
  Integer TextWidth(const std::string& text) { return TextExtent(text).cx; }
  Integer TextHeight(const std::string& text) { return TextExtent(text).cy; }
  TColor Pixel(Integer x, Integer y);
  void SetPixel(Integer x, Integer y, TColor color);
  void Draw(Integer x, Integer y, TGraphic* graphic);
  void StretchDraw(const RECT& r, TGraphic* graphic);
  void CopyRect(const RECT& dest, TCanvas* canvas, const RECT& source);
  void BrushCopy(const RECT& dest, class TBitmap* bitmap, const RECT& source, TColor transparent);
  RECT ClipRect();
  DWORD CopyMode() const { return copyMode_; }
  void SetCopyMode(DWORD rop) { copyMode_ = rop; }

  TNotifyEvent OnChange;
  TNotifyEvent OnChanging;

 protected:
  // Descendants that can make a context override this.
  virtual void CreateHandle() {}
  // Selects the current font, pen and brush (each when changed).
  void RequiredState(Byte state);
  void Changing();
  void Changed();
  void DeselectHandles();

 private:
  HDC dc_ = 0;
  Byte state_ = 0;
  std::unique_ptr<TFont> font_;
  std::unique_ptr<TPen> pen_;
  std::unique_ptr<TBrush> brush_;
  HGDIOBJ oldFont_ = 0, oldPen_ = 0, oldBrush_ = 0;
  DWORD copyMode_ = SRCCOPY;
};

// An operation a graphic's state does not allow.
class EInvalidOperation : public Exception {
 public:
  using Exception::Exception;
};

// Base of the picture formats.
class TGraphic : public TPersistent {
 public:
  TGraphic() = default;
  TGraphic(const TGraphic&) = delete;
  TGraphic& operator=(const TGraphic&) = delete;

  virtual bool Empty() const = 0;
  virtual Integer Width() const = 0;
  virtual Integer Height() const = 0;
  virtual void SetWidth(Integer width) = 0;
  virtual void SetHeight(Integer height) = 0;
  // Draws the graphic into `rect` of the canvas (stretched when sizes differ).
  virtual void Draw(TCanvas* canvas, const RECT& rect) = 0;
  virtual void LoadFromStream(TStream& stream) = 0;
  virtual void SaveToStream(TStream& stream) = 0;
  void LoadFromFile(const std::string& fileName);
  void SaveToFile(const std::string& fileName);
  bool Transparent() const { return transparent_; }
  void SetTransparent(bool value);
  bool Modified() const { return modified_; }
  void SetModified(bool value) { modified_ = value; }
  TNotifyEvent OnChange;

 protected:
  void Changed();

 private:
  bool transparent_ = false;
  bool modified_ = false;
};

using TGraphicFactory = std::function<std::unique_ptr<TGraphic>()>;

enum TPixelFormat { pfDevice, pf1bit, pf4bit, pf8bit, pf15bit, pf16bit, pf24bit, pf32bit };

class TBitmapCanvas;

// A bitmap with a canvas drawing on it. An empty bitmap has no pixels.
class TBitmap : public TGraphic {
 public:
  TBitmap();
  ~TBitmap() override;
  void Assign(TPersistent* source) override;

  bool Empty() const override { return !handle_; }
  Integer Width() const override;
  Integer Height() const override;
  void SetWidth(Integer width) override { SetSize(width, Height()); }
  void SetHeight(Integer height) override { SetSize(Width(), height); }
  // Keeps the pixels of the common part; new pixels are white.
  void SetSize(Integer width, Integer height);
  void Draw(TCanvas* canvas, const RECT& rect) override;
  // BMP data.
  void LoadFromStream(TStream& stream) override;
  void SaveToStream(TStream& stream) override;

  TCanvas* Canvas();
  HBITMAP Handle() const { return handle_; }
  // Takes over a bitmap handle (0 empties the bitmap).
  void SetHandle(HBITMAP bitmap);
  TPixelFormat PixelFormat() const;
  void SetPixelFormat(TPixelFormat format);
  // Row `row` (0 = top) of the pixel data in the bitmap's format.
  Byte* ScanLine(Integer row);
  TColor TransparentColor();
  void SetTransparentColor(TColor color) { transparentColor_ = color; }
  // The pixels as a PNG file (for looking at test output).
  void SaveToPng(const std::string& fileName);
  TDib* Dib() const;

 private:
  friend class TBitmapCanvas;
  void FreeContext();
  HBITMAP handle_ = 0;
  std::unique_ptr<TBitmapCanvas> canvas_;
  TColor transparentColor_ = clDefault;
};

// An icon: one image with a transparent colour (the bottom-left pixel, as
// the transparent bitmaps use). Loaded from BMP data; the platform's icon
// file format is not read.
class TIcon : public TGraphic {
 public:
  TIcon();
  void Assign(TPersistent* source) override;
  bool Empty() const override { return bitmap_->Empty(); }
  Integer Width() const override { return bitmap_->Width(); }
  Integer Height() const override { return bitmap_->Height(); }
  void SetWidth(Integer width) override { bitmap_->SetWidth(width); }
  void SetHeight(Integer height) override { bitmap_->SetHeight(height); }
  void Draw(TCanvas* canvas, const RECT& rect) override;
  void LoadFromStream(TStream& stream) override { bitmap_->LoadFromStream(stream); Changed(); }
  void SaveToStream(TStream& stream) override { bitmap_->SaveToStream(stream); }
  TBitmap* Bitmap() { return bitmap_.get(); }
  // The picture as the desktop takes window and tray icons: the colour of
  // the bottom-left pixel is clear, every other pixel opaque. Empty for an
  // empty icon.
  TWindowIconImage DesktopImage() const;

 private:
  std::unique_ptr<TBitmap> bitmap_;
};

// Holds one graphic of any registered class. LoadFromFile picks the class by
// the file's extension (case ignored); an unknown extension raises
// EInvalidGraphic "Unknown picture file extension (.%s)".
class TPicture : public TPersistent {
 public:
  TPicture();
  ~TPicture() override;
  TPicture(const TPicture&) = delete;
  TPicture& operator=(const TPicture&) = delete;
  void Assign(TPersistent* source) override;

  TGraphic* Graphic() const { return graphic_.get(); }
  // Copies `graphic` (nullptr empties the picture).
  void SetGraphic(TGraphic* graphic);
  // Takes `graphic` over.
  void SetGraphic(std::unique_ptr<TGraphic> graphic);
  // The graphic as a bitmap; a picture holding something else is replaced by
  // an empty bitmap.
  TBitmap* Bitmap();
  TIcon* Icon();
  Integer Width() const { return graphic_ ? graphic_->Width() : 0; }
  Integer Height() const { return graphic_ ? graphic_->Height() : 0; }
  void LoadFromFile(const std::string& fileName);
  void SaveToFile(const std::string& fileName);

  // The registry of graphic classes by extension (without the dot). A later
  // registration of the same extension replaces the earlier one.
  static void RegisterFileFormat(const std::string& extension, const std::string& description,
                                 TGraphicFactory factory);
  static void UnregisterFileFormat(const std::string& extension);
  static bool IsFileFormatRegistered(const std::string& extension);
  // "Description (*.ext)|*.ext|..." for open dialogs, all formats first.
  static std::string GraphicFilter();
  TNotifyEvent OnChange;

 private:
  void Changed();
  std::unique_ptr<TGraphic> graphic_;
};
