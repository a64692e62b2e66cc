/*
 * Builds and runs the folder chooser for TUclBrowseDlg and holds the pure helpers it uses:
 * option-to-flag mapping, start-folder lookup, path shortening and dialog placement. Execute fills
 * a TBrowseInfo and routes the chooser's events to Callback through a lambda. Callback records the
 * window in dialog_ on initialization, and the setters and Place use dialog_ while it is set.
 * Execute resets dialog_ to 0 when the chooser returns or throws, so later setter calls only store
 * their value.
 */
#include "complib/uclbrowsedlg.h"

#include <cstdlib>
#include <vector>

#include "platform/rtl/files.h"
#include "platform/ws/message.h"
#include "platform/ws/window.h"

// doShowPath and doEnableOK add no flag; Callback acts on them. doAllowEdit and doNewFolder both
// add the edit box, so setting both still yields one BIF_EDITBOX.
UINT UclBrowseFlags(const TUclBrowseDlgOptions& o) {
  UINT flags = 0;
  if (o.Contains(doBrowseForComputer)) flags |= BIF_BROWSEFORCOMPUTER;
  if (o.Contains(doBrowseForPrinter)) flags |= BIF_BROWSEFORPRINTER;
  if (o.Contains(doDontGoBelowDomain)) flags |= BIF_DONTGOBELOWDOMAIN;
  if (o.Contains(doReturnFileSysAncestors)) flags |= BIF_RETURNFSANCESTORS;
  if (o.Contains(doReturnFileSysDirs)) flags |= BIF_RETURNONLYFSDIRS;
  if (o.Contains(doStatusText)) flags |= BIF_STATUSTEXT;
  if (o.Contains(doShowFiles)) flags |= BIF_BROWSEINCLUDEFILES;
  if (o.Contains(doAllowEdit)) flags |= BIF_EDITBOX | BIF_VALIDATE;
  if (o.Contains(doNewFolder)) flags |= BIF_EDITBOX | BIF_NEWDIALOGSTYLE;
  return flags;
}

Integer UclSpecialFolderId(TUclSystemFolders folder) {
  static const Integer ids[] = {0x00, 0xFEFE, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A,
                                0x0B, 0x10, 0x11, 0x12, 0x13, 0x01, 0x14, 0x15, 0x16, 0x17, 0x18,
                                0x19, 0x1A, 0x1B, 0x1D, 0x1E, 0x1F, 0x20, 0x21, 0x22};
  // The enum's position is the index, so the table must keep the declaration order of
  // TUclSystemFolders, one entry per member (31).
  return ids[folder];
}

namespace {

// An XDG base folder: the variable's value, else $HOME/`fallback`.
std::string BaseFolder(const char* variable, const char* fallback) {
  const char* v = std::getenv(variable);
  // Only an absolute value is used; an unset, empty or relative variable falls back, e.g.
  // XDG_DATA_HOME unset gives "$HOME/.local/share".
  if (v != nullptr && *v == '/') return ExcludeTrailingPathDelimiter(v);
  return ExcludeTrailingPathDelimiter(HomeFolder()) + "/" + fallback;
}

}  // namespace

std::string UclSpecialFolderPath(TUclSystemFolders folder) {
  switch (folder) {
    case bfoDesktop:
    case bfoDesktopDirectory:
    case bfoCommonDesktopDirectory:
      return UserFolder("XDG_DESKTOP_DIR", "Desktop");
    case bfoPersonal:
      return UserDocumentsFolder();
    case bfoTemplates:
      return UserFolder("XDG_TEMPLATES_DIR", "Templates");
    case bfoAppData:
      return UclConfigFolder();
    case bfoMyComputer:
      return "/";
    // Programs started at log-in: the user's and everyone's autostart entries.
    case bfoStartup:
    case bfoAltStartup:
      return BaseFolder("XDG_CONFIG_HOME", ".config") + "/autostart";
    case bfoCommonStartup:
    case bfoCommonAltstartup:
      return "/etc/xdg/autostart";
    // The menu's programs are the desktop entries of the applications folders.
    case bfoPrograms:
    case bfoStartMenu:
      return BaseFolder("XDG_DATA_HOME", ".local/share") + "/applications";
    case bfoCommonPrograms:
    case bfoCommonStartMenu:
      return "/usr/share/applications";
    case bfoRecycleBin:
      return BaseFolder("XDG_DATA_HOME", ".local/share") + "/Trash/files";
    case bfoFonts:
      return BaseFolder("XDG_DATA_HOME", ".local/share") + "/fonts";
    case bfoRecent:
      return BaseFolder("XDG_DATA_HOME", ".local/share") + "/RecentDocuments";
    case bfoInternetChache:
      return BaseFolder("XDG_CACHE_HOME", ".cache");
    default:
      return {};  // no folder of its own here: the whole file system
  }
}

