// PDF documents drawn through device contexts: one context per page, in
// device units of `dpi` dots per inch (the printer's resolution), so drawing
// code written for a printer measures pages in its own pixels.
//
// Raster operations on a page support only copying a bitmap (plain or
// inverted) and filling with the brush, black or white; reading pixels gives
// CLR_INVALID. Not thread-safe.
#pragma once

#include <string>

#include "platform/ws/wintypes.h"

struct _cairo_surface;
typedef struct _cairo_surface cairo_surface_t;

class TPdfDocument {
 public:
  // Creates the file. Raises EInOutError when it cannot be written.
  TPdfDocument(const std::string& path, double pageWidthPt, double pageHeightPt, Integer dpi = 300);
  ~TPdfDocument();
  TPdfDocument(const TPdfDocument&) = delete;
  TPdfDocument& operator=(const TPdfDocument&) = delete;

  // The document's title in its information (Windows-1252).
  void SetTitle(const std::string& title);
  // Begins a page and answers its context (a page still open is ended first).
  HDC StartPage();
  // Ends the open page; its context is deleted. Nothing without one.
  void EndPage();
  // Ends an open page and completes the file. Raises EInOutError when the
  // file could not be written. Later calls do nothing.
  void Close();

  HDC PageDC() const { return page_; }
  Integer PageCount() const { return pages_; }
  Integer Dpi() const { return dpi_; }
  // The page size in device units.
  SIZE PageSize() const;

 private:
  cairo_surface_t* surface_ = nullptr;
  std::string path_;
  double widthPt_;
  double heightPt_;
  Integer dpi_;
  HDC page_ = 0;
  Integer pages_ = 0;
  bool closed_ = false;
};
