/*
 * Lays out the server-selection form in code: a bevel framing a label and a drop-down list of
 * names, with an OK button beside it.
 */
#include "db/client/ffpksrdg.h"

TFFPickServerDlg::TFFPickServerDlg(TComponent* owner) : TForm(owner) {
  SetBorderStyle(bsDialog);
  SetBorderIcons(0);
  SetFormStyle(fsStayOnTop);
  SetPosition(poScreenCenter);
  SetCaption("FF Server Selection");
  SetClientWidth(432);
  SetClientHeight(73);

  Bevel1 = new TBevel(this);
  Bevel1->SetParent(this);
  Bevel1->SetBounds(8, 8, 329, 57);

  Label1 = new TLabel(this);
  Label1->SetParent(this);
  Label1->SetBounds(20, 29, 50, 13);
  Label1->SetCaption("Login to:");

  CBNames = new TComboBox(this);
  CBNames->SetParent(this);
  CBNames->SetBounds(76, 25, 249, 21);
  // csDropDownList lets the user choose only among listed names, never type one.
  CBNames->SetStyle(csDropDownList);
  CBNames->SetTabOrder(0);

  OKBtn = new TBitBtn(this);
  OKBtn->SetParent(this);
  OKBtn->SetBounds(348, 8, 75, 25);
  OKBtn->SetKind(bkOK);
  OKBtn->SetTabOrder(1);
}
