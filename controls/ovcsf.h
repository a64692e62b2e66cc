// The simple entry field: one picture character for every position of the
// text and a data type from a fixed list. It supplies the edit engines, the
// type check, the value transfer, value stepping and the display text with
// password and pad characters.
#pragma once

#include "controls/ovcef.h"

enum TSimpleDataType : Byte {
  sftString, sftChar, sftBoolean, sftYesNo, sftLongInt, sftWord, sftInteger, sftByte,
  sftShortInt, sftReal, sftExtended, sftDouble, sftSingle, sftComp,
};

class TOvcCustomSimpleField : public TOvcBaseEntryField {
 public:
  explicit TOvcCustomSimpleField(TComponent* owner);
  ~TOvcCustomSimpleField() override;

  TSimpleDataType DataType() const { return dataType2_; }
  // Resets the range, MaxLength and picture to the type's defaults and
  // starts from the type's initial value. A type outside the list raises
  // EOvcException "Parameter value is invalid".
  void SetDataType(TSimpleDataType value);
  char PictureMask() const { return PictureText().empty() ? 'X' : PictureText()[0]; }
  // A character outside the accepted set raises EInvalidPictureMask.
  void SetPictureMask(char value);
  void SetMaxLength(Integer value) override;
  void SetOptions(TOvcEntryFieldOptions value) override;

  std::string GetDisplayText() override;
  Word TransferValue(TOvcEfValue* value, Byte direction) override;
  void Assign(TPersistent* source) override;

 protected:
  void EditCommand(Word cmd, Byte ch) override;
  Word CheckValue() override;
  void NormalizeOptions() override;
  void StepValue(bool wrap, long double step) override;
  // "DataType" and "PictureMask".
  void DefineTypeProperties(TFiler& filer) override;

 private:
  bool IsNumber() const { return dataType2_ >= sftLongInt; }
  bool IsReal() const { return dataType2_ >= sftReal && dataType2_ != sftComp; }
  bool IsOneChar() const { return dataType2_ >= sftChar && dataType2_ <= sftYesNo; }
  void StoreInitialValue();
  void EditTextCmd(Word cmd, Byte ch);
  void EditCharCmd(Word cmd, Byte ch);
  // Up or down leaves the field or steps its value where the options ask for it;
  // false leaves the key to the caller's own caret movement.
  bool UpDownLeavesOrSteps(bool up);
  // False when the character is refused: then nothing changed, the
  // selection included.
  bool TypeChar(char c);
  void PasteChars(const std::string& text);
  void DeleteSelection();
  bool ParseNumber(long double& value) const;
  std::string NumberText(long double value) const;

  TSimpleDataType dataType2_ = sftString;
};

class TOvcSimpleField : public TOvcCustomSimpleField {
 public:
  using TOvcCustomSimpleField::TOvcCustomSimpleField;
};
