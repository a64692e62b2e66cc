// Carets of the entry fields: the caret description (shape, alignment in
// the character cell, size, blink time, gray or bitmap), one caret bound to
// one field, and the insert/overwrite pair.
//
// A TOvcCaret is shared by reference (std::shared_ptr): it goes with its
// last user. Each change tells every single caret that uses it, which
// recomputes its geometry and, while linked, moves the platform caret.
#pragma once

#include <memory>
#include <vector>

#include "platform/gui/controls.h"

enum TOvcCaretShape { csBlock, csHalfBlock, csVertLine, csHorzLine, csCustom, csBitmap };
enum TOvcCaretAlign { caLeft, caTop, caRight, caBottom, caCenter };

class TOvcSingleCaret;

class TOvcCaret : public TPersistent {
 public:
  TOvcCaret();
  ~TOvcCaret() override;

  TOvcCaretShape Shape() const { return shape_; }
  // Also sets: csBlock align left; csHalfBlock align bottom; csVertLine
  // align left and width 2; csHorzLine align bottom and height 2; csBitmap
  // the bitmap's size.
  void SetShape(TOvcCaretShape value);
  TOvcCaretAlign Align() const { return align_; }
  void SetAlign(TOvcCaretAlign value);
  // 0 keeps the system's blink time.
  Word BlinkTime() const { return blinkTime_; }
  void SetBlinkTime(Word value);
  // Values of 0 or less are ignored.
  Integer CaretHeight() const { return height_; }
  void SetCaretHeight(Integer value);
  Integer CaretWidth() const { return width_; }
  void SetCaretWidth(Integer value);
  bool IsGray() const { return isGray_; }
  void SetIsGray(bool value);
  // Copies `bitmap`; nullptr is ignored.
  TBitmap* Bitmap() { return bitmap_.get(); }
  void SetBitmap(TBitmap* bitmap);
  Integer BitmapHotSpotX() const { return hotX_; }
  Integer BitmapHotSpotY() const { return hotY_; }
  void SetBitmapHotSpotX(Integer value);
  void SetBitmapHotSpotY(Integer value);

  void Assign(TPersistent* source) override;
  // "Shape", "Align", "BlinkTime", "CaretHeight", "CaretWidth", "IsGray",
  // each while it differs from a new caret given the stored shape.
  void DefineProperties(TFiler& filer) override;
  // The shape a form file leaves out (a pair's overwrite caret starts as a
  // block).
  void SetStoredShape(TOvcCaretShape value) { storedShape_ = value; }

 private:
  friend class TOvcSingleCaret;
  void Changed();

  TOvcCaretShape shape_ = csVertLine;
  TOvcCaretShape storedShape_ = csVertLine;
  TOvcCaretAlign align_ = caLeft;
  Word blinkTime_ = 0;
  Integer height_ = 10;  // > 0
  Integer width_ = 2;    // > 0
  bool isGray_ = false;
  std::unique_ptr<TBitmap> bitmap_;
  Integer hotX_ = 0;
  Integer hotY_ = 0;
  // The single carets that use this one (they unlist themselves).
  std::vector<TOvcSingleCaret*> users_;
};

// "Off": the caret is not placed.
inline constexpr Integer OvcCaretOff = 2147483647;

class TOvcSingleCaret : public TPersistent {
 public:
  explicit TOvcSingleCaret(TWinControl* owner);
  ~TOvcSingleCaret() override;
  TOvcSingleCaret(const TOvcSingleCaret&) = delete;
  TOvcSingleCaret& operator=(const TOvcSingleCaret&) = delete;

  const std::shared_ptr<TOvcCaret>& Caret() const { return caret_; }
  void SetCaret(std::shared_ptr<TOvcCaret> caret);
  // Values of 0 or less are ignored.
  Integer CellHeight() const { return cellHeight_; }
  void SetCellHeight(Integer value);
  Integer CellWidth() const { return cellWidth_; }
  void SetCellWidth(Integer value);
  // Client coordinates of the cell; a negative coordinate is stored as
  // OvcCaretOff and keeps the caret off the screen.
  POINT Position() const { return pos_; }
  void SetPosition(Integer x, Integer y);
  // Creates the platform caret (the field gained focus); refused while the
  // field has no window.
  void Link();
  // Restores the blink time and destroys the platform caret.
  void Unlink();
  bool Linked() const { return linked_; }
  void Show();
  void Hide();
  bool Visible() const { return visible_; }

  // The caret's size and its offset in the cell (x across, y down), as last
  // computed.
  Integer Width() const { return width_; }
  Integer Height() const { return height_; }
  POINT Offset() const { return offset_; }

 protected:
  friend class TOvcCaret;
  void CaretChanged();

 private:
  void Place();

  TWinControl* owner_;
  std::shared_ptr<TOvcCaret> caret_;
  Integer cellHeight_ = 10;
  Integer cellWidth_ = 10;
  POINT pos_{OvcCaretOff, OvcCaretOff};
  POINT offset_{0, 0};
  Integer width_ = 0;
  Integer height_ = 0;
  bool linked_ = false;
  bool visible_ = false;
  UINT savedBlinkTime_ = 0;
};

// Two carets, one for insert and one for overwrite mode.
class TOvcCaretPair : public TOvcSingleCaret {
 public:
  explicit TOvcCaretPair(TWinControl* owner);
  const std::shared_ptr<TOvcCaret>& InsCaret() const { return insCaret_; }
  const std::shared_ptr<TOvcCaret>& OvrCaret() const { return ovrCaret_; }
  bool InsertMode() const { return insertMode_; }
  // Switches the caret in use.
  void SetInsertMode(bool value);

 private:
  std::shared_ptr<TOvcCaret> insCaret_;
  std::shared_ptr<TOvcCaret> ovrCaret_;
  bool insertMode_ = true;
};
