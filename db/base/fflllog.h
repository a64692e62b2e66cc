// The abstract event log that loggable components write to. The system ships
// no concrete log: without one, logging does nothing.
#pragma once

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
