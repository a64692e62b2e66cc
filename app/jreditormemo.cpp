/*
 * Creates the editor's page memo and moves its text to and from byte strings through string
 * streams, in the memo's own format, so callers never include the memo's header. Printing builds a
 * memo printer for each call with fixed margins, a centred header and footer, and small fonts.
 */
#include "app/jreditormemo.h"

#include "memo/rtmemoctl.h"
#include "platform/rtl/streams.h"

namespace jr {

TRtMemo* MakePageMemo(TComponent* owner) {
  auto* m = new TRtMemo(owner);
  m->SetColor(clWhite);
  m->Font()->SetName("Arial");
  m->Font()->SetHeight(-11);
  m->SetWordWrap(true);
  m->SetHelpContext(21);
  return m;
}

TCustomControl* MemoControl(TRtMemo* memo) { return memo; }

void LoadPageText(TRtMemo* memo, const std::string& bytes) {
  // Clearing first makes empty bytes leave an empty page rather than the text of the date shown
  // before.
  memo->Clear();
  if (bytes.empty()) return;
  TStringStream in(bytes);
  memo->LoadFromStream(in);
  // A page opened again is written on after what it holds: typing must not
  // go in front of the day's words.
  memo->SetSelStart(memo->TextLength());
  ScrollToCaret(memo);
}

void ScrollToCaret(TRtMemo* memo) { memo->ScrollCaretIntoView(); }

std::string SavePageText(TRtMemo* memo) {
  TStringStream out("");
  memo->SaveToStream(out);
  return out.DataString();
}

void ClearPage(TRtMemo* memo) { memo->Clear(); }

}  // namespace jr

#include "memo/rtmprint.h"

namespace jr {

// The printer has no owner and lives only for this call, so nothing from one print carries over to
// the next.
void PrintPage(TRtMemo* memo, const std::string& header, const std::string& footer) {
  TRtMemoPrinter printer(nullptr);
  printer.SetMemoToPrint(memo);
  printer.SetMarginLeft(0.75f);
  printer.SetMarginRight(0.5f);
  printer.SetMarginTop(0.75f);
  printer.SetMarginBottom(0.75f);
  printer.SetLineSpacing(-1.5f);
  printer.HeaderYPos = 0.4f;
  printer.FooterYPos = 0.4f;
  printer.HeaderAlign = taCenter;
  printer.FooterAlign = taCenter;
  for (TFont* f : {printer.HeaderFont(), printer.FooterFont()}) {
    f->SetName("MS Sans Serif");
    f->SetSize(8);
  }
  printer.StartingPageNumber = 1;
  printer.Header = header;
  printer.Footer = footer;
  printer.Print();
}

}  // namespace jr
