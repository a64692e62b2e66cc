// The engine of the single-line entry fields: a windowed control that keeps
// and draws its own text (no platform edit control), checks every typed
// character against a picture character, converts the text to and from a
// typed value, checks the value against a range when the user leaves the
// field, and reports failures through the form's controller.
//
// Keys never reach the editing directly: the controller's command processor
// turns key strokes into command codes, and each concrete field supplies the
// edit engine that carries them out (EditCommand).
//
// Text is Windows-1252 bytes, as everywhere in the controls; case forcing
// and the character classes use the fixed tables of ovcstr.h. The clipboard
// converts at its own edge.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "controls/ovcbase.h"
#include "controls/ovcbordr.h"
#include "controls/ovccaret.h"
#include "controls/ovccolor.h"
#include "controls/ovcexcpt.h"
#include "platform/gui/forms.h"

// Standard edit messages the field answers.
inline constexpr UINT EM_GETSEL = 0x00B0;
inline constexpr UINT EM_SETSEL = 0x00B1;
inline constexpr UINT EM_GETMODIFY = 0x00B8;
inline constexpr UINT EM_SETMODIFY = 0x00B9;
// The field's own messages.
inline constexpr UINT EF_REPORT_ERROR = 0x7F00;   // wParam: the error code
inline constexpr UINT EF_GET_DATA_SIZE = 0x7F03;

// The field's command codes beyond the editing commands of ovccmd.h.
enum : Word {
  ccTypedChar = 249,   // a character to enter (the character in the low byte)
  ccMouseDown = 250,
  ccMouseDrag = 251,
  ccMouseDblClk = 253,
};

// Error codes; 32768 and above belong to user validation, which sets the
// controller's error text for them.
enum : Word {
  oeRangeError = 256,
  oeInvalidNumber = 257,
  oeRequiredField = 258,
  oeInvalidDate = 259,
  oeInvalidTime = 260,
  oeBlanksInField = 261,
  oePartialEntry = 262,
  oeCustomError = 32768,
};

enum TOvcEntryFieldOption : Byte {
  efoArrowIncDec, efoCaretToEnd, efoForceInsert, efoForceOvertype, efoInputRequired,
  efoPasswordMode, efoReadOnly, efoRightAlign, efoRightJustify, efoSoftValidation,
  efoStripLiterals, efoTrimBlanks,
};
using TOvcEntryFieldOptions = Word;  // bits 1 << TOvcEntryFieldOption
constexpr TOvcEntryFieldOptions EfOpt(TOvcEntryFieldOption o) { return static_cast<Word>(1u << o); }

enum TZeroDisplay { zdShow, zdHide, zdHideUntilModified };

using TValidationErrorEvent = std::function<void(TObject* Sender, Word ErrorCode, const std::string& ErrorMsg)>;
using TUserCommandEvent = std::function<void(TObject* Sender, Word Command)>;
using TUserValidationEvent = std::function<void(TObject* Sender, Word& ErrorCode)>;

// ---- picture characters and conversions -------------------------------------------

// `c` case-forced by picture character `pictureChar` ("x" looks at the
// character before it).
char ForceCase(char pictureChar, char c, char previous);
// Whether `c` (case-forced first when `forceCase`, in place) passes
// picture character `pictureChar`. A zero character never does.
bool CharIsValid(char pictureChar, char& c, bool forceCase, char previous);

// The integer kinds a picture selects.
enum class TIntBase { Decimal, Hex, Octal, Binary };
TIntBase IntBaseOfPicture(std::string_view picture);
// An integer as text for a field of `dataSize` bytes.
std::string LongIntToText(Integer value, TIntBase base, Integer dataSize);
// False when the text is no integer of that kind; blanks alone give 0.
bool TextToLongInt(std::string_view text, TIntBase base, Integer& value);

// A range limit or a value of any data type; its meaning follows the type
// (a character's code, an integer, a real).
struct TOvcRangeValue {
  long double Value = 0;
  bool operator==(const TOvcRangeValue&) const = default;
};

// The limits a data type checks against by default (both equal: no check).
void DefaultRange(Byte dataType, TOvcRangeValue& lo, TOvcRangeValue& hi);

