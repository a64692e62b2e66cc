/*
 * Reads the installed font families from fontconfig and merges faces into one entry per family
 * name, with flags for scalable, fixed and variable pitch. The result sits in one process-wide
 * cache, which is dropped when the source is replaced or a font-change message arrives. Each
 * picker filters the cached families by its category and pitch settings, sorts them and stores the
 * matching marker bitmap with each item for drawing. The chosen name is pushed to an optional
 * preview control; the picker watches that control through free notification so a freed control is
 * forgotten.
 */
#include "controls/ovcftcbx.h"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <map>

#include "controls/ovcmisc.h"
#include "platform/rtl/codepage.h"
#include "platform/ws/fonts.h"
#include "platform/ws/message.h"

namespace {

class TFontconfigSource : public TOvcFontSource {
 public:
  // A family is scalable if any of its faces is, and is marked fixed or variable for each kind of
  // face seen. A failed FcInit gives an empty list.
  std::vector<TOvcFontFamily> Families() override {
    std::map<std::string, TOvcFontFamily> byName;
    if (!FcInit()) return {};
    FcPattern* pat = FcPatternCreate();
    FcObjectSet* os = FcObjectSetBuild(FC_FAMILY, FC_SCALABLE, FC_SPACING, nullptr);
    // The empty pattern matches every installed face; only the family, scalable and spacing values
    // are asked for.
    FcFontSet* set = FcFontList(nullptr, pat, os);
    for (int i = 0; set != nullptr && i < set->nfont; ++i) {
      FcChar8* fam = nullptr;
      if (FcPatternGetString(set->fonts[i], FC_FAMILY, 0, &fam) != FcResultMatch || fam == nullptr)
        continue;
      const std::string name = Utf8ToAnsi(reinterpret_cast<const char*>(fam));
      TOvcFontFamily& f = byName[name];
      f.Name = name;
      FcBool scalable = FcFalse;
      if (FcPatternGetBool(set->fonts[i], FC_SCALABLE, 0, &scalable) == FcResultMatch && scalable)
        f.TrueType = true;
      // A face without a spacing value counts as proportional.
      int spacing = FC_PROPORTIONAL;
      FcPatternGetInteger(set->fonts[i], FC_SPACING, 0, &spacing);
      if (spacing == FC_MONO || spacing == FC_CHARCELL) {
        f.FixedPitch = true;
      } else {
        f.VariablePitch = true;
      }
    }
    if (set) FcFontSetDestroy(set);
    FcObjectSetDestroy(os);
    FcPatternDestroy(pat);
    // Names such as "Arial" that fonts can be made from on an installed
    // face are listed as well: a stored choice of "Arial" must find itself.
    for (const std::string& utf8 : FontFamilyNames()) {
      const std::string name = Utf8ToAnsi(utf8);
      if (byName.count(name) != 0) continue;
      // The alias takes the flags of the family its name resolves to, and is skipped when that
      // family is not listed.
      auto face = byName.find(Utf8ToAnsi(ResolveFontFamily(utf8)));
      if (face == byName.end()) continue;
      TOvcFontFamily f = face->second;
      f.Name = name;
      byName.emplace(name, std::move(f));
    }
    std::vector<TOvcFontFamily> out;
    out.reserve(byName.size());
    // The map yields names in byte order; the picker sorts them again, case-insensitively.
    for (auto& [name, f] : byName) {
      // A family with fixed and proportional faces is listed once, as a
      // variable-pitch family.
      if (f.FixedPitch && f.VariablePitch) f.FixedPitch = false;
      out.push_back(std::move(f));
    }
    return out;
  }
};

// valid is kept apart from the list, so a source that reports no families is still cached rather
// than asked on every call.
struct FontCache {
  std::unique_ptr<TOvcFontSource> source;
  std::vector<TOvcFontFamily> families;
  bool valid = false;
};

FontCache& Cache() {
  static FontCache cache;
  return cache;
}

}  // namespace

