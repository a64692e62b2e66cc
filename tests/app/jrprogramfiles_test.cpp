// The files that come with the program (help page, clock faces, opening
// sound, window icon): written into a new program folder, readable by the
// parts that use them, and used by the main window: Help and F1 reach the
// desktop's opener with the right topic, the clock wears the shipped face,
// Open plays the sound, the window carries the icon.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/jrdlgpassword.h"
#include "app/jrhelp.h"
#include "app/jrmain.h"
#include "app/jrshipped.h"
#include "controls/ovcclock.h"
#include "jrformtest.h"
#include "platform/gui/shellopen.h"
#include "platform/gui/sound.h"
#include "platform/headless/headless.h"
#include "file_bytes.h"
#include "platform/rtl/files.h"
#include "platform/rtl/rtl_temp_dir.h"
#include "platform/rtl/streams.h"

namespace {

TEST(ShippedFiles, AMissingFileIsWrittenOnceAndTheUsersOwnIsKept) {
  TTempDir home;
  std::vector<std::string> first = jr::InstallShippedFiles(home.Path());
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<std::string>{"Alienshp.wav", "ClockFace/clock5.bmp",
                                             "ClockFace/clock6.bmp", "Quorvel.html"}));
  for (const std::string& f : first) EXPECT_TRUE(FileExists(home / f)) << f;
  EXPECT_TRUE(jr::InstallShippedFiles(home.Path()).empty());

  // The user replaced the sound and lost a face: the sound stays theirs, the
  // face comes back.
  WriteAll(home / "Alienshp.wav", "the user's own sound");
  DeleteFile(home / "ClockFace/clock6.bmp");
  EXPECT_EQ(jr::InstallShippedFiles(home.Path()), std::vector<std::string>{"ClockFace/clock6.bmp"});
  EXPECT_EQ(ReadAll(home / "Alienshp.wav"), "the user's own sound");
}

// Each file in a form the part that reads it accepts; the help page has an
// anchor for every topic number the forms ask for.
TEST(ShippedFiles, EachFileIsReadableByItsUser) {
  TTempDir home;
  jr::InstallShippedFiles(home.Path());
  for (const char* face : {"ClockFace/clock5.bmp", "ClockFace/clock6.bmp"}) {
    TBitmap b;
    b.LoadFromFile(home / face);
    EXPECT_EQ(b.Width(), 200) << face;
    EXPECT_EQ(b.Height(), 200) << face;
  }
  TWaveInfo wave;
  ASSERT_TRUE(ParseWave(ReadAll(home / "Alienshp.wav"), &wave));
  EXPECT_GT(wave.dataSize / wave.blockAlign, wave.sampleRate / 2u) << "at least half a second";

  TIcon icon;
  ASSERT_TRUE(jr::LoadJournalIcon(icon));
  EXPECT_EQ(icon.Width(), 48);

  const std::string page = ReadAll(home / "Quorvel.html");
  for (int topic : {1, 5, 21, 22, 30, 44, 45, 46})
    EXPECT_NE(page.find("id=\"topic-" + std::to_string(topic) + "\""), std::string::npos) << topic;
}

// A journal with no pages that remembers its password.
struct NoPages : jr::TJournalData {
  struct Store : jr::TPasswordStore {
    std::optional<std::string> Stored() override { return value; }
    void Replace(const std::string& v) override { value = v; }
    std::optional<std::string> value;
  };
  explicit NoPages(Store& s) : store(s) {}
  void SetTablesActive(bool) override {}
  bool FindPageByDate(int32_t, jr::TPageRecord&, std::string&) override { return false; }
  void SavePage(jr::TPageRecord& page, const std::string&) override { page.Id = 1; }
  void PackTables() override {}
  jr::TPasswordStore& Passwords() override { return store; }
  Store& store;
};

