#include "platform/gui/printers.h"

#include <fontconfig/fontconfig.h>
#include <langinfo.h>
#include <locale.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "platform/gui/shellopen.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/files.h"
#include "platform/ws/fonts.h"
#include "platform/ws/gdi.h"
#include "platform/ws/gdipdf.h"

namespace {

constexpr double kPointsPerMm = 72.0 / 25.4;

bool NameChar(unsigned char c) {
  // Blanks and control characters cannot be in a print system's names; the
  // quote and comment characters would not survive its own option syntax.
  return c > 0x20 && c != 0x7F && c != '\'' && c != '"' && c != '\\' && c != '#' && c != ',';
}

std::string TempFolder() {
  const char* t = std::getenv("TMPDIR");
  if (t && *t && DirectoryExists(t)) return t;
  return "/tmp";
}

// The process's file-creation mask, read without changing it.
mode_t CurrentUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.compare(0, 6, "Umask:") == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  return 022;
}

}  // namespace

// ---- Paper -----------------------------------------------------------------

TPaperSize PaperSizeForHeight(Integer heightMm) {
  return heightMm == 279 ? TPaperSize::Letter : TPaperSize::A4;
}

TPaperSize LocalePaperSize() {
  // Read through a locale object of our own: the process locale stays C.
  locale_t loc = newlocale(LC_PAPER_MASK, "", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) return TPaperSize::A4;
  // The C library answers this item as a number in the pointer's place.
  const auto height =
      static_cast<Integer>(reinterpret_cast<std::uintptr_t>(nl_langinfo_l(_NL_PAPER_HEIGHT, loc)));
  freelocale(loc);
  return PaperSizeForHeight(height);
}

// ---- Printer names ---------------------------------------------------------

bool ValidPrinterName(const std::string& name) {
  if (name.empty() || name.size() > 127 || name[0] == '-' || name[0] == '/') return false;
  for (unsigned char c : name)
    if (!NameChar(c)) return false;
  return true;
}

std::vector<std::string> ParsePrinterList(const std::string& output) {
  std::vector<std::string> names;
  size_t pos = 0;
  while (pos < output.size()) {
    size_t end = output.find('\n', pos);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == ' ' || line[0] == '\t') continue;  // detail lines
    std::string name;
    if (line.compare(0, 8, "printer ") == 0) {
      const size_t start = line.find_first_not_of(' ', 8);
      if (start == std::string::npos) continue;
      const size_t stop = line.find(' ', start);
      name = line.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
    } else if (line.find_first_of(" \t") == std::string::npos) {
      name = line;
    } else {
      continue;
    }
    if (!ValidPrinterName(name)) continue;
    bool seen = false;
    for (const std::string& n : names) seen = seen || n == name;
    if (!seen) names.push_back(name);
  }
  return names;
}

// ---- Canvas ------------------------------------------------------------------

TPrinterCanvas::TPrinterCanvas(TPrinter& printer) : printer_(printer) {
  Font()->SetPixelsPerInch(TPrinter::kDpi);
}

void TPrinterCanvas::CreateHandle() { SetHandle(printer_.Handle()); }

// ---- Printer -----------------------------------------------------------------

TPrinter::TPrinter() : paper_(LocalePaperSize()) {}

TPrinter::~TPrinter() { Discard(); }

double TPrinter::PaperWidthPt() const {
  return paper_ == TPaperSize::Letter ? 612.0 : 210.0 * kPointsPerMm;
}

double TPrinter::PaperHeightPt() const {
  return paper_ == TPaperSize::Letter ? 792.0 : 297.0 * kPointsPerMm;
}

Integer TPrinter::PageWidth() const {
  return static_cast<Integer>(std::lround(PaperWidthPt() * kDpi / 72.0));
}

Integer TPrinter::PageHeight() const {
  return static_cast<Integer>(std::lround(PaperHeightPt() * kDpi / 72.0));
}

void TPrinter::CheckPrinting() const {
  if (!doc_) throw EPrinter("No document is being printed");
}

void TPrinter::BeginDoc() {
  if (doc_) throw EPrinter("A document is already being printed");
  std::string folder;
  if (destination_ == TPrintDestination::Pdf) {
    if (pdfFile_.empty()) throw EPrinter("No file name was given for the PDF");
    const std::string target = ResolvePathCase(ExpandFileName(pdfFile_));
    folder = ExtractFileDir(target);
    if (!DirectoryExists(folder)) throw EPrinter("Cannot create file \"" + pdfFile_ + "\"");
  } else {
    if (!ValidPrinterName(printerName_)) throw EPrinter("No printer was chosen");
    folder = TempFolder();
  }
  // The document is written beside its target and only takes its place when
  // complete, so an abort or a failure never destroys an earlier file.
  try {
    outputFile_ = CreateUniqueTempFile(folder, "~print");
    doc_ = std::make_unique<TPdfDocument>(outputFile_, PaperWidthPt(), PaperHeightPt(), kDpi);
    if (!title_.empty()) doc_->SetTitle(title_);
  } catch (const Exception& e) {
    if (!outputFile_.empty()) std::remove(outputFile_.c_str());
    outputFile_.clear();
    throw EPrinter(e.Message());
  }
  StartPage();
  pageNumber_ = 1;
  aborted_ = false;
}