// What TransferValue moves: the text for strings, the character for chars,
// the flag for booleans, the number for every number type.
struct TOvcEfValue {
  std::string Text;
  char Char = ' ';
  bool Bool = false;
  long double Number = 0;
};

class TOvcBaseEntryField : public TOvcCustomControlEx {
 public:
  explicit TOvcBaseEntryField(TComponent* owner);
  ~TOvcBaseEntryField() override;

  // ---- value ----
  // The content: for strings the checked value (empty and LastError set
  // when the check fails), for other types the edit text (trimmed with
  // efoTrimBlanks).
  std::string GetValueString();
  // Converts by data type and stores; a text the type cannot take raises
  // EEntryFieldError "Value is not valid for this field type".
  virtual void SetValueString(const std::string& text);
  // Direction 1 reads the value into `value`, 2 stores it; answers the data
  // size (0 without a value).
  virtual Word TransferValue(TOvcEfValue* value, Byte direction);

  // ---- text and selection ----
  const std::string& EditText() const { return text_; }
  virtual std::string GetDisplayText();
  Integer CaretPosition() const { return caret_; }
  virtual void SetCaretPosition(Integer pos);
  Integer SelectionStart() const { return selStart_; }
  Integer SelectionEnd() const { return selEnd_; }
  void SelectRange(Integer start, Integer end);
  void SelectAll() { SelectRange(0, static_cast<Integer>(text_.size())); }
  Integer FirstVisible() const { return firstVisible_; }
  bool Modified() const { return modified_; }
  bool InError() const { return inError_; }
  bool InsertMode() const { return insertMode_; }
  Word LastError() const { return lastError_; }
  Word DataSize() const { return dataSize_; }
  Byte DataTypeCode() const { return dataType_; }

  // ---- properties ----
  Integer MaxLength() const { return maxLength_; }
  virtual void SetMaxLength(Integer value);
  Byte DecimalPlaces() const { return decimalPlaces_; }
  void SetDecimalPlaces(Byte value);
  char PadChar() const { return padChar_; }
  void SetPadChar(char value);
  // Character 0 turns password mode off.
  char PasswordChar() const { return passwordChar_; }
  void SetPasswordChar(char value);
  // Only values above 1.
  Integer TextMargin() const { return textMargin_; }
  void SetTextMargin(Integer value);
  TColor ControlCharColor() const { return controlCharColor_; }
  void SetControlCharColor(TColor value);
  bool Uninitialized() const { return uninitialized_; }
  void SetUninitialized(bool value);
  TZeroDisplay ZeroDisplay() const { return zeroDisplay_; }
  void SetZeroDisplay(TZeroDisplay value);
  double ZeroDisplayValue() const { return zeroDisplayValue_; }
  void SetZeroDisplayValue(double value);
  bool AutoSize() const { return autoSize_; }
  void SetAutoSize(bool value);
  TFormBorderStyle BorderStyle() const { return borderStyle_; }
  void SetBorderStyle(TFormBorderStyle value);
  TOvcEntryFieldOptions Options() const { return options_; }
  virtual void SetOptions(TOvcEntryFieldOptions value);
  bool HasOption(TOvcEntryFieldOption o) const { return (options_ & EfOpt(o)) != 0; }
  // Limits as text, by the data type; a bad text raises EInvalidRangeValue.
  // While loading, a text is only kept: Loaded parses it, when no raw limit
  // was read, with the pictures and epoch the loaded field has.
  std::string RangeHi() const;
  std::string RangeLo() const;
  void SetRangeHi(const std::string& text);
  void SetRangeLo(const std::string& text);

