// The application manager's four desktop services: the tray icon, the
// instance limit, the start at log-in and the file associations with their
// command conversation. Each stays off unless its property asks for it.
//
//   - the instance limit counts the running copies of the program through a
//     per-user lock folder and asks another copy to come forward through a
//     local socket (krninstancechannel.h);
//   - the start at log-in is the desktop's autostart entry, and the file
//     associations are MIME types, a desktop entry and each type's default
//     program (krndesktopentry.h); turning them off removes what they wrote;
//   - the tray icon goes into the desktop's tray (platform/ws/tray.h); a
//     desktop without a tray takes no icon, and the main window then stays
//     where it is instead of being hidden into the tray;
//   - this desktop has no command conversation with the shell, so none is
//     opened; a command macro handed to
//     TKRNAssociations::ExecuteMacro is parsed and dispatched as the shell's
//     "[open(\"file\")]" commands would be. The desktop entry passes the
//     file on the command line instead: the copy started with it sees it in
//     OnStartParam, or, under an instance limit that ends it, hands it over
//     the instance channel to the running copy's OnFileOpen.
// Everything runs on the GUI thread, except the instance channel's listener,
// which only posts to the hidden window.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/krninstancechannel.h"
#include "platform/gui/graphics.h"
#include "platform/gui/menus.h"
#include "platform/rtl/classes.h"
#include "platform/ws/tray.h"

class TKRNAppManager;

// ---- Tray icon -------------------------------------------------------------------

enum TKRNTrayState { tsNever, tsAlways, tsOnMinimized };
enum TKRNAppRestore { NoRestore, OnDoubleClick, OnSingleClick };

// The tray callback message and the parts of the notification record.
constexpr UINT KRN_TRAYCALLBACK = 1025;
constexpr UINT NIF_MESSAGE = 0x1;
constexpr UINT NIF_ICON = 0x2;
constexpr UINT NIF_TIP = 0x4;
// The longest tip the tray shows.
constexpr size_t kKRNTrayTipMax = kTrayTipMax;

// What the tray would be told about the icon.
struct TKRNTrayNotifyData {
  DWORD Size = 88;
  HWND Wnd = 0;
  UINT Id = 0;
  UINT Flags = 0;  // NIF_MESSAGE | NIF_ICON, and NIF_TIP with a hint
  UINT CallbackMessage = KRN_TRAYCALLBACK;
  const TIcon* Icon = nullptr;  // the tray icon's own, or else the manager's
  std::string Tip;              // the hint, cut to kKRNTrayTipMax characters
};

class TKRNTrayIcon : public TPersistent {
 public:
  // REQUIRES: `manager` outlives the tray icon (it owns it).
  explicit TKRNTrayIcon(TKRNAppManager* manager);
  ~TKRNTrayIcon() override;

  TKRNTrayState Active() const { return active_; }
  // tsAlways adds the icon, tsNever deletes it, tsOnMinimized adds it while
  // the application is minimized.
  void SetActive(TKRNTrayState value);
  TPopupMenu* PopupMenu() const { return popupMenu_; }
  // The manager is told when the menu goes (it clears this reference).
  void SetPopupMenu(TPopupMenu* menu);
  const std::string& Hint() const { return hint_; }
  // An empty hint becomes the application's title.
  void SetHint(const std::string& value);
  TKRNAppRestore AppRestore() const { return appRestore_; }
  void SetAppRestore(TKRNAppRestore value) { appRestore_ = value; }
  TIcon* Icon() const { return icon_.get(); }
  void SetIcon(TIcon* icon);  // copies

  void Add();
  void Delete();
  void Modify();
  // The application was minimized / restored (OnMinimize / OnRestore). A
  // wanted icon takes the main window's place while it is minimized: the
  // window is hidden once the icon is in the tray and shown again restored.
  void ApplicationMinimized();
  void ApplicationRestored();
  // A right click on the icon: the popup menu at the cursor, then
  // OnTrayRightClick.
  void RightClick();

