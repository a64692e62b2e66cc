/*
 * Draws and runs bitmap buttons and speed buttons around one shared glyph painter, TButtonGlyph. A
 * glyph bitmap is a strip of up to four images: up, disabled, pressed, and (for speed buttons)
 * down. Draw lays the image and caption out side by side or stacked, picks the image by state and
 * paints both. TSpeedButton tracks its own mouse press in dragging_ and pressed_. It keeps the
 * buttons with the same group index on one parent so that at most one is down, raising the others
 * whenever one goes down.
 */
#include "platform/gui/buttons.h"

#include <algorithm>

namespace {

bool Inside(const RECT& r, Integer x, Integer y) {
  return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}

SIZE CaptionSize(TCanvas* canvas, const std::string& caption) {
  if (caption.empty()) return SIZE{0, 0};
  RECT calc{0, 0, 0, 0};
  // DrawText measures with whatever font the device context holds, so the canvas must select its
  // font first.
  canvas->TextExtent("");  // selects the font
  ::DrawText(canvas->Handle(), caption.data(), static_cast<int>(caption.size()), &calc,
             DT_SINGLELINE | DT_CALCRECT);
  return SIZE{calc.right - calc.left, calc.bottom - calc.top};
}

// Takes a copy of `bitmap`; a strip of one to four square images sets the
// number of glyphs.
void LoadGlyph(TButtonGlyph& glyph, TBitmap* bitmap) {
  glyph.Glyph()->Assign(bitmap);
  if (bitmap && !bitmap->Empty() && bitmap->Height() > 0) {
    // The strip is cut into square images. For example, a 64x16 bitmap gives 4 glyphs, while 40x16
    // (not a whole multiple) or 80x16 (five) leaves the count unchanged.
    Integer n = bitmap->Width() / bitmap->Height();
    if (n >= 1 && n <= 4 && bitmap->Width() % bitmap->Height() == 0) glyph.SetNumGlyphs(n);
  }
}

}  // namespace

// ---- TButtonGlyph ---------------------------------------------------------------------

TButtonGlyph::TButtonGlyph() : glyph_(std::make_unique<TBitmap>()) {
  // Forwards changes of the stored bitmap so an owning button can repaint.
  glyph_->OnChange = [this](TObject* sender) {
    if (OnChange) OnChange(sender);
  };
}

