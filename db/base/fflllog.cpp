#include "db/base/fflllog.h"

TffBaseLog::~TffBaseLog() {
  // Loggable components drop their reference to this log.
  NotifyDependents(ffn_Destroy);
}

void TffBaseLog::TimerFlush() {
  TCriticalSectionGuard g(cs_);
  flushTimerEnabled_ = false;
  Flush();
}

void TffBaseLog::SetEnabled(bool flag) {
  TCriticalSectionGuard g(cs_);
  enabled_ = flag;
}

void TffBaseLog::SetFileName(const std::string& name) {
  TCriticalSectionGuard g(cs_);
  fileName_ = name;
}

std::string TffBaseLog::FileName() {
  TCriticalSectionGuard g(cs_);
  return fileName_;
}
