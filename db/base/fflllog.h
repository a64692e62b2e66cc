// The abstract event log that loggable components write to. The system ships
// no concrete log: without one, logging does nothing.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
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

// For a refusal that repeats with every request until a person acts (a
// folder whose journals cannot be recovered answers every open the same):
// its line is written once per cause and subject, then only counted. The
// count is told when it reaches 10, 100, 1000 and so on, so the log still
// shows that the cause stands and grows by a few lines a day at most, and
// once more when the subject is served again. Thread-safe.
class TffRepeatedLines {
 public:
  // The lines to write for one more refusal of `subject` for `cause`: the
  // cause itself the first time, a count at each power of ten, else none.
  std::vector<std::string> Note(const std::string& subject, const std::string& cause);
  // The same for a request that failed in `subject` (an alias or a folder)
  // for `cause`, whose words name the table or file and what to do: the
  // first line is "<subject>: <cause>".
  std::vector<std::string> NoteFailure(const std::string& subject, const std::string& cause);
  // `subject` is served again: a line for each cause that repeated, and
  // every cause of it forgotten. Cheap while nothing is counted, so it may
  // follow every request that succeeds.
  std::vector<std::string> Clear(const std::string& subject);

 private:
  // Counts one more `cause` in `subject`: `first` the first time, at each
  // power of ten `same` with the count and the cause, else no line.
  std::vector<std::string> Repeat(const std::string& subject, const std::string& cause, const std::string& first,
                                  const std::string& same);

  std::mutex mutex_;
  std::map<std::string, std::map<std::string, UInt64>> counts_;  // by subject, then cause
  // Invariant: true whenever counts_ holds a subject (set under mutex_).
  std::atomic<bool> counting_{false};
};
