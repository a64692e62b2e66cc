/*
 * Implements the base entry field, a single-line editor that keeps its own text, caret, selection
 * and first visible character and paints them using cached character widths. Keys are turned into
 * commands by the controller's command processor, and DoCommand hands those commands to
 * EditCommand. Focus messages run EnterField and LeaveField; leaving checks the contents through
 * CheckValue, and errors are reported by posting EF_REPORT_ERROR back to the field. Range limits
 * are stored as values and converted to and from text in the international number, date and time
 * forms. WndProc also answers the selection, modify and clipboard messages of a standard edit
 * control.
 */
#include "controls/ovcef.h"

#include <cassert>
#include <cmath>
#include <cstdio>

#include "controls/ovcintl.h"
#include "controls/ovcmisc.h"
#include "controls/ovcstr.h"
#include "controls/ovcstrres.h"
#include "platform/gui/clipbrd.h"
#include "platform/gui/menus.h"
#include "platform/ws/backend.h"
#include "platform/ws/input.h"
#include "platform/ws/message.h"

namespace {

// Upper bound for the text, the picture and MaxLength; CheckInvariants and SetMaxLength keep
// MaxLength within 1..255.
constexpr Integer kMaxText = 255;

Integer Len(const std::string& s) { return static_cast<Integer>(s.size()); }

// Treats every type code from dtLongInt to dtComp as a number, for the zero-display rule in
// GetDisplayText.
bool IsNumberType(Byte type) { return type >= dtLongInt && type <= dtComp; }

}  // namespace

TOvcBaseEntryField::TOvcBaseEntryField(TComponent* owner)
    : TOvcCustomControlEx(owner),
      borders_(std::make_unique<TOvcBorders>()),
      carets_(std::make_unique<TOvcCaretPair>(this)) {
  SetCursor(crIBeam);
  // Calls the base SetBounds directly, so the override does not switch AutoSize off while the
  // default size is set.
  TOvcCustomControlEx::SetBounds(Left(), Top(), 130, 25);
  SetParentColor(false);
  SetColor(clWindow);
  SetTabStop(true);
  // Each colour pair only repaints on change. A border change instead picks the border style,
  // because drawn borders replace the window's client edge, and recreates the window so that
  // CreateParams applies the new style.
  auto repaint = [this](TObject*) { Invalidate(); };
  disabledColors_.OnChange = repaint;
  errorColors_.OnChange = repaint;
  highlightColors_.OnChange = repaint;
  borders_->OnChange = [this](TObject*) {
    borderStyle_ = borders_->AnyEnabled() ? bsNone : bsSingle;
    if (HandleAllocated()) RecreateWnd();
  };
}

TOvcBaseEntryField::~TOvcBaseEntryField() {
  // The focus leaves first, while the field is whole, and without the leave
  // check: a check now would call the field back after it is gone.
  destroying_ = true;
  if (HandleAllocated() && Focused()) {
    // The focus goes to the parent form's window, or to no window when there is no form with a
    // handle.
    TForm* form = GetParentForm(this);
    ::SetFocus(form != nullptr && form->HandleAllocated() ? form->Handle() : 0);
  }
}

// The rules that every edit path must keep. DoCommand checks them after each command; as asserts,
// they are compiled out when NDEBUG is defined.
void TOvcBaseEntryField::CheckInvariants() const {
  assert(maxLength_ >= 1 && maxLength_ <= kMaxText);
  assert(Len(text_) <= maxLength_);
  assert(caret_ >= 0 && caret_ <= Len(text_));
  assert(selStart_ >= 0 && selStart_ <= selEnd_ && selEnd_ <= Len(text_));
  assert(firstVisible_ >= 0 && firstVisible_ <= Len(text_));
}

// ---- window ------------------------------------------------------------------------------

void TOvcBaseEntryField::CreateParams(TCreateParams& params) {
  TOvcCustomControlEx::CreateParams(params);
  // A single border is drawn by the window system as a sunken client edge.
  if (borderStyle_ == bsSingle) params.ExStyle |= WS_EX_CLIENTEDGE;
  // A MaxLength of 0 takes the picture's length, at least 1, when the window is made.
  if (maxLength_ == 0) maxLength_ = MaxI(1, Len(picture_));
}

void TOvcBaseEntryField::CreateWnd() {
  TOvcCustomControlEx::CreateWnd();
  // A new window starts with the caret, the scroll position and the selection at the start of the
  // text.
  caret_ = 0;
  firstVisible_ = 0;
  selStart_ = selEnd_ = 0;
  // An input-required field that is not a string starts uninitialised, so an untouched value fails
  // the required check in ContentsError.
  if (HasOption(efoInputRequired) && dataType_ != dtString) uninitialized_ = true;
  NormalizeOptions();
  AdjustHeight();
}

void TOvcBaseEntryField::SetBounds(Integer left, Integer top, Integer width, Integer height) {
  // Any explicit change of height turns AutoSize off; AdjustHeight and the constructor go around
  // this through the base SetBounds.
  if (height != Height()) autoSize_ = false;
  TOvcCustomControlEx::SetBounds(left, top, width, height);
}

void TOvcBaseEntryField::FontChanged() {
  TOvcCustomControlEx::FontChanged();
  // Clears the width cache and the font height, so that PrefixWidths and TextTop measure again in
  // the new font.
  charWidth_.fill(0);
  fontHeight_ = 0;
  prefixValid_ = false;
  AdjustHeight();
  Invalidate();
}

void TOvcBaseEntryField::AdjustHeight() {
  if (!autoSize_) return;
  TBitmap measure;
  measure.SetSize(1, 1);
  measure.Canvas()->SetFont(Font());
  // The height is the font's "Wy" height plus 8 with the client edge, or plus 6 without it; a
  // 13-pixel font gives 21 or 19.
  const Integer h = measure.Canvas()->TextHeight("Wy") + (borderStyle_ == bsSingle ? 8 : 6);
  if (h != Height()) TOvcCustomControlEx::SetBounds(Left(), Top(), Width(), h);
}

// ---- properties -------------------------------------------------------------------------

void TOvcBaseEntryField::SetMaxLength(Integer value) {
  // Values outside 1..255, and the current value, are ignored without an error.
  if (value < 1 || value > kMaxText || value == maxLength_) return;
  maxLength_ = value;
  // Shrinking cuts the text and clamps every position to the new length, so CheckInvariants still
  // holds.
  if (Len(text_) > value) text_.resize(static_cast<size_t>(value));
  caret_ = MinI(caret_, Len(text_));
  selStart_ = MinI(selStart_, Len(text_));
  selEnd_ = MinI(selEnd_, Len(text_));
  firstVisible_ = MinI(firstVisible_, Len(text_));
  prefixValid_ = false;
  // A string's data size is MaxLength + 1, kept in step here and in SetDataTypeCode.
  if (dataType_ == dtString) dataSize_ = static_cast<Word>(value + 1);
  Invalidate();
}

