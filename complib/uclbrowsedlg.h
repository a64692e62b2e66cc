// TUclBrowseDlg: picks a folder in the class library's folder chooser,
// starting at a chosen system folder, with the component's placement, status
// line (the selected path shortened to 40 characters), pre-selection and
// events. Modal on the GUI thread; raises nothing itself.
#pragma once

#include <functional>
#include <string>

#include "complib/uclclass.h"
#include "platform/gui/dialogs.h"

enum TUclBrowseDlgOption {
  doBrowseForComputer, doBrowseForPrinter, doDontGoBelowDomain, doReturnFileSysAncestors,
  doReturnFileSysDirs, doStatusText, doShowFiles, doAllowEdit, doShowPath, doEnableOK,
  // A path typed that is not there yet is offered to be made (with the
  // folders above it) and then chosen.
  doNewFolder
};

class TUclBrowseDlgOptions {
 public:
  TUclBrowseDlgOptions() = default;
  TUclBrowseDlgOptions(std::initializer_list<TUclBrowseDlgOption> options) {
    for (TUclBrowseDlgOption o : options) Include(o);
  }
  bool Contains(TUclBrowseDlgOption o) const { return (bits_ & (1u << o)) != 0; }
  void Include(TUclBrowseDlgOption o) { bits_ |= 1u << o; }
  void Exclude(TUclBrowseDlgOption o) { bits_ &= ~(1u << o); }
  bool operator==(const TUclBrowseDlgOptions&) const = default;

 private:
  uint32_t bits_ = 0;
};

// The chooser's flags for an option set.
UINT UclBrowseFlags(const TUclBrowseDlgOptions& options);

enum TUclSystemFolders {
  bfoDesktop, bfoDesktopExpanded, bfoPrograms, bfoControlPanel, bfoPrinters, bfoPersonal,
  bfoFavorites, bfoStartup, bfoRecent, bfoSendto, bfoRecycleBin, bfoStartMenu,
  bfoDesktopDirectory, bfoMyComputer, bfoNetwork, bfoNetworkNeighborhood, bfoInternet, bfoFonts,
  bfoTemplates, bfoCommonStartMenu, bfoCommonPrograms, bfoCommonStartup,
  bfoCommonDesktopDirectory, bfoAppData, bfoPrintHood, bfoAltStartup, bfoCommonAltstartup,
  bfoCommonFavorites, bfoInternetChache, bfoCookies, bfoHistory
};
// The platform's special-folder identifier (0xFEFE for bfoDesktopExpanded).
Integer UclSpecialFolderId(TUclSystemFolders folder);
// The folder the tree starts at here; "" for the whole file system.
std::string UclSpecialFolderPath(TUclSystemFolders folder);

enum TUclDlgPosition {
  bpCustom, bpTopLeft, bpTopCenter, bpTopRight, bpCenterLeft, bpCenter, bpCenterRight,
  bpBottomLeft, bpBottomCenter, bpBottomRight
};
enum TUclDlgPosRel { brScreen, brScreenWorkArea, brMainForm, brActiveWindow };

// `path` shortened to at most `n` characters by dropping leading folders
// (replaced by "...\") and then the drive; the file name always stays.
std::string UclShortenPath(const std::string& path, std::size_t n);
// Where a w × h dialog goes in `reference`, kept on a screen of the given size.
POINT UclPlaceDialog(TUclDlgPosition position, const RECT& reference, Integer w, Integer h,
                     Integer screenWidth, Integer screenHeight);

using PItemIDList = const void*;
using TUclBrowseDlgSelectionChangeEvent =
    std::function<void(TObject* Sender, HWND DialogHandle, PItemIDList item, const std::string& path)>;
using TUclBrowseDlgEditValidateEvent =
    std::function<void(TObject* Sender, const std::string& path, bool& Cancel)>;

class TUclBrowseDlg : public TUclCustomComponent {
 public:
  explicit TUclBrowseDlg(TComponent* owner) : TUclCustomComponent(owner) {}

  std::string CaptionTitle;
  std::string Caption;
  TUclSystemFolders StartFolder = bfoDesktopExpanded;
  TUclBrowseDlgOptions Options{doReturnFileSysDirs, doShowPath};
  const std::string& SelectedFolder() const { return selectedFolder_; }
  // While the dialog is open, also selects the folder there.
  void SetSelectedFolder(const std::string& value);
  TUclDlgPosition Position = bpCenter;
  TUclDlgPosRel RelatePos = brActiveWindow;
  const std::string& StatusText() const { return statusText_; }
  // While the dialog is open, also shows the text there.
  void SetStatusText(const std::string& value);
  TNotifyEvent OnInit;
  TUclBrowseDlgSelectionChangeEvent OnSelectionChanged;
  TUclBrowseDlgEditValidateEvent OnValidate;

  // True when a folder was chosen (SelectedFolder holds it); a cancelled
  // dialog leaves SelectedFolder as it was.
  bool Execute();
  const std::string& DisplayName() const { return displayName_; }
  // The dialog's window while it is open, else 0.
  HWND DialogHandle() const { return dialog_; }

 private:
  Integer Callback(HWND dialog, UINT event, const std::string& path);
  void Place();

  std::string selectedFolder_;
  std::string statusText_;
  std::string displayName_;
  HWND dialog_ = 0;
};
