/*
 * Fills a combo box with the names of the plain files in one folder that match a mask and the
 * chosen attributes. It refills whenever the folder, mask or attributes change, and once after
 * loading outside design mode. Each item is owner-drawn: first the background, then the desktop's
 * icon for the file or a drawn sheet, then the name. The search path and the icon path both come
 * from JoinFolderAndName, so an empty folder means the current one in both places.
 */
#include "controls/ovcflcbx.h"

#include <algorithm>
#include <vector>

#include "platform/gui/shellicons.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/files.h"

std::string JoinFolderAndName(const std::string& folder, const std::string& name) {
  const std::string f = folder.empty() ? GetCurrentDir() : folder;
  // If the current folder also comes back empty, the result is "\" followed by the name.
  if (!f.empty() && (f.back() == ':' || f.back() == '\\' || f.back() == '/')) return f + name;
  return f + "\\" + name;
}

TOvcFileComboBox::TOvcFileComboBox(TComponent* owner) : TOvcBaseComboBox(owner) {}

void TOvcFileComboBox::SetDirectory(const std::string& value) {
  // An equal value returns early, so setting the same folder again does not search the disk.
  if (value == directory_) return;
  directory_ = value;
  FillFileList();
}

void TOvcFileComboBox::SetFileMask(const std::string& value) {
  if (value == fileMask_) return;
  fileMask_ = value;
  FillFileList();
}

void TOvcFileComboBox::SetAttributes(TOvcCbxFileAttributes value) {
  if (value == attributes_) return;
  attributes_ = value;
  FillFileList();
}

void TOvcFileComboBox::SetShowIcons(bool value) {
  if (value == showIcons_) return;
  showIcons_ = value;
  // Only the drawing depends on the icons, so the list is closed and repainted but not refilled.
  SetDroppedDown(false);
  Invalidate();
}

void TOvcFileComboBox::Loaded() {
  TOvcBaseComboBox::Loaded();
  if (!ComponentState().Contains(csDesigning)) FillFileList();
}

void TOvcFileComboBox::FillFileList() {
  ClearAllItems();
  Integer attr = 0;
  // cbxAnyFile takes precedence over the other bits. Otherwise each chosen bit adds its search
  // attribute, and with no bits set the search runs with attributes 0.
  if (attributes_ & CbxAttr(cbxAnyFile)) {
    attr = faAnyFile;
  } else {
    if (attributes_ & CbxAttr(cbxReadOnly)) attr |= faReadOnly;
    if (attributes_ & CbxAttr(cbxHidden)) attr |= faHidden;
    if (attributes_ & CbxAttr(cbxSysFile)) attr |= faSysFile;
    if (attributes_ & CbxAttr(cbxArchive)) attr |= faArchive;
  }
  struct Found {
    std::string name;
    Int64 size;
  };
  std::vector<Found> found;
  TSearchRec sr;
  for (Integer rc = FindFirst(JoinFolderAndName(directory_, fileMask_), attr, sr); rc == 0; rc = FindNext(sr))
    if (!(sr.Attr & faDirectory)) found.push_back({sr.Name, sr.Size});
  FindClose(sr);
  // Names are compared byte by byte, so "Zeta.txt" sorts before "alpha.txt".
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.name < b.name; });
  Items()->BeginUpdate();
  for (const Found& f : found) Items()->Add(f.name);
  Items()->EndUpdate();
}

void TOvcFileComboBox::DrawItem(Integer index, RECT rect, TOwnerDrawState state) {
  DrawItemBackground(rect, state, index);
  // The background is painted even for an index outside the list, such as the edit part with
  // nothing selected; nothing else is drawn then.
  if (index < 0 || index >= Items()->Count()) return;
  TCanvas* c = Canvas();
  Integer x = rect.left + 2;
  const std::string& name = Items()->Strings(index);
  if (showIcons_) {
    // The icon is two pixels smaller than the item height but at least 4, centred vertically. With
    // ItemHeight 16 it is 14 pixels and the text starts 16 pixels in.
    const Integer s = std::max(4, ItemHeight() - 2);
    const Integer left = rect.left + 1, top = rect.top + (rect.Height() - s) / 2;
    x = rect.left + ItemHeight();
    if (const TShellIcon* icon = ShellFileIcon(JoinFolderAndName(directory_, name), s)) {
      DrawShellIcon(*c, left, top, *icon);
    } else {
      DrawGenericFileIcon(c, left, top, s);
    }
  }
  c->Brush()->SetStyle(bsClear);
  // An empty name is measured as "W" so the centring still has a real text height. The clear brush
  // keeps the text from painting over the background, and the solid brush is restored afterwards.
  c->TextOut(x, rect.top + (rect.Height() - c->TextHeight(name.empty() ? "W" : name)) / 2, name);
  c->Brush()->SetStyle(bsSolid);
}

// The sheet is three quarters of the size wide, with a fold of a third. For size 14 that is 10
// wide with a 4-pixel fold: the polygon cuts off the top-right corner and the two lines draw the
// crease.
void TOvcFileComboBox::DrawGenericFileIcon(TCanvas* c, Integer left, Integer top, Integer s) {
  // A sheet with a folded corner, for files the desktop has no icon for.
  const Integer fold = s / 3;
  c->Pen()->SetColor(clGray);
  c->Pen()->SetWidth(1);
  c->Pen()->SetStyle(psSolid);
  c->Brush()->SetStyle(bsSolid);
  c->Brush()->SetColor(clWhite);
  const Integer w = s * 3 / 4;
  c->Polygon({POINT{left, top}, POINT{left + w - fold, top}, POINT{left + w - 1, top + fold},
              POINT{left + w - 1, top + s - 1}, POINT{left, top + s - 1}});
  c->MoveTo(left + w - fold, top);
  c->LineTo(left + w - fold, top + fold);
  c->LineTo(left + w - 1, top + fold);
}