void TOvcBaseEntryField::SetDecimalPlaces(Byte value) {
  if (value == decimalPlaces_) return;
  decimalPlaces_ = value;
  Invalidate();
}

void TOvcBaseEntryField::SetPadChar(char value) { SetTextLook(padChar_, value); }

void TOvcBaseEntryField::SetPasswordChar(char value) {
  if (value == passwordChar_) return;
  passwordChar_ = value;
  // Clearing the password character also turns password mode off.
  if (value == 0) options_ = static_cast<Word>(options_ & ~EfOpt(efoPasswordMode));
  TextLookChanged();
}

void TOvcBaseEntryField::SetTextMargin(Integer value) {
  // Margins of 1 or less are ignored; the text itself starts at textMargin_ - 1.
  if (value <= 1 || value == textMargin_) return;
  textMargin_ = value;
  Invalidate();
}

void TOvcBaseEntryField::SetControlCharColor(TColor value) {
  if (value == controlCharColor_) return;
  controlCharColor_ = value;
  Invalidate();
}

void TOvcBaseEntryField::SetUninitialized(bool value) {
  if (value == uninitialized_) return;
  uninitialized_ = value;
  NormalizeOptions();
  TextLookChanged();
}

void TOvcBaseEntryField::SetZeroDisplay(TZeroDisplay value) { SetTextLook(zeroDisplay_, value); }

void TOvcBaseEntryField::SetZeroDisplayValue(double value) { SetTextLook(zeroDisplayValue_, value); }

void TOvcBaseEntryField::SetAutoSize(bool value) {
  if (value == autoSize_) return;
  autoSize_ = value;
  AdjustHeight();
}

void TOvcBaseEntryField::SetBorderStyle(TFormBorderStyle value) {
  if (value == borderStyle_) return;
  borderStyle_ = value;
  if (HandleAllocated()) RecreateWnd();
  AdjustHeight();
}

void TOvcBaseEntryField::SetOptions(TOvcEntryFieldOptions value) {
  options_ = value;
  NormalizeOptions();
  TextLookChanged();
}

void TOvcBaseEntryField::SetPictureText(const std::string& picture) {
  picture_ = picture.substr(0, kMaxText);
  TextLookChanged();
}

void TOvcBaseEntryField::SetDataTypeCode(Byte type) {
  // Codes above dtTime raise an error before anything changes. kSizes is indexed by the type code;
  // strings take MaxLength + 1 instead.
  if (type > dtTime) throw EOvcException(GetLibraryString(scInvalidParameter));
  dataType_ = type;
  static const Word kSizes[16] = {0, 1, 1, 1, 4, 2, 2, 1, 1, 8, 10, 8, 4, 8, 4, 4};
  dataSize_ = type == dtString ? static_cast<Word>(maxLength_ + 1) : kSizes[type];
}

void TOvcBaseEntryField::ResetRange() { DefaultRange(dataType_, rangeLo_, rangeHi_); }

// ---- ranges as text ------------------------------------------------------------------

Integer TOvcBaseEntryField::Epoch() {
  // A nonzero epoch on the field overrides the controller's epoch.
  if (epoch_ != 0) return epoch_;
  return Controller()->Epoch();
}

bool TOvcBaseEntryField::TextToRangeValue(const std::string& text, TOvcRangeValue& v) {
  switch (dataType_) {
    case dtChar: {
      // An empty character limit is a blank. "#n" gives the character with code n when n reads as
      // a number in 0..255, and a blank otherwise, so "#65" gives 65. Any other text gives its
      // first character.
      if (text.empty()) {
        v.Value = ' ';
      } else if (text[0] == '#' && text.size() > 1) {
        Integer code = 0, pos = 0;
        v.Value = TextToLong(text.substr(1), code, pos) && code >= 0 && code <= 255 ? code : ' ';
      } else {
        v.Value = static_cast<unsigned char>(text[0]);
      }
      return true;
    }
    case dtLongInt: case dtWord: case dtSmallInt: case dtByte: case dtShortInt: {
      Integer n = 0;
      // Integer types parse in the field's IntBase and must lie in the type's default range; a
      // text outside that range fails instead of being clamped.
      if (!TextToLongInt(text, IntBase(), n)) return false;
      TOvcRangeValue lo, hi;
      DefaultRange(dataType_, lo, hi);
      if (n < lo.Value || n > hi.Value) return false;
      v.Value = n;
      return true;
    }
    case dtReal: case dtExtended: case dtDouble: case dtSingle: case dtComp: {
      std::string t = TrimBlanks(text);
      if (t.empty()) return false;
      char* end = nullptr;
      // strtold must use up the whole trimmed text, so "1.5x" fails, and the result must be
      // finite. The text uses '.' here; SetValueString swaps the international decimal character
      // for it before calling.
      const long double n = std::strtold(t.c_str(), &end);
      if (end == nullptr || *end != 0 || !std::isfinite(n)) return false;
      TOvcRangeValue lo, hi;
      DefaultRange(dataType_, lo, hi);
      if (n < lo.Value || n > hi.Value) return false;
      v.Value = n;
      return true;
    }
    // A date or time limit is written exactly as the international picture
    // shows it, so the field can tell each part of it by its place.
    case dtDate: {
      const std::string picture = IntlSup().ShortDatePicture(true);
      if (text.size() != picture.size()) return false;
      const OvcDate::TOvcDate day = IntlSup().DateTextToDayNumber(picture, text, Epoch());
      if (day == OvcDate::BadDate) return false;
      v.Value = day;
      return true;
    }
    case dtTime: {
      // With seconds, as the limit is written; without them, as texts of
      // older form files and typed limits may be.
      for (bool seconds : {true, false}) {
        const std::string picture = IntlSup().TimePicture(seconds);
        if (text.size() != picture.size()) continue;
        const OvcDate::TOvcTime t = IntlSup().TimeTextToSeconds(picture, text);
        if (t == OvcDate::BadTime) continue;
        v.Value = t;
        return true;
      }
      return false;
    }
    default:
      // Other data types take 0 and always succeed.
      v.Value = 0;
      return true;
  }
}