  // Form files carry the published properties, each while it differs from
  // what a new field of the same data type has: the concrete field's own
  // first (DefineTypeProperties: its data type and picture), then
  // "MaxLength", "DecimalPlaces", "Options", "PadChar", "PasswordChar",
  // "TextMargin", "ControlCharColor", "Uninitialized", "ZeroDisplay",
  // "ZeroDisplayValue", "AutoSize", "BorderStyle", "Epoch", "EFColors.*",
  // "Borders.*", "CaretIns.*" and "CaretOvr.*". A value no setting has
  // raises EReadError.
  // The limits go as text ("RangeHi", "RangeLo") and as their
  // 10 raw bytes ("RangeHigh", "RangeLow"), for every data type but string,
  // boolean and yes/no. Loaded applies them: the raw bytes when read, else
  // the texts; a limit the data type cannot take raises EInvalidRangeValue.
  void DefineProperties(TFiler& filer) override;
  void ReadState(TReader& reader) override;
  void Loaded() override;
  // The year that two-digit years of dates are read against: the field's
  // own, or the controller's when that is 0.
  Integer Epoch();
  Integer FieldEpoch() const { return epoch_; }
  void SetEpoch(Integer year) { epoch_ = year; }
  const TOvcRangeValue& RangeHiValue() const { return rangeHi_; }
  const TOvcRangeValue& RangeLoValue() const { return rangeLo_; }
  bool RangeSet() const { return !(rangeLo_ == rangeHi_); }
  TOvcColors* ErrorColors() { return &errorColors_; }
  TOvcColors* HighlightColors() { return &highlightColors_; }
  TOvcColors* DisabledColors() { return &disabledColors_; }
  TOvcBorders* Borders() { return borders_.get(); }
  TOvcCaretPair* CaretPair() { return carets_.get(); }
  bool IsReadOnly() const { return HasOption(efoReadOnly); }

  // ---- checks ----
  // The check made as the focus leaves; see the .cpp for the steps.
  virtual bool CheckAndReport(bool softAllowed);
  // The same check without refocusing; with `report` a failure is posted
  // as EF_REPORT_ERROR.
  void CheckContents(bool report);
  // Shows the message for `code` (OnError, else the controller's handler).
  void ReportError(Word code);

  // Runs a command through the gate (read-only refusals, user commands).
  void DoCommand(Word cmd, Byte ch = 0);
  // The selection copied to the clipboard; password fields copy only their
  // mask characters.
  void CopySelection();

  TValidationErrorEvent OnError;
  TUserCommandEvent OnUserCommand;
  TUserValidationEvent OnUserValidation;

  void WndProc(TMessage& message) override;
  void CreateParams(TCreateParams& params) override;
  void CreateWnd() override;
  // A height set by hand turns AutoSize off.
  void SetBounds(Integer left, Integer top, Integer width, Integer height) override;

  // Paints the field into `canvas` at (0, 0).
  void PaintField(TCanvas* canvas);

 protected:
  // ---- for the concrete fields ----
  virtual void EditCommand(Word cmd, Byte ch) = 0;
  virtual Word CheckValue() = 0;
  virtual void NormalizeOptions() {}
  virtual void PlaceCaretOnEntry();
  virtual void StepValue(bool wrap, long double step) { (void)wrap, (void)step; }
  // The properties that decide the defaults of the others, read first.
  virtual void DefineTypeProperties(TFiler&) {}
  void SetPictureText(const std::string& picture);
  const std::string& PictureText() const { return picture_; }
  void SetDataTypeCode(Byte type);
  void ResetRange();
  // The base part of a transfer, after the concrete field converted.
  void TransferDone(Byte direction);
  // Moves the caret into view; answers whether the first visible character
  // moved.
  bool UpdateCaret(bool adjust);
  void Changed();  // the text changed by editing: modified, OnChange
  void Beep();
  // Tries to move the focus on from `pos` (below 0: back); answers whether
  // it did. `typed`: a typed character asks.
  bool AutoAdvance(Integer pos, bool typed);
  bool ControllerHas(TOvcBaseEFOption o);
  void FireUserValidation(Word& code);
  void Paint() override;
  void FontChanged() override;
  void KeyDown(Word& key, TShiftState shift) override;
  void KeyPress(char& key) override;
  Integer CaretFromPoint(Integer x);
  std::string RangeValueToText(const TOvcRangeValue& v) const;
  bool TextToRangeValue(const std::string& text, TOvcRangeValue& v);
  TIntBase IntBase() const { return IntBaseOfPicture(picture_); }
  // The text a paste inserts: the clipboard's, or WM_SETTEXT's.
  std::string PasteText();
  // Client x of the last mouse message handed to the engine.
  Integer lastMouseX_ = 0;

