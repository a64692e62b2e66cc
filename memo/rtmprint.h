// The memo printer: prints a memo's text through the class library's
// printer, page by page, with header, footer, line or paragraph numbers and
// forced page breaks (a paragraph that starts with a form feed).
//
// The text is laid out again at printer resolution in a hidden memo of its
// own that holds a copy of the source's paragraphs (texts, runs and
// paragraph attributes), so the source's screen layout is untouched. Each
// body line is drawn by the memo's own line painter in printer mode.
// GUI thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "memo/rtmemoctl.h"

using Single = float;

class TRtMemoPrinter : public TComponent, public TRtMemoListener {
 public:
  explicit TRtMemoPrinter(TComponent* owner);
  ~TRtMemoPrinter() override;

  TRtMemo* MemoToPrint() const { return memo_; }
  void SetMemoToPrint(TRtMemo* memo);

  // Inches.
  Single MarginLeft() const { return marginLeft_; }
  Single MarginRight() const { return marginRight_; }
  Single MarginTop() const { return marginTop_; }
  Single MarginBottom() const { return marginBottom_; }
  void SetMarginLeft(Single v);
  void SetMarginRight(Single v);
  void SetMarginTop(Single v);
  void SetMarginBottom(Single v);
  // >= 0: inches per line; < 0: a multiple of the height of "A". A spacing
  // that comes to less than a pixel takes the height of "A", so lines never
  // print over each other.
  Single LineSpacing() const { return lineSpacing_; }
  void SetLineSpacing(Single v);
  Single HeaderYPos = 0.4f, FooterYPos = 0.4f;
  TAlignment HeaderAlign = taLeftJustify, FooterAlign = taLeftJustify;
  // "{p}" (its first occurrence) stands for the page number.
  std::string Header, Footer;
  TFont* HeaderFont() { return &headerFont_; }
  TFont* FooterFont() { return &footerFont_; }
  bool LineNumbers = false;
  bool ParagraphNumbers = false;
  bool PlainText() const { return plainText_; }
  void SetPlainText(bool v);
  bool WordWrap = true;
  Integer StartingPageNumber = 1;
  std::string PreviewTitle;
  TNotifyEvent OnFormatPrint;
  TNotifyEvent OnProgress;
  TNotifyEvent OnPreview;

  // Lays out and prints every page. Raises what the printer raises; the
  // document is ended and the progress event fired in any case.
  void Print();
  // Pages first..last (from 0).
  void PrintPages(Integer first, Integer last);

  // After layout.
  Integer PageCount();
  Integer LinesPerPage();
  // -1 when not printing.
  Integer CurrentPage() const { return currentPage_; }
  // The text line shown on page line `v` (pages times lines per page), -1
  // inside the filler a page break adds.
  Integer PageLineToTextLine(Integer v) const;

  void Notification(TComponent* component, TOperation operation) override;
  void MemoNotify(TRtMemo& memo, Integer mask) override;

 private:
  void DropCopy();
  void BuildCopy();
  void Layout();
  void Paginate();
  void PrintHeaderFooter(Integer page, bool header);
  void PrintBody(Integer page);

  TRtMemo* memo_ = nullptr;
  std::unique_ptr<TRtMemo> copy_;
  bool laidOut_ = false;
  Single marginLeft_ = 0.75f, marginRight_ = 0.5f, marginTop_ = 0.75f, marginBottom_ = 0.75f;
  Single lineSpacing_ = -1.5f;
  bool plainText_ = false;
  TFont headerFont_, footerFont_;

  // Page metrics read from the printer at layout.
  Integer physW_ = 0, physH_ = 0, offX_ = 0, offY_ = 0, ppiX_ = 600, ppiY_ = 600;
  Integer heightA_ = 1;
  Integer lineH_ = 1;      // pixels per printed line, >= 1
  Integer perPage_ = 1;    // lines per page, >= 1
  Integer pageCount_ = 1;  // >= 1
  Integer currentPage_ = -1;
  // Forced breaks: the text line each falls on and the filler lines it adds.
  std::vector<Integer> breaks_, filler_;
  Integer totalFiller_ = 0;
};