std::string TOvcBaseEntryField::RangeValueToText(const TOvcRangeValue& v) const {
  switch (dataType_) {
    case dtChar: {
      const Integer c = static_cast<Integer>(v.Value);
      // Codes above 32 are written as the character itself and all others as "#n", so that a blank
      // or a control character reads back unchanged: 32 gives "#32".
      return c > 32 ? std::string(1, static_cast<char>(c)) : "#" + std::to_string(c);
    }
    case dtLongInt: case dtWord: case dtSmallInt: case dtByte: case dtShortInt:
      return LongIntToText(static_cast<Integer>(v.Value), IntBase(), dataSize_);
    case dtReal: case dtExtended: case dtDouble: case dtSingle: case dtComp: {
      const size_t dot = picture_.find('.');
      Integer places = decimalPlaces_;
      // The number of places is the count of picture characters after the first '.', or
      // DecimalPlaces when the picture has no '.'; "999.99" gives 2.
      if (dot != std::string::npos) places = Len(picture_) - static_cast<Integer>(dot) - 1;
      char buf[128];
      std::snprintf(buf, sizeof buf, "%.*Lf", static_cast<int>(places), v.Value);
      std::string s = buf;
      for (char& c : s)
        if (c == '.') c = IntlSup().DecimalChar;
      return s;
    }
    case dtDate: {
      const auto day = static_cast<OvcDate::TOvcDate>(v.Value);
      if (day == OvcDate::BadDate) return "";
      return IntlSup().DayNumberToDateText(IntlSup().ShortDatePicture(true), day, false);
    }
    case dtTime: {
      const auto t = static_cast<OvcDate::TOvcTime>(v.Value);
      if (t == OvcDate::BadTime) return "";
      // The seconds are part of the limit: a text without them would read
      // back as another limit.
      return IntlSup().SecondsToTimeText(IntlSup().TimePicture(true), t, false);
    }
    default:
      return "";
  }
}

std::string TOvcBaseEntryField::RangeHi() const { return RangeValueToText(rangeHi_); }
std::string TOvcBaseEntryField::RangeLo() const { return RangeValueToText(rangeLo_); }

void TOvcBaseEntryField::SetRangeHi(const std::string& text) {
  // While loading, the data type, picture and epoch the text is read with
  // may not have been read yet.
  if (ComponentState().Contains(csLoading)) {
    // Only the text is kept during loading; nothing is parsed or checked yet.
    pendingHi_.Text = text;
    return;
  }
  TOvcRangeValue v;
  // A text that does not read as the data type raises EInvalidRangeValue and leaves the limit
  // unchanged.
  if (!TextToRangeValue(text, v)) throw EInvalidRangeValue(dataType_);
  rangeHi_ = v;
  // A focused field in a visible, enabled parent checks its contents again at once, so the error
  // look follows the new limit; passing false posts no report.
  if (Focused() && Parent() && Parent()->Visible() && Parent()->Enabled()) CheckContents(false);
}

void TOvcBaseEntryField::SetRangeLo(const std::string& text) {
  if (ComponentState().Contains(csLoading)) {
    pendingLo_.Text = text;
    return;
  }
  TOvcRangeValue v;
  if (!TextToRangeValue(text, v)) throw EInvalidRangeValue(dataType_);
  rangeLo_ = v;
  if (Focused() && Parent() && Parent()->Visible() && Parent()->Enabled()) CheckContents(false);
}

// ---- value ----------------------------------------------------------------------------

std::string TOvcBaseEntryField::GetValueString() {
  if (dataType_ == dtString) {
    // String fields are checked with CheckValue first; an error code goes to lastError_ and the
    // answer is empty. inGetValueString_ is raised around the check and the transfer and cleared
    // on both ways out.
    inGetValueString_ = true;
    const Word code = CheckValue();
    if (code != 0) {
      inGetValueString_ = false;
      lastError_ = code;
      return "";
    }
    TOvcEfValue v;
    TransferValue(&v, 1);
    inGetValueString_ = false;
    return v.Text;
  }
  lastError_ = 0;
  // Other types answer the raw text with no check, trimmed when efoTrimBlanks is set.
  return HasOption(efoTrimBlanks) ? TrimBlanks(text_) : text_;
}

void TOvcBaseEntryField::SetValueString(const std::string& text) {
  // Ignored while OnUserValidation is running.
  if (userValidating_) return;
  TOvcEfValue v;
  switch (dataType_) {
    case dtString:
      v.Text = text.substr(0, kMaxText);
      break;
    case dtBoolean:
    case dtYesNo: {
      const char c = text.empty() ? 0 : UpperChar(text[0]);
      // A boolean text is true only when its first character, upper-cased, is the international
      // true or yes character; an empty text is false.
      v.Bool = c != 0 && (c == IntlSup().TrueChar || c == IntlSup().YesChar);
      break;
    }
    default: {
      TOvcRangeValue r;
      std::string t = text;
      // The international decimal character becomes '.', the form TextToRangeValue parses. The
      // value fills both Number and Char.
      for (char& c : t)
        if (c == IntlSup().DecimalChar) c = '.';
      if (!TextToRangeValue(t, r)) throw EEntryFieldError(GetLibraryString(scInvalidNumber));
      v.Number = r.Value;
      v.Char = static_cast<char>(static_cast<Integer>(r.Value));
      break;
    }
  }
  // Direction 2 stores the value into the field.
  TransferValue(&v, 2);
}

Word TOvcBaseEntryField::TransferValue(TOvcEfValue* value, Byte direction) {
  // The base version moves no data: it runs TransferDone and answers the data size. A null value
  // does neither and answers 0.
  if (value == nullptr) return 0;
  TransferDone(direction);
  return dataSize_;
}

void TOvcBaseEntryField::TransferDone(Byte direction) {
  // Any transfer drops the width cache, because the text may have changed.
  prefixValid_ = false;
  // Only a store made outside validation resets the editing state. A focused field places its
  // caret and selects the whole text, unless the store came through GetValueString; an unfocused
  // field loses its error look. In both cases modified is cleared.
  if (direction != 2 || validating_) return;
  if (Focused()) {
    PlaceCaretOnEntry();
    UpdateCaret(true);
    if (!inGetValueString_) SelectAll();
  } else {
    inError_ = false;
  }
  modified_ = false;
  Invalidate();
}

// ---- selection and caret -----------------------------------------------------------

void TOvcBaseEntryField::SelectRange(Integer start, Integer end) {
  // A reversed range is ignored and both ends are clamped to 0..length, so (-3, 99) on "abc"
  // selects 0..3. The caret does not move.
  if (end < start) return;
  start = MinI(MaxI(start, 0), Len(text_));
  end = MinI(MaxI(end, 0), Len(text_));
  selStart_ = start;
  selEnd_ = end;
  Invalidate();
}