  // Whether the desktop has a tray now.
  static bool ShellHasTray();
  bool Added() const { return !notYetAdded_; }
  bool TrayWanted() const { return active_ == tsAlways || active_ == tsOnMinimized; }
  bool Minimized() const { return minimized_; }
  const TKRNTrayNotifyData& NotifyData() const { return data_; }
  // The hidden window whose procedure is the manager's TrayWindowProc.
  HWND Window() const { return window_; }

 private:
  void BuildNotifyData();
  void MakeWindow();
  // The notification record as the tray takes it.
  TTrayIcon ShellIcon() const;
  // Hides the main window into the tray when the icon is there.
  void HideMainWindow();

  TKRNAppManager* manager_;
  TKRNTrayState active_ = tsNever;
  TPopupMenu* popupMenu_ = nullptr;
  std::string hint_;
  TKRNAppRestore appRestore_ = NoRestore;
  std::unique_ptr<TIcon> icon_;  // never null
  TKRNTrayNotifyData data_;
  bool notYetAdded_ = true;
  bool minimized_ = false;
  HWND window_ = 0;
};

// ---- Instance limit ----------------------------------------------------------------

enum TKRNInstanceAction { aRestoreAndExit, aRestore, aExit, aNone };


class TKRNInstance : public TPersistent {
 public:
  explicit TKRNInstance(TKRNAppManager* manager);
  ~TKRNInstance() override;

  // 0: no limit.
  Byte Max() const { return max_; }
  void SetMax(Byte value) { max_ = value; }
  TKRNInstanceAction Action() const { return action_; }
  void SetAction(TKRNInstanceAction value) { action_ = value; }

  // The running copies of the program with this one's application title,
  // this one included, as far as they take part in the limit (Check was
  // run); 1 while this copy does not take part.
  Integer CountInstances() const;
  // Takes this copy's place among the copies (krninstancechannel.h) and
  // counts them: OnNewInstance with the count; over the limit OnMaxInstance,
  // then aRestore and aRestoreAndExit ask the copy that started last before
  // this one to come forward; aExit, and aRestoreAndExit when that copy
  // took the request, end this one at once (EndProgram). A copy that ends
  // hands the files of its command line (CommandLineFiles) to that copy
  // first, as the shell's "open" commands would reach it; a copy that runs
  // on opens them itself, and so does an aRestoreAndExit copy whose request
  // was not taken in time (the other copy then never acts on it). An aExit
  // copy whose files were not taken tells the person so (Tell) and ends with
  // EXIT_FAILURE. A copy that goes on answers later copies: their request
  // brings its window forward and their files reach its OnFileOpen, in
  // order, with the associations object as sender.
  void Check();
  // Copies counted together share the application's title and this scope
  // (empty by default: every copy of this user); a program that may run once
  // per data folder names the folder here. Set before Check.
  const std::string& Scope() const { return scope_; }
  void SetScope(const std::string& value) { scope_ = value; }

  // The files this copy was started to open: the command line's arguments
  // that are no options (an option starts with "-"), each made absolute
  // from the current folder, without "." and ".." segments.
  static std::vector<std::string> CommandLineFiles();
  // What Tell says when `files` (UTF-8) could not be handed over.
  static std::string NotHandedOverMessage(const std::vector<std::string>& files);
  // The requests later copies sent since the last call, oldest first.
  // Thread-safe: the channel's thread adds them.
  std::vector<TKRNInstanceRequest> TakeRequests();

  // Ends the program at once with exit status `status`: the default flushes
  // the C streams and leaves, before the main window was shown or anything
  // of the run was written.
  std::function<void(int status)> EndProgram;
  // Tells the person why this copy ends with files it could not hand over;
  // the default shows the text in a message box.
  std::function<void(const std::string& text)> Tell;

 private:
  TKRNAppManager* manager_;
  Byte max_ = 0;
  TKRNInstanceAction action_ = aRestoreAndExit;
  std::string scope_;
  std::mutex requestsMutex_;
  std::vector<TKRNInstanceRequest> requests_;  // guarded by requestsMutex_
  // Null until Check, or without a private folder. Declared after the
  // requests: it goes first, and its thread with it, which adds to them.
  std::unique_ptr<TKRNInstanceChannel> channel_;
};

