/*
 * TPdfDocument writes a PDF file through a cairo PDF surface, one page at a time. StartPage
 * registers a Pdf DcObj in GdiRegistry that holds its own reference to the surface, with a scale
 * of 72/dpi so drawing in device units lands in points. EndPage deletes that context, then emits
 * the page. Close ends any open page and finishes the surface, raising EInOutError once if writing
 * failed.
 */
#include "platform/ws/gdipdf.h"

#include <cairo-pdf.h>
#include <cairo.h>

#include <cerrno>
#include <cmath>

#include "platform/rtl/codepage.h"
#include "platform/ws/gdiobjects.h"

// A dpi of 0 or less falls back to 300.
TPdfDocument::TPdfDocument(const std::string& path, double pageWidthPt, double pageHeightPt, Integer dpi)
    : path_(path), widthPt_(pageWidthPt), heightPt_(pageHeightPt), dpi_(dpi > 0 ? dpi : 300) {
  surface_ = cairo_pdf_surface_create(path.c_str(), pageWidthPt, pageHeightPt);
  if (cairo_surface_status(surface_) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface_);
    surface_ = nullptr;
    throw EInOutError("Cannot create file \"" + path + "\"", EIO);
  }
}

TPdfDocument::~TPdfDocument() {
  try {
    Close();
  } catch (const Exception&) {
    // A destructor cannot report; Close() is the place to see the failure.
  }
  if (surface_ != nullptr) cairo_surface_destroy(surface_);
}

void TPdfDocument::SetTitle(const std::string& title) {
  if (surface_ == nullptr || closed_) return;
  const std::string utf8 = AnsiToUtf8(title);
  cairo_pdf_surface_set_metadata(surface_, CAIRO_PDF_METADATA_TITLE, utf8.c_str());
}

// Points to device units: a 595 pt width at 300 dpi gives lround(2479.17) = 2479.
SIZE TPdfDocument::PageSize() const {
  return SIZE{static_cast<Integer>(std::lround(widthPt_ * dpi_ / 72.0)),
              static_cast<Integer>(std::lround(heightPt_ * dpi_ / 72.0))};
}

HDC TPdfDocument::StartPage() {
  if (closed_) return 0;
  if (page_ != 0) EndPage();
  auto dc = std::make_shared<DcObj>(DcObj::Kind::Pdf);
  DcObj& d = *dc;
  ResetDcState(d.st);
  d.surface = cairo_surface_reference(surface_);
  // Points per device unit: 300 dpi gives 0.24.
  d.pdfScale = 72.0 / dpi_;
  d.dpi = dpi_;
  const SIZE s = PageSize();
  d.pageWidth = s.cx;
  d.pageHeight = s.cy;
  page_ = GdiRegistry::Add(dc);
  return page_;
}

void TPdfDocument::EndPage() {
  if (page_ == 0) return;
  DeleteDC(page_);
  page_ = 0;
  cairo_surface_show_page(surface_);
  ++pages_;
}

void TPdfDocument::Close() {
  if (closed_) return;
  EndPage();
  // Set before finishing, so a Close that throws is not repeated by the destructor.
  closed_ = true;
  cairo_surface_finish(surface_);
  if (cairo_surface_status(surface_) != CAIRO_STATUS_SUCCESS) {
    throw EInOutError("Cannot write file \"" + path_ + "\"", EIO);
  }
}
