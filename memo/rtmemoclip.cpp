// The memo's clipboard commands and its default context menu.
#include "memo/rtmemoctl.h"
#include "platform/gui/clipbrd.h"
#include "platform/gui/menus.h"

namespace {

// Marks a copied column block, so that a paste inserts it as a block again:
// a registered format whose data is one byte of 2. Registered once.
UINT BlockFormat() {
  static const UINT format = RegisterClipboardFormat("IDE Block Type");
  return format;
}

}  // namespace

void TRtMemo::CopyToClipboard() {
  if (selLength_ == 0) return;
  std::string text;
  if (columnBlock_)
    text = ColumnBlockText();
  else if (Has(pmoPlainClipboard))
    text = StripStyleCodes(SelText());
  else
    text = SelText();
  TClipboard& c = Clipboard();
  c.Open();
  try {
    c.SetAsText(text);
    if (columnBlock_) c.SetAsHandle(BlockFormat(), std::string(1, '\x02'));
  } catch (...) {
    c.Close();
    throw;
  }
  c.Close();
}

void TRtMemo::CutToClipboard() {
  if (readOnly_ || displayOnly_ || selLength_ == 0) return;
  CopyToClipboard();
  SetSelTextBuf("");
}

void TRtMemo::PasteFromClipboard() {
  if (readOnly_ || displayOnly_) return;
  TSavedBlock saved;
  if (Has(pmoNoOverwriteBlocks)) saved = SaveBlock();
  TClipboard& c = Clipboard();
  bool column = false;
  if (Has(pmoBlockSelection) && c.HasFormat(BlockFormat())) {
    c.Open();
    const std::string mark = c.GetAsHandle(BlockFormat());
    c.Close();
    column = !mark.empty() && mark[0] == '\x02';
  }
  if (c.HasFormat(CF_TEXT)) {
    breakGrouping_ = true;
    // Text from other programs may break lines with a lone LF.
    const std::string text = NormalizeLineBreaks(c.AsText());
    if (column)
      PasteColumnBlock(text);
    else
      SetSelText(text);
    breakGrouping_ = true;
  }
  if (Has(pmoNoOverwriteBlocks)) RestoreBlock(saved);
}

TPopupMenu* TRtMemo::PrepareDefaultMenu() {
  if (defaultMenu_ == nullptr) {
    defaultMenu_ = new TPopupMenu(this);
    static const char* const kCaptions[] = {"&Undo", "&Redo", "-", "Cu&t", "&Copy", "&Paste", "-", "&Select all"};
    for (Integer i = 0; i < 8; ++i) {
      auto* item = new TMenuItem(defaultMenu_);
      item->SetCaption(kCaptions[i]);
      item->OnClick = [this, i](TObject*) { DefaultMenuCommand(i); };
      defaultMenu_->Items()->Add(item);
    }
  }
  TMenuItem* root = defaultMenu_->Items();
  const bool editable = !readOnly_ && !displayOnly_;
  const bool sel = selLength_ != 0;
  // Undo and Redo edit the text too, so a read-only memo offers neither.
  root->Items(0)->SetEnabled(CanUndo() && editable);
  root->Items(1)->SetEnabled(CanRedo() && editable);
  root->Items(3)->SetEnabled(sel && editable);
  root->Items(4)->SetEnabled(sel);
  root->Items(5)->SetEnabled(Clipboard().HasFormat(CF_TEXT) && editable);
  root->Items(7)->SetEnabled(true);
  return defaultMenu_;
}

void TRtMemo::DefaultMenuCommand(Integer index) {
  switch (index) {
    case 0: Undo(); break;
    case 1: Redo(); break;
    case 3: CutToClipboard(); break;
    case 4: CopyToClipboard(); break;
    case 5: PasteFromClipboard(); break;
    case 7: SelectAll(); break;
    default: break;
  }
}
