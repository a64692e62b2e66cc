// Scrolling controls: the ranges, the window's scroll bars and the children
// moved under them.
#include <algorithm>
#include <cassert>

#include "platform/gui/forms.h"
#include "platform/ws/scrollbar.h"

namespace {

// Counts a nesting level for the life of the scope.
struct TNesting {
  explicit TNesting(Integer& n) : n_(n) { ++n_; }
  ~TNesting() { --n_; }
  TNesting(const TNesting&) = delete;
  TNesting& operator=(const TNesting&) = delete;
  Integer& n_;
};

}  // namespace

// ---- TControlScrollBar ---------------------------------------------------------------------

void TControlScrollBar::SetRange(Integer value) {
  value = std::max(value, 0);
  if (value == range_) return;
  range_ = value;
  control_->UpdateScrollBars();
}

void TControlScrollBar::SetVisible(bool value) {
  if (value == visible_) return;
  visible_ = value;
  control_->UpdateScrollBars();
}

void TControlScrollBar::SetPosition(Integer value) {
  const Integer last = shown_ ? std::max(range_ - page_, 0) : 0;
  value = std::clamp(value, 0, last);
  if (value == position_) return;
  const Integer delta = position_ - value;
  position_ = value;
  if (kind_ == sbHorizontal)
    control_->ScrollBy(delta, 0);
  else
    control_->ScrollBy(0, delta);
  if (shown_ && control_->HandleAllocated())
    SetScrollPos(control_->Handle(), kind_ == sbHorizontal ? SB_HORZ : SB_VERT, value, true);
}

void TControlScrollBar::Assign(TPersistent* source) {
  auto* other = dynamic_cast<TControlScrollBar*>(source);
  if (!other) {
    TPersistent::Assign(source);
    return;
  }
  increment_ = other->increment_;
  visible_ = other->visible_;
  range_ = other->range_;
  control_->UpdateScrollBars();
  SetPosition(other->position_);
}

void TControlScrollBar::ScrollMessage(Word code, Integer thumbPos) {
  // A page step leaves a tenth of the view in sight.
  const Integer page = std::max(page_ * 9 / 10, 1);
  switch (code) {
    case SB_LINEUP: SetPosition(position_ - increment_); break;
    case SB_LINEDOWN: SetPosition(position_ + increment_); break;
    case SB_PAGEUP: SetPosition(position_ - page); break;
    case SB_PAGEDOWN: SetPosition(position_ + page); break;
    case SB_THUMBPOSITION:
    case SB_THUMBTRACK: SetPosition(thumbPos); break;
    case SB_TOP: SetPosition(0); break;
    case SB_BOTTOM: SetPosition(range_); break;
    default: break;
  }
}

// ---- TScrollingWinControl ----------------------------------------------------------------------

TScrollingWinControl::TScrollingWinControl(TComponent* owner)
    : TWinControl(owner),
      horz_(std::make_unique<TControlScrollBar>(this, sbHorizontal)),
      vert_(std::make_unique<TControlScrollBar>(this, sbVertical)) {}

TScrollingWinControl::~TScrollingWinControl() = default;

void TScrollingWinControl::SetAutoScroll(bool value) {
  if (value == autoScroll_) return;
  autoScroll_ = value;
  if (!value) {
    horz_->range_ = 0;
    vert_->range_ = 0;
  }
  UpdateScrollBars();
}

void TScrollingWinControl::CalcAutoRange() {
  // Measured in the unscrolled area: a child's edge plus what is scrolled off.
  Integer right = 0, bottom = 0;
  for (Integer i = 0; i < ControlCount(); ++i) {
    TControl* c = Controls(i);
    if (!c->Visible() || c->Align() != alNone) continue;
    right = std::max(right, c->Left() + c->Width() + horz_->position_);
    bottom = std::max(bottom, c->Top() + c->Height() + vert_->position_);
  }
  horz_->range_ = right;
  vert_->range_ = bottom;
}

void TScrollingWinControl::ScrollBy(Integer dx, Integer dy) {
  if (dx == 0 && dy == 0) return;
  TNesting nesting(updating_);
  std::vector<TControl*> children;
  for (Integer i = 0; i < ControlCount(); ++i) children.push_back(Controls(i));
  for (TControl* c : children)
    if (c->Align() == alNone) c->SetBounds(c->Left() + dx, c->Top() + dy, c->Width(), c->Height());
  Invalidate();
}