void TPrinter::StartPage() {
  canvas_.SetHandle(0);
  doc_->StartPage();
}

void TPrinter::NewPage() {
  CheckPrinting();
  StartPage();
  ++pageNumber_;
}

void TPrinter::EndDoc() {
  CheckPrinting();
  std::string file = outputFile_;
  canvas_.SetHandle(0);
  try {
    doc_->Close();
  } catch (const Exception& e) {
    Discard();
    throw EPrinter(e.Message());
  }
  doc_.reset();
  outputFile_.clear();
  if (destination_ == TPrintDestination::Pdf) {
    const std::string target = ResolvePathCase(ExpandFileName(pdfFile_));
    // The temporary file is private (0600); the document gets the mode of
    // the file it replaces, or that of any new file.
    struct stat st;
    chmod(file.c_str(), stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : (0666 & ~CurrentUmask()));
    if (std::rename(file.c_str(), target.c_str()) != 0) {
      std::remove(file.c_str());
      throw EPrinter("Cannot create file \"" + pdfFile_ + "\"");
    }
    return;
  }
  std::vector<std::string> argv{"lp", "-d", printerName_};
  if (!title_.empty()) {
    argv.push_back("-t");
    argv.push_back(AnsiToUtf8(title_));
  }
  argv.push_back(file);
  // Captured so that its "request id" line stays out of our output.
  const TRunResult r = RunProgram(argv, TRunMode::Capture);
  // The print system has its own copy once lp has answered.
  std::remove(file.c_str());
  if (!r.started) throw EPrinter("The print system cannot be reached");
  if (r.exitCode != 0) throw EPrinter("The printer \"" + printerName_ + "\" did not take the document");
}

void TPrinter::Abort() {
  if (!doc_) return;
  Discard();
  aborted_ = true;
}

void TPrinter::Discard() {
  canvas_.SetHandle(0);
  if (doc_) {
    try {
      doc_->Close();
    } catch (const Exception&) {
      // The file goes anyway.
    }
    doc_.reset();
  }
  if (!outputFile_.empty()) {
    std::remove(outputFile_.c_str());
    outputFile_.clear();
  }
}

HDC TPrinter::Handle() {
  if (doc_) return doc_->PageDC();
  if (!info_) {
    // A page that is never kept: measuring on it matches the printed page.
    info_ = std::make_unique<TPdfDocument>("/dev/null", PaperWidthPt(), PaperHeightPt(), kDpi);
    info_->StartPage();
  }
  return info_->PageDC();
}

void TPrinter::SetPaperSize(TPaperSize paper) {
  if (doc_) throw EPrinter("The paper cannot change while printing");
  if (paper == paper_) return;
  paper_ = paper;
  canvas_.SetHandle(0);
  info_.reset();
}

TStrings& TPrinter::Fonts() {
  if (!fonts_) {
    fonts_ = std::make_unique<TStringList>();
    fonts_->SetSorted(true);
    fonts_->SetDuplicates(dupIgnore);
    FcInit();
    for (const std::string& family : InstalledFontFamilies(false)) fonts_->Add(Utf8ToAnsi(family));
  }
  return *fonts_;
}

TStrings& TPrinter::Printers() {
  if (!printers_) RefreshPrinters();
  return *printers_;
}

void TPrinter::RefreshPrinters() {
  if (!printers_) printers_ = std::make_unique<TStringList>();
  printers_->Clear();
  // Older print systems lack -e; -p names every printer there too.
  TRunResult r = RunProgram({"lpstat", "-e"}, TRunMode::Capture);
  if (!r.started || r.exitCode != 0) r = RunProgram({"lpstat", "-p"}, TRunMode::Capture);
  if (!r.started || r.exitCode != 0) return;
  for (const std::string& name : ParsePrinterList(r.output)) printers_->Add(name);
}

void TPrinter::SetPdfDestination(const std::string& fileName) {
  destination_ = TPrintDestination::Pdf;
  pdfFile_ = fileName;
}

void TPrinter::SetPrinterDestination(const std::string& name) {
  if (!ValidPrinterName(name)) throw EPrinter("Printer name is not valid");
  destination_ = TPrintDestination::Printer;
  printerName_ = name;
}

TPrinter& Printer() {
  static TPrinter p;
  return p;
}
