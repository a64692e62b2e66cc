#include "framework/krnappservices.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "framework/krndesktopentry.h"
#include "framework/krninstancechannel.h"
#include "framework/krntappmanager.h"
#include "platform/gui/dialogs.h"
#include "platform/gui/forms.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/files.h"
#include "platform/ws/input.h"
#include "platform/ws/message.h"

namespace {

constexpr char kTrayWindowClass[] = "KRNTrayWindow";
constexpr char kManagerProp[] = "KRNAppManager";

LRESULT TrayProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* manager = reinterpret_cast<TKRNAppManager*>(GetProp(hwnd, kManagerProp));
  if (!manager) return DefWindowProc(hwnd, msg, wParam, lParam);
  return manager->TrayWindowProc(hwnd, msg, wParam, lParam);
}

// How long a copy over the limit waits for the other to answer.
constexpr int kForwardWaitMs = 10000;

bool Designing(const TComponent* c) { return c->ComponentState().Contains(csDesigning); }

}  // namespace

// ---- TKRNTrayIcon ------------------------------------------------------------------

TKRNTrayIcon::TKRNTrayIcon(TKRNAppManager* manager)
    : manager_(manager), icon_(std::make_unique<TIcon>()) {
  if (!Designing(manager_)) {
    MakeWindow();
    if (Application && Application->MainForm())
      minimized_ = Application->MainForm()->WindowState() == wsMinimized;
  }
  icon_->Assign(manager_->Icon());
  icon_->OnChange = [this](TObject*) {
    Modify();
    if (manager_->OnIconChange) manager_->OnIconChange(manager_);
  };
  BuildNotifyData();
}

TKRNTrayIcon::~TKRNTrayIcon() {
  if (TrayWanted()) Delete();
  if (window_) DestroyWindow(window_);
}

void TKRNTrayIcon::MakeWindow() {
  WNDCLASS wc;
  wc.lpfnWndProc = &TrayProc;
  wc.lpszClassName = kTrayWindowClass;
  RegisterClass(wc);  // false when an earlier manager registered it
  window_ = CreateWindowEx(0, kTrayWindowClass, "", WS_POPUP, 0, 0, 0, 0, 0, 0, 0, 0);
  SetProp(window_, kManagerProp, reinterpret_cast<LONG_PTR>(manager_));
}

void TKRNTrayIcon::BuildNotifyData() {
  data_.Wnd = window_;
  data_.Id = 0;
  data_.Flags = NIF_MESSAGE | NIF_ICON | (hint_.empty() ? 0 : NIF_TIP);
  data_.CallbackMessage = KRN_TRAYCALLBACK;
  data_.Icon = icon_->Empty() ? manager_->Icon() : icon_.get();
  data_.Tip = hint_.substr(0, kKRNTrayTipMax);
}

void TKRNTrayIcon::SetActive(TKRNTrayState value) {
  active_ = value;
  if (Designing(manager_)) return;
  switch (value) {
    case tsAlways:
      Add();
      break;
    case tsOnMinimized:
      if (minimized_) {
        Add();
        HideMainWindow();
      }
      break;
    case tsNever:
      Delete();
      break;
  }
}

void TKRNTrayIcon::SetPopupMenu(TPopupMenu* menu) {
  popupMenu_ = menu;
  if (menu) menu->FreeNotification(manager_);
}

void TKRNTrayIcon::SetHint(const std::string& value) {
  if (value == hint_) return;
  if (Designing(manager_)) {
    hint_ = value;
    return;
  }
  hint_ = value.empty() && Application ? Application->Title() : value;
  if (!manager_->ComponentState().Contains(csLoading)) Modify();
  else BuildNotifyData();
}

void TKRNTrayIcon::SetIcon(TIcon* icon) { icon_->Assign(icon); }

bool TKRNTrayIcon::ShellHasTray() { return ShellTrayAvailable(); }

TTrayIcon TKRNTrayIcon::ShellIcon() const {
  TTrayIcon icon;
  icon.callback = data_.CallbackMessage;
  if (data_.Icon) icon.image = data_.Icon->DesktopImage();
  if (data_.Flags & NIF_TIP) icon.tip = data_.Tip;
  return icon;
}

void TKRNTrayIcon::Add() {
  BuildNotifyData();
  if (TrayWanted() && ShellHasTray() && notYetAdded_ && window_ &&
      ShellTrayAdd(window_, ShellIcon()))
    notYetAdded_ = false;
}

void TKRNTrayIcon::Delete() {
  // Asked also when the tray has gone meanwhile: the display keeps an icon
  // to bring back to the next tray until it is deleted.
  if (window_) ShellTrayDelete(window_);
  notYetAdded_ = true;
}

void TKRNTrayIcon::Modify() {
  BuildNotifyData();
  if (TrayWanted() && !notYetAdded_ && window_ && !Designing(manager_) && ShellHasTray())
    ShellTrayModify(window_, ShellIcon());
}