void TOvcBaseEntryField::SetCaretPosition(Integer pos) {
  // Only a focused field moves its caret; the position is clamped to the text.
  if (!Focused()) return;
  caret_ = MinI(MaxI(pos, 0), Len(text_));
  UpdateCaret(true);
}

void TOvcBaseEntryField::PlaceCaretOnEntry() {
  caret_ = HasOption(efoCaretToEnd) ? Len(text_) : 0;
}

// ---- display text and widths --------------------------------------------------------

std::string TOvcBaseEntryField::GetDisplayText() {
  std::string s = text_;
  // Each control character is shown as the character 64 above it, so Ctrl+A (1) shows as 'A'; the
  // length stays the same as text_.
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 32) c = static_cast<char>(c + 64);
  // A number field that is not being edited shows blanks when the zero-display rule hides its
  // value and the whole trimmed text parses to zeroDisplayValue_. The blanks keep the text's
  // length, so widths and positions still match text_.
  if (IsNumberType(dataType_) && !editing_ &&
      (zeroDisplay_ == zdHide || (zeroDisplay_ == zdHideUntilModified && !modified_))) {
    std::string t = TrimBlanks(text_);
    for (char& c : t)
      if (c == IntlSup().DecimalChar) c = '.';
    char* end = nullptr;
    const double n = t.empty() ? 0 : std::strtod(t.c_str(), &end);
    if (!t.empty() && end && *end == 0 && n == zeroDisplayValue_) s.assign(s.size(), ' ');
  }
  return s;
}

const std::vector<Integer>& TOvcBaseEntryField::PrefixWidths() {
  // Checked against the text shown on every use, so no edit path can leave
  // stale widths behind; comparing is cheap next to measuring.
  std::string shown = GetDisplayText();
  // prefix_[i] is the pixel width of the first i shown characters; "ab" with widths 7 and 6 gives
  // {0, 7, 13}.
  if (prefixValid_ && shown == prefixText_) return prefix_;
  // Characters are measured once per font; a keystroke then costs one pass
  // of additions instead of measuring every prefix of the text.
  std::unique_ptr<TBitmap> measure;
  prefix_.assign(shown.size() + 1, 0);
  for (size_t i = 0; i < shown.size(); ++i) {
    // A width of 0 means not yet measured. Measured widths are at least 1, so a character is never
    // measured twice. The bitmap is made only when some character needs measuring.
    Integer& w = charWidth_[static_cast<unsigned char>(shown[i])];
    if (w == 0) {
      if (!measure) {
        measure = std::make_unique<TBitmap>();
        measure->SetSize(1, 1);
        measure->Canvas()->SetFont(Font());
      }
      w = MaxI(1, measure->Canvas()->TextWidth(std::string(1, shown[i])));
    }
    prefix_[i + 1] = prefix_[i] + w;
  }
  prefixText_ = shown;
  prefixValid_ = true;
  return prefix_;
}

Integer TOvcBaseEntryField::TextTop() {
  if (fontHeight_ == 0) {
    TBitmap measure;
    measure.SetSize(1, 1);
    measure.Canvas()->SetFont(Font());
    fontHeight_ = measure.Canvas()->TextHeight("Wy");
  }
  // The text is centred vertically, never above 0, then moved down by the pen width of an enabled
  // top border; a client height of 21 and a font of 13 give 4.
  Integer top = (ClientHeight() - fontHeight_) / 2;
  if (top < 0) top = 0;
  if (borders_->TopBorder()->Enabled()) top += borders_->TopBorder()->PenWidth();
  return top;
}

bool TOvcBaseEntryField::UpdateCaret(bool adjust) {
  // Answers whether the first visible character changed, so a caller can tell that the text
  // scrolled. An unfocused field answers false and does nothing.
  if (!Focused()) return false;
  const std::vector<Integer>& w = PrefixWidths();
  const Integer n = Len(text_);
  const Integer before = firstVisible_;
  const Integer room = ClientWidth() - textMargin_ - 1;
  caret_ = MinI(MaxI(caret_, 0), n);
  if (adjust) {
    // A caret at 0 or 1 scrolls back to the start, and a caret left of the view scrolls the view
    // left to it.
    if (caret_ <= 1) {
      firstVisible_ = 0;
    } else if (caret_ < firstVisible_) {
      firstVisible_ = caret_;
    }
    // Right-aligned text that fits is never scrolled.
    if (HasOption(efoRightAlign) && w[static_cast<size_t>(n)] <= room) firstVisible_ = 0;
    // Scrolls right one character at a time until the text from the first visible character to the
    // caret fits. With characters 10 pixels wide, room 100 and the caret at 15, it stops at 5 (150
    // - 50 = 100).
    while (firstVisible_ < caret_ && w[static_cast<size_t>(caret_)] - w[static_cast<size_t>(firstVisible_)] > room)
      ++firstVisible_;
  }
  // The origin is margin - 1 plus the pen width of an enabled left border; CaretFromPoint and
  // PaintField use the same origin, so the caret and the drawn text line up.
  const Integer x0 = textMargin_ - 1 + (borders_->LeftBorder()->Enabled() ? borders_->LeftBorder()->PenWidth() : 0);
  Integer x = x0 + w[static_cast<size_t>(caret_)] - w[static_cast<size_t>(firstVisible_)];
  if (HasOption(efoRightAlign) && w[static_cast<size_t>(n)] <= room) x += room - w[static_cast<size_t>(n)];
  // Uses 10 until TextTop has measured the font height.
  carets_->SetCellHeight(fontHeight_ > 0 ? fontHeight_ : 10);
  carets_->SetPosition(x, TextTop());
  return firstVisible_ != before;
}

Integer TOvcBaseEntryField::CaretFromPoint(Integer x) {
  const std::vector<Integer>& w = PrefixWidths();
  const Integer n = Len(text_);
  Integer x0 = textMargin_ - 1 - w[static_cast<size_t>(firstVisible_)];
  if (borders_->LeftBorder()->Enabled()) x0 += borders_->LeftBorder()->PenWidth();
  // Right-aligned text that fits starts where it is drawn.
  const Integer room = ClientWidth() - textMargin_ - 1;
  if (HasOption(efoRightAlign) && w[static_cast<size_t>(n)] <= room) x0 += room - w[static_cast<size_t>(n)];
  // Answers the first visible index whose character midpoint lies right of x, so a click on a
  // character's left half puts the caret before it. With 10-pixel characters from 0, x = 14 meets
  // midpoint 15 at index 1. Past the last character it answers the length.
  for (Integer i = firstVisible_; i < n; ++i) {
    const Integer mid = x0 + (w[static_cast<size_t>(i)] + w[static_cast<size_t>(i + 1)]) / 2;
    if (mid > x) return i;
  }
  return n;
}

