// The printer object. A document is drawn page by page through device
// contexts of a PDF (cairo) at a fixed 600 dots per inch on A4 or Letter
// paper, and then either kept as a PDF file ("Save as PDF") or handed to a
// printer of the print system with `lp -d <name> <file>`, started with an
// argument vector (see shellopen.h), never through a shell.
//
// The print dialog offers "Save as PDF" and the names Printers() lists, and
// sets the destination with SetPdfDestination or SetPrinterDestination.
// Single-threaded: use it from the GUI thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/gui/graphics.h"
#include "platform/rtl/classes.h"
#include "platform/rtl/sysutils.h"
#include "platform/ws/wintypes.h"

class TPdfDocument;

class EPrinter : public Exception {
 public:
  using Exception::Exception;
};

enum class TPaperSize { A4, Letter };

// The paper of a locale whose paper is `heightMm` long: 279 is Letter,
// everything else A4.
TPaperSize PaperSizeForHeight(Integer heightMm);
// The paper of the user's locale (LC_PAPER, else LC_ALL or LANG); A4 when
// the locale is unknown.
TPaperSize LocalePaperSize();

// The names of the print system's printers in the output of `lpstat -e`
// (one name a line) or `lpstat -p` ("printer NAME is idle. ..." with
// indented detail lines), in their order, each once. Lines that are neither,
// and names that could not be a printer's (empty, blanks or control
// characters inside, a leading '-'), are skipped.
std::vector<std::string> ParsePrinterList(const std::string& lpstatOutput);
// True for a name that can be handed to `lp -d`.
bool ValidPrinterName(const std::string& name);

enum class TPrintDestination { Pdf, Printer };

class TPrinter;

// The printer's canvas: it draws on the open page while printing, and
// otherwise on a context of the same paper that measures but keeps nothing.
// Coordinates are printer pixels (600 an inch).
class TPrinterCanvas : public TCanvas {
 public:
  // Its font measures points at the printer's resolution.
  explicit TPrinterCanvas(TPrinter& printer);

 protected:
  void CreateHandle() override;

 private:
  TPrinter& printer_;
};

class TPrinter {
 public:
  static constexpr Integer kDpi = 600;

  TPrinter();
  ~TPrinter();
  TPrinter(const TPrinter&) = delete;
  TPrinter& operator=(const TPrinter&) = delete;

  // Starts a document on the destination; the first page is open. Raises
  // EPrinter while a document is being printed, when "Save as PDF" has no
  // file name or no printer is chosen, or when the output cannot be created.
  void BeginDoc();
  // Ends the page and starts the next. Raises EPrinter when not printing.
  void NewPage();
  // Completes the document: the PDF file takes its place (an existing one is
  // replaced only now), or the printer receives it. Raises EPrinter when not
  // printing, when the file cannot be written, or when `lp` fails; nothing is
  // left behind then.
  void EndDoc();
  // Drops the document: nothing is printed or written. Nothing when not
  // printing.
  void Abort();
  bool Aborted() const { return aborted_; }
  bool Printing() const { return doc_ != nullptr; }
  // 1 for the first page of a document.
  Integer PageNumber() const { return pageNumber_; }
  // The paper in printer pixels (the whole sheet can be drawn on).
  Integer PageWidth() const;
  Integer PageHeight() const;
  Integer Dpi() const { return kDpi; }

  // The open page's context while printing; otherwise a context of the same
  // paper and resolution that measures but keeps nothing (for layout before
  // a document starts). Valid until the page ends or the paper changes.
  HDC Handle();
  TCanvas* Canvas() { return &canvas_; }

  // Font families installed (fontconfig), sorted, each once.
  TStrings& Fonts();

  // The job's name for the print system.
  const std::string& Title() const { return title_; }
  void SetTitle(const std::string& title) { title_ = title; }

  TPaperSize PaperSize() const { return paper_; }
  // Raises EPrinter while printing.
  void SetPaperSize(TPaperSize paper);

  // The print system's printers (read with `lpstat` on first use); empty when
  // there is no print system.
  TStrings& Printers();
  // Reads the list again.
  void RefreshPrinters();

  TPrintDestination Destination() const { return destination_; }
  const std::string& PdfFileName() const { return pdfFile_; }
  const std::string& PrinterName() const { return printerName_; }
  // "Save as PDF" into `fileName` (Windows-1252; '\' is a separator).
  void SetPdfDestination(const std::string& fileName);
  // Raises EPrinter "Printer name is not valid" unless ValidPrinterName.
  void SetPrinterDestination(const std::string& name);

 private:
  void CheckPrinting() const;
  // Ends the open page (the canvas lets go of it first) and starts one.
  void StartPage();
  void Discard();
  double PaperWidthPt() const;
  double PaperHeightPt() const;

  std::unique_ptr<TPdfDocument> doc_;
  std::string outputFile_;  // the document being written
  std::unique_ptr<TPdfDocument> info_;
  Integer pageNumber_ = 0;
  bool aborted_ = false;
  std::string title_;
  TPaperSize paper_;
  TPrintDestination destination_ = TPrintDestination::Pdf;
  std::string pdfFile_;
  std::string printerName_;
  std::unique_ptr<TStringList> fonts_;
  std::unique_ptr<TStringList> printers_;
  TPrinterCanvas canvas_{*this};
};

// The process's printer.
TPrinter& Printer();