// Sounds go nowhere; what was opened is kept.
struct SoundLog {
  std::mutex m;
  std::condition_variable cv;
  std::vector<TWaveInfo> opened;
};
class LoggingSink : public TSoundSink {
 public:
  explicit LoggingSink(SoundLog& log) : log_(log) {}
  bool Open(const TWaveInfo& w) override {
    std::lock_guard<std::mutex> l(log_.m);
    log_.opened.push_back(w);
    log_.cv.notify_all();
    return true;
  }
  bool Write(const Byte*, size_t) override { return true; }
  void Drain() override {}
  void Close() override {}

 private:
  SoundLog& log_;
};

class ProgramFilesTest : public JrFormTest {
 protected:
  void SetUp() override {
    JrFormTest::SetUp();
    previousRunner_ = SetProgramRunner([this](const std::vector<std::string>& argv, TRunMode) {
      run_.push_back(argv);
      TRunResult r;
      r.started = openerPresent_;
      return r;
    });
    previousNotice_ = jr::HelpNotice();
    jr::HelpNotice() = [this](const std::string& text) { said_.push_back(text); };
    SetSoundSinkFactory([this] { return std::make_unique<LoggingSink>(sound_); });
  }
  void TearDown() override {
    StopSound();
    SetSoundSinkFactory(nullptr);
    jr::HelpNotice() = previousNotice_;
    SetProgramRunner(previousRunner_);
    JrFormTest::TearDown();
  }
  // The main window over `home` at its start-up, password "secret" set.
  TfmMain* Start(const std::string& home) {
    ForceDirectories(home);
    Settings(home, "BlendMilliseconds", "0");
    jr::TJournalPassword(store_, "KESTRO").Set("secret");
    auto* m = new TfmMain(Application, home, [this](const std::string&, const std::string&) {
      return std::make_unique<NoPages>(store_);
    });
    m->Say = [this](const std::string& t) { said_.push_back(t); };
    m->FormCreate();
    m->Show();
    Pump();
    return m;
  }
  void Settings(const std::string& home, const std::string& key, const std::string& value) {
    TIniFile(home + "/jrconfig.ini").WriteString("Main", key, value);
  }
  // Waits (bounded) until `n` sounds were opened.
  size_t SoundsOpened(size_t n) {
    std::unique_lock<std::mutex> l(sound_.m);
    sound_.cv.wait_for(l, std::chrono::seconds(5), [&] { return sound_.opened.size() >= n; });
    return sound_.opened.size();
  }

  TProgramRunner previousRunner_;
  std::function<void(const std::string&)> previousNotice_;
  std::vector<std::vector<std::string>> run_;
  bool openerPresent_ = true;
  std::vector<std::string> said_;
  NoPages::Store store_;
  SoundLog sound_;
};

TEST_F(ProgramFilesTest, HelpAndF1OpenThePageAtTheirTopic) {
  TTempDir base;
  const std::string home = base / "my journal";  // a blank in the path
  TfmMain* m = Start(home);
  m->btnHelp->Click();
  const std::string page = "file://" + base.Path() + "/my%20journal/Quorvel.html";
  ASSERT_EQ(run_.size(), 1u);
  EXPECT_EQ(run_[0], (std::vector<std::string>{"xdg-open", page}));

  // F1 in the password dialog's field asks for its topic.
  Script({[&] { Key(VK_F1); }, [&] { Key(VK_ESCAPE); }});
  m->btnOpen->SetFocus();
  Key(VK_SPACE);
  Application->OnIdle = nullptr;
  ASSERT_EQ(run_.size(), 2u);
  EXPECT_EQ(run_[1], (std::vector<std::string>{"xdg-open", page + "#topic-1"}));
  EXPECT_TRUE(said_.empty());

  // No opener: the user is told what is missing.
  openerPresent_ = false;
  EXPECT_FALSE(jr::ShowHelpTopic(44));
  ASSERT_EQ(said_.size(), 1u);
  EXPECT_NE(said_[0].find("xdg-open"), std::string::npos) << said_[0];

  // No page: help does nothing and says nothing.
  DeleteFile(home + "/Quorvel.html");
  openerPresent_ = true;
  EXPECT_FALSE(jr::ShowHelpTopic(5));
  EXPECT_EQ(run_.size(), 3u);
  EXPECT_EQ(said_.size(), 1u);
  m->Close();
  delete m;
}