// ---- painting --------------------------------------------------------------------------

void TOvcBaseEntryField::PaintField(TCanvas* canvas) {
  const RECT client{0, 0, ClientWidth(), ClientHeight()};
  TColor back = Color(), fore = Font()->Color();
  // The disabled colours come before the error colours, and both replace the field colour and the
  // font colour.
  if (!Enabled()) {
    back = disabledColors_.BackColor();
    fore = disabledColors_.TextColor();
  } else if (inError_) {
    back = errorColors_.BackColor();
    fore = errorColors_.TextColor();
  }
  canvas->Brush()->SetColor(back);
  canvas->FillRect(client);
  canvas->SetFont(Font());
  const std::string shown = GetDisplayText();
  const std::vector<Integer>& w = PrefixWidths();
  const Integer n = Len(shown);
  const Integer room = client.right - textMargin_ - 1;
  Integer x = textMargin_ - 1 + (borders_->LeftBorder()->Enabled() ? borders_->LeftBorder()->PenWidth() : 0);
  if (HasOption(efoRightAlign) && w[static_cast<size_t>(n)] <= room) x += room - w[static_cast<size_t>(n)];
  const Integer y = TextTop();
  const bool editing = Focused();
  // Runs of one look: selected, control character or plain.
  Integer i = firstVisible_;
  while (i < n) {
    auto kind = [&](Integer k) {
      // Selected (2) only applies while focused; control characters (1) are not marked in password
      // mode; everything else is plain (0).
      if (editing && k >= selStart_ && k < selEnd_) return 2;
      // Pad characters lie past the text.
      if (k >= Len(text_) || HasOption(efoPasswordMode)) return 0;
      return static_cast<unsigned char>(text_[static_cast<size_t>(k)]) < 32 ? 1 : 0;
    };
    const Integer k0 = kind(i);
    Integer j = i + 1;
    while (j < n && kind(j) == k0) ++j;
    const Integer px = x + w[static_cast<size_t>(i)] - w[static_cast<size_t>(firstVisible_)];
    // Drawing starts at the first visible character and stops at the first run that starts right
    // of the client area.
    if (px > client.right) break;
    const std::string run = shown.substr(static_cast<size_t>(i), static_cast<size_t>(j - i));
    if (k0 == 2) {
      canvas->Brush()->SetStyle(bsSolid);
      canvas->Brush()->SetColor(highlightColors_.BackColor());
      canvas->Font()->SetColor(highlightColors_.TextColor());
    } else {
      canvas->Brush()->SetStyle(bsClear);
      canvas->Font()->SetColor(k0 == 1 ? controlCharColor_ : fore);
    }
    canvas->TextOut(px, y, run);
    i = j;
  }
  // The brush goes back to solid for the border drawing.
  canvas->Brush()->SetStyle(bsSolid);
  // Borders over the edges; a right or bottom line of odd width sits one
  // pixel further in so it is drawn whole.
  auto edge = [&](TOvcBorder* b, Integer x1, Integer y1, Integer x2, Integer y2) { b->Draw(canvas, x1, y1, x2, y2); };
  TOvcBorder* l = borders_->LeftBorder();
  TOvcBorder* r = borders_->RightBorder();
  TOvcBorder* t = borders_->TopBorder();
  TOvcBorder* b = borders_->BottomBorder();
  const Integer cw = client.right, ch = client.bottom;
  edge(l, l->PenWidth() / 2, 0, l->PenWidth() / 2, ch);
  // With a pen width of 3 on a client 100 wide, the right line is drawn at 100 - 1 - 1 = 98.
  edge(r, cw - r->PenWidth() / 2 - (r->PenWidth() % 2), 0, cw - r->PenWidth() / 2 - (r->PenWidth() % 2), ch);
  edge(t, 0, t->PenWidth() / 2, cw, t->PenWidth() / 2);
  edge(b, 0, ch - b->PenWidth() / 2 - (b->PenWidth() % 2), cw, ch - b->PenWidth() / 2 - (b->PenWidth() % 2));
}

void TOvcBaseEntryField::Paint() {
  const Integer w = ClientWidth(), h = ClientHeight();
  if (w <= 0 || h <= 0) return;
  // Kept between paints: making a bitmap costs far more than a paint.
  if (!buffer_) buffer_ = std::make_unique<TBitmap>();
  if (buffer_->Width() != w || buffer_->Height() != h) buffer_->SetSize(w, h);
  PaintField(buffer_->Canvas());
  Canvas()->Draw(0, 0, buffer_.get());
}

// ---- commands ------------------------------------------------------------------------------

bool TOvcBaseEntryField::ControllerHas(TOvcBaseEFOption o) {
  // These options are the controller's, so they are shared by all of its fields.
  return (Controller()->EntryOptions() & EFOption(o)) != 0;
}

void TOvcBaseEntryField::Beep() {
  if (ControllerHas(efoBeepOnError)) MessageBeep(0);
}

void TOvcBaseEntryField::Changed() {
  modified_ = true;
  prefixValid_ = false;
  // OnChange is not fired while a transfer is running.
  if (!transferring_ && OnChange) OnChange(this);
}

bool TOvcBaseEntryField::AutoAdvance(Integer pos, bool typed) {
  TWinControl* parent = GetParentForm(this);
  if (parent == nullptr || !parent->HandleAllocated()) return false;
  // A negative position means the caret moved off the left edge. With the left/right option,
  // WM_NEXTDLGCTL with wParam 1 asks the dialog for the previous control.
  if (pos < 0) {
    if (!ControllerHas(efoAutoAdvanceLeftRight)) return false;
    PostMessage(parent->Handle(), WM_NEXTDLGCTL, 1, 0);
    return true;
  }
  // At or past MaxLength, a typed character needs efoAutoAdvanceChar and a cursor move needs
  // efoAutoAdvanceLeftRight. The message is posted, so the focus moves after the current command
  // ends. The answer tells whether a move was asked for.
  if (pos < maxLength_) return false;
  if (typed ? !ControllerHas(efoAutoAdvanceChar) : !ControllerHas(efoAutoAdvanceLeftRight)) return false;
  PostMessage(parent->Handle(), WM_NEXTDLGCTL, 0, 0);
  return true;
}

