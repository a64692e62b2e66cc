// The hold on a folder against other processes' engines: shared inside one
// process whatever the spelling, refused to another process while held,
// free again when the holder lets go or dies.
#include "db/storage/ffsrfhld.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/rtl/files.h"
#include "platform/rtl/rtl_temp_dir.h"

namespace {

// What a hold on `folder` does in a child process: 0 held, 1 refused with
// the folder named, 2 anything else. Every wait is bounded.
int HoldInChild(const std::string& folder) {
  const pid_t pid = fork();
  if (pid == 0) {
    int code = 2;
    try {
      TffFolderHold hold(folder);
      code = hold.Held() ? 0 : 2;
    } catch (const EffFolderInUse& e) {
      code = std::string(e.what()).find(folder) != std::string::npos ? 1 : 2;
    }
    _exit(code);
  }
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FolderHold, OneProcessAtATimeWhateverTheSpelling) {
  TTempDir dir;
  const std::string folder = ExcludeTrailingPathDelimiter(dir.Path()) + "/db";
  const std::string link = ExcludeTrailingPathDelimiter(dir.Path()) + "/link";
  ASSERT_TRUE(ForceDirectories(folder));
  ASSERT_EQ(symlink(folder.c_str(), link.c_str()), 0);
  EXPECT_EQ(HoldInChild(folder), 0);  // nobody holds it
  {
    TffFolderHold first(folder);
    ASSERT_TRUE(first.Held());
    {
      // Another engine of this process, by another path: shared.
      TffFolderHold second(link + "/../db");
      EXPECT_TRUE(second.Held());
    }
    // Still held after the second let go: another process is refused, by
    // any spelling.
    EXPECT_EQ(HoldInChild(folder), 1);
    EXPECT_EQ(HoldInChild(link), 1);
  }
  EXPECT_EQ(HoldInChild(folder), 0);
  // A missing folder holds nothing and refuses nothing.
  TffFolderHold missing(folder + "/none");
  EXPECT_FALSE(missing.Held());
}

// A process that dies holding a folder holds it no more; a child made by
// fork does not keep its parent's folders held.
TEST(FolderHold, ADeadOrForkedProcessBlocksNothing) {
  TTempDir dir;
  const std::string folder = ExcludeTrailingPathDelimiter(dir.Path());
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    TffFolderHold hold(folder);
    char c = hold.Held() ? 'y' : 'n';
    [[maybe_unused]] const ssize_t n = write(ready[1], &c, 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  ASSERT_EQ(c, 'y');
  EXPECT_THROW(TffFolderHold{folder}, EffFolderInUse);
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  {
    TffFolderHold mine(folder);
    EXPECT_TRUE(mine.Held());
    // The child's copy of this process's hold is let go in the child; its
    // own hold then counts as another process's while this one holds.
    EXPECT_EQ(HoldInChild(folder), 1);
  }
  EXPECT_EQ(HoldInChild(folder), 0);
}

}  // namespace