void TButtonGlyph::Draw(TCanvas* canvas, const RECT& client, const std::string& caption,
                        TButtonLayout layout, Integer margin, Integer spacing, Integer index,
                        bool enabled, TColor textColor) {
  SIZE glyph{0, 0};
  if (!glyph_->Empty()) glyph = SIZE{glyph_->Width() / numGlyphs_, glyph_->Height()};
  SIZE text = CaptionSize(canvas, caption);
  bool vertical = layout == blGlyphTop || layout == blGlyphBottom;
  // Without both a glyph and a caption there is nothing to separate, so no spacing is added.
  if (glyph.cx == 0 || text.cx == 0) spacing = 0;
  Integer cw = client.Width(), ch = client.Height();
  Integer total = vertical ? glyph.cy + spacing + text.cy : glyph.cx + spacing + text.cx;
  Integer avail = vertical ? ch : cw;
  // A negative margin centres the pair. For example, 75 pixels available and 16+4+40=60 needed
  // gives a start of 7.
  Integer start = margin < 0 ? (avail - total) / 2 : margin;
  POINT gp, tp;
  if (vertical) {
    gp.x = client.left + (cw - glyph.cx) / 2;
    tp.x = client.left + (cw - text.cx) / 2;
    if (layout == blGlyphTop) {
      gp.y = client.top + start;
      tp.y = gp.y + glyph.cy + spacing;
    } else {
      tp.y = client.top + start;
      gp.y = tp.y + text.cy + spacing;
    }
  } else {
    gp.y = client.top + (ch - glyph.cy) / 2;
    tp.y = client.top + (ch - text.cy) / 2;
    if (layout == blGlyphLeft) {
      gp.x = client.left + start;
      tp.x = gp.x + glyph.cx + spacing;
    } else {
      tp.x = client.left + start;
      gp.x = tp.x + text.cx + spacing;
    }
  }
  if (glyph.cx > 0) {
    // Index 0 is up, 1 disabled, 2 pressed and 3 down. A state beyond the strip falls back to the
    // last image.
    Integer image = std::min(index, numGlyphs_ - 1);
    // A down state without its own image uses the pressed one, or the last one if there is no
    // pressed image. With 3 glyphs, index 3 draws image 2.
    if (index == 3 && numGlyphs_ < 4) image = std::min<Integer>(2, numGlyphs_ - 1);
    if (!enabled && numGlyphs_ < 2) image = 0;
    RECT src{image * glyph.cx, 0, (image + 1) * glyph.cx, glyph.cy};
    RECT dst{gp.x, gp.y, gp.x + glyph.cx, gp.y + glyph.cy};
    // The glyph's bottom-left pixel is taken as its background colour, so pixels of that colour
    // are not copied.
    TColor transparent = glyph_->Canvas()->Pixel(0, glyph.cy - 1);
    canvas->BrushCopy(dst, glyph_.get(), src, transparent);
  }
  if (text.cx > 0) {
    RECT tr{tp.x, tp.y, tp.x + text.cx, tp.y + text.cy};
    canvas->TextExtent("");
    HDC dc = canvas->Handle();
    // Transparent mode and the chosen text colour are set only for this draw, then put back,
    // because the canvas's DC is shared with other painting.
    int oldMode = SetBkMode(dc, TRANSPARENT);
    COLORREF oldColor = SetTextColor(dc, ColorToRGB(enabled ? textColor : clGrayText));
    ::DrawText(dc, caption.data(), static_cast<int>(caption.size()), &tr, DT_SINGLELINE);
    SetTextColor(dc, oldColor);
    SetBkMode(dc, oldMode);
  }
}

// ---- TBitBtn --------------------------------------------------------------------------

TBitBtn::TBitBtn(TComponent* owner) : TButton(owner) {
  glyph_.OnChange = [this](TObject*) { Invalidate(); };
}

void TBitBtn::SetGlyph(TBitmap* bitmap) {
  LoadGlyph(glyph_, bitmap);
  Invalidate();
}

void TBitBtn::SetNumGlyphs(Integer value) {
  glyph_.SetNumGlyphs(value);
  Invalidate();
}

void TBitBtn::SetKind(TBitBtnKind value) {
  if (value == kind_) return;
  kind_ = value;
  struct TKindInfo {
    const char* caption;
    TModalResult result;
  };
  static const TKindInfo kInfo[] = {
      {"", mrNone},          {"OK", mrOk},         {"Cancel", mrCancel}, {"&Help", mrNone},
      {"&Yes", mrYes},       {"&No", mrNo},        {"&Close", mrNone},   {"Abort", mrAbort},
      {"&Retry", mrRetry},   {"&Ignore", mrIgnore}, {"&All", mrAll},
  };
  if (value == bkCustom) return;
  // kInfo is indexed by the kind's value, so its rows follow the order of the kinds. bkCustom
  // returns above and keeps the caption and result the user set.
  SetCaption(kInfo[value].caption);
  SetModalResult(kInfo[value].result);
  SetDefault(value == bkOK || value == bkYes);
  SetCancel(value == bkCancel || value == bkNo);
}

void TBitBtn::SetLayout(TButtonLayout value) {
  layout_ = value;
  Invalidate();
}

void TBitBtn::SetMargin(Integer value) {
  margin_ = std::max(-1, value);
  Invalidate();
}

void TBitBtn::SetSpacing(Integer value) {
  spacing_ = value;
  Invalidate();
}

