// The file picker: the files of one folder that match a mask, with an icon.
// Hidden files are names that start with "."; folders are never listed.
#pragma once

#include <string>

#include "controls/ovccmbx.h"

enum TOvcCbxFileAttribute : Byte { cbxReadOnly, cbxHidden, cbxSysFile, cbxArchive, cbxAnyFile };
using TOvcCbxFileAttributes = Byte;  // bits 1 << TOvcCbxFileAttribute
constexpr TOvcCbxFileAttributes CbxAttr(TOvcCbxFileAttribute a) { return static_cast<Byte>(1u << a); }

// A folder ending in ":", "\" or "/" is followed directly by the name, any
// other by "\" and the name; an empty folder stands for the current one.
std::string JoinFolderAndName(const std::string& folder, const std::string& name);

class TOvcFileComboBox : public TOvcBaseComboBox {
 public:
  explicit TOvcFileComboBox(TComponent* owner);

  const std::string& Directory() const { return directory_; }
  // A different folder, mask or set of attributes lists the files again.
  void SetDirectory(const std::string& value);
  const std::string& FileMask() const { return fileMask_; }
  void SetFileMask(const std::string& value);
  TOvcCbxFileAttributes Attributes() const { return attributes_; }
  void SetAttributes(TOvcCbxFileAttributes value);
  bool ShowIcons() const { return showIcons_; }
  // Closes the drop-down.
  void SetShowIcons(bool value);
  // Lists the matching files, sorted by name.
  void FillFileList();

  void Loaded() override;
  void DrawItem(Integer index, RECT rect, TOwnerDrawState state) override;

 private:
  static void DrawGenericFileIcon(TCanvas* canvas, Integer left, Integer top, Integer size);

  std::string directory_ = ".";
  std::string fileMask_ = "*.*";
  TOvcCbxFileAttributes attributes_ = CbxAttr(cbxAnyFile);
  bool showIcons_ = true;
};
