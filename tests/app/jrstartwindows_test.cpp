// The windows a start shows when it cannot bring back every save, read as a
// person reads them and followed as written: the commands they give are run
// by a shell exactly as the window prints them, and what the window said
// would come back (or would not) is what the next start holds. Each cause
// the engine refuses a start for, or sets saves aside for, is told in its
// own words with its own step.
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/jrcause.h"
#include "app/jrdlgpassword.h"
#include "app/jrfoldermodes.h"
#include "app/jrmain.h"
#include "app/jrpasswordcheck.h"
#include "app/jrsavedpages.h"
#include "app/jrsettings.h"
#include "app/jrstartrefusal.h"
#include "app/jrtable.h"
#include "app/jrtablearchive.h"
#include "archive/seglha.h"
#include "db/client/ffdbbase.h"
#include "db/storage/fffile.h"
#include "db/storage/ffsrbase.h"
#include "db/storage/ffsrjrnl.h"
#include "framework/stdate.h"
#include "jrformtest.h"
#include "platform/rtl/files.h"
#include "platform/rtl/inifiles.h"
#include "platform/rtl/rtl_temp_dir.h"
#include "support/modeless_fs.h"

namespace {

constexpr jr::TKdfLimits kQuickKdf{1, 8192};
const int32_t kFirstDay = StDate::DayNumberFromDMY(9, 7, 2003, 1900);

// A file layer that fails what the named files are asked, as a disk or an
// account's rights would: their opens for reading (`unreadable`), their
// opens for writing (`unwritable`), their writes (`failing`, as a failing
// disk fails them; `full`, as a full one does), every open
// (`unreadableByDisk`, as a damaged disk fails them until it is mended), or
// their renames (`renameRefused`, as a shared folder with the sticky bit
// refuses another account's files).
class TStartFaultLayer : public TffFileSystemWrapper {
 public:
  TStartFaultLayer() : TffFileSystemWrapper(ffDefaultFileSystem()) {}
  TffFileHandle Open(const char* name, bool readWrite, Byte share, bool writeThrough, bool create) override {
    if (Names(unreadable, name) || (readWrite && Names(unwritable, name))) {
      throw EffFileError(fferrOpenFailed, {std::string(name), EACCES, "Permission denied"}, EACCES);
    }
    if (Names(unreadableByDisk, name)) {
      throw EffFileError(fferrOpenFailed, {std::string(name), EIO, "Input/output error"}, EIO);
    }
    return TffFileSystemWrapper::Open(name, readWrite, share, writeThrough, create);
  }
  DWORD Write(PffFileInfo fi, DWORD count, const void* buffer) override {
    if (Names(full, fi->fiName)) throw EffDiskFull(ExtractFileDir(fi->fiName));
    if (Names(failing, fi->fiName)) {
      throw EffFileError(fferrWriteFailed, {fi->fiName, EIO, "Input/output error"}, EIO);
    }
    return TffFileSystemWrapper::Write(fi, count, buffer);
  }
  void Rename(std::string_view o, std::string_view n) override {
    if (Names(renameRefused, std::string(o))) {
      ffRaiseException<EffServerException>(ffStrResGeneral(), ffe_RenameFile,
                                           {EPERM, std::string("Operation not permitted")});
    }
    TffFileSystemWrapper::Rename(o, n);
  }
  void Clear() {
    full.clear();
    renameRefused.clear();
    unreadable.clear();
    unwritable.clear();
    failing.clear();
    unreadableByDisk.clear();
  }
  // Each set names files by their name alone, or by their full path.
  std::set<std::string> unreadable, unwritable, failing, unreadableByDisk, full, renameRefused;

