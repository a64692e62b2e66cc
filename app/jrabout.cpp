/*
 * Builds the about box entirely in code: a fixed dialog centred on the screen, a large bold
 * product name, a version line, a wrapped legal note, two link controls and one button. Every
 * control is owned by the form and parented to it, so the form frees them.
 */
#include "app/jrabout.h"

#include "controls/ovcurl.h"

TfmAbout::TfmAbout(TComponent* owner) : TForm(owner) {
  SetName("fmAbout");
  SetCaption("About Quorvel");
  SetBorderStyle(bsDialog);
  SetPosition(poScreenCenter);
  // Only the size is set here, and the position is kept; poScreenCenter then places the box.
  SetBounds(Left(), Top(), 340, 250);
  Font()->SetName("MS Sans Serif");
  // A negative font height gives the character height in pixels rather than the cell height.
  Font()->SetHeight(-11);

  ProductName = new TLabel(this);
  ProductName->SetParent(this);
  ProductName->SetCaption("Quorvel");
  ProductName->Font()->SetHeight(-24);
  ProductName->Font()->SetStyle(fsBold);
  ProductName->SetBounds(16, 12, 300, 30);
  Version = new TLabel(this);
  Version->SetParent(this);
  Version->SetCaption("Version 2.0");
  Version->SetBounds(16, 46, 300, 13);
  Warning = new TLabel(this);
  Warning->SetParent(this);
  // Wrapped by the label, so the lines break within the form whatever the
  // width of the type drawn.
  Warning->SetCaption(
      "Warning: this computer program is protected by copyright law "
      "and international treaties. Unauthorized reproduction or "
      "distribution of this program, or any portion of it, may result "
      "in severe civil and criminal penalties.");
  Warning->SetWordWrap(true);
  Warning->SetBounds(16, 64, 310, 70);
  // The link controls take only a URL and bounds here; the text they show comes from their own
  // code.
  WebLink = new TOvcURL(this);
  WebLink->SetParent(this);
  WebLink->SetURL("http://www.example.org");
  WebLink->SetBounds(16, 140, 300, 16);
  MailLink = new TOvcURL(this);
  MailLink->SetParent(this);
  MailLink->SetURL("mailto:journal@example.org");
  MailLink->SetBounds(16, 160, 300, 16);
  OKButton = new TButton(this);
  OKButton->SetParent(this);
  OKButton->SetCaption("OK");
  OKButton->SetDefault(true);
  // The same button is both default and cancel, so Enter and Esc each close the box with mrOk.
  OKButton->SetCancel(true);
  OKButton->SetModalResult(mrOk);
  OKButton->SetBounds(130, 186, 75, 25);
}