void TKRNTrayIcon::HideMainWindow() {
  // Without the icon in the tray the hidden window could not be called back.
  if (notYetAdded_) return;
  TForm* main = Application ? Application->MainForm() : nullptr;
  if (main && main->Visible()) main->Hide();
}

void TKRNTrayIcon::ApplicationMinimized() {
  if (TrayWanted()) {
    if (notYetAdded_) Add();
    else Modify();
    HideMainWindow();
  }
  minimized_ = true;
  if (manager_->OnMinimize) manager_->OnMinimize(Application);
}

void TKRNTrayIcon::ApplicationRestored() {
  // Cleared first: showing the window again reports the restore once more.
  minimized_ = false;
  if (TrayWanted()) {
    TForm* main = Application ? Application->MainForm() : nullptr;
    if (main && !main->Visible()) {
      main->SetWindowState(wsNormal);
      main->Show();
    }
    if (active_ == tsOnMinimized) Delete();
  }
  if (manager_->OnRestore) manager_->OnRestore(Application);
}

void TKRNTrayIcon::RightClick() {
  if (popupMenu_) {
    TForm* main = Application ? Application->MainForm() : nullptr;
    bool appVisible = main && main->Visible();
    if (!appVisible || active_ == tsAlways) {
      if (window_) SetForegroundWindow(window_);
      POINT p;
      GetCursorPos(&p);
      popupMenu_->Popup(p.x, p.y);
    }
  }
  if (manager_->OnTrayRightClick) manager_->OnTrayRightClick(manager_);
}

// ---- TKRNInstance -------------------------------------------------------------------

TKRNInstance::TKRNInstance(TKRNAppManager* manager)
    : EndProgram([](int status) {
        std::fflush(nullptr);
        std::_Exit(status);
      }),
      Tell([](const std::string& text) { ShowMessage(text); }),
      manager_(manager) {}

TKRNInstance::~TKRNInstance() = default;

Integer TKRNInstance::CountInstances() const { return channel_ ? channel_->Count() : 1; }

std::vector<std::string> TKRNInstance::CommandLineFiles() {
  std::vector<std::string> files;
  const std::vector<std::string> params = TKRNAppManager::CommandLine();
  const std::string here = IncludeTrailingPathDelimiter(GetCurrentDir());
  for (size_t i = 1; i < params.size(); ++i) {
    const std::string& p = params[i];
    if (p.empty() || p[0] == '-') continue;
    // Folded by the names alone, as a file manager passes them. The current
    // folder holds no links, so a ".." right after it is its parent on disk
    // too; one after a link within the name goes back to the link's folder,
    // as a shell's cd goes, not to the parent of the link's target.
    files.push_back(std::filesystem::path(p[0] == '/' ? p : here + p).lexically_normal().string());
  }
  return files;
}

std::string TKRNInstance::NotHandedOverMessage(const std::vector<std::string>& files) {
  // Enough names to recognise the selection; a long one would not fit.
  constexpr size_t kNamesShown = 10;
  const std::string title = Application && !Application->Title().empty() ? Application->Title() : "The program";
  std::string text = title + " is already running but did not take " +
                     (files.size() == 1 ? "the file" : "the " + std::to_string(files.size()) + " files") +
                     " it was asked to open, so " + (files.size() == 1 ? "it was" : "they were") +
                     " not opened:\n";
  for (size_t i = 0; i < files.size() && i < kNamesShown; ++i) text += "\n" + Utf8ToAnsi(files[i]);
  if (files.size() > kNamesShown) text += "\n... and " + std::to_string(files.size() - kNamesShown) + " more";
  return text;
}

std::vector<TKRNInstanceRequest> TKRNInstance::TakeRequests() {
  std::lock_guard<std::mutex> lock(requestsMutex_);
  return std::exchange(requests_, {});
}

void TKRNInstance::Check() {
  channel_.reset();
  std::string name = Application ? Application->Title() : ProgramPath();
  if (!scope_.empty()) name += "\n" + scope_;
  channel_ = TKRNInstanceChannel::Join(name);
  try {
    Integer count = CountInstances();
    if (manager_->OnNewInstance) manager_->OnNewInstance(manager_, count);
    if (count > max_) {
      if (manager_->OnMaxInstance) manager_->OnMaxInstance(manager_, count);
      // A copy that ends gives its files to the one that runs; one that
      // runs on opens them itself, and so does one whose files were not
      // taken (the other copy then never opens them).
      TKRNInstanceRequest request;
      if (action_ == aRestoreAndExit || action_ == aExit) request.Files = CommandLineFiles();
      request.ComeForward = action_ != aExit;
      bool taken = false;
      if (channel_ && (action_ == aRestore || action_ == aRestoreAndExit ||
                       (action_ == aExit && !request.Files.empty())))
        taken = channel_->AskOther(request, kForwardWaitMs);
      if (action_ == aExit && !taken && !request.Files.empty()) {
        // This copy may not run on, so its files would be lost without a
        // word. Its place goes first: a copy starting meanwhile must not
        // wait for it, nor ask it.
        channel_.reset();
        Tell(NotHandedOverMessage(request.Files));
        EndProgram(EXIT_FAILURE);
        return;  // reached only where EndProgram returns
      }
      if (action_ == aExit || (action_ == aRestoreAndExit && taken)) {
        EndProgram(EXIT_SUCCESS);
        if (channel_) channel_->EndStart();  // reached only where EndProgram returns
        return;
      }
    }
    if (channel_) {
      HWND window = manager_->TrayIcon()->Window();
      // Runs on the channel's thread: only a post may leave it.
      if (window)
        channel_->Listen([this, window](TKRNInstanceRequest request) {
          {
            std::lock_guard<std::mutex> lock(requestsMutex_);
            requests_.push_back(std::move(request));
          }
          PostMessage(window, KRN_INSTANCEFORWARD, 0, 0);
        });
      channel_->EndStart();
    }
  } catch (...) {
    // The next copy's start must not wait for this one's failed check; the
    // error itself goes on to the caller.
    if (channel_) channel_->EndStart();
    throw;
  }
}

