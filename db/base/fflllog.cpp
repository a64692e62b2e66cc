#include "db/base/fflllog.h"
#include "platform/rtl/sysutils.h"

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

namespace {
// 10, 100, 1000, ...
bool PowerOfTen(UInt64 n) {
  if (n < 10) return false;
  while (n % 10 == 0) n /= 10;
  return n == 1;
}
}  // namespace

std::vector<std::string> TffRepeatedLines::Note(const std::string& subject, const std::string& cause) {
  std::lock_guard g(mutex_);
  const UInt64 n = ++counts_[subject][cause];
  if (n == 1) return {"Refused to open " + subject + ": " + cause};
  if (!PowerOfTen(n)) return {};
  return {"The same refusal of " + subject + " for the " + IntToStr(Int64(n)) +
          "th time (written once, then counted): " + cause};
}

std::vector<std::string> TffRepeatedLines::Clear(const std::string& subject) {
  std::lock_guard g(mutex_);
  const auto it = counts_.find(subject);
  if (it == counts_.end()) return {};
  std::vector<std::string> lines;
  for (const auto& [cause, n] : it->second) {
    if (n > 1) lines.push_back(subject + " is served again after " + IntToStr(Int64(n)) + " refusals: " + cause);
  }
  counts_.erase(it);
  return lines;
}
