// The rich-text memo control: the view and the editing commands on a
// TRtMemoModel (rtmemo.h), which holds the text and knows no window.
//
// Where it lives: properties, events and lifecycle in rtmemoctl.cpp; the
// selection and the one replace every edit goes through in rtmemosel.cpp;
// undo and redo in rtmemoundo.cpp; keys and focus in rtmemokeys.cpp; the
// mouse in rtmemomouse.cpp; metrics, scrolling and painting (the line
// painter the printer shares) in rtmemopaint.cpp; layout scheduling, loading
// and saving in rtmemolayout.cpp; the clipboard and the default context menu
// in rtmemoclip.cpp.
//
// Positions are the model's: signed 32-bit offsets in which a paragraph
// break counts 2. Everything here runs on the GUI thread only.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "memo/rtmemo.h"
#include "platform/gui/controls.h"
#include "platform/gui/forms.h"
#include "platform/gui/graphics.h"

class TPopupMenu;
class TRtMemo;

enum TpmUpdateMode { umImmediate, umOnNeed, umBackground };

// TRtMemoOptions: member order is the bit order.
enum TRtMemoOption : Byte {
  pmoKeepColumnPos, pmoPutExtraSpaces, pmoWrapCaret, pmoInsertKeyActive, pmoWideOverwriteCaret,
  pmoLargeWordSelect, pmoAutoScrollBars, pmoNoDragnDrop, pmoAutoIndent, pmoBackIndent,
  pmoWindowsSelColors, pmoFullLineSelect, pmoDiscardTrailingSpaces, pmoNoFineScroll,
  pmoNoLineSelection, pmoNoDefaultPopup, pmoBlockSelection, pmoAutoLineBreak, pmoPlainClipboard,
  pmoPersistentBlocks, pmoNoOverwriteBlocks, pmoSmartTabs
};
using TRtMemoOptions = uint32_t;
constexpr TRtMemoOptions Opt(TRtMemoOption o) { return TRtMemoOptions{1} << o; }

// TpmNonPrintChars.
using TpmNonPrintChars = Byte;
constexpr TpmNonPrintChars pmNPSpace = 1, pmNPTab = 2, pmNPReturn = 4;

enum TScrollStyle { ssNone, ssHorizontal, ssVertical, ssBoth };
// The memo's border takes the form border's bsNone and bsSingle.
using TBorderStyle = TFormBorderStyle;

// Event masks sent to linked objects.
constexpr Integer nmTextChanged = 1, nmSelMoved = 2, nmStyleChanged = 4, nmContextLeft = 8,
                  nmContextRight = 16, nmBeforeMessage = 32, nmAfterMessage = 64, nmVScroll = 128,
                  nmHScroll = 256, nmFontChanged = 512;

// An object that wants to hear of a memo's changes (the printer is one).
class TRtMemoListener {
 public:
  virtual ~TRtMemoListener() = default;
  virtual void MemoNotify(TRtMemo& memo, Integer mask) = 0;
};

using TpmBeforeChangeEvent = std::function<void(TObject* Sender, std::string& Txt)>;
using TParseEvent = std::function<void(TObject* Sender, Integer StartOffset, Integer StopOffset)>;
using TContextEvent =
    std::function<void(TObject* Sender, Integer Context, Integer StartOffset, Integer StopOffset)>;

// The printer's canvas and the geometry of the lines it asks for.
struct TRtPrintLines {
  Integer First = 0;  // display lines first..last
  Integer Last = -1;
  Integer XOffset = 0;  // pixels
  Integer YOffset = 0;
  float Pitch = 0;  // pixels per line
};

// One undo record: where a replace happened and what it removed. Its size in
// the byte total is the removed text's length + 13, what the limits count.
struct TRtUndoRecord {
  Integer Start = 0;   // selection start of the replace
  Integer End = 0;     // end of the inserted text after it
  bool Linked = false; // undone and redone with the record before it
  std::string Removed;
  Integer Size() const { return static_cast<Integer>(Removed.size()) + 13; }
};

class TRtMemo : public TCustomControl {
 public:
  explicit TRtMemo(TComponent* owner);
  ~TRtMemo() override;

  // Form files carry "Lines.Strings", "Keywords.Strings" and
  // "StartStopKeys.Keys".
  void DefineProperties(TFiler& filer) override;