void TScrollingWinControl::UpdateScrollBars() {
  if (updating_) return;
  const RECT before = ClientRect();
  {
    TNesting nesting(updating_);
    if (autoScroll_) CalcAutoRange();
    // The client area without bars: each bar shown takes its width off it.
    Integer fullW = before.right, fullH = before.bottom;
    const Integer barW = GetSystemMetrics(SM_CXVSCROLL);
    const Integer barH = GetSystemMetrics(SM_CYHSCROLL);
    if (HandleAllocated()) {
      if (IsScrollBarShown(Handle(), SB_VERT)) fullW += barW;
      if (IsScrollBarShown(Handle(), SB_HORZ)) fullH += barH;
    }
    // Each bar needed narrows the other's extent; starting from none, a bar
    // once needed stays needed, so this settles within three rounds.
    bool needH = false, needV = false;
    for (int round = 0; round < 3; ++round) {
      const Integer w = fullW - (needV ? barW : 0), h = fullH - (needH ? barH : 0);
      const bool nh = horz_->visible_ && horz_->range_ > w;
      const bool nv = vert_->visible_ && vert_->range_ > h;
      if (nh == needH && nv == needV) break;
      needH = nh;
      needV = nv;
    }
    horz_->page_ = std::max(fullW - (needV ? barW : 0), 0);
    vert_->page_ = std::max(fullH - (needH ? barH : 0), 0);
    horz_->shown_ = needH;
    vert_->shown_ = needV;
    for (TControlScrollBar* bar : {horz_.get(), vert_.get()}) {
      // A shorter range or a hidden bar brings the position back within it.
      const Integer last = bar->shown_ ? std::max(bar->range_ - bar->page_, 0) : 0;
      if (bar->position_ > last) {
        const Integer delta = bar->position_ - last;
        bar->position_ = last;
        if (bar->kind_ == sbHorizontal)
          ScrollBy(delta, 0);
        else
          ScrollBy(0, delta);
      }
      assert(bar->position_ >= 0 && bar->position_ <= std::max(bar->range_ - bar->page_, 0));
      if (!HandleAllocated()) continue;
      SCROLLINFO si;
      si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
      si.nMin = 0;
      if (bar->shown_) {
        si.nMax = bar->range_ - 1;
        si.nPage = static_cast<UINT>(bar->page_);
        si.nPos = bar->position_;
      } else {
        si.nMax = 0;  // one unit on a page of one: no bar
        si.nPage = 1;
      }
      SetScrollInfo(Handle(), bar->kind_ == sbHorizontal ? SB_HORZ : SB_VERT, &si, true);
    }
  }
  // A bar that came or went changed the client area: lay out again. Inside
  // a layout this only marks it wanted; AlignControls does it itself.
  if (ClientRect() != before) Realign();
}

void TScrollingWinControl::AlignControls(TControl* control, RECT& rect) {
  TWinControl::AlignControls(control, rect);
  const RECT before = ClientRect();
  UpdateScrollBars();
  RECT after = ClientRect();
  if (after != before) {
    TWinControl::AlignControls(control, after);
    UpdateScrollBars();
  }
}

void TScrollingWinControl::CreateWnd() {
  TWinControl::CreateWnd();
  UpdateScrollBars();
}

void TScrollingWinControl::UnalignedChildChanged(TControl*) {
  if (autoScroll_) UpdateScrollBars();
}

void TScrollingWinControl::WndProc(TMessage& m) {
  switch (m.Msg) {
    case WM_HSCROLL:
    case WM_VSCROLL: {
      TControlScrollBar* bar = m.Msg == WM_HSCROLL ? horz_.get() : vert_.get();
      const auto code = LOWORD(static_cast<uint64_t>(m.WParam));
      Integer thumb = HIWORD(static_cast<uint64_t>(m.WParam));
      // The message carries 16 bits of the thumb; a longer range reads it whole.
      SCROLLINFO si;
      si.fMask = SIF_TRACKPOS;
      if (bar->range_ > 0xFFFF && HandleAllocated() &&
          GetScrollInfo(Handle(), m.Msg == WM_HSCROLL ? SB_HORZ : SB_VERT, &si))
        thumb = si.nTrackPos;
      bar->ScrollMessage(code, thumb);
      m.Result = 0;
      return;
    }
    default: break;
  }
  TWinControl::WndProc(m);
  if (m.Msg == WM_SIZE && !updating_) UpdateScrollBars();
}