std::unique_ptr<TOvcFontSource> MakeFontconfigSource() { return std::make_unique<TFontconfigSource>(); }

// A nullptr source is stored as is; OvcFontFamilies makes a fontconfig source on its next call.
void SetOvcFontSource(std::unique_ptr<TOvcFontSource> source) {
  Cache().source = std::move(source);
  InvalidateOvcFontCache();
}

void InvalidateOvcFontCache() {
  Cache().families.clear();
  Cache().valid = false;
}

// The returned reference refers to the cached vector, which the next invalidation clears.
const std::vector<TOvcFontFamily>& OvcFontFamilies() {
  FontCache& c = Cache();
  if (!c.valid) {
    if (!c.source) c.source = MakeFontconfigSource();
    c.families = c.source->Families();
    c.valid = true;
  }
  return c.families;
}

TOvcFontComboBox::TOvcFontComboBox(TComponent* owner)
    : TOvcBaseComboBox(owner),
      trueType_(LoadControlBitmap("ORTRUETYPEFONT")),
      device_(LoadControlBitmap("ORDEVICEFONT")) {
  // White is the transparent colour of both markers, so only their drawing shows over the item
  // background.
  for (TBitmap* b : {trueType_.get(), device_.get()}) {
    b->SetTransparentColor(clWhite);
    b->SetTransparent(true);
  }
}

TOvcFontComboBox::~TOvcFontComboBox() {
  // Removing the free notification keeps a preview control freed later from notifying this
  // destroyed picker.
  if (previewControl_ != nullptr) previewControl_->RemoveFreeNotification(this);
}

std::string TOvcFontComboBox::FontName() const {
  // Items() is not const, hence the cast. With no selection the name is empty.
  return ItemIndex() < 0 ? std::string() : const_cast<TOvcFontComboBox*>(this)->Items()->Strings(ItemIndex());
}

bool TOvcFontComboBox::IsDeviceFont(const std::string& name) {
  // Names match case-insensitively. A name missing from the cache counts as not a device font, so
  // it is previewed in its own face.
  for (const TOvcFontFamily& f : OvcFontFamilies())
    if (AnsiCompareText(f.Name, name) == 0) return !f.TrueType;
  return false;
}

void TOvcFontComboBox::SetPreviewFont(bool value) {
  if (value == previewFont_) return;
  previewFont_ = value;
  Invalidate();
}

void TOvcFontComboBox::SetPreviewControl(TControl* value) {
  if (value == this || value == previewControl_) return;
  // The old control's notification is removed before the new one is registered, so only the
  // current control reports its destruction to Notification.
  if (previewControl_ != nullptr) previewControl_->RemoveFreeNotification(this);
  previewControl_ = value;
  if (previewControl_ != nullptr) previewControl_->FreeNotification(this);
}

void TOvcFontComboBox::Notification(TComponent* component, TOperation operation) {
  if (operation == opRemove && component != nullptr && component == previewControl_)
    previewControl_ = nullptr;
  TOvcBaseComboBox::Notification(component, operation);
}

void TOvcFontComboBox::CreateWnd() {
  TOvcBaseComboBox::CreateWnd();
  // filled_ keeps a recreated window from refilling the list. FillFontList sets it, so a list
  // already filled on loading is not filled again here.
  if (!filled_ && !ComponentState().Contains(csDesigning)) FillFontList();
}