  // The document the control shows.
  TRtMemoModel& Model() { return model_; }
  TParagraphsList& Paragraphs() { return model_.Paragraphs; }

  // ---- properties ----
  TAlignment Alignment() const { return model_.Alignment; }
  void SetAlignment(TAlignment a);
  TBorderStyle BorderStyle() const { return borderStyle_; }
  void SetBorderStyle(TBorderStyle b);
  bool HideSelection() const { return hideSelection_; }
  void SetHideSelection(bool v);
  TStrings* Lines() { return &lines_; }
  TScrollStyle ScrollBars() const { return scrollBars_; }
  void SetScrollBars(TScrollStyle s);
  bool WantTabs() const { return wantTabs_; }
  void SetWantTabs(bool v) { wantTabs_ = v; }
  bool WordWrap() const { return model_.WordWrap; }
  void SetWordWrap(bool v);
  TFont* AltFont() { return altFont_.get(); }
  Integer CaretWidth() const { return caretWidth_; }
  void SetCaretWidth(Integer w);
  Integer ColumnWrap() const { return model_.ColumnWrap; }
  void SetColumnWrap(Integer c);
  bool DisplayOnly() const { return displayOnly_; }
  void SetDisplayOnly(bool v);
  bool EnableHotKeys() const { return enableHotKeys_; }
  void SetEnableHotKeys(bool v) { enableHotKeys_ = v; }
  TPen* EndOfTextMark() { return endOfTextMark_.get(); }
  TColor HighlightBackgnd() const { return highlightBackgnd_; }
  void SetHighlightBackgnd(TColor c);
  TColor HighlightColor() const { return highlightColor_; }
  void SetHighlightColor(TColor c);
  bool Justified() const { return model_.Justified; }
  void SetJustified(bool v);
  Integer LeftMargin() const { return leftMargin_; }
  void SetLeftMargin(Integer v);
  TRtLineBreak LineBreak() const { return model_.LineBreak; }
  void SetLineBreak(TRtLineBreak b) { model_.LineBreak = b; }
  // The pixel height of a line; 0 while automatic at design time.
  Integer LineHeight() const { return lh_; }
  // <= 0: automatic (font height + 1); cut to 65535.
  void SetLineHeight(Integer v);
  Integer MouseWheelFactor() const { return wheelFactor_; }
  void SetMouseWheelFactor(Integer v) { wheelFactor_ = v; }
  char NullReplacement() const { return model_.NullReplacement; }
  void SetNullReplacement(char c) { model_.NullReplacement = c; }
  TRtMemoOptions Options() const { return options_; }
  void SetOptions(TRtMemoOptions o);
  bool Has(TRtMemoOption o) const { return (options_ & Opt(o)) != 0; }
  bool Overwrite() const { return overwrite_; }
  void SetOverwrite(bool v);
  bool PassOverCodes() const { return passOverCodes_; }
  void SetPassOverCodes(bool v) { passOverCodes_ = v; }
  Cardinal ProgressInterval() const { return static_cast<Cardinal>(model_.ProgressInterval); }
  void SetProgressInterval(Cardinal ms) { model_.ProgressInterval = static_cast<Integer>(ms); }
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool v) { readOnly_ = v; }
  TPen* RightLinePen() { return rightLinePen_.get(); }
  Integer RightLinePos() const { return rightLinePos_; }
  void SetRightLinePos(Integer v);
  Integer RightMargin() const { return rightMargin_; }
  void SetRightMargin(Integer v);
  Integer ScrollTime() const { return scrollTime_; }
  void SetScrollTime(Integer ms) { scrollTime_ = ms; }
  TColor SelBackColor() const { return selBackColor_; }
  void SetSelBackColor(TColor c);
  TColor SelTextColor() const { return selTextColor_; }
  void SetSelTextColor(TColor c);
  // Word delimiters; CR and LF are always among them.
  std::string Separators() const;
  void SetSeparators(const std::string& s);
  bool ShowEndParSelected() const { return showEndParSelected_; }
  void SetShowEndParSelected(bool v);
  TpmNonPrintChars ShowNonPrintChars() const { return nonPrint_; }
  void SetShowNonPrintChars(TpmNonPrintChars v);
  TPen* SpecUnderline() { return specUnderline_.get(); }
  bool StaticFormat() const { return model_.Paragraphs.StaticFormat; }
  // With text present the text goes through a save and a load.
  void SetStaticFormat(bool v);
  Integer TabStops() const { return model_.TabStops; }
  void SetTabStops(Integer v);
  Integer UndoMaxLevel() const { return undoMaxLevel_; }
  // Raises EListError "Undo set too high" above 134217727.
  void SetUndoMaxLevel(Integer n);
  Integer UndoMaxSpace() const { return undoMaxSpace_; }
  void SetUndoMaxSpace(Integer n);
  TpmUpdateMode UpdateMode() const { return updateMode_; }
  void SetUpdateMode(TpmUpdateMode m);
  std::string Version() const { return "v6.1c Standard edition"; }
  TPicture* BackgroundBmp() { return backgroundBmp_.get(); }
  TKeywordList& Keywords() { return model_.Keywords; }
  bool ApplyKeyWords() const { return model_.ApplyKeyWords; }
  void SetApplyKeyWords(bool v);
  TRtHighlighter* Highlighter() const { return model_.Highlighter(); }
  void SetHighlighter(TRtHighlighter* h);
  TStartStopKeyList& StartStopKeys() { return model_.StartStopKeys; }
  // Whether SetSelTextBuf and SaveToStream drop redundant style-code pairs.
  bool CodeCleaning = true;

  // ---- events ----
  TpmBeforeChangeEvent OnBeforeChange;
  TNotifyEvent OnSelMove;
  TNotifyEvent OnStyleChange;
  TNotifyEvent OnHScroll;
  TNotifyEvent OnVScroll;
  TNotifyEvent OnProgress;
  TParseEvent OnParse;
  TContextEvent OnContext;
  TMouseEvent OnAfterMouseDown;

  // ---- text ----
  void Clear();
  void SelectAll();
  Integer SelStart();
  void SetSelStart(Integer offset);
  Integer SelLength() const { return selLength_; }
  void SetSelLength(Integer n);
  std::string SelText();
  void SetSelText(const std::string& text);
  // Replaces the selection by `text`; the caret ends after it, nothing
  // selected. Every change of the text comes through here.
  virtual void SetSelTextBuf(std::string_view text);
  virtual void LoadFromStream(TStream& stream);
  virtual void SaveToStream(TStream& stream);
  std::string Text() { return model_.GetText(); }
  void SetText(std::string_view text);
  // The characters from `from` to `to`, clamped to the text.
  std::string TextRange(Integer from, Integer to);

  Integer ParagraphCount() const { return model_.Paragraphs.Count(); }
  Integer LineCount() const { return model_.Paragraphs.TotalLines; }
  Integer TextLength() const { return model_.Paragraphs.TotalLength; }
  std::string ParagraphText(Integer i);
  // Formats up to the line first; "" outside the text.
  std::string LineText(Integer i);
  // Appends empty paragraphs until `i` exists, then replaces its text.
  void SetParagraphText(Integer i, std::string_view text);

  void CaretToParagraph(Integer i);
  void CaretToColumn(Integer n);
  void CaretToLine(Integer i);
  Integer CurrentParagraph();
  Integer CurrentLine();
  Integer CaretColumn();
  Integer VirtualColumns() const { return virtualCols_; }
  // Style bits in force at the caret (see StyleAtCaret in rtmemosel.cpp).
  Byte CaretStyle();

  void ToggleStyleCode(char code);
  void ToggleBold() { ToggleStyleCode(scBold); }
  void ToggleItalic() { ToggleStyleCode(scItalic); }
  void ToggleUnderline() { ToggleStyleCode(scUnderline); }
  void ToggleHighlight() { ToggleStyleCode(scHighlight); }
  void ToggleAltFont() { ToggleStyleCode(scAltFont); }

  // Column blocks (not with WordWrap): columns count characters with tabs
  // expanded (style codes take none with StaticFormat), so a block keeps
  // its shape in a proportional font too.
  void SelectColumnBlock(Integer col1, Integer par1, Integer par2, Integer col2);
  bool ColumnBlock() const { return columnBlock_; }
  std::string ColumnBlockText();
  void PasteColumnBlock(std::string_view text);
  void SelectWord(bool bothEnds);

  // ---- update lock and layout ----
  void BeginUpdate();
  void EndUpdate();
  Integer UpdateLock() const { return lock_; }
  // Schedules the relayout of the whole text.
  void Reformat();
  void FormatParagraphs(Integer first, Integer last, bool progress, bool forced);
  // Lays out what an edit left pending.
  void ApplyPendingReformat();
  // One slice of background layout (the timer's work); true when done.
  bool FormatStep();
  void ReapplyKeywords();

  // ---- undo ----
  void Undo();
  void Redo();
  bool CanUndo() const;
  bool CanRedo() const;
  void ClearUndo();
  Integer UndoCount() const { return static_cast<Integer>(undo_.size()); }
  Integer UndoPosition() const { return undoPos_; }
  Integer UndoBytes() const { return undoBytes_; }

  // ---- clipboard ----
  void CopyToClipboard();
  void CutToClipboard();
  void PasteFromClipboard();
  // The default menu, nullptr until first shown.
  TPopupMenu* DefaultMenu() const { return defaultMenu_; }
  // Builds the default menu and sets its items' states.
  TPopupMenu* PrepareDefaultMenu();
  // Runs the default menu's command of item `index`.
  void DefaultMenuCommand(Integer index);

  // ---- scrolling ----
  Integer TopPixel() const { return top_; }
  Integer LeftPixel() const { return left_; }
  Integer TopLine();
  Integer VisibleLines() const { return visible_; }
  Integer VScrollUnit() const { return uv_; }
  Integer HScrollUnit() const { return uh_; }
  Integer SpaceWidth() const { return spaceW_; }
  void ScrollTo(Integer newTop, Integer newLeft, Integer time);
  void ScrollToLine(Integer n);
  void SetTopPixel(Integer top) { ScrollTo(top, left_, scrollTime_); }
  void SetLeftPixel(Integer left) { ScrollTo(top_, left, scrollTime_); }
  void ScrollCaretIntoView();
  void RefreshCaret(bool recreate = false);
  void InvalidateLines(Integer a, Integer b);
  bool UpdateVertScrollBar();
  void UpdateHorzScrollBar();
  POINT CaretPoint() const { return POINT{caretX_, caretY_}; }

  // ---- printer support ----
  // Lays out and measures on `canvas` at `width` pixels; nullptr returns to
  // the screen.
  void SetPrinterCanvas(TCanvas* canvas, Integer width);
  TCanvas* PrinterCanvas() const { return printCanvas_; }
  // Draws display lines onto the printer canvas (printer mode).
  void PaintPrinterLines(const TRtPrintLines& lines);

  // ---- linked objects ----
  void AddListener(TRtMemoListener* l);
  void RemoveListener(TRtMemoListener* l);
  void NotifyLinked(Integer mask);
  // Message hooks hear of every window message: mask 32 before it is
  // handled and 64 after, with the message in CurrentMessage().
  void AddMessageHook(TRtMemoListener* l);
  void RemoveMessageHook(TRtMemoListener* l);
  const TMessage& CurrentMessage() const { return currentMessage_; }

  // Raises Exception "Error N in v6.1c Standard edition" when the store's
  // offsets and line numbers disagree.
  void CheckConsistency();

  void WndProc(TMessage& m) override;
  void SetBounds(Integer left, Integer top, Integer width, Integer height) override;

 protected:
  virtual void Change();
  void CreateParams(TCreateParams& params) override;
  void CreateWnd() override;
  void DestroyWnd() override;
  void Paint() override;
  void FontChanged() override;
  void KeyDown(Word& key, TShiftState shift) override;
  void KeyUp(Word& key, TShiftState shift) override;
  void KeyPress(char& key) override;
  void DoEnter() override;
  void DoExit() override;
  void MouseDown(TMouseButton button, TShiftState shift, Integer x, Integer y) override;
  void MouseMove(TShiftState shift, Integer x, Integer y) override;
  void MouseUp(TMouseButton button, TShiftState shift, Integer x, Integer y) override;
  void DblClick() override;

 private:
  friend class TRtMemoMetrics;
  friend class TRtMemoPrinter;
  class Metrics;

  void HandleMessage(TMessage& m);
  // Shown: the line bitmap exists (the window was made).
  bool Shown() const { return lineBmp_ != nullptr; }
  TCanvas* MeasureCanvas();
  Integer LineBitmapHeight() const;
  void MeasureFont();
  Integer TextAreaWidth() const { return model_.ClientWidth; }
  void SyncModelView();

  // selection (rtmemosel.cpp)
  TRtNavigator& Caret() { return *caret_; }
  TRtNavigator& Anchor() { return caret_ == &selStart_ ? selEnd_ : selStart_; }
  void SetSelection(Integer anchor, Integer caret);
  void CollapseSelection(Integer at);
  void ReplaceSelection(std::string_view text, bool raw, bool noPairRemoval);
  void RemoveCodePairs(Integer paragraph);
  void ClearColumnBlockText();
  void MoveOtherNavigators(Integer oldStart, Integer oldEnd, Integer lengthDelta);
  struct TSavedBlock {
    std::unique_ptr<TRtNavigator> start, end;
    Integer col1 = -1, col2 = -1;  // -1: a stream block
  };
  TSavedBlock SaveBlock();
  void RestoreBlock(TSavedBlock& b);
  Integer ColumnOfNav(TRtNavigator& nav);
  Integer OffsetOfColumnIn(Integer paragraph, Integer column, Integer& reached);
  void CaretMoved();

  // undo (rtmemoundo.cpp)
  void DeleteUndo(Integer index);
  // Before the store changes: answers the record to complete, -1 for none.
  Integer RecordUndo();

  // keys (rtmemokeys.cpp)
  bool HotKey(Word key, TShiftState shift);
  void MoveCaret(TShiftState shift, Integer target);
  void VerticalTarget(TShiftState shift, Integer line);
  void KeyBackspace(TShiftState shift);
  void KeyDelete();
  void KeyEnter();
  void TypeChar(char c);
  std::string SmartTabText();
  void DisplayOnlyKey(Word key, TShiftState shift);
  void CreateMemoCaret();

  // mouse (rtmemomouse.cpp)
  void MouseToNavigator(Integer x, Integer y);
  void AutoScrollTick();
  void ShowCursor(TCursor c);
  void ContextClick(TMouseButton button, Integer x, Integer y, bool& handled);

  // paint (rtmemopaint.cpp)
  void PaintLine(HDC dc, Integer line, Integer y, bool printer, Integer printerX);
  void FillBackground(HDC dc, const RECT& r, Integer yAbs);
  Integer LineX(const TParagraph& par, const TLineRecord& rec, bool printer);
  void VScrollMessage(Integer code, Integer pos);
  void HScrollMessage(Integer code, Integer pos);
  void LayoutChangedRepaint();
  // The memo font (or AltFont) with the style bits of `fontStyle`, at the
  // resolution of the canvas measured on; cached until the fonts change.
  TFont* StyleFont(Byte fontStyle);
  void DropStyleFonts();

  // layout (rtmemolayout.cpp)
  void EnsureLaidOut(Integer first, Integer last);
  void EnsureLineLaidOut(Integer line);
  void KeywordScanUpTo(Integer n);
  void StartFormatTimer();
  void StopFormatTimer();
  void RoundTripText();
  void ModelTextChanged(bool whole);
  void AfterWholeText();

  TRtMemoModel model_;
  TRtLinesStrings lines_{&model_};
  TRtParaStrings paras_{&model_};
  std::unique_ptr<Metrics> metrics_;

  // Navigators, all listed by the model so that every replace moves them.
  TRtNavigator selStart_{&model_}, selEnd_{&model_}, topNav_{&model_}, mouseNav_{&model_},
      freeNav_{&model_};
  TRtNavigator* caret_ = &selStart_;
  // Invariant: selStart_.Position() <= selEnd_.Position() and selLength_ is
  // the anchor minus the caret (so |selLength_| is their distance).
  Integer selLength_ = 0;
  bool columnBlock_ = false;
  Integer blockCol1_ = 0, blockCol2_ = 0;
  Integer virtualCols_ = 0;
  static constexpr Integer kNoX = INT32_MIN;
  Integer rememberedX_ = kNoX;
  Integer lastReportedPos_ = -1, lastReportedVirt_ = -1;
  Integer lastStyle_ = -1;

  // Undo. Invariant: 0 <= undoPos_ <= undo_.size(); undoBytes_ is the sum of
  // the records' Size().
  std::vector<TRtUndoRecord> undo_;
  Integer undoPos_ = 0;
  Integer undoBytes_ = 0;
  Integer undoMaxLevel_ = 1024;
  Integer undoMaxSpace_ = 65536;
  bool undoing_ = false;
  bool breakGrouping_ = false;
  Integer groupRecord_ = -1;  // record the running replace completes

  // Settings.
  TBorderStyle borderStyle_ = bsSingle;
  bool hideSelection_ = true;
  TScrollStyle scrollBars_ = ssVertical;
  bool wantTabs_ = true;
  std::unique_ptr<TFont> altFont_;
  Integer caretWidth_ = 1;
  bool displayOnly_ = false;
  bool enableHotKeys_ = true;
  std::unique_ptr<TPen> endOfTextMark_, rightLinePen_, specUnderline_;
  TColor highlightBackgnd_ = clWindow;
  TColor highlightColor_ = clRed;
  Integer leftMargin_ = 8, rightMargin_ = 8;
  Integer lineHeightSetting_ = 0;  // 0: automatic
  Integer wheelFactor_ = -1;
  TRtMemoOptions options_ = Opt(pmoWrapCaret) | Opt(pmoInsertKeyActive) | Opt(pmoWideOverwriteCaret) |
                            Opt(pmoAutoScrollBars);
  bool overwrite_ = false;
  bool passOverCodes_ = true;
  bool readOnly_ = false;
  Integer rightLinePos_ = 0;
  Integer scrollTime_ = 300;
  TColor selBackColor_ = clHighlight, selTextColor_ = clHighlightText;
  bool showEndParSelected_ = true;
  TpmNonPrintChars nonPrint_ = 0;
  TpmUpdateMode updateMode_ = umBackground;
  std::unique_ptr<TPicture> backgroundBmp_;

  // Metrics and view.
  std::unique_ptr<TBitmap> lineBmp_;  // one line high, text area wide
  TBitmap measureBmp_;                // measures while there is no window
  TCanvas* printCanvas_ = nullptr;
  std::array<std::unique_ptr<TFont>, 64> styleFonts_{};
  Integer printWidth_ = 0;
  Integer lh_ = 1, baseline_ = 0, descent_ = 0, ulOffset_ = 0, ulThick_ = 1, spaceW_ = 1;
  Integer top_ = 0, left_ = 0;
  Integer visible_ = 1;
  Integer uv_ = 1, uh_ = 1;
  Integer caretX_ = 0, caretY_ = 0;
  Integer lastVMax_ = -1, lastVPage_ = -1;
  Int64 lastKeyScrollEnd_ = -1000000;
  bool keyScrolling_ = false;
  bool inScrollBarUpdate_ = false;
  bool caretCreated_ = false;

  // Layout.
  Integer lock_ = 0;
  bool modelCall_ = false;  // the control itself is changing the model
  Integer linesAtEdit_ = -1;  // line count before the pending edits
  bool formatTimer_ = false;
  Int64 lastProgress_ = 0;

  // Keys.
  bool keyReleased_ = true;
  bool swallowChar_ = false;  // the key's character belongs to a handled hot key

  // Mouse.
  bool mouseDown_ = false, wordDrag_ = false, dragging_ = false, dropOutside_ = false;
  bool overSelection_ = false;
  TCursor hotCursor_ = crDefault;  // the cursor a hot word under the mouse asks for
  TCursor savedCursor_ = crDefault;
  Integer mouseDownPos_ = 0;
  Integer marginLine_ = -1;
  Integer autoDir_ = 0, autoSpeed_ = 0;
  bool autoTimer_ = false;
  POINT lastMouse_{0, 0};
  Integer wheelRemainder_ = 0;
  Integer lastContext_ = 0;

  TPopupMenu* defaultMenu_ = nullptr;
  std::vector<TRtMemoListener*> listeners_;
  std::vector<TRtMemoListener*> hooks_;
  TMessage currentMessage_;
  Integer msgDepth_ = 0;
  // Cleared by the destructor: a handler may free the memo from inside its
  // own message (a key handler that closes the page), and the code after
  // the handler must then touch nothing of it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