// ---- TKRNAutoStart -------------------------------------------------------------------

void TKRNAutoStart::SetAutoStart(TKRNAutoStartState value, bool designing) {
  if (value == autoStart_) return;
  autoStart_ = value;
  if (!designing) Apply(value);
}

bool TKRNAutoStart::Apply(TKRNAutoStartState state) {
  if (uniqueName_.empty()) return false;
  try {
    if (state == sOnBoot)
      WriteAutostartEntry(uniqueName_, Application ? Application->Title() : uniqueName_, ProgramPath());
    else
      RemoveAutostartEntry(uniqueName_);
    return true;
  } catch (const Exception&) {
    // The start-up list is a convenience: a failure is answered, not raised.
    return false;
  }
}

// ---- TKRNAssociations ------------------------------------------------------------------

bool ParseDdeOpenCommand(std::string_view line, std::string& command, std::string& argument) {
  size_t i = 0;
  auto at = [&](size_t k) { return k < line.size() ? line[k] : '\0'; };
  if (at(i) != '[') return false;
  ++i;
  size_t start = i;
  while (i < line.size()) {
    char c = line[i];
    if (c == '\0' || c == '\t' || c == ' ' || c == '(' || c == ')') break;
    ++i;
  }
  if (i == start) return false;
  command.assign(line.substr(start, i - start));
  if (at(i) != '(') return false;
  ++i;
  argument.clear();
  if (at(i) == '"') {
    size_t close = line.find('"', i + 1);
    if (close == std::string_view::npos) return false;
    argument.assign(line.substr(i + 1, close - i - 1));
    i = close + 1;
  }
  if (at(i) != ')') return false;
  if (at(i + 1) != ']') return false;
  return true;
}

TKRNAssociations::TKRNAssociations(TKRNAppManager* manager)
    : OnOpen(manager->OnDDEOpen), OnClose(manager->OnDDEClose), manager_(manager) {}

std::vector<std::string> TKRNAssociations::ExtensionList() const {
  std::vector<std::string> list;
  size_t start = 0;
  for (size_t bar = extensions_.find('|'); bar != std::string::npos;
       start = bar + 1, bar = extensions_.find('|', start)) {
    std::string item = extensions_.substr(start, bar - start);
    size_t colon = item.find(':');
    std::string ext = colon == std::string::npos ? item : item.substr(colon + 1);
    if (!ext.empty() && ext[0] == '*') ext.erase(0, 1);
    list.push_back(ext);
  }
  return list;
}

std::string TKRNAssociations::DocumentId() {
  std::string name = ExtractFileName(ProgramPath());
  return DesktopSafeName(name.substr(0, name.find('.')) + ".Document");
}

bool TKRNAssociations::ApplyAssociations() {
  if (Designing(manager_)) return false;
  RegisterFileTypes(DocumentId(), Application ? Application->Title() : DocumentId(), ProgramPath(),
                    FileTypesFor(DocumentId(), ExtensionList()));
  return true;
}

void TKRNAssociations::OpenFiles(const std::vector<std::string>& files) {
  for (const std::string& file : files)
    if (manager_->OnFileOpen) manager_->OnFileOpen(this, file);
}

void TKRNAssociations::ExecuteMacro(const std::vector<std::string>& lines) {
  std::string command, argument;
  for (const std::string& line : lines) {
    if (!ParseDdeOpenCommand(line, command, argument)) continue;
    if (AnsiLowerCase(command) == "open") {
      OpenFiles({argument});
    } else if (manager_->OnDDEMacro) {
      manager_->OnDDEMacro(this, command, argument);
    }
  }
}

void TKRNAssociations::ExecuteMacro(const TStrings& lines) {
  std::vector<std::string> v;
  for (Integer i = 0; i < lines.Count(); ++i) v.push_back(lines.Strings(i));
  ExecuteMacro(v);
}