// The category and pitch setters only store their values; this call applies them. A family is kept
// when its category matches and any of its pitch flags matches. A family with both kinds of face
// was reduced to variable pitch by the source, so it is left out under fpFixed.
void TOvcFontComboBox::FillFontList() {
  filled_ = true;
  // The name is read before the items are cleared, because clearing loses the selection.
  const std::string previous = FontName();
  ClearAllItems();
  std::vector<const TOvcFontFamily*> taken;
  for (const TOvcFontFamily& f : OvcFontFamilies()) {
    const bool category = f.TrueType ? (categories_ == fcAll || categories_ == fcTrueType)
                                     : (categories_ == fcAll || categories_ == fcDevice);
    const bool pitch =
        (f.VariablePitch && (pitches_ == TFontPitches::fpAll || pitches_ == TFontPitches::fpVariable)) ||
        (f.FixedPitch && (pitches_ == TFontPitches::fpAll || pitches_ == TFontPitches::fpFixed));
    if (category && pitch) taken.push_back(&f);
  }
  std::sort(taken.begin(), taken.end(), [](const TOvcFontFamily* a, const TOvcFontFamily* b) {
    return AnsiCompareText(a->Name, b->Name) < 0;
  });
  Items()->BeginUpdate();
  for (const TOvcFontFamily* f : taken)
    Items()->AddObject(f->Name, f->TrueType ? trueType_.get() : device_.get());
  Items()->EndUpdate();
  if (previous.empty()) return;
  const Integer i = Items()->IndexOf(previous);
  if (i >= 0) {
    SetItemIndex(i);
  } else {
    // The previous family is no longer listed, so the cleared selection is reported through the
    // change event.
    SetItemIndex(-1);
    Change();
  }
}

void TOvcFontComboBox::Loaded() {
  TOvcBaseComboBox::Loaded();
  if (!ComponentState().Contains(csDesigning)) FillFontList();
}

void TOvcFontComboBox::SelectionChanged() {
  TOvcBaseComboBox::SelectionChanged();
  UpdatePreviewControl();
}

void TOvcFontComboBox::KeyDown(Word& key, TShiftState shift) {
  // Tested before the base call, which receives the key by reference. The message is posted rather
  // than handled here, so the preview updates after the selection change the key causes.
  const bool upDown = key == VK_UP || key == VK_DOWN;
  TOvcBaseComboBox::KeyDown(key, shift);
  if (upDown && HandleAllocated()) PostMessage(Handle(), OM_FONTUPDATEPREVIEW, 0, 0);
}

void TOvcFontComboBox::UpdatePreviewControl() {
  if (previewControl_ == nullptr) return;
  const std::string name = FontName();
  if (!name.empty()) previewControl_->Font()->SetName(name);
}

void TOvcFontComboBox::WndProc(TMessage& m) {
  // The picker's own message is consumed and not passed on.
  if (m.Msg == OM_FONTUPDATEPREVIEW) {
    UpdatePreviewControl();
    return;
  }
  // Drops the shared cache and refills this picker before the base handling.
  if (m.Msg == WM_FONTCHANGE) {
    InvalidateOvcFontCache();
    FillFontList();
  }
  TOvcBaseComboBox::WndProc(m);
}

void TOvcFontComboBox::DrawItem(Integer index, RECT rect, TOwnerDrawState state) {
  DrawItemBackground(rect, state, index);
  if (index < 0 || index >= Items()->Count()) return;
  TCanvas* c = Canvas();
  const std::string name = Items()->Strings(index);
  // dynamic_cast ignores objects that are not bitmaps; an empty bitmap draws nothing and takes no
  // space.
  auto* marker = dynamic_cast<TBitmap*>(Items()->Objects(index));
  Integer x = rect.left + 2;
  if (marker != nullptr && !marker->Empty()) {
    c->Draw(x, rect.top + (rect.Height() - marker->Height()) / 2, marker);
    x += marker->Width() + 2;
  }
  // Device fonts are drawn in the canvas's current face. The text colour set for the item's state
  // is kept when the face changes.
  if (previewFont_ && !IsDeviceFont(name)) {
    const TColor color = c->Font()->Color();
    c->Font()->SetName(name);
    c->Font()->SetColor(color);
  }
  c->Brush()->SetStyle(bsClear);
  c->TextOut(x, rect.top + (rect.Height() - c->TextHeight(name)) / 2, name);
  c->Brush()->SetStyle(bsSolid);
}