// ---- Start at log-in -------------------------------------------------------------------

enum TKRNAutoStartState { sNever, sOnBoot };

class TKRNAutoStart : public TPersistent {
 public:
  const std::string& UniqueName() const { return uniqueName_; }
  void SetUniqueName(const std::string& value) { uniqueName_ = value; }
  TKRNAutoStartState AutoStart() const { return autoStart_; }
  // Stores the state and, outside design mode, applies it.
  void SetAutoStart(TKRNAutoStartState value, bool designing = false);
  // With a UniqueName: sOnBoot writes the desktop's start-at-log-in entry
  // of that name starting this program (an existing one is kept), sNever
  // removes it (krndesktopentry.h). True when done; false without a name or
  // when the entry could not be written or removed.
  bool Apply(TKRNAutoStartState state);

 private:
  std::string uniqueName_;
  TKRNAutoStartState autoStart_ = sNever;
};

// ---- File associations and the command conversation ------------------------------------

using TKRNFileOpenEvent = std::function<void(TObject* Sender, const std::string& FileName)>;
using TKRNDDEMacroEvent =
    std::function<void(TObject* Sender, const std::string& Command, const std::string& Argument)>;

// Reads one command line of the form "[command(\"argument\")]" (the argument
// and its quotes may be left out: "[close()]"). The command runs from the
// second character to the first NUL, tab, blank, "(" or ")" and may not be
// empty; an argument must be quoted; anything after "]" is ignored. False
// for a line of any other form (command and argument are then undefined).
bool ParseDdeOpenCommand(std::string_view line, std::string& command, std::string& argument);

class TKRNAssociations : public TPersistent {
 public:
  // Takes the manager's OnDDEOpen and OnDDEClose as they are now.
  explicit TKRNAssociations(TKRNAppManager* manager);

  // Items "description:*.ext|", each ended by "|".
  const std::string& Extensions() const { return extensions_; }
  void SetExtensions(const std::string& value) { extensions_ = value; }
  bool ApplyOnRun() const { return applyOnRun_; }
  void SetApplyOnRun(bool value) { applyOnRun_ = value; }
  Integer Help() const { return help_; }
  void SetHelp(Integer value) { help_ = value; }
  const std::string& DDEUniqueName() const { return ddeUniqueName_; }
  void SetDDEUniqueName(const std::string& value) { ddeUniqueName_ = value; }
  Byte IconID() const { return iconId_; }
  void SetIconID(Byte value) { iconId_ = value; }

  // Makes the desktop open the extensions of the items with this program:
  // a MIME type per extension, a desktop entry "<DocumentId()>.desktop" and
  // each type's default program; with no item, what an earlier call
  // registered is removed, the defaults included. False in design mode.
  // Raises EInOutError or EOSError when a file or "xdg-mime" fails.
  bool ApplyAssociations();

  // The conversation's execute handler: each line that parses calls the
  // manager's OnFileOpen (command "open", any case) or OnDDEMacro (any other
  // command, as written), with this object as sender; other lines are
  // skipped.
  void ExecuteMacro(const std::vector<std::string>& lines);
  void ExecuteMacro(const TStrings& lines);
  // Each file as an "open" command: the manager's OnFileOpen, in order, with
  // this object as sender.
  void OpenFiles(const std::vector<std::string>& files);

  // The extensions of the items that end with "|": the text after the
  // first ":" without a leading "*".
  std::vector<std::string> ExtensionList() const;
  // The program's desktop id: its file name up to the first "." and
  // ".Document", made safe (DesktopSafeName: "p03 prog" gives
  // "p03_prog.Document").
  static std::string DocumentId();

  // The conversation's open and close events, taken from the manager when
  // this object was made.
  TNotifyEvent OnOpen;
  TNotifyEvent OnClose;

 private:
  TKRNAppManager* manager_;
  std::string extensions_;
  bool applyOnRun_ = false;
  Integer help_ = 0;
  std::string ddeUniqueName_ = "KRNDDEAppManager";
  Byte iconId_ = 0;
};