std::string UclShortenPath(const std::string& path, std::size_t n) {
  std::string drive;
  std::string rest = path;
  // A second character ':' marks a drive prefix such as "C:". It is held apart so it can be
  // dropped after the folders.
  if (rest.size() >= 2 && rest[1] == ':') {
    drive = rest.substr(0, 2);
    rest = rest.substr(2);
  }
  const std::size_t cut = rest.find_last_of("\\/");
  std::string folder = cut == std::string::npos ? std::string() : rest.substr(0, cut + 1);
  const std::string file = cut == std::string::npos ? rest : rest.substr(cut + 1);
  // The separator used for the ellipsis follows the folder part: '/' if it has one, else '\'.
  const char sep = folder.find('/') != std::string::npos ? '/' : '\\';
  const std::string ellipsis = std::string("...") + sep;
  // Stops once the text fits, or once drive and folder are both gone; the file name is never cut.
  // Trace "C:\a\b\c\file.txt" with n = 18: 17+... gives "\...\b\c\" (19 > 18), then "\...\c\"
  // (17), so the result is "C:\...\c\file.txt".
  while (drive.size() + folder.size() + file.size() > n && (!drive.empty() || !folder.empty())) {
    // A folder that is just a root separator plus ellipsis keeps only the ellipsis, and the drive
    // goes with it.
    if (folder == sep + ellipsis) {
      folder = ellipsis;
      drive.clear();
      continue;
    }
    if (folder.empty()) {
      drive.clear();
      continue;
    }
    const bool lead = folder[0] == sep;
    std::vector<std::string> parts;
    std::size_t start = lead ? 1 : 0;
    while (start < folder.size()) {
      std::size_t end = folder.find(sep, start);
      if (end == std::string::npos) end = folder.size();
      parts.push_back(folder.substr(start, end - start));
      start = end + 1;
    }
    // Parts are split after a leading separator; a trailing separator adds no empty part.
    if (parts.empty()) {
      // Only a root separator is left: the drive goes first, then the separator.
      if (!drive.empty())
        drive.clear();
      else
        folder.clear();
      continue;
    }
    if (parts[0] == "...") {
      // At two or fewer parts, "..." plus one folder collapse to nothing, leaving only the root
      // separator if there was one. Otherwise the folder after "..." is dropped, one per pass.
      if (parts.size() <= 2)
        parts.clear();
      else
        parts.erase(parts.begin() + 1);
    } else {
      parts[0] = "...";
    }
    std::string rebuilt(lead ? 1 : 0, sep);
    for (const std::string& p : parts) rebuilt += p + sep;
    folder = rebuilt;
  }
  return drive + folder + file;
}

// Aligns a w × h box inside ref: x by left/center/right and y by top/center/bottom. bpCustom and
// the left/top cases keep ref's corner. E.g. ref {0,0,800,600}, 200 × 100, bpCenter gives (300,
// 250).
POINT UclPlaceDialog(TUclDlgPosition position, const RECT& ref, Integer w, Integer h,
                     Integer screenWidth, Integer screenHeight) {
  Integer x = ref.left, y = ref.top;
  switch (position) {
    case bpTopCenter: case bpCenter: case bpBottomCenter:
      x = ref.left + (ref.right - ref.left - w) / 2;
      break;
    case bpTopRight: case bpCenterRight: case bpBottomRight:
      x = ref.right - w;
      break;
    default:
      break;
  }
  switch (position) {
    case bpCenterLeft: case bpCenter: case bpCenterRight:
      y = ref.top + (ref.bottom - ref.top - h) / 2;
      break;
    case bpBottomLeft: case bpBottomCenter: case bpBottomRight:
      y = ref.bottom - h;
      break;
    default:
      break;
  }
  // A box spilling past the screen's bottom or right edge is pulled back to ref's bottom or right.
  // Negative results are then clamped to 0.
  if (y + h > screenHeight) y = ref.bottom - h;
  if (x + w > screenWidth) x = ref.right - w;
  if (x < 0) x = 0;
  if (y < 0) y = 0;
  return POINT{x, y};
}

void TUclBrowseDlg::SetSelectedFolder(const std::string& value) {
  if (value == selectedFolder_) return;
  selectedFolder_ = value;
  // The string is handed by pointer, so the message is sent only while the chooser is open
  // (dialog_ set).
  if (dialog_ != 0) SendMessage(dialog_, BFFM_SETSELECTION, 1, reinterpret_cast<LPARAM>(value.c_str()));
}

void TUclBrowseDlg::SetStatusText(const std::string& value) {
  if (value == statusText_) return;
  statusText_ = value;
  if (dialog_ != 0) SendMessage(dialog_, BFFM_SETSTATUSTEXT, 0, reinterpret_cast<LPARAM>(value.c_str()));
}

