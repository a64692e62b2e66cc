// Painting capture: images of a window area that is hidden, covered or not on
// the screen yet, made by asking each window of the tree to paint itself into
// a bitmap's device context, with the way of painting chosen per control class
// from a render registry keyed by class name. Also the screen copy (our
// top-level window's backing image), solid images and the screen's pixel
// format.
//
// Every window is ours, so a window asked to paint into a context paints
// there (the window system sends its BeginPaint to that context for the
// duration): no stubs are patched. The "obscured" test therefore always
// answers true and old images are painted, never copied off the screen.
// GUI thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/gui/controls.h"
#include "platform/gui/graphics.h"

// Non-client and client painting methods, by their registration numbers.
// 0: not registered (the control's own handlers decide).
enum TTENonClientMode : Byte { tencNone = 0, tencPrintPaint = 1, tencPrint = 2, tencFrame = 3,
                               tencRoutine = 4, tencRedirected = 5 };
enum TTEClientMode : Byte { tecNone = 0, tecErasePaint = 1, tecPrint = 2, tecViewObject = 3,
                            tecRoutine = 4, tecRedirected = 5 };
// Option bits of a registration.
constexpr uint32_t teregPaintCopy = 0x01;       // paint both parts in one request
constexpr uint32_t teregThemesOnly = 0x02;      // the entry holds only with themes
constexpr uint32_t teregFocusVariant = 0x04;    // paints differently when focused
constexpr uint32_t teregSkip = 0x08;            // registered with no painting at all
constexpr uint32_t teregExtraOptions = 0x10;

// Draws a part of `hwnd` into `dc` (origin at the part's top-left).
using TTEPaintRoutine = std::function<void(HWND hwnd, HDC dc)>;

// One registered class. Invariant: a method of tencRoutine/tecRoutine comes
// with its routine.
struct TTERegControl {
  std::string ClassName;
  // Matches controls of classes that inherit from the registered one.
  std::function<bool(TControl*)> Inherits;
  TTENonClientMode NonClient = tencNone;
  TTEClientMode Client = tecNone;
  uint32_t Options = 0;
  TTEPaintRoutine ClientRoutine;
  TTEPaintRoutine NonClientRoutine;
};

// Adds or updates an entry; a new name goes first, so the latest registration
// is looked at first. Names compare case-insensitively.
void TERegisterControl(const std::string& className, std::function<bool(TControl*)> inherits,
                       TTENonClientMode nonClient, TTEClientMode client, uint32_t options = 0,
                       TTEPaintRoutine clientRoutine = nullptr,
                       TTEPaintRoutine nonClientRoutine = nullptr);
template <class T>
void TERegisterControlClass(const std::string& className, TTENonClientMode nonClient,
                            TTEClientMode client, uint32_t options = 0,
                            TTEPaintRoutine clientRoutine = nullptr,
                            TTEPaintRoutine nonClientRoutine = nullptr) {
  TERegisterControl(
      className, [](TControl* c) { return dynamic_cast<T*>(c) != nullptr; }, nonClient, client,
      options, std::move(clientRoutine), std::move(nonClientRoutine));
}
// The entry for a window: the first whose name is the control's class name or
// a class it inherits from; a window without a control object is looked up
// by its window class name. nullptr when none matches.
const TTERegControl* TELookupControl(HWND hwnd);
// The methods that will be used for `hwnd` (an unset part decided from the
// window: erase-and-paint for the client, own frame drawing for the frame).
void TEResolveModes(HWND hwnd, TTENonClientMode& nonClient, TTEClientMode& client);

// A new bitmap of `rect`'s size holding `control`'s window and its visible
// child windows as they would appear (render windows left out). `rect` is in
// client coordinates when `clientRelative`, else in window coordinates.
// nullptr for a control without a window.
std::unique_ptr<TBitmap> TECaptureByPainting(TWinControl* control, const RECT& rect,
                                             bool clientRelative, TPixelFormat format);
// Paints `hwnd`'s tree into `dc` with the window's client origin at `origin`.
void TEPaintTree(HWND hwnd, HDC dc, POINT origin);
// A new bitmap copied from what the screen shows at `screenRect`: the backing
// image of our top-level window under it. Parts outside it are black.
std::unique_ptr<TBitmap> TECaptureFromScreen(HWND anyWindow, const RECT& screenRect,
                                             TPixelFormat format);
// A new 32-bit bitmap of that size, all black (made without touching each
// pixel, which matters at full-window sizes).
std::unique_ptr<TBitmap> TENewBitmap(Integer width, Integer height);
std::unique_ptr<TBitmap> TESolidImage(Integer width, Integer height, TPixelFormat format,
                                      TColor color);
// Always true here: every window paints on request, so painting is as good
// as the screen and is not fooled by what covers the area.
bool TEAreaObscured(TControl* control, const RECT& screenRect);

// The pixel format of a screen of `bitsPerPixel` (16: `sixteenIs565` tells
// 5-6-5 from 5-5-5, as measured on the display).
TPixelFormat TEPixelFormatOfBits(Integer bitsPerPixel, bool sixteenIs565 = true);
TPixelFormat TEScreenPixelFormat();
Integer TEScreenBitsPerPixel();
// Bytes of one row of `width` pixels in `format`, aligned to `alignBits`.
Integer TEBytesPerScanline(Integer width, TPixelFormat format, Integer alignBits);
Integer TEBitsOfFormat(TPixelFormat format);
// Window class name of the render windows; they are never drawn.
constexpr const char* kTERenderWindowClass = "TTERenderWindow";
