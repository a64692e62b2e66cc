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
  memo->Clear();
  if (bytes.empty()) return;
  TStringStream in(bytes);
  memo->LoadFromStream(in);
}

std::string SavePageText(TRtMemo* memo) {
  TStringStream out("");
  memo->SaveToStream(out);
  return out.DataString();
}

void ClearPage(TRtMemo* memo) { memo->Clear(); }

}  // namespace jr