void TOvcBaseEntryField::DoCommand(Word cmd, Byte ch) {
  // Handle() is read only when no window exists yet, for its effect of creating one before the
  // command runs.
  if (!HandleAllocated()) Handle();
  if (cmd == ccTypedChar && ch == 0) return;
  // A read-only field beeps and drops every command that changes the text, including restore and
  // increment or decrement; movement and selection still work.
  if (IsReadOnly()) {
    switch (cmd) {
      case ccBack: case ccCtrlChar: case ccCut: case ccDec: case ccDel: case ccDelBol:
      case ccDelEol: case ccDelLine: case ccDelWord: case ccInc: case ccPaste: case ccRestore:
      case ccTypedChar:
        Beep();
        return;
      default:
        break;
    }
  }
  // Codes above 255 are user commands. They go to OnUserCommand, and the editor then receives
  // ccSequenceMiss instead.
  if (cmd > 255) {
    if (OnUserCommand) OnUserCommand(this, cmd);
    cmd = ccSequenceMiss;
  }
  EditCommand(cmd, ch);
  CheckInvariants();
}

void TOvcBaseEntryField::CopySelection() {
  if (selEnd_ <= selStart_) return;
  // Shown characters, with real control characters put back; in password
  // mode the shown characters are the mask, so the secret never reaches the
  // clipboard.
  std::string shown = GetDisplayText();
  std::string out;
  // Stops at the shown length, which matches text_.
  for (Integer i = selStart_; i < selEnd_ && i < Len(shown); ++i) {
    const char real = text_[static_cast<size_t>(i)];
    out += (static_cast<unsigned char>(real) < 32 && !HasOption(efoPasswordMode)) ? real : shown[static_cast<size_t>(i)];
  }
  Clipboard().SetAsText(out);
}

void TOvcBaseEntryField::PasteFromClipboard() {
  if (IsReadOnly()) {
    Beep();
    return;
  }
  DoCommand(ccPaste);
}

void TOvcBaseEntryField::DeleteSelectionCmd() {
  // Does nothing when there is no selection.
  if (selEnd_ > selStart_) DoCommand(ccDel);
}

// ---- checks --------------------------------------------------------------------------------

void TOvcBaseEntryField::FireUserValidation(Word& code) {
  // userValidating_ blocks re-entry while the handler runs. It is reset before an exception passes
  // on, so the field is not left blocked.
  if (userValidating_ || !OnUserValidation) return;
  userValidating_ = true;
  try {
    OnUserValidation(this, code);
  } catch (...) {
    userValidating_ = false;
    throw;
  }
  userValidating_ = false;
}

Word TOvcBaseEntryField::ContentsError() {
  // A required, writable field fails with oeRequiredField when it is blank, or when it is
  // uninitialised and unmodified, before CheckValue is called. validating_ around CheckValue makes
  // TransferDone skip its caret, selection and modified resets during the check.
  if (HasOption(efoInputRequired) && !IsReadOnly() &&
      (TrimBlanks(text_).empty() || (uninitialized_ && !modified_)))
    return oeRequiredField;
  validating_ = true;
  const Word code = CheckValue();
  validating_ = false;
  return code;
}

bool TOvcBaseEntryField::CheckAndReport(bool softAllowed) {
  // Hidden or disabled fields always pass. The answer false means that leaving the field was
  // refused.
  if (!Visible() || !Enabled()) return true;
  const Word code = ContentsError();
  lastError_ = code;
  if (code != 0) {
    // With soft validation the field only shows its error colours when soft errors are allowed.
    if (HasOption(efoSoftValidation)) {
      inError_ = true;
      Invalidate();
      if (softAllowed) return true;
    }
    TOvcController* c = Controller();
    // refocusing_ tells EnterField that the focus is coming back after an error.
    refocusing_ = true;
    c->Refocus(this);
    // ErrorPending keeps a second report from being posted while one is still waiting.
    if (!c->ErrorPending()) PostMessage(Handle(), EF_REPORT_ERROR, code, 0);
    c->SetErrorPending(true);
    return false;
  }
  // A check that passes clears any error look on screen.
  if (inError_) {
    inError_ = false;
    Invalidate();
  }
  return true;
}

void TOvcBaseEntryField::CheckContents(bool report) {
  // Checks without moving the focus. It needs a visible, enabled field and parent, and posts a
  // report only when asked and a window exists. The error look follows the result only with soft
  // validation, and the field repaints only when the look changes.
  if (!Visible() || !Enabled() || (Parent() && (!Parent()->Visible() || !Parent()->Enabled()))) return;
  const Word code = ContentsError();
  lastError_ = code;
  if (report && code != 0 && HandleAllocated()) PostMessage(Handle(), EF_REPORT_ERROR, code, 0);
  const bool was = inError_;
  inError_ = code != 0 && HasOption(efoSoftValidation);
  if (was != inError_) Invalidate();
}

void TOvcBaseEntryField::ReportError(Word code) {
  // Known codes map to their library strings and unknown codes to the general entry error. Codes
  // from oeCustomError up use the controller's current error text instead. The message goes to
  // OnError, or to the controller's DoOnError when there is no handler.
  Word id = scEntryError;
  switch (code) {
    case oeRangeError: id = scRangeError; break;
    case oeInvalidNumber: id = scInvalidNumber; break;
    case oeRequiredField: id = scRequiredField; break;
    case oeInvalidDate: id = scInvalidDate; break;
    case oeInvalidTime: id = scInvalidTime; break;
    case oeBlanksInField: id = scBlanksInField; break;
    case oePartialEntry: id = scPartialEntry; break;
    default: break;
  }
  TOvcController* c = Controller();
  std::string msg = code >= oeCustomError ? c->ErrorText() : GetLibraryString(id);
  c->SetErrorText(msg);
  if (OnError) {
    OnError(this, code, msg);
  } else {
    c->DoOnError(this, code, msg);
  }
}

// ---- focus ---------------------------------------------------------------------------------

