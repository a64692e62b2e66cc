// The abstract event log that loggable components write to. The system ships
// no concrete log: without one, logging does nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "db/base/ffllcomp.h"
#include "platform/rtl/threads.h"

class TffBaseLog : public TffComponent {
 public:
  explicit TffBaseLog(TComponent* owner) : TffComponent(owner) {}
  ~TffBaseLog() override;

  // Handler of the flush timer: stops the timer and flushes.
  virtual void TimerFlush();
  virtual void SetEnabled(bool flag);
  virtual void SetFileName(const std::string& name);
  virtual void Flush() {}
  virtual void WriteString(const std::string& s) = 0;
  virtual void WriteStringFmt(const std::string& fmt, const TffArgs& args) = 0;
  virtual void WriteStrings(const std::vector<std::string>& lines) = 0;

  bool Enabled() const { return enabled_; }
  std::string FileName();
  // The flush timer (1000 ms); descendants that buffer start it on a write.
  bool FlushTimerEnabled() const { return flushTimerEnabled_; }
  void SetFlushTimerEnabled(bool on) { flushTimerEnabled_ = on; }
  static constexpr DWORD kFlushInterval = 1000;

  void Lock() { cs_.Enter(); }
  void Unlock() { cs_.Leave(); }

 private:
  bool enabled_ = false;
  std::string fileName_;
  TCriticalSection cs_;
  bool flushTimerEnabled_ = false;
};

// A user name as a log line or a client's message shows it: quoted, with
// anything but printable ASCII as \xNN, so that a name a client sent can
// forge no line or message.
std::string ffQuotedName(const std::string& name);

// For a refusal that repeats with every request until a person acts (a
// folder whose journals cannot be recovered answers every open the same):
// its line is written once per cause and subject, then only counted. The
// count is told when it reaches 10, 100, 1000 and so on, so the log still
// shows that the cause stands and grows by a few lines a day at most, and
// once more when the subject is served again. A failure of a request in a
// subject is counted the same way, per object (the table or file it
// failed on) and cause, so that the successes of other objects in a busy
// subject neither reset its count nor make it logged again. A success of
// the object itself tells the count once; should the failure come back
// within the interval since its first line (a file replaced under the
// server again and again), it is counted, not written afresh, and the
// count told once that interval has passed. Thread-safe.
class TffRepeatedLines {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kDefaultInterval{300000};
  // `interval`: how long after a failure's first line its comings back are
  // only counted; `now`: the clock (tests pass their own).
  explicit TffRepeatedLines(std::chrono::milliseconds interval = kDefaultInterval,
                            std::function<Clock::time_point()> now = &Clock::now)
      : interval_(interval), now_(std::move(now)) {}
  // The lines to write for one more refusal of `subject` for `cause`: the
  // cause itself the first time, a count at each power of ten, else none.
  std::vector<std::string> Note(const std::string& subject, const std::string& cause);
  // The same for a request that failed in `subject` (an alias or a folder)
  // on `object` (a table, the opening of one, or the tables of a commit;
  // empty when the request named none) for `cause`, whose words name the
  // table or file and what to do: the first line is "<subject>: <first>",
  // or "<subject>: <cause>" when `first` is empty (`first`: this time's
  // account, with what differs from one time to the next and so is no part
  // of the cause).
  std::vector<std::string> NoteFailure(const std::string& subject, const std::string& object,
                                       const std::string& cause, const std::string& first = {});
  // `subject` is served again after refusals: a line for each cause that
  // repeated, and every refusal of it forgotten; its failures stay counted.
  // Cheap while nothing is counted, so it may follow every request that
  // succeeds.
  std::vector<std::string> Clear(const std::string& subject);
  // A request on each of `objects` in `subject` went through: a line for
  // each cause of theirs that repeated (those of an empty object too, which
  // named none), once per interval, then what came back since. Cheap while
  // nothing is counted.
  std::vector<std::string> ClearFailures(const std::string& subject, const std::vector<std::string>& objects);
  // A lock wait on table `table` that failed in `subject`, as NoteFailure:
  // counted apart from the table's other failures, since a save of the
  // table by someone else says nothing of the lock; only EndLockWaits ends
  // the count.
  std::vector<std::string> NoteLockWait(const std::string& subject, const std::string& table, const std::string& cause,
                                        const std::string& first);
  // The locks that waits on `table` in `subject` failed on are no longer
  // held by those who held them then: a line for each cause that repeated,
  // and those waits forgotten. Cheap while nothing is counted.
  std::vector<std::string> EndLockWaits(const std::string& subject, const std::string& table);
  // Whether anything is counted at all, refusals or failures; a hint,
  // read without the lock.
  bool Counting() const noexcept { return counting_.load(); }

 private:
  using Counts = std::map<std::string, UInt64>;  // by cause
  // Counts one more `cause` in `counts`: `first` the first time, at each
  // power of ten `same` with the count and the cause, else no line.
  // REQUIRES: mutex_ held.
  std::vector<std::string> Repeat(Counts& counts, const std::string& cause, const std::string& first,
                                  const std::string& same);
  void NoteCounting();
  // What a failure is counted under: its subject, its object, and whether
  // it is a lock wait (which only EndLockWaits ends).
  using FailureKey = std::tuple<std::string, std::string, bool>;
  // The failures of one object and kind since the first line.
  struct Episode {
    Counts counts;  // since the first line
    Counts back;    // of those causes, since `through` was set
    Clock::time_point since;  // of the first line
    bool through = false;  // went through since, and was told so
  };
  // Adds to `lines` the counts of `key` that repeated; forgets them once
  // the interval has passed. REQUIRES: mutex_ held.
  void EndFailures(const FailureKey& key, std::vector<std::string>& lines);
  // Counts one more failure of `key` (NoteFailure, NoteLockWait).
  // REQUIRES: mutex_ held.
  std::vector<std::string> RepeatFailure(const FailureKey& key, const std::string& cause, const std::string& first);
  // The lines telling the failures of `e` that came back after it went
  // through. REQUIRES: mutex_ held.
  std::vector<std::string> CameBack(const FailureKey& key, const Episode& e) const;

  const std::chrono::milliseconds interval_;
  const std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  std::map<std::string, Counts> refusals_;  // by subject
  std::map<FailureKey, Episode> failures_;
  // Invariant: true whenever refusals_ or failures_ holds an entry (set
  // under mutex_).
  std::atomic<bool> counting_{false};
};