void TBitBtn::Click() {
  if (kind_ == bkClose) {
    // A Close button on a form closes that form and calls TControl::Click, skipping
    // TButton::Click. Without a parent form it falls through to the ordinary click.
    if (TForm* form = GetParentForm(this)) {
      form->Close();
      TControl::Click();
      return;
    }
  }
  if (kind_ == bkHelp) {
    Integer context = HelpContext();
    // With no context of its own, a Help button takes its form's context. A context of 0 shows no
    // help.
    if (context == 0) {
      if (TForm* form = GetParentForm(this)) context = form->HelpContext();
    }
    if (context != 0 && Application) Application->HelpContext(context);
  }
  TButton::Click();
}

void TBitBtn::DrawContent(TCanvas* canvas, RECT r, bool pressed) {
  if (pressed) {
    r.left += 1;
    r.top += 1;
    r.right += 1;
    r.bottom += 1;
  }
  // Maps Enabled and pressed to glyph index 1, 2 or 0. Bitmap buttons never ask for the down
  // image.
  glyph_.Draw(canvas, r, Caption(), layout_, margin_, spacing_, Enabled() ? (pressed ? 2 : 0) : 1,
              Enabled(), Font()->Color());
}

// ---- TSpeedButton ---------------------------------------------------------------------

TSpeedButton::TSpeedButton(TComponent* owner) : TGraphicControl(owner) {
  // The click comes from MouseUp, after the group has changed.
  SetControlStyle((ControlStyle() & ~csClickEvents) | csCaptureMouse | csDoubleClicks);
  SetParentColor(false);
  SetColor(clBtnFace);
  SetBounds(0, 0, 23, 22);
  glyph_.OnChange = [this](TObject*) { Invalidate(); };
}

void TSpeedButton::SetGroupIndex(Integer value) {
  if (value == groupIndex_) return;
  groupIndex_ = value;
  // Leaving all groups also puts the button up, because an ungrouped button can never stay down.
  if (groupIndex_ == 0 && down_) {
    down_ = false;
    Invalidate();
  }
  // If this button is down, joining a group raises any other down button of that group.
  UpdateGroup();
}

void TSpeedButton::SetAllowAllUp(bool value) {
  if (value == allowAllUp_) return;
  allowAllUp_ = value;
  // The whole group shares the setting.
  if (groupIndex_ != 0 && Parent()) {
    for (Integer i = 0; i < Parent()->ControlCount(); ++i) {
      auto* b = dynamic_cast<TSpeedButton*>(Parent()->Controls(i));
      if (b && b != this && b->groupIndex_ == groupIndex_) b->allowAllUp_ = value;
    }
  }
}

void TSpeedButton::SetDown(bool value) {
  // Only grouped buttons can be down.
  if (groupIndex_ == 0) value = false;
  if (value == down_) return;
  // A down button goes up only when the group allows all buttons up. Otherwise it stays down until
  // another button in the group goes down.
  if (down_ && !allowAllUp_) return;
  down_ = value;
  Invalidate();
  if (value) UpdateGroup();
}

void TSpeedButton::UpdateGroup() {
  // Clears down_ directly on the others instead of calling SetDown, which would refuse when
  // allowAllUp_ is false.
  if (groupIndex_ == 0 || !down_ || !Parent()) return;
  for (Integer i = 0; i < Parent()->ControlCount(); ++i) {
    auto* b = dynamic_cast<TSpeedButton*>(Parent()->Controls(i));
    if (b && b != this && b->groupIndex_ == groupIndex_ && b->down_) {
      b->down_ = false;
      b->Invalidate();
    }
  }
}

void TSpeedButton::SetFlat(bool value) {
  flat_ = value;
  Invalidate();
}

void TSpeedButton::SetGlyph(TBitmap* bitmap) {
  LoadGlyph(glyph_, bitmap);
  Invalidate();
}

void TSpeedButton::SetNumGlyphs(Integer value) {
  glyph_.SetNumGlyphs(value);
  Invalidate();
}

void TSpeedButton::SetLayout(TButtonLayout value) {
  layout_ = value;
  Invalidate();
}

void TSpeedButton::SetMargin(Integer value) {
  margin_ = std::max(-1, value);
  Invalidate();
}