void TOvcBaseEntryField::EnterField(HWND previous) {
  // Nothing happens while loading or designing.
  if (ComponentState().Contains(csLoading) || ComponentState().Contains(csDesigning)) return;
  editing_ = true;
  TOvcController* c = Controller();
  // Clears any half-typed two-key sequence left from another field.
  c->EntryCommands()->ResetKeyState();
  const bool back = refocusing_;
  // Only on a return after a failed check. The other control gets WM_CANCELMODE and a button-up at
  // the cursor, given in its client coordinates with x in the low word and y in the high word.
  if (back && previous != 0) {
    // A button pressed to leave the field must not stay pressed.
    POINT p{};
    GetCursorPos(&p);
    if (TWinControl* other = FindControl(previous)) p = other->ScreenToClient(p);
    SendMessage(previous, WM_CANCELMODE, 0, 0);
    SendMessage(previous, WM_LBUTTONUP, 0, static_cast<LPARAM>((p.y & 0xFFFF) << 16 | (p.x & 0xFFFF)));
  }
  // Insert mode is shared through the controller across fields unless this field forces a mode.
  if (!HasOption(efoForceInsert) && !HasOption(efoForceOvertype)) insertMode_ = c->InsertMode();
  bool entered = false;
  // The focus came here while another field's error is pending and this is not the refocus. The
  // field then skips pre-edit, keeps its modified flag and saved text, and LeaveField skips its
  // check.
  passing_ = c->ErrorPending() && !back;
  if (passing_) {
    // Only passing the focus on to the field whose error is pending.
  } else {
    if (!back) modified_ = false;
    // savedText_ holds the text as it was when the field was entered.
    savedText_ = text_;
    c->PostPreEdit(this, FindControl(previous));
    // After a mouse click the caret is left for the click to place, and auto-select is skipped.
    if (!mouseFocus_) PlaceCaretOnEntry();
    c->SetErrorPending(false);
    entered = !mouseFocus_;
  }
  refocusing_ = false;
  // A forced mode always wins over the shared mode.
  if (HasOption(efoForceInsert)) insertMode_ = true;
  if (HasOption(efoForceOvertype)) insertMode_ = false;
  carets_->SetInsertMode(insertMode_);
  carets_->Link();
  carets_->Show();
  UpdateCaret(true);
  if (entered && ControllerHas(efoAutoSelect)) SelectAll();
  mouseFocus_ = false;
  Invalidate();
}

void TOvcBaseEntryField::LeaveField(HWND next) {
  carets_->Hide();
  carets_->Unlink();
  if (GetCapture() == Handle()) ReleaseCapture();
  TOvcController* c = Controller();
  // The field's insert mode is handed back to the controller for the next field.
  if (!HasOption(efoForceInsert) && !HasOption(efoForceOvertype)) c->SetInsertMode(insertMode_);
  TWinControl* other = FindControl(next);
  // Only a move to a control on the same form is checked and followed by post-edit; focus going to
  // another window or form skips both.
  const bool sameForm = other != nullptr && GetParentForm(other) == GetParentForm(this);
  bool ok = true;
  // A field the focus only passed through was never entered: checking it
  // now would send the focus back here and the two fields would take it
  // from each other for ever.
  if (destroying_) {
    // Going away: nothing to check, nothing to come back to.
  } else if (sameForm && passing_) {
    passing_ = false;
  } else if (sameForm) {
    // The controller's special controls run CheckValue with validating_ set and no report; other
    // controls get the full check with soft errors allowed.
    if (c->IsSpecialControl(next)) {
      validating_ = true;
      CheckValue();
      validating_ = false;
    } else {
      ok = CheckAndReport(true);
    }
    if (ok) c->PostPostEdit(this, other);
    // The caret and scroll position reset, so the unfocused field shows its text from the start.
    caret_ = 0;
    firstVisible_ = 0;
  }
  editing_ = false;
  TextLookChanged();
}

// ---- messages ------------------------------------------------------------------------------

void TOvcBaseEntryField::KeyDown(Word& key, TShiftState shift) {
  TOvcCustomControlEx::KeyDown(key, shift);  // OnKeyDown may take the key
  // A held Alt key makes the key a system key for HandleKeyDown.
  if (key != 0) HandleKeyDown(key, (shift & ssAlt) != 0);
}

void TOvcBaseEntryField::KeyPress(char& key) {
  TOvcCustomControlEx::KeyPress(key);  // OnKeyPress may change or drop it
  if (key != 0) HandleChar(static_cast<Byte>(key));
}

void TOvcBaseEntryField::HandleKeyDown(Word key, bool system) {
  // charExpected_ is set only when the key has no command, so the WM_CHAR that follows is typed in
  // and the characters of command keys are dropped.
  charExpected_ = false;
  if (key == 0 || key == VK_SHIFT) return;
  // Alt+Tab and Alt alone are left to the system.
  if (system && (key == VK_TAB || key == VK_MENU)) return;
  TOvcCommandProcessor* p = Controller()->EntryCommands();
  // System keys are translated with Alt added to the current Shift and Ctrl; other keys go through
  // TranslateKeyMessage, which reads the modifiers itself.
  Word cmd = system ? p->TranslateKey(static_cast<Byte>(key & 0xFF), static_cast<Byte>(GetShiftFlags() | ss_Alt))
                    : p->TranslateKeyMessage(key);
  // Undo works as restore.
  if (cmd == ccUndo) cmd = ccRestore;
  switch (cmd) {
    case ccNone:
      break;
    case ccNoCommand:
      // Ctrl+A selects the whole text, as in every other text field of the
      // desktop, unless the tables give it a command of their own.
      if (!system && (key & 0xFF) == 'A' && GetShiftFlags() == ss_Ctrl) {
        SelectAll();
        UpdateCaret(true);
        break;
      }
      charExpected_ = true;
      break;
    case ccIns:
      // Toggling insert mode is blocked when a mode is forced.
      if (!HasOption(efoForceInsert) && !HasOption(efoForceOvertype)) DoCommand(ccIns);
      break;
    case ccCopy:
      CopySelection();
      break;
    case ccCut:
      if (IsReadOnly()) {
        Beep();
      } else if (selEnd_ > selStart_) {
        CopySelection();
        DoCommand(ccCut);
      }
      break;
    case ccPaste:
      PasteFromClipboard();
      break;
    default:
      DoCommand(cmd);
      break;
  }
  // Alt with the numeric keypad keys 96..105 (VK_NUMPAD0..VK_NUMPAD9) lets through the character
  // that Alt plus typed digits produces.
  if (system && key >= 96 && key <= 105) charExpected_ = true;
}

void TOvcBaseEntryField::HandleChar(Byte ch) {
  // Each expected character is taken once; a character without a preceding key that had no command
  // is dropped.
  if (!charExpected_) return;
  charExpected_ = false;
  DoCommand(ccTypedChar, ch);
}