void TUclBrowseDlg::Place() {
  if (Screen == nullptr || dialog_ == 0) return;
  const Integer sw = Screen->Width(), sh = Screen->Height();
  RECT ref{0, 0, sw, sh};
  // At design time the work area is always the reference; otherwise RelatePos picks it, and
  // brScreen keeps the whole-screen rect.
  TUclDlgPosRel rel = ComponentState().Contains(csDesigning) ? brScreenWorkArea : RelatePos;
  TForm* form = nullptr;
  if (rel == brScreenWorkArea) ref = Screen->WorkAreaRect();
  if (rel == brMainForm && Application != nullptr) form = Application->MainForm();
  if (rel == brActiveWindow) form = Screen->ActiveForm();
  // A form is used only if it has a window that is not the chooser itself, which can happen when
  // the chooser is the active form. Otherwise the screen rect stays.
  if (form != nullptr && form->HandleAllocated() && form->Handle() != dialog_)
    GetWindowRect(form->Handle(), &ref);
  RECT r{};
  GetWindowRect(dialog_, &r);
  // The dialog keeps its current size; only its position changes.
  const POINT p = UclPlaceDialog(Position, ref, r.right - r.left, r.bottom - r.top, sw, sh);
  SetWindowPos(dialog_, 0, p.x, p.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

Integer TUclBrowseDlg::Callback(HWND dialog, UINT event, const std::string& path) {
  switch (event) {
    case BFFM_INITIALIZED:
      // Set first so that Place and the setters called from handlers reach the open chooser.
      dialog_ = dialog;
      Place();
      // A chooser the library knows as a control gets its caption through SetText; any other
      // window gets it through SetWindowText.
      if (!CaptionTitle.empty()) {
        if (TWinControl* form = FindControl(dialog))
          form->SetText(CaptionTitle);
        else
          SetWindowText(dialog, CaptionTitle);
      }
      if (!statusText_.empty())
        SendMessage(dialog, BFFM_SETSTATUSTEXT, 0, reinterpret_cast<LPARAM>(statusText_.c_str()));
      // OK starts as the option says; choosing a folder enables it, as the
      // system's chooser does, so the pre-selection comes after.
      SendMessage(dialog, BFFM_ENABLEOK, 0, Options.Contains(doEnableOK) ? 1 : 0);
      if (!selectedFolder_.empty())
        SendMessage(dialog, BFFM_SETSELECTION, 1, reinterpret_cast<LPARAM>(selectedFolder_.c_str()));
      if (OnInit) OnInit(this);
      return 0;
    case BFFM_SELCHANGED:
      // An empty path leaves OK as it is; doShowPath routes through SetStatusText so statusText_
      // tracks what is shown.
      if (!path.empty()) SendMessage(dialog, BFFM_ENABLEOK, 0, 1);
      if (Options.Contains(doShowPath)) SetStatusText(UclShortenPath(path, 40));
      if (OnSelectionChanged) OnSelectionChanged(this, dialog, nullptr, path);
      return 0;
    // The chooser gets 1 when OnValidate set Cancel, else 0; without a handler it always gets 0.
    case BFFM_VALIDATEFAILED: {
      bool cancel = false;
      if (OnValidate) OnValidate(this, path, cancel);
      return cancel ? 1 : 0;
    }
    default:
      return 0;
  }
}

bool TUclBrowseDlg::Execute() {
  TBrowseInfo info;
  // The owner is the owning windowed control if it has a window, else the main form if it has one;
  // otherwise no owner is set.
  if (auto* form = dynamic_cast<TWinControl*>(Owner()); form != nullptr && form->HandleAllocated())
    info.Owner = form->Handle();
  else if (Application != nullptr && Application->MainForm() != nullptr &&
           Application->MainForm()->HandleAllocated())
    info.Owner = Application->MainForm()->Handle();
  // StartFolder's default, bfoDesktopExpanded, maps to "", so the tree starts at the whole file
  // system.
  info.Root = UclSpecialFolderPath(StartFolder);
  info.Title = Caption;
  info.Flags = UclBrowseFlags(Options);
  info.Callback = [this](HWND dialog, UINT event, const std::string& path) {
    return Callback(dialog, event, path);
  };
  std::string folder;
  bool chosen = false;
  // dialog_ is cleared on both the throwing and the normal path, so no setter sends to a closed
  // window.
  try {
    chosen = BrowseForFolder(info, folder);
  } catch (...) {
    dialog_ = 0;
    throw;
  }
  dialog_ = 0;
  // A cancel or an empty choice returns false without touching selectedFolder_ or displayName_.
  if (!chosen || folder.empty()) return false;
  selectedFolder_ = folder;
  displayName_ = info.DisplayName;
  return true;
}