TEST_F(ProgramFilesTest, ANewFolderGetsTheShippedFaceTheIconAndTheSound) {
  TTempDir home;
  TfmMain* m = Start(home.Path());
  EXPECT_EQ(TIniFile(home / "jrconfig.ini").ReadString("Main", "ClockFilePath", ""),
            home.Path() + "/ClockFace/");
  ASSERT_FALSE(m->OvcClock1->ClockFace()->Empty());
  EXPECT_EQ(m->OvcClock1->ClockFace()->Width(), 200);

  const TWindowIconImage icon = backend_->TopLevel(m->Handle()).icon;
  ASSERT_EQ(icon.width, 48);
  ASSERT_EQ(icon.argb.size(), 48u * 48u);
  EXPECT_EQ(icon.argb[0] >> 24, 0u) << "the corner is transparent";
  EXPECT_EQ(icon.argb[24 * 48 + 24] >> 24, 0xFFu) << "the middle is opaque";

  Settings(home.Path(), "Sound", "1");
  delete m;
  m = Start(home.Path());
  Script({[&] { Type("secret"); }, [&] { Key(VK_RETURN); }});
  m->btnOpen->SetFocus();
  Key(VK_SPACE);
  Application->OnIdle = nullptr;
  ASSERT_NE(m->Editor(), nullptr);
  ASSERT_EQ(SoundsOpened(1), 1u);
  EXPECT_EQ(sound_.opened[0].channels, 1);
  EXPECT_EQ(sound_.opened[0].sampleRate, 22050u);
  m->Close();
  delete m;
}

// Faces that are missing or not pictures leave the clock with the face the
// window comes with, a face that loads replaces it; a sound file that is
// missing plays nothing.
TEST_F(ProgramFilesTest, BadFacesKeepTheClockAndAMissingSoundIsSilent) {
  TTempDir home;
  ForceDirectories(home / "ClockFace");
  WriteAll(home / "ClockFace/broken.bmp", "BM but nothing after");
  auto bytes = [](TBitmap* b) {
    TStringStream s;
    b->SaveToStream(s);
    return s.DataString();
  };
  TBitmap builtIn;
  ASSERT_TRUE(jr::LoadBuiltInClockFace(builtIn));
  ASSERT_FALSE(builtIn.Empty());
  for (const char* face : {"ClockFace/none.bmp", "ClockFace/broken.bmp"}) {
    Settings(home.Path(), "ClockFile", home / face);
    TfmMain* m = Start(home.Path());
    EXPECT_EQ(bytes(m->OvcClock1->ClockFace()), bytes(&builtIn)) << face;
    delete m;
  }
  Settings(home.Path(), "ClockFile", home / "ClockFace/clock6.bmp");
  TfmMain* other = Start(home.Path());
  EXPECT_FALSE(other->OvcClock1->ClockFace()->Empty());
  EXPECT_NE(bytes(other->OvcClock1->ClockFace()), bytes(&builtIn));
  delete other;
  Settings(home.Path(), "Sound", "1");
  Settings(home.Path(), "Soundfile", home / "gone.wav");
  TfmMain* m = Start(home.Path());
  Script({[&] { Type("secret"); }, [&] { Key(VK_RETURN); }});
  m->btnOpen->SetFocus();
  Key(VK_SPACE);
  Application->OnIdle = nullptr;
  ASSERT_NE(m->Editor(), nullptr);
  EXPECT_FALSE(SoundPlaying());
  EXPECT_TRUE(sound_.opened.empty());
  m->Close();
  delete m;
}

}  // namespace