void TSpeedButton::SetSpacing(Integer value) {
  spacing_ = value;
  Invalidate();
}

void TSpeedButton::Paint() {
  TCanvas* c = Canvas();
  RECT r = ClientRect();
  bool pressed = Pressed();
  c->Brush()->SetStyle(bsSolid);
  // A button that stays down shows a lighter face.
  c->Brush()->SetColor(down_ && !pressed_ ? cl3DLight : Color());
  c->FillRect(r);
  if (!flat_ || pressed) {
    RECT e = r;
    DrawEdge(c->Handle(), &e, pressed ? EDGE_SUNKEN : EDGE_RAISED, BF_RECT);
  } else if (mouseInControl_ && Enabled()) {
    // A flat button shows that it can be clicked while the mouse is over it.
    RECT e = r;
    DrawEdge(c->Handle(), &e, BDR_RAISEDINNER, BF_RECT);
  }
  RECT inner{r.left + 2, r.top + 2, r.right - 2, r.bottom - 2};
  if (pressed) {
    inner.left += 1;
    inner.top += 1;
    inner.right += 1;
    inner.bottom += 1;
  }
  // Disabled beats down, and down beats a press in progress.
  Integer index = !Enabled() ? 1 : down_ ? 3 : pressed_ ? 2 : 0;
  glyph_.Draw(c, inner, Caption(), layout_, margin_, spacing_, index, Enabled(), Font()->Color());
}

void TSpeedButton::MouseDown(TMouseButton button, TShiftState shift, Integer x, Integer y) {
  TGraphicControl::MouseDown(button, shift, x, y);
  // dragging_ starts the tracking of a left-button press that MouseMove and MouseUp follow.
  if (button != mbLeft || !Enabled()) return;
  dragging_ = true;
  pressed_ = true;
  Invalidate();
}

void TSpeedButton::MouseMove(TShiftState shift, Integer x, Integer y) {
  TGraphicControl::MouseMove(shift, x, y);
  if (!dragging_) return;
  bool inside = Inside(ClientRect(), x, y);
  // Dragging out of the button shows it raised and dragging back in shows it pressed. Only a
  // change repaints.
  if (inside != pressed_) {
    pressed_ = inside;
    Invalidate();
  }
}

void TSpeedButton::MouseUp(TMouseButton button, TShiftState shift, Integer x, Integer y) {
  TGraphicControl::MouseUp(button, shift, x, y);
  if (button != mbLeft || !dragging_) return;
  dragging_ = false;
  pressed_ = false;
  // The release counts as a click only inside the button.
  bool doClick = Inside(ClientRect(), x, y);
  // The toggle happens before Click, so handlers see the new down state. Turning off obeys the
  // allow-all-up rule in SetDown.
  if (doClick && groupIndex_ != 0) SetDown(!down_);
  Invalidate();
  if (doClick) Click();
}

void TSpeedButton::WndProc(TMessage& m) {
  if (m.Msg == CM_DIALOGCHAR) {
    // An accelerator runs the click only on an enabled, visible button whose parent is showing. In
    // every case the message is kept from the base handler.
    if (IsAccel(static_cast<Word>(m.WParam), Caption()) && Enabled() && Visible() && Parent() &&
        Parent()->Showing()) {
      Click();
      m.Result = 1;
    }
    return;
  }
  if (m.Msg == CM_ENABLEDCHANGED || m.Msg == CM_MOUSERELEASED) {
    // A disable or a released capture ends any press in progress, so the button does not stay
    // drawn pressed.
    if (pressed_) Invalidate();
    pressed_ = dragging_ = false;
  }
  if (m.Msg == CM_MOUSEENTER || m.Msg == CM_MOUSELEAVE) {
    mouseInControl_ = m.Msg == CM_MOUSEENTER;
    // Only a flat, enabled button looks different under the mouse, so only it repaints on enter or
    // leave.
    if (flat_ && Enabled()) Invalidate();
  }
  TGraphicControl::WndProc(m);
}