  // Edit state; the engines change it directly and UpdateCaret/Invalidate
  // afterwards. Invariants: text_.size() <= maxLength_ <= 255; 0 <= caret_,
  // selStart_ <= selEnd_, firstVisible_ <= text_.size().
  std::string text_;
  Integer caret_ = 0;
  Integer selStart_ = 0;
  Integer selEnd_ = 0;
  Integer firstVisible_ = 0;
  bool modified_ = false;
  bool editing_ = false;  // between gaining the focus and the end of the leave check
  bool inError_ = false;
  bool insertMode_ = true;
  bool ctrlCharPending_ = false;
  bool charExpected_ = false;
  bool transferring_ = false;
  bool inGetValueString_ = false;
  bool validating_ = false;
  bool userValidating_ = false;
  Word lastError_ = 0;
  std::string savedText_;  // taken on entry, for ccRestore
  Byte dataType_ = 0;  // 0..15
  Word dataSize_ = 16;
  Integer epoch_ = 0;  // 0: the controller's

  void CheckInvariants() const;

 private:
  // A setting the shown text depends on changed: the width cache no longer
  // matches it, and the field is drawn again.
  void TextLookChanged() {
    prefixValid_ = false;
    Invalidate();
  }
  template <class T>
  void SetTextLook(T& field, T value) {
    if (field == value) return;
    field = value;
    TextLookChanged();
  }
  // The error code of the field as it stands (0: none): an empty required
  // field, else what the field's own check says.
  Word ContentsError();
  void EnterField(HWND previous);
  void LeaveField(HWND next);
  void HandleKeyDown(Word key, bool system);
  void HandleChar(Byte ch);
  void ShowPopup(POINT screen);
  void PasteFromClipboard();
  void DeleteSelectionCmd();
  // Widths of the display text's characters from the start: prefix[i] is
  // the width of the first i characters. Cached per font and text.
  const std::vector<Integer>& PrefixWidths();
  Integer TextTop();
  void AdjustHeight();

  std::string picture_ = "X";
  Integer maxLength_ = 15;  // 1..255
  Byte decimalPlaces_ = 0;
  char padChar_ = ' ';
  char passwordChar_ = '*';
  Integer textMargin_ = 2;  // >= 2
  TColor controlCharColor_ = clRed;
  bool uninitialized_ = false;
  TZeroDisplay zeroDisplay_ = zdShow;
  double zeroDisplayValue_ = 0;
  bool autoSize_ = true;
  TFormBorderStyle borderStyle_ = bsSingle;
  TOvcEntryFieldOptions options_ = EfOpt(efoCaretToEnd) | EfOpt(efoTrimBlanks);
  TOvcRangeValue rangeLo_, rangeHi_;
  // Limits read from a form file, applied by Loaded; empty outside loading.
  struct TPendingLimit {
    std::optional<std::string> Text;
    std::optional<std::array<Byte, 10>> Bytes;
  };
  TPendingLimit pendingLo_, pendingHi_;
  void ApplyPendingLimit(TPendingLimit& pending, TOvcRangeValue& limit);
  bool mouseFocus_ = false;
  bool refocusing_ = false;   // came back after its own failed check
  bool passing_ = false;
  bool destroying_ = false;      // holds the focus only on its way to a field in error
  TOvcColors disabledColors_{clWindow, clGrayText};
  TOvcColors errorColors_{clRed, clBlack};
  TOvcColors highlightColors_{clHighlight, clHighlightText};
  std::unique_ptr<TOvcBorders> borders_;
  std::unique_ptr<TOvcCaretPair> carets_;
  // Width cache: per character code for the current font (0: not measured
  // yet), and the prefix sums for `prefixText_`.
  std::array<Integer, 256> charWidth_{};
  Integer fontHeight_ = 0;
  std::string prefixText_;
  std::vector<Integer> prefix_;
  bool prefixValid_ = false;
  bool pastingText_ = false;
  std::string pendingPaste_;
  std::unique_ptr<TBitmap> buffer_;  // the off-screen picture, at the control's size
};