 private:
  static bool Names(const std::set<std::string>& files, const std::string& path) {
    return files.count(ExtractFileName(path)) != 0 || files.count(path) != 0;
  }
};

class StartWindowsTest : public JrProgramFolderFormTest {
 protected:
  void SetUp() override {
    JrProgramFolderFormTest::SetUp();
    Fresh();
  }
  // The program folder as new: settings without a blend or a sound.
  void Fresh() {
    for (const auto& e : std::filesystem::directory_iterator(dir_.Path())) std::filesystem::remove_all(e.path());
    TIniFile ini(dir_ / "jrconfig.ini");
    ini.WriteInteger("Main", "BlendMilliseconds", 0);
    ini.WriteBool("Main", "Sound", false);
    data_ = jr::DataFolder(dir_.Path());
    pages_.clear();
  }
  std::unique_ptr<TfmTables, TComponentDeleter> Start(TffFileSystem* fs = nullptr) {
    std::unique_ptr<TfmTables, TComponentDeleter> t(new TfmTables(Application, dir_.Path(), "TIMBU", fs));
    t->Start();
    return t;
  }
  static jr::TJournalPassword Password(TfmTables& t) { return jr::TJournalPassword(t.Passwords(), "KESTRO", kQuickKdf); }
  // True when `text` names the day `d` ("9 July 2003", not inside "19 July
  // 2003").
  static bool NamesDay(const std::string& text, int32_t d) {
    const std::string name = jr::DayList({d});
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
      if (at == 0 || !std::isdigit(static_cast<unsigned char>(text[at - 1]))) return true;
    }
    return false;
  }
  // What a window of the journal never shows: the engine's codes and
  // words, and details it does not show.
  // An archiver of the journal's two tables, as Backup and Restore make it,
  // over `seg`, which keeps its parts in the program folder's temp.
  jr::TTableArchiver Archiver(TSegLHA& seg) {
    ForceDirectories(dir_ / "temp");
    seg.CompressionMethod = colh5;
    seg.SetSegBaseName("jrbackup");
    seg.SetTempArchivePath(dir_ / "temp");
    seg.OnSegPrompt = [](std::string&, const std::string&, Word) {};
    return jr::TTableArchiver(seg, dir_.Path(), {"jrtbl102", "jrtbl101"});
  }
  static void ExpectPlainWords(const std::string& text) {
    for (const char* code : {"[$", "FF:", "uid", "mode 0", "commit", "LSN", "details", "Details"})
      EXPECT_EQ(text.find(code), std::string::npos) << "\"" << code << "\" in: " << text;
  }
  static void ExpectFitsSmallScreen(const std::string& text, const std::string& caption, UINT buttons) {
    std::unique_ptr<TMessageForm, TComponentDeleter> box(CreateMessageBox(text, caption, buttons | MB_ICONWARNING));
    EXPECT_LE(box->Width(), 800) << text;
    EXPECT_LE(box->Height(), 600) << text;
  }
  // The journal files of the data folder that hold saves, full paths.
  std::vector<std::string> JournalsWithSaves() {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(data_)) {
      if (e.path().extension() != ".FF$") continue;
      std::ifstream in(e.path(), std::ios::binary);
      const std::vector<Byte> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const TffJournalFile f = ffParseJournalFile(bytes);
      if (f.kind == TffJournalFile::Journals && f.journals.front().complete) found.push_back(e.path().string());
    }
    return found;
  }
  // A journal whose password was set at a start of its own (with
  // `passwordSaved` false, at the same start), then five pages written
  // (`pages_`) and the program killed: the saves wait in its journal files.
  void FivePagesLeftByAKill(bool passwordSaved = true) {
    jr::PrepareProgramFolder(dir_.Path());
    if (passwordSaved) {
      auto t = Start();
      ASSERT_TRUE(Password(*t).Set("secret"));
    }
    TTempDir crash;
    {
      auto t = Start();
      ASSERT_TRUE(passwordSaved ? Password(*t).Check("secret") : Password(*t).Set("secret"));
      for (int i = 0; i < 5; ++i) {
        jr::TPageRecord page = jr::DefaultPage(kFirstDay + i);
        pages_[kFirstDay + i] = "page " + std::to_string(i);
        t->SavePage(page, pages_[kFirstDay + i]);
      }
      for (const auto& e : std::filesystem::directory_iterator(data_))
        if (e.is_regular_file()) std::filesystem::copy_file(e.path(), crash.Path() + "/" + e.path().filename().string());
    }
    std::filesystem::remove_all(data_);
    std::filesystem::copy(crash.Path(), data_);
    ASSERT_FALSE(JournalsWithSaves().empty());
  }
  // How many days `said` names around the pages' days; each must be the
  // day of a page that was saved.
  int NamedPages(const std::string& said) {
    int named = 0;
    for (int32_t d = kFirstDay - 20; d < kFirstDay + 20; ++d) {
      if (!NamesDay(said, d)) continue;
      ++named;
      EXPECT_EQ(pages_.count(d), 1u) << jr::DayList({d}) << " holds no save: " << said;
    }
    return named;
  }
  // Every page of pages_ holds its text, read with the password.
  void ExpectEveryPageBack(TfmTables& t) {
    ASSERT_TRUE(Password(t).Check("secret"));
    for (const auto& [d, text] : pages_) {
      jr::TPageRecord back;
      std::string got;
      ASSERT_TRUE(t.FindPageByDate(d, back, got)) << jr::DayList({d});
      EXPECT_EQ(got, text) << jr::DayList({d});
    }
  }
  // Does the step of the window that said `said` (its commands between
  // `from` and `to`; with no `from`, the fault `layer` stands for is
  // mended), then starts again: nothing is told, every page is back.
  std::unique_ptr<TfmTables, TComponentDeleter> FollowTheStep(const std::string& said, const char* from,
                                                               const char* to, TStartFaultLayer& layer) {
    if (from) {
      TypeIntoATerminal(said, from, to);
      if (HasFatalFailure()) return nullptr;
    }
    // What the step puts right for an account that is not the computer's
    // administrator (the layer stands for its rights and its disk).
    layer.Clear();
    auto t = Start(&layer);
    EXPECT_EQ(t->TakeOpenLoss(), "");
    ExpectEveryPageBack(*t);
    return t;
  }
  // Runs the lines of `text` from the one after `from` up to the one
  // starting with `to`, as a person types them into a terminal: one shell,
  // `sudo` doing what it does for an administrator (the tests run as
  // one).
  static void TypeIntoATerminal(const std::string& text, const std::string& from, const std::string& to) {
    const size_t begin = text.find(from);
    ASSERT_NE(begin, std::string::npos) << from << " not in: " << text;
    const size_t first = begin + from.size();
    const size_t end = text.find("\n" + to, first);
    ASSERT_NE(end, std::string::npos) << to << " not in: " << text;
    const std::string commands = text.substr(first, end - first);
    ASSERT_FALSE(commands.empty());
    TTempDir bin;
    {
      std::ofstream sudo(bin / "sudo");
      sudo << "#!/bin/sh\nexec \"$@\"\n";
    }
    ASSERT_EQ(::chmod((bin / "sudo").c_str(), 0755), 0);
    const std::string script = bin / "typed.sh";
    std::ofstream(script) << "set -e\n" << commands << "\n";
    const std::string run = "PATH='" + bin.Path() + "':\"$PATH\" /bin/sh '" + script + "'";
    EXPECT_EQ(std::system(run.c_str()), 0) << "typed:\n" << commands;
  }

  // Every file of the data folder, by name: its mode, owner and bytes.
  std::map<std::string, std::string> DataFiles() {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(data_)) {
      struct stat st {};
      EXPECT_EQ(::lstat(e.path().c_str(), &st), 0) << e.path();
      std::ifstream in(e.path(), std::ios::binary);
      files[e.path().filename().string()] =
          std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
          std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    return files;
  }
  // A start of the program through its main window, the person answering
  // each window with its default (No; OK). Answers what the window said
  // (the question, or the refusal); empty when the start went on without
  // one, the tables open.
  std::string StartAnsweringTheDefault(TffFileSystem* fs) {
    std::string said;
    auto* m = new TfmMain(Application, dir_.Path(), [fs](const std::string& folder, const std::string& key) {
      return OpenTableJournal(folder, key, fs);
    });
    m->Say = [](const std::string&) {};
    m->TellOpenLoss = [&](const std::string& t) { said += t; };
    m->AskGoOnWithoutSaves = [&](const std::string& t) {
      said += t;
      return false;
    };
    Script({[&] { Key(VK_ESCAPE); }});
    try {
      m->FormCreate();
    } catch (const jr::EStartRefused& e) {
      said += e.Message();
    }
    Application->OnIdle = nullptr;
    m->OnClose = [](TObject*, TCloseAction& a) { a = caHide; };
    delete m;
    return said;
  }

  // What `body` answers, run in a child process as the account `uid`
  // (the tests run as root, who may write any folder); the child ends as
  // soon as it has answered.
  static std::string AsAccount(uid_t uid, const std::function<std::string()>& body) {
    int said[2];
    if (::pipe(said) != 0) return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(said[0]);
      const std::string text = ::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0
                                   ? body()
                                   : std::string("cannot become the account");
      ::_exit(::write(said[1], text.data(), text.size()) == ssize_t(text.size()) ? 0 : 1);
    }
    ::close(said[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(said[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    ::close(said[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return "the child did not end";
    return text;
  }
  // A start of the program through its main window over `fs`, the person
  // answering the question whether to go on without saves with `goOn`:
  // what it asked and what it told, and whether a password dialog came up
  // (Escape closes it).
  struct TStartSaid {
    std::string asked, told;
    bool passwordAsked = false;
  };
  TStartSaid StartAnswering(TffFileSystem* fs, bool goOn) {
    TStartSaid said;
    auto* m = new TfmMain(Application, dir_.Path(), [fs](const std::string& folder, const std::string& key) {
      return OpenTableJournal(folder, key, fs);
    });
    m->Say = [](const std::string&) {};
    m->TellOpenLoss = [&](const std::string& t) { said.told += t; };
    m->AskGoOnWithoutSaves = [&](const std::string& t) {
      said.asked += t;
      return goOn;
    };
    Script({[&] {
      said.passwordAsked = Modal<TdlgPassword>() != nullptr;
      Key(VK_ESCAPE);
    }});
    m->FormCreate();
    Application->OnIdle = nullptr;
    m->OnClose = [](TObject*, TCloseAction& a) { a = caHide; };
    delete m;
    return said;
  }

  std::string data_;
  std::map<int32_t, std::string> pages_;  // each page's text as last saved
};

// Saves that a step of the person's brings back, each cause met by three
// people: one who does the window's step at once; one who first starts
// again to look, opening a page at one start and only ending at the next;
// one who backs the journal up and restores it in between. Until the step
// is done, every start says the same (the same step, the same default),
// before anything of the journal's folder is written, and opens nothing;
// the step done, the next start brings every save back.
TEST_F(StartWindowsTest, EveryStartBeforeTheStepSaysTheSameAndLosesNothing) {
  struct Cause {
    const char* name;
    std::function<void(TStartFaultLayer& layer, const std::vector<std::string>& journals)> spoil;
    // The window's step: its commands, from the line after `from` to the
    // line starting with `to`; none: the layer's fault is mended.
    const char* from;
    const char* to;
  };
  const Cause causes[] = {
      {"AnotherAccountsJournal",
       [](TStartFaultLayer&, const std::vector<std::string>& journals) {
         for (const std::string& j : journals) ASSERT_EQ(::chown(j.c_str(), 65534, 65534), 0) << j;
       },
       "in a terminal:\n", "and start Quorvel again."},
      {"AJournalTheAccountMayNotRead",
       [](TStartFaultLayer& layer, const std::vector<std::string>& journals) {
         for (const std::string& j : journals) layer.unreadable.insert(ExtractFileName(j));
       },
       nullptr, nullptr},
      {"AJournalTheDiskCannotReadUntilMended",
       [](TStartFaultLayer& layer, const std::vector<std::string>& journals) {
         for (const std::string& j : journals) layer.unreadableByDisk.insert(ExtractFileName(j));
       },
       nullptr, nullptr},
  };
  enum class Does { Nothing, OpensAPage, BacksUp, Restores };
  const struct {
    const char* name;
    std::vector<Does> startsBeforeTheStep;  // what the person does at each start the window lets go on
  } people[] = {
      {"FollowsTheStepAtOnce", {Does::Nothing}},
      {"LooksFirst", {Does::Nothing, Does::OpensAPage, Does::Nothing}},
      {"BacksUpAndRestoresInBetween", {Does::Nothing, Does::BacksUp, Does::Restores}},
  };
  TTempDir media;
  for (const Cause& c : causes) {
    for (const auto& person : people) {
      SCOPED_TRACE(std::string(c.name) + ", " + person.name);
      Fresh();
      FivePagesLeftByAKill();
      if (HasFatalFailure()) return;
      TStartFaultLayer layer;
      c.spoil(layer, JournalsWithSaves());
      if (HasFatalFailure()) return;
      const std::map<std::string, std::string> before = DataFiles();
      std::string first;
      for (size_t n = 0; n < person.startsBeforeTheStep.size(); ++n) {
        SCOPED_TRACE("start " + std::to_string(n + 1));
        const std::string said = StartAnsweringTheDefault(&layer);
        if (n == 0) first = said;
        EXPECT_FALSE(said.empty()) << "the start went on over saves the step brings back";
        EXPECT_EQ(said, first) << "another start says otherwise";
        EXPECT_TRUE(DataFiles() == before) << "a start wrote in the journal's folder before the step";
        if (!said.empty()) continue;
        // The journal opened: the person does what he came for.
        auto t = Start(&layer);
        ASSERT_TRUE(Password(*t).Check("secret"));
        switch (person.startsBeforeTheStep[n]) {
          case Does::Nothing: break;
          case Does::OpensAPage: {
            jr::TPageRecord shown = jr::DefaultPage(kFirstDay + 4);
            std::string text;
            t->FindPageByDate(kFirstDay + 4, shown, text);
            t->SavePage(shown, text);
            break;
          }
          case Does::BacksUp:
          case Does::Restores: {
            TSegLHA seg(nullptr);
            jr::TTableArchiver a = Archiver(seg);
            a.SetTablesActive = [&](bool on) { t->SetTablesActive(on); };
            a.Confirm = [](const std::string&) { return true; };
            if (person.startsBeforeTheStep[n] == Does::BacksUp) {
              EXPECT_TRUE(a.Backup(media.Path())) << a.LastError;
            } else {
              EXPECT_EQ(a.Restore(media.Path()), jr::TTableArchiver::TRestore::Done) << a.LastError;
            }
            break;
          }
        }
      }
      auto t = FollowTheStep(first, c.from, c.to, layer);
      if (HasFatalFailure()) return;
      EXPECT_TRUE(t->SetAsideFiles().empty());
    }
  }
}

// Saves whose records the pages table holds alike now (written in since,
// or written again the same by a later save, as a page opened after the
// files were set aside is) are named by their pages, never told as saves
// of no page.
TEST_F(StartWindowsTest, SavesThePagesTableHoldsAlikeAreNamedByTheirPages) {
  FivePagesLeftByAKill();
  if (HasFatalFailure()) return;
  TTempDir kept;
  std::vector<std::string> files;
  for (const std::string& j : JournalsWithSaves()) {
    files.push_back(kept / ExtractFileName(j));
    std::filesystem::copy_file(j, files.back());
  }
  {
    auto t = Start();
    ExpectEveryPageBack(*t);
  }
  const std::string pagesTable = ResolvePathCase(jr::TableFile(dir_.Path(), jr::kJournalTable));
  const std::string said = jr::PagesSentence(jr::PagesSavedIn(ffDefaultFileSystem(), files, pagesTable));
  EXPECT_EQ(said.find("None of them"), std::string::npos) << said;
  EXPECT_GT(NamedPages(said), 0) << said;
}

// A journal of another account that an earlier start set aside before it
// asked (as a start of an older build did) still holds saves the window's
// step brings back, until the person chooses to go on without them: every
// start asks again, with the step for the file as it is now, and No writes
// nothing. Yes opens the journal without them, and later starts do not ask.
TEST_F(StartWindowsTest, AJournalSetAsideBeforeTheQuestionIsAskedAboutUntilGivenUp) {
  FivePagesLeftByAKill();
  if (HasFatalFailure()) return;
  for (const std::string& j : JournalsWithSaves()) {
    ASSERT_EQ(::chown(j.c_str(), 65534, 65534), 0) << j;
    ASSERT_EQ(::rename(j.c_str(), (j + ffcForeignSuffix).c_str()), 0) << j;
  }
  const std::map<std::string, std::string> before = DataFiles();
  const std::string first = StartAnsweringTheDefault(nullptr);
  for (const std::string& piece : {std::string("to another account on this computer"), std::string("sudo chown -h"),
                                   std::string("chmod go-w"), std::string("\nmv -n '"), std::string(".foreign' '"),
                                   std::string("Go on without those saves?")})
    EXPECT_NE(first.find(piece), std::string::npos) << piece << " not in: " << first;
  EXPECT_GT(NamedPages(first), 0) << first;
  EXPECT_EQ(StartAnsweringTheDefault(nullptr), first);
  EXPECT_TRUE(DataFiles() == before) << "a start wrote in the journal's folder";
  {
    // Yes: the journal opens without them.
    auto t = Start();
    ASSERT_TRUE(t->SavesWaitForAStep());
    EXPECT_NE(t->TakeOpenLoss().find("sudo chown -h"), std::string::npos);
    t->GoOnWithoutWaitingSaves();
    EXPECT_FALSE(t->SavesWaitForAStep());
    ASSERT_TRUE(Password(*t).Check("secret"));
  }
  auto t = Start();
  EXPECT_FALSE(t->SavesWaitForAStep()) << "asked again after the person gave them up";
  EXPECT_EQ(t->TakeOpenLoss(), "");
}

// Another account's journal files: the start's window gives the commands
// that give them back and asks whether to go on without those saves,
// stopping by default, before any password. Stopped there, the commands
// typed as the window gives them bring every save back, whatever the
// person did not do in between. Gone on, the files are set aside and a
// page is opened and saved (the page shown is saved when the window
// closes); given back then, they bring nothing back, as the window said,
// and the next start says why in the words of what happened: later saves
// were written over them, and which pages they were on.
TEST_F(StartWindowsTest, AnotherAccountsSavesComeBackByTheWindowsCommandsUnlessThePersonGoesOn) {
  for (const bool goOn : {false, true}) {
    SCOPED_TRACE(goOn ? "gone on" : "stopped");
    Fresh();
    FivePagesLeftByAKill();
    if (HasFatalFailure()) return;
    for (const std::string& j : JournalsWithSaves()) ASSERT_EQ(::chown(j.c_str(), 65534, 65534), 0) << j;

    std::string asked;
    int told = 0;
    bool passwordAsked = false;
    {
      auto* m = new TfmMain(Application, dir_.Path(), [](const std::string& folder, const std::string& key) {
        return OpenTableJournal(folder, key);
      });
      m->Say = [](const std::string&) {};
      m->TellOpenLoss = [&](const std::string&) { ++told; };
      m->AskGoOnWithoutSaves = [&](const std::string& t) {
        asked = t;
        return goOn;
      };
      Script({[&] {
        passwordAsked = Modal<TdlgPassword>() != nullptr;
        Key(VK_ESCAPE);
      }});
      m->FormCreate();
      Application->OnIdle = nullptr;
      bool closed = false;
      m->OnClose = [&](TObject*, TCloseAction& a) {
        closed = true;
        a = caHide;
      };
      m->FormShow();
      EXPECT_EQ(closed, !goOn) << "stopping is the answer that ends the start";
      delete m;
    }
    EXPECT_EQ(told, 0) << "a step brings the saves back: the window asks";
    EXPECT_FALSE(passwordAsked);
    for (const std::string& piece :
         {std::string("to another account on this computer"), std::string("sudo chown -h"),
          std::string("chmod go-w"), std::string("Go on without those saves?"),
          std::string("No: Quorvel ends now and writes nothing"), std::string("they will then not come back")})
      EXPECT_NE(asked.find(piece), std::string::npos) << piece << " not in: " << asked;
    // The pages whose saves wait (a save the kill found written in is not
    // among them), and no other day.
    std::set<int32_t> waiting;
    for (int32_t d = kFirstDay - 20; d < kFirstDay + 20; ++d) {
      if (NamesDay(asked, d)) waiting.insert(d);
    }
    EXPECT_FALSE(waiting.empty()) << asked;
    for (int32_t d : waiting) EXPECT_EQ(pages_.count(d), 1u) << jr::DayList({d}) << ": " << asked;
    ExpectPlainWords(asked);
    ExpectFitsSmallScreen(asked, jr::kOpenLossCaption, MB_YESNO);
    if (goOn) {
      // The person opens the journal and looks: the page shown is saved.
      auto t = Start();
      ASSERT_TRUE(Password(*t).Check("secret"));
      jr::TPageRecord shown = jr::DefaultPage(kFirstDay + 2);
      std::string text;
      t->FindPageByDate(kFirstDay + 2, shown, text);
      t->SavePage(shown, "looked at later");
    }
    if (goOn) {
      // Set aside once the person chose to go on: given back and renamed
      // by hand, as the window's step would have.
      for (const auto& e : std::filesystem::directory_iterator(data_)) {
        const std::string aside = e.path().string();
        if (aside.find(std::string(".FF$") + ffcForeignSuffix) == std::string::npos) continue;
        ASSERT_EQ(::chown(aside.c_str(), ::geteuid(), ::getegid()), 0) << aside;
        ASSERT_EQ(::rename(aside.c_str(), jr::NameBeforeSetAside(aside).c_str()), 0) << aside;
      }
    } else {
      TypeIntoATerminal(asked, "in a terminal:\n", "and start Quorvel again.");
    }
    if (HasFatalFailure()) return;
    auto t = Start();
    const std::string later = t->TakeOpenLoss();
    if (!goOn) {
      EXPECT_EQ(later, "");
      ExpectEveryPageBack(*t);
      EXPECT_TRUE(t->SetAsideFiles().empty());
      continue;
    }
    for (const std::string& piece :
         {std::string("could not be brought back: they were set aside when your journal was opened before, and "
                      "saves made since then were written over the same part of your journal"),
          std::string("Your journal opens with the saves made since"), std::string(".unrecovered")})
      EXPECT_NE(later.find(piece), std::string::npos) << piece << " not in: " << later;
    EXPECT_EQ(later.find("damaged or missing"), std::string::npos) << later;
    for (int32_t d : waiting) {
      EXPECT_TRUE(d == kFirstDay + 2 || NamesDay(later, d)) << jr::DayList({d}) << ": " << later;
    }
    ExpectPlainWords(later);
    ASSERT_TRUE(Password(*t).Check("secret"));
    jr::TPageRecord back;
    std::string text;
    ASSERT_TRUE(t->FindPageByDate(kFirstDay + 2, back, text));
    EXPECT_EQ(text, "looked at later") << "the later save is kept";
  }
}

// Each cause the engine refuses a start for while saves wait has words of
// its own, naming the files and the pages, and the step that brings every
// save back; none refers to details it does not show, and none names
// another cause than the one the engine met (a file the account may not
// read, or that the disk cannot, or that was cut short, is not one from
// another moment). The step done (the command typed as the window prints
// it where there is one), the next start brings every save back.
TEST_F(StartWindowsTest, EveryRefusedStartSaysItsCauseAndAStepThatBringsEverySaveBack) {
  struct Case {
    const char* name;
    // Spoils the folder the kill left, through `layer` or the files.
    std::function<void(TStartFaultLayer& layer, const std::vector<std::string>& journals)> spoil;
    std::vector<std::string> says;
    bool namesPages;  // which pages the saves were on can be read
    // The window's step: its commands run from the line after `from` up
    // to the line starting with `to`; none when it is not a command.
    const char* from;
    const char* to;
    // The step where it is neither a command nor the fault's mending (a
    // file put back); none.
    std::function<void()> putBack;
  };
  const std::string control = data_ + "/" + ffcTransConfigName;
  std::string controlBytes;  // FFSTRAN.CFG as the kill left it, to put back
  const std::vector<Case> cases = {
      {"AWriteBitOnAWaitingJournal",
       [](TStartFaultLayer&, const std::vector<std::string>& journals) {
         for (const std::string& j : journals) ASSERT_EQ(::chmod(j.c_str(), 0660), 0) << j;
       },
       {"other accounts on this computer may change", "the write bit for the group or for everyone",
        "Nothing was changed, and no save is lost yet.", "chmod go-w \"" + data_ + "/",
        "Only if you do not want those saves", "will then not come back."},
       true, "in a terminal:\n", "then start Quorvel again", {}},
      {"AJournalTheAccountMayNotRead",
       [](TStartFaultLayer& layer, const std::vector<std::string>& journals) {
         for (const std::string& j : journals) layer.unreadable.insert(ExtractFileName(j));
       },
       {"your account has no right to read", "chmod u+r \"" + data_ + "/", "Only if you do not want those saves",
        "and Quorvel cannot tell which pages they were on."},
       false, nullptr, nullptr, {}},
      {"ATableFileTheAccountMayNotWrite",
       [](TStartFaultLayer& layer, const std::vector<std::string>&) { layer.unwritable.insert("jrtbl101.FF2"); },
       {"the file jrtbl101.FF2 there cannot be written", "chmod u+w \"" + data_ + "/jrtbl101.FF2\"",
        "Nothing was changed, and no save is lost yet."},
       true, nullptr, nullptr, {}},
      {"ADiskThatFailsTheWrites",
       [](TStartFaultLayer& layer, const std::vector<std::string>&) { layer.failing.insert("jrtbl101.FF2"); },
       {"the disk failed to read or write your journal's files (an input/output error", "no save is lost yet",
        "leave those files where they are", "Have the disk checked and mended"},
       true, nullptr, nullptr, {}},
      {"AFullDiskForTheWrites",
       [](TStartFaultLayer& layer, const std::vector<std::string>&) { layer.full.insert("jrtbl101.FF2"); },
       {"stopped: the disk is full.", "no save is lost yet", "leave those files where they are",
        "Make room on the disk"},
       true, nullptr, nullptr, {}},
      {"AControlFileTheAccountMayNotRead",
       [&](TStartFaultLayer& layer, const std::vector<std::string>&) { layer.unreadable.insert(control); },
       {"the file FFSTRAN.CFG in " + data_ + ",", "your account has no right to read it",
        "Nothing was changed, and no save is lost yet.", "chmod u+r \"" + control + "\"",
        "Only if that cannot be done: move the file out"},
       true, nullptr, nullptr, {}},
      {"AControlFileTheDiskCannotRead",
       [&](TStartFaultLayer& layer, const std::vector<std::string>&) { layer.unreadableByDisk.insert(control); },
       {"the file FFSTRAN.CFG in " + data_ + ",", "the disk could not read it (an input/output error",
        "once the disk reads the file again"},
       true, nullptr, nullptr, {}},
      {"AControlFileCutShort",
       [&](TStartFaultLayer&, const std::vector<std::string>&) {
         std::ifstream in(control, std::ios::binary);
         controlBytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
         std::filesystem::resize_file(control, 5);
       },
       {"the file FFSTRAN.CFG in " + data_ + ",", "it was cut short", "put the file back from where it came"},
       true, nullptr, nullptr, [&] { std::ofstream(control, std::ios::binary | std::ios::trunc) << controlBytes; }},
      {"TheProgramFoldersControlFileTheDiskCannotRead",
       [&](TStartFaultLayer& layer, const std::vector<std::string>&) {
         layer.unreadableByDisk.insert(dir_ / ffcTransConfigName);
       },
       {"the file FFSTRAN.CFG in " + dir_.Path() + ",", "the disk could not read it (an input/output error",
        "once the disk reads the file again"},
       false, nullptr, nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    FivePagesLeftByAKill();
    if (HasFatalFailure()) return;
    TStartFaultLayer layer;
    c.spoil(layer, JournalsWithSaves());
    if (HasFatalFailure()) return;
    std::string said;
    try {
      Start(&layer);
      ADD_FAILURE() << "the start went on";
    } catch (const jr::EStartRefused& e) {
      said = e.Message();
    } catch (const Exception& e) {
      said = e.Message();
      ADD_FAILURE() << "told in the engine's words";
    }
    for (const std::string& piece : c.says) EXPECT_NE(said.find(piece), std::string::npos) << piece << " not in: " << said;
    EXPECT_EQ(said.find("tells which pages"), std::string::npos) << "a promise no start keeps: " << said;
    EXPECT_EQ(said.find("another moment"), std::string::npos) << "another cause than the engine met: " << said;
    EXPECT_EQ(NamedPages(said) > 0, c.namesPages) << said;
    ExpectPlainWords(said);
    ExpectFitsSmallScreen(said, "Quorvel", MB_OK);
    if (c.putBack) c.putBack();
    FollowTheStep(said, c.from, c.to, layer);
    if (HasFatalFailure()) return;
  }
}

// A journal whose unreadable file was moved away, as the refusal's way on
// without it says: the refusal promised nothing the next start does not
// do. It said which pages cannot be told, and the next start tells none.
TEST_F(StartWindowsTest, AnUnreadableJournalMovedAwayIsAsTheRefusalSaid) {
  FivePagesLeftByAKill();
  if (HasFatalFailure()) return;
  TStartFaultLayer layer;
  const std::vector<std::string> journals = JournalsWithSaves();
  for (const std::string& j : journals) layer.unreadable.insert(ExtractFileName(j));
  std::string said;
  try {
    Start(&layer);
    ADD_FAILURE() << "the start went on";
  } catch (const jr::EStartRefused& e) {
    said = e.Message();
  }
  EXPECT_NE(said.find("Quorvel cannot tell which pages they were on"), std::string::npos) << said;
  EXPECT_EQ(said.find("Quorvel tells which pages"), std::string::npos) << said;
  TTempDir away;
  for (const std::string& j : journals) std::filesystem::rename(j, away / ExtractFileName(j));
  layer.Clear();
  auto t = Start(&layer);
  const std::string later = t->TakeOpenLoss();
  for (const auto& [d, text] : pages_) EXPECT_FALSE(NamesDay(later, d)) << later;
  EXPECT_EQ(later, "") << "the moved file is not told of";
}

// A password table put back by hand, from before the password was
// changed: the question names it, says that the password it holds opens
// the journal from then on and that the one set since does not; kept, so
// it is.
TEST_F(StartWindowsTest, KeepingARestoredPasswordTableSaysWhichPasswordOpensTheJournal) {
  jr::PrepareProgramFolder(dir_.Path());
  TTempDir older;
  const std::string table = std::string(jr::kPasswordTable) + ".FF2";
  {
    auto t = Start();
    ASSERT_TRUE(Password(*t).Set("PA"));
  }
  std::filesystem::copy_file(data_ + "/" + table, older / table);
  {
    auto t = Start();
    ASSERT_EQ(Password(*t).Change("PA", "PB"), jr::TJournalPassword::TChange::Changed);
  }
  std::filesystem::copy_file(older / table, data_ + "/" + table, std::filesystem::copy_options::overwrite_existing);
  std::string asked;
  std::unique_ptr<TfmTables, TComponentDeleter> t(new TfmTables(Application, dir_.Path(), "TIMBU"));
  t->AskKeepRestored = [&](const std::string& q) {
    asked = q;
    return true;
  };
  t->Start();
  for (const std::string& piece :
       {std::string("which holds the password of your journal"), std::string("Keep the password as put back?"),
        std::string("the password it had when that backup was made opens your journal"),
        std::string("a password set since no longer opens it")})
    EXPECT_NE(asked.find(piece), std::string::npos) << piece << " not in: " << asked;
  ExpectPlainWords(asked);
  ExpectFitsSmallScreen(asked, jr::kRestoredTableCaption, MB_YESNO);
  EXPECT_TRUE(Password(*t).Check("PA")) << "as the question said";
  EXPECT_FALSE(Password(*t).Check("PB")) << "as the question said";
}

// The restored pages table's newest page, as the question names it, is
// the newest page written on: a later page that was only shown (Next, or
// a date picked) and saved blank is not what the person knows the backup
// by. Answered No, the start ends having changed nothing in the journal's
// folder, as its words say.
TEST_F(StartWindowsTest, TheRestoredTablesNewestPageIsTheNewestWrittenOn) {
  jr::PrepareProgramFolder(dir_.Path());
  TTempDir older;
  const std::string table = std::string(jr::kJournalTable) + ".FF2";
  {
    auto t = Start();
    ASSERT_TRUE(Password(*t).Set("secret"));
    jr::TPageRecord written = jr::DefaultPage(kFirstDay);
    t->SavePage(written, "written on");
    jr::TPageRecord shown = jr::DefaultPage(kFirstDay + 1);
    t->SavePage(shown, "");
  }
  std::filesystem::copy_file(data_ + "/" + table, older / table);
  {
    auto t = Start();
    ASSERT_TRUE(Password(*t).Check("secret"));
    jr::TPageRecord page = jr::DefaultPage(kFirstDay + 5);
    t->SavePage(page, "after the copy");
  }
  std::filesystem::copy_file(older / table, data_ + "/" + table, std::filesystem::copy_options::overwrite_existing);
  const std::map<std::string, std::string> before = DataFiles();
  std::vector<std::string> asked;
  for (int start = 0; start < 2; ++start) {
    std::unique_ptr<TfmTables, TComponentDeleter> t(new TfmTables(Application, dir_.Path(), "TIMBU"));
    t->AskKeepRestored = [&](const std::string& q) {
      asked.push_back(q);
      return false;
    };
    try {
      t->Start();
      ADD_FAILURE() << "the start went on";
    } catch (const jr::EStartRefused& e) {
      EXPECT_NE(std::string(e.Message()).find("stopped without changing anything"), std::string::npos) << e.Message();
    }
    // As the words say: neither the table nor the folder's record of its
    // tables changed, so the next start asks the same.
    EXPECT_TRUE(DataFiles() == before) << "the answer No changed the journal's folder";
  }
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], asked[1]);
  EXPECT_NE(asked[0].find("Its newest page is that of " + jr::DayList({kFirstDay}) + "."), std::string::npos) << asked[0];
  EXPECT_FALSE(NamesDay(asked[0], kFirstDay + 1)) << "a blank page named: " << asked[0];
}

// A journal on a drive that keeps no file permissions of its own: the start
// tells the person so in plain words that name the folder and fit a small
// screen, before the password is asked, once for the folder. Later starts
// there say nothing; a start on a drive that keeps permissions says nothing
// and forgets, so the folder back on such a drive is told again, and so is
// a copy of the program folder elsewhere.
TEST_F(StartWindowsTest, ADriveWithoutPermissionsIsToldOnceForTheFolderBeforeThePassword) {
  TTempDir elsewhere;
  const struct {
    const char* what;
    bool keepsPermissions;
    bool copied;  // the program folder copied to another folder first
    bool told;
  } starts[] = {
      {"the first start there", false, false, true},
      {"the next start there", false, false, false},
      {"a third start there", false, false, false},
      {"a start on a drive that keeps permissions", true, false, false},
      {"a start back on a drive without them", false, false, true},
      {"a start of a copy in another folder", false, true, true},
      {"the copy's next start", false, false, false},
  };
  ModelessFileSystem noPermissions;
  std::string programFolder = dir_.Path();
  for (const auto& s : starts) {
    SCOPED_TRACE(s.what);
    if (s.copied) {
      std::filesystem::copy(programFolder, elsewhere.Path(), std::filesystem::copy_options::recursive);
      programFolder = elsewhere.Path();
    }
    std::vector<std::string> told;
    bool passwordAsked = false, toldBeforePassword = false;
    auto* m = new TfmMain(Application, programFolder, [&](const std::string& folder, const std::string& key) {
      return OpenTableJournal(folder, key, s.keepsPermissions ? nullptr : &noPermissions);
    });
    m->Say = [](const std::string&) {};
    m->TellNoPermissions = [&](const std::string& t) {
      told.push_back(t);
      toldBeforePassword = !passwordAsked;
    };
    Script({[&] {
      passwordAsked = Modal<TdlgPassword>() != nullptr;
      Key(VK_ESCAPE);
    }});
    m->FormCreate();
    Application->OnIdle = nullptr;
    delete m;
    EXPECT_TRUE(passwordAsked) << "no password was set: every start asks for one";
    ASSERT_EQ(told.size(), s.told ? 1u : 0u);
    if (!s.told) continue;
    EXPECT_TRUE(toldBeforePassword);
    const std::string& said = told.front();
    const std::string folder = ResolvePathCase(jr::DataFolder(programFolder));
    for (const std::string& piece :
         {"\n  " + folder + "\n", std::string("keeps no file permissions of its own"),
          std::string("do not keep the other accounts on this computer away"),
          std::string("What keeps others away is only who may reach the drive"),
          std::string("keep your journal on a drive that keeps permissions"), std::string("once for this folder")})
      EXPECT_NE(said.find(piece), std::string::npos) << piece << " not in: " << said;
    ExpectPlainWords(said);
    ExpectFitsSmallScreen(said, jr::kNoPermissionsCaption, MB_OK);
  }
}

// Another account's journal in a shared folder with the sticky bit, where
// this account may not rename it: the person answers Yes (go on without
// those saves). The open cannot set the file aside, and the window says so
// at once, with who may move it and how; the give-up is remembered, so no
// later start asks again, until the file changes.
TEST_F(StartWindowsTest, AGiveUpThatCannotBeCarriedOutIsToldAtOnceAndNotAskedAgain) {
  FivePagesLeftByAKill();
  if (HasFatalFailure()) return;
  TStartFaultLayer layer;
  const std::vector<std::string> journals = JournalsWithSaves();
  for (const std::string& j : journals) {
    ASSERT_EQ(::chown(j.c_str(), 65534, 65534), 0) << j;
    layer.renameRefused.insert(j);
  }
  const TStartSaid first = StartAnswering(&layer, true);
  EXPECT_NE(first.asked.find("Go on without those saves?"), std::string::npos) << first.asked;
  for (const std::string& piece :
       {std::string("could not set it aside"), std::string("Those saves stay given up"),
        std::string("does not ask about that file again"),
        std::string("the account that owns it (nobody) has no home folder"),
        "cd '" + data_ + "'\nsudo mkdir -p '"})
    EXPECT_NE(first.told.find(piece), std::string::npos) << piece << " not in: " << first.told;
  ExpectPlainWords(first.told);
  ExpectFitsSmallScreen(first.told, jr::kOpenLossCaption, MB_OK);
  for (int start = 2; start <= 3; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    const TStartSaid later = StartAnswering(&layer, false);
    EXPECT_EQ(later.asked, "") << "asked again after the person gave them up";
    EXPECT_EQ(later.told, "");
    auto t = Start(&layer);
    EXPECT_FALSE(t->SavesWaitForAStep());
    ASSERT_TRUE(Password(*t).Check("secret"));
  }
  // Another file under that name now: asked about afresh.
  for (const std::string& j : journals) std::ofstream(j, std::ios::binary | std::ios::app) << "more";
  EXPECT_NE(StartAnswering(&layer, false).asked.find("Go on without those saves?"), std::string::npos)
      << "a changed file was taken for the one given up";
}

// The same give-up where the password was among the saves given up: the
// journal has no password, and no start offers a first-start password over
// those saves, which a new password would begin another journal over.
TEST_F(StartWindowsTest, AGiveUpLeftInPlaceBeginsNoNewJournal) {
  FivePagesLeftByAKill(false);
  if (HasFatalFailure()) return;
  TStartFaultLayer layer;
  for (const std::string& j : JournalsWithSaves()) {
    ASSERT_EQ(::chown(j.c_str(), 65534, 65534), 0) << j;
    layer.renameRefused.insert(j);
  }
  for (const bool goOn : {true, false}) {
    SCOPED_TRACE(goOn ? "the start that gave them up" : "a later start");
    const TStartSaid said = StartAnswering(&layer, goOn);
    EXPECT_FALSE(said.passwordAsked) << "a new journal offered over saves given up";
    EXPECT_NE(said.told.find("Quorvel does not begin a new journal over saves that were set aside"),
              std::string::npos)
        << said.told;
    ExpectPlainWords(said.told);
  }
}

// Another account's journal, which this account may not read, in a data
// folder it may not write: told as the folder that cannot be written, with
// the step for it, as the account's own journals are. The step done, the
// start asks about the other account's saves.
TEST_F(StartWindowsTest, AnotherAccountsJournalInAFolderThatCannotBeWrittenIsToldAsThatFolder) {
  FivePagesLeftByAKill();
  if (HasFatalFailure()) return;
  constexpr uid_t kPerson = 4242;
  ASSERT_EQ(std::system(("chown -R " + std::to_string(kPerson) + ":" + std::to_string(kPerson) + " '" + dir_.Path() +
                         "'").c_str()),
            0);
  for (const std::string& j : JournalsWithSaves()) {
    ASSERT_EQ(::chown(j.c_str(), 65534, 65534), 0) << j;
    ASSERT_EQ(::chmod(j.c_str(), 0600), 0) << j;
  }
  ASSERT_EQ(::chmod(data_.c_str(), 0555), 0);
  const auto start = [&] {
    return AsAccount(kPerson, [&] {
      try {
        const TStartSaid said = StartAnswering(nullptr, false);
        return said.asked + said.told;
      } catch (const Exception& e) {
        return std::string(e.Message());
      }
    });
  };
  const std::string said = start();
  for (const std::string& piece : {std::string("that folder cannot be written"),
                                   "chmod u+w \"" + data_ + "\"", std::string("no save is lost yet")})
    EXPECT_NE(said.find(piece), std::string::npos) << piece << " not in: " << said;
  EXPECT_EQ(said.find("refused what it needed"), std::string::npos) << said;
  ExpectPlainWords(said);
  TypeIntoATerminal(said, "in a terminal:\n", "then start Quorvel again");
  if (HasFatalFailure()) return;
  const std::string next = start();
  EXPECT_NE(next.find("Go on without those saves?"), std::string::npos) << next;
}

// A page saved on a full disk: the window says so in the person's words,
// with what to do, and the engine's words go along only as the details.
// Once there is room, the page saves.
TEST_F(StartWindowsTest, APageSavedOnAFullDiskIsToldAsAFullDisk) {
  FivePagesLeftByAKill();
  if (HasFatalFailure()) return;
  TStartFaultLayer layer;
  auto t = Start(&layer);
  ASSERT_TRUE(Password(*t).Check("secret"));
  for (const auto& e : std::filesystem::directory_iterator(data_)) layer.full.insert(e.path().string());
  jr::TPageRecord page = jr::DefaultPage(kFirstDay + 9);
  std::string said;
  try {
    t->SavePage(page, std::string(20000, 'x'));
    ADD_FAILURE() << "saved on a full disk";
  } catch (const Exception& e) {
    said = e.Message();
  }
  for (const char* piece : {"could not save the page: the disk is full", "The page stays open",
                            "Make room on the disk"})
    EXPECT_NE(said.find(piece), std::string::npos) << piece << " not in: " << said;
  ExpectPlainWords(said);
  EXPECT_EQ(said.find(data_), std::string::npos) << said;
  layer.Clear();
  t->SavePage(page, "saved once there was room");
  jr::TPageRecord back;
  std::string text;
  ASSERT_TRUE(t->FindPageByDate(kFirstDay + 9, back, text));
  EXPECT_EQ(text, "saved once there was room");
}

// Tables that do not open again after Backup, Restore or Pack, for a cause
// nothing in the folder explains: the window names that cause in the
// person's words, with its step, and shows none of the engine's words,
// codes or paths, which go along as the details. The cause mended, the
// tables open with every page.
TEST_F(StartWindowsTest, TablesThatDoNotOpenAgainAfterAToolAreToldByTheirCause) {
  enum class Tool { Backup, Restore, Pack };
  const struct {
    const char* name;
    Tool tool;
    std::function<void(TStartFaultLayer&)> spoil;
    std::vector<std::string> says;
  } cases[] = {
      {"BackupThenATableTheAccountMayNotOpen", Tool::Backup,
       [](TStartFaultLayer& layer) { layer.unreadable.insert("jrtbl101.FF2"); },
       {"could not open your journal again", "your account has no right", "Give your account back the right"}},
      {"RestoreThenADiskThatCannotReadATable", Tool::Restore,
       [](TStartFaultLayer& layer) { layer.unreadableByDisk.insert("jrtbl102.FF2"); },
       {"could not open your journal again", "an input/output error", "Have the disk checked and mended"}},
      {"PackThenATableTheAccountMayNotOpen", Tool::Pack,
       [](TStartFaultLayer& layer) { layer.unreadable.insert("jrtbl102.FF2"); },
       {"could not open your journal again", "your account has no right", "Give your account back the right"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    jr::PrepareProgramFolder(dir_.Path());
    TStartFaultLayer layer;
    auto t = Start(&layer);
    ASSERT_TRUE(Password(*t).Set("secret"));
    jr::TPageRecord page = jr::DefaultPage(kFirstDay);
    pages_[kFirstDay] = "the page before the tool";
    t->SavePage(page, pages_[kFirstDay]);
    TTempDir media;
    TSegLHA seg(nullptr);
    jr::TTableArchiver a = Archiver(seg);
    a.Confirm = [](const std::string&) { return true; };
    a.SetTablesActive = [&](bool on) { t->SetTablesActive(on); };
    if (c.tool == Tool::Restore) {
      ASSERT_TRUE(a.Backup(media.Path())) << a.LastError;
    }
    // The fault comes between the tool's work and the open after it.
    a.SetTablesActive = [&](bool on) {
      if (on) c.spoil(layer);
      t->SetTablesActive(on);
    };
    std::string said, details;
    try {
      switch (c.tool) {
        case Tool::Backup: EXPECT_TRUE(a.Backup(media.Path())) << a.LastError; break;
        case Tool::Restore:
          EXPECT_EQ(a.Restore(media.Path()), jr::TTableArchiver::TRestore::Done) << a.LastError;
          break;
        case Tool::Pack:
          a.SetTablesActive(false);
          t->PackTables();
          a.SetTablesActive(true);
          break;
      }
      if (a.ReopenFailure) std::rethrow_exception(a.ReopenFailure);
      ADD_FAILURE() << "nothing told of the tables that did not open";
    } catch (const jr::ETold& e) {
      said = e.Message();
      details = e.Details();
    } catch (const Exception& e) {
      said = e.Message();
      ADD_FAILURE() << "told in the engine's words: " << said;
    }
    for (const std::string& piece : c.says) EXPECT_NE(said.find(piece), std::string::npos) << piece << " not in: " << said;
    ExpectPlainWords(said);
    for (const std::string& never : {std::string("["), std::string("$"), std::string("FF2"), dir_.Path()})
      EXPECT_EQ(said.find(never), std::string::npos) << never << " in: " << said;
    EXPECT_FALSE(details.empty()) << "the engine's words are lost";
    ExpectFitsSmallScreen(said, "Quorvel", MB_OK);
    layer.Clear();
    t->SetTablesActive(true);
    ExpectEveryPageBack(*t);
  }
}

// The open a start makes once the person chose to go on without another
// account's saves, refused by the engine (a table this account may not
// open): told as a start's refusal, in the journal's words, not the
// engine's.
TEST_F(StartWindowsTest, AnOpenAfterGoingOnWithoutSavesIsToldInTheJournalsWords) {
  FivePagesLeftByAKill();
  if (HasFatalFailure()) return;
  TStartFaultLayer layer;
  for (const std::string& j : JournalsWithSaves()) ASSERT_EQ(::chown(j.c_str(), 65534, 65534), 0) << j;
  layer.unreadable.insert("jrtbl102.FF2");
  std::string asked, said;
  auto* m = new TfmMain(Application, dir_.Path(), [&layer](const std::string& folder, const std::string& key) {
    return OpenTableJournal(folder, key, &layer);
  });
  m->Say = [](const std::string&) {};
  m->TellOpenLoss = [](const std::string&) {};
  m->AskGoOnWithoutSaves = [&](const std::string& t) {
    asked += t;
    return true;
  };
  Script({[&] { Key(VK_ESCAPE); }});
  try {
    m->FormCreate();
    ADD_FAILURE() << "the journal opened";
  } catch (const jr::ETold& e) {
    said = e.Message();
  } catch (const Exception& e) {
    said = e.Message();
    ADD_FAILURE() << "told in the engine's words";
  }
  Application->OnIdle = nullptr;
  m->OnClose = [](TObject*, TCloseAction& a) { a = caHide; };
  delete m;
  EXPECT_NE(asked.find("Go on without those saves?"), std::string::npos) << asked;
  for (const char* piece : {"your account has no right", "Give your account back the right"})
    EXPECT_NE(said.find(piece), std::string::npos) << piece << " not in: " << said;
  ExpectPlainWords(said);
}

// A fault that no window told before the program's last handler: the
// engine's by its cause in the journal's words, its own words kept for
// standard error; any other fault (a control's own message) as it reads.
TEST(LastHandlerWordsTest, EngineFaultsAreToldByTheirCauseAndOthersAsTheyRead) {
  const struct {
    const char* name;
    std::function<void()> raise;
    std::vector<std::string> said;  // pieces of the window's words
    bool details;                   // the engine's words kept apart
  } cases[] = {
      {"AFullDisk", [] { throw EffDatabaseError::CreateFromCode(9475); }, {"the disk is full", "Make room"}, true},
      {"AnOpenThatFailed",
       [] {
         throw EffDatabaseError::CreateFromText(
             "FF: File could not be opened [/home/kim/Quorvel/Data/jrtbl101.FF2, error 13, Permission denied]");
       },
       {"Quorvel could not carry that out", "then try again"},
       true},
      {"AlreadyTold", [] { throw jr::ETold("Quorvel could not save the page.", "FF: engine words"); },
       {"Quorvel could not save the page."},
       true},
      {"AControlsOwnMessage", [] { throw Exception("'31.02.2026' is not a valid date"); },
       {"'31.02.2026' is not a valid date"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.raise();
      FAIL() << "nothing raised";
    } catch (const Exception& e) {
      std::string details;
      const std::string said = jr::LastHandlerWords(e, details);
      for (const std::string& piece : c.said) EXPECT_NE(said.find(piece), std::string::npos) << said;
      EXPECT_EQ(!details.empty(), c.details) << details;
      if (!c.details) continue;
      for (const char* never : {"FF:", "[$", "jrtbl", "/home/", "error 13"})
        EXPECT_EQ(said.find(never), std::string::npos) << never << " in: " << said;
    }
  }
}

}  // namespace
