// A started or stopped engine over a temporary program folder, with an
// event log that keeps its lines.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/base/fflllog.h"
#include "db/server/ffsreng.h"
#include "platform/rtl/files.h"
#include "platform/rtl/sysutils.h"
#include "tests/support/temp_root.h"

// The engine logs from every thread that meets an error.
class MemoryLog : public TffBaseLog {
 public:
  MemoryLog() : TffBaseLog(nullptr) {}
  void WriteString(const std::string& s) override {
    std::lock_guard<std::mutex> g(m_);
    lines.push_back(s);
  }
  void WriteStringFmt(const std::string& fmt, const TffArgs& args) override {
    std::string line = Format(fmt, args);
    std::lock_guard<std::mutex> g(m_);
    lines.push_back(std::move(line));
  }
  void WriteStrings(const std::vector<std::string>& l) override {
    std::lock_guard<std::mutex> g(m_);
    lines.insert(lines.end(), l.begin(), l.end());
  }
  std::string All() const {
    std::lock_guard<std::mutex> g(m_);
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }
  std::vector<std::string> lines;  // read directly only while no engine thread logs

 private:
  mutable std::mutex m_;
};

// Every file below `dir`, relative, sorted.
inline std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> out;
  TSearchRec sr;
  if (FindFirst(IncludeTrailingPathDelimiter(dir) + "*", faAnyFile, sr) == 0) {
    do {
      if (sr.Name != "." && sr.Name != "..") out.push_back(sr.Name);
    } while (FindNext(sr) == 0);
    FindClose(sr);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = MakeTestFolder("qv_engine_");
    home_ = root_ + "/home";
    cfg_ = root_ + "/cfg";
    data_ = root_ + "/data";
    ASSERT_TRUE(ForceDirectories(home_));
    ASSERT_TRUE(ForceDirectories(cfg_));
    ASSERT_TRUE(ForceDirectories(data_));
    const char* old = getenv("QUORVEL_HOME");
    if (old) oldHome_ = old, hadHome_ = true;
    setenv("QUORVEL_HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    engine_.reset();
    if (hadHome_) setenv("QUORVEL_HOME", oldHome_.c_str(), 1);
    else unsetenv("QUORVEL_HOME");
  }
  // The folder goes last, after what a derived fixture owns: a server
  // process of its own may still be writing into it until its member is
  // destroyed, and a file it makes during the removal fails the removal.
  ~EngineTest() override {
    if (root_.empty()) return;
    const std::string cmd = "rm -rf '" + root_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
  }
  // A new engine on the configuration folder (not started).
  TffServerEngine& Make(bool readOnly = false, bool withLog = true) {
    engine_.reset();
    engine_ = std::make_unique<TffServerEngine>(nullptr, engineFS_);
    engine_->SetConfigDir(cfg_);
    if (readOnly) engine_->SetIsReadOnly(true);
    if (withLog) {
      log_.lines.clear();
      engine_->SetEventLog(&log_);
      engine_->SetEventLogEnabled(true);
    }
    return *engine_;
  }
  TffServerEngine& Start(bool readOnly = false) {
    Make(readOnly);
    engine_->Startup();
    return *engine_;
  }
  // Starts an engine that asks every client to log in.
  TffServerEngine& StartWithLogins() {
    TffServerEngine& e = Make();
    WriteText(home_ + "/server.sc", "UseLogin=yes\n");
    e.SetScriptFile(home_ + "/server.sc");
    e.Startup();
    return e;
  }
  // Logs a client in and returns its handle.
  TffClientID Login(const std::string& user = "", const std::string& password = "") {
    TffClientID id = 0;
    DWORD hash = 0;
    EXPECT_EQ(engine_->ClientAdd(id, "test", user, password, 5000, hash), 0);
    return id;
  }
  static void WriteText(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }

  std::string root_, home_, cfg_, data_;
  std::string oldHome_;
  bool hadHome_ = false;
  MemoryLog log_;
  std::unique_ptr<TffServerEngine> engine_;
  // The file system the engines Make makes run on; null: the platform's.
  TffFileSystem* engineFS_ = nullptr;
};