void TOvcBaseEntryField::ShowPopup(POINT screen) {
  auto menu = std::make_unique<TPopupMenu>(nullptr);
  // Built on each right click. Items are enabled by state: Restore when modified, Cut and Delete
  // with a writable selection, Paste when writable and the clipboard holds text, Select All unless
  // everything is selected.
  const bool hasSel = selEnd_ > selStart_;
  auto add = [&](const std::string& caption, bool enabled, std::function<void()> action) {
    auto* item = new TMenuItem(menu.get());
    item->SetCaption(caption);
    item->SetEnabled(enabled);
    if (action) item->OnClick = [action](TObject*) { action(); };
    menu->Items()->Add(item);
  };
  add(GetLibraryString(scRestore), modified_, [this] { DoCommand(ccRestore); });
  add("-", true, nullptr);
  add(GetLibraryString(scCut), hasSel && !IsReadOnly(), [this] {
    CopySelection();
    DoCommand(ccCut);
  });
  add(GetLibraryString(scCopy), hasSel, [this] { CopySelection(); });
  add(GetLibraryString(scPaste), !IsReadOnly() && Clipboard().HasFormat(CF_TEXT), [this] { PasteFromClipboard(); });
  add(GetLibraryString(scDelete), hasSel && !IsReadOnly(), [this] { DeleteSelectionCmd(); });
  add("-", true, nullptr);
  add(GetLibraryString(scSelectAll), selEnd_ - selStart_ < Len(text_), [this] {
    SelectAll();
    UpdateCaret(true);
  });
  menu->Popup(screen.x, screen.y);
}

void TOvcBaseEntryField::WndProc(TMessage& m) {
  switch (m.Msg) {
    case WM_GETDLGCODE:
      // Asks the dialog manager for arrows and characters only, so Tab still moves between
      // controls.
      m.Result = DLGC_WANTARROWS | DLGC_WANTCHARS;
      return;
    case WM_SETFOCUS:
      TOvcCustomControlEx::WndProc(m);
      // The base runs first; WM_SETFOCUS carries the window that lost the focus.
      EnterField(static_cast<HWND>(m.WParam));
      return;
    case WM_KILLFOCUS:
      TOvcCustomControlEx::WndProc(m);
      LeaveField(static_cast<HWND>(m.WParam));
      return;
    case WM_LBUTTONDOWN: {
      // A click on an unfocused field clears the selection and sets mouseFocus_ before focusing,
      // so EnterField neither places the caret nor auto-selects.
      if (!Focused()) {
        selStart_ = selEnd_ = 0;
        mouseFocus_ = true;
        if (CanFocus()) SetFocus();
      }
      TOvcCustomControlEx::WndProc(m);
      if (Focused()) {
        // Capture keeps drag messages coming when the mouse leaves the field; x is read as a
        // signed short, so a position left of the window is negative.
        SetCapture(Handle());
        lastMouseX_ = static_cast<short>(m.LParam & 0xFFFF);
        DoCommand(ccMouseDown);
      }
      return;
    }
    case WM_MOUSEMOVE:
      TOvcCustomControlEx::WndProc(m);
      // A drag counts only while the field holds the capture and the left button is down.
      if (GetCapture() == Handle() && (m.WParam & MK_LBUTTON)) {
        lastMouseX_ = static_cast<short>(m.LParam & 0xFFFF);
        DoCommand(ccMouseDrag);
      }
      return;
    case WM_LBUTTONUP:
      TOvcCustomControlEx::WndProc(m);
      if (GetCapture() == Handle()) ReleaseCapture();
      return;
    case WM_LBUTTONDBLCLK:
      TOvcCustomControlEx::WndProc(m);
      if (Focused()) {
        lastMouseX_ = static_cast<short>(m.LParam & 0xFFFF);
        DoCommand(ccMouseDblClk);
      }
      return;
    case WM_RBUTTONUP:
      // Without a PopupMenu of its own, the field shows its built-in menu at the click; with one,
      // the base handles the message.
      if (PopupMenu() == nullptr) {
        if (CanFocus()) SetFocus();
        ShowPopup(ClientToScreen(POINT{static_cast<short>(m.LParam & 0xFFFF), static_cast<short>((m.LParam >> 16) & 0xFFFF)}));
        return;
      }
      break;
    case EM_GETSEL:
      // Fills the optional DWORD pointers and answers the start in the low word and the end in the
      // high word.
      if (m.WParam) *reinterpret_cast<DWORD*>(m.WParam) = static_cast<DWORD>(selStart_);
      if (m.LParam) *reinterpret_cast<DWORD*>(m.LParam) = static_cast<DWORD>(selEnd_);
      m.Result = static_cast<LRESULT>((selEnd_ << 16) | (selStart_ & 0xFFFF));
      return;
    case EM_SETSEL: {
      const Integer start = static_cast<Integer>(m.LParam & 0xFFFF);
      const Integer end = static_cast<Integer>((m.LParam >> 16) & 0xFFFF);
      // A start of 0xFFFF collapses the selection to the caret, 0 to 0xFFFF selects everything,
      // and any other ordered range is clamped and selected.
      if (start == 0xFFFF) {
        selStart_ = selEnd_ = caret_;
      } else if (start == 0 && end == 0xFFFF) {
        SelectAll();
      } else if (end >= start) {
        SelectRange(start, end);
      }
      Invalidate();
      return;
    }
    case EM_GETMODIFY:
      m.Result = modified_ ? 1 : 0;
      return;
    case EM_SETMODIFY:
      modified_ = m.WParam != 0;
      return;
    case WM_SETTEXT: {
      const char* s = reinterpret_cast<const char*>(m.LParam);
      // Replaces the whole text by selecting all and sending the given text through ccPaste, so
      // setting the text takes the same edit path as a paste. A null text counts as empty, and the
      // answer is always 1.
      SelectAll();
      pendingPaste_ = s ? std::string(s) : std::string();
      pastingText_ = true;
      DoCommand(ccPaste);
      pastingText_ = false;
      m.Result = 1;
      return;
    }
    case WM_CUT:
      CopySelection();
      DeleteSelectionCmd();
      return;
    case WM_COPY:
      CopySelection();
      return;
    case WM_PASTE:
      PasteFromClipboard();
      return;
    case WM_CLEAR:
      DeleteSelectionCmd();
      return;
    case EF_GET_DATA_SIZE:
      m.Result = dataSize_;
      return;
    case EF_REPORT_ERROR:
      ReportError(static_cast<Word>(m.WParam & 0xFFFF));
      return;
    case WM_ERASEBKGND:
      // The background is not erased, because Paint covers the whole client area from its buffer.
      m.Result = 1;
      return;
    default:
      break;
  }
  TOvcCustomControlEx::WndProc(m);
}

std::string TOvcBaseEntryField::PasteText() {
  // Answers the WM_SETTEXT text while a text is being set through ccPaste, and the clipboard text
  // otherwise.
  if (pastingText_) return pendingPaste_;
  return Clipboard().AsText();
}
