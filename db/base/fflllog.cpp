#include "db/base/fflllog.h"

#include <cassert>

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

std::vector<std::string> TffRepeatedLines::Repeat(Counts& counts, const std::string& cause, const std::string& first,
                                                  const std::string& same) {
  counting_.store(true);
  const UInt64 n = ++counts[cause];
  if (n == 1) return {first};
  if (!PowerOfTen(n)) return {};
  return {same + " for the " + IntToStr(Int64(n)) + "th time (written once, then counted): " + cause};
}

void TffRepeatedLines::NoteCounting() {
  counting_.store(!refusals_.empty() || !failures_.empty());
  assert(counting_.load() == (!refusals_.empty() || !failures_.empty()));
}

std::vector<std::string> TffRepeatedLines::Note(const std::string& subject, const std::string& cause) {
  std::lock_guard g(mutex_);
  return Repeat(refusals_[subject], cause, "Refused to open " + subject + ": " + cause,
                "The same refusal of " + subject);
}

std::vector<std::string> TffRepeatedLines::NoteFailure(const std::string& subject, const std::string& object,
                                                       const std::string& cause, const std::string& first) {
  std::lock_guard g(mutex_);
  return Repeat(failures_[{subject, object, false}], cause, subject + ": " + (first.empty() ? cause : first),
                "The same failure in " + subject);
}

std::vector<std::string> TffRepeatedLines::NoteLockWait(const std::string& subject, const std::string& table,
                                                        const std::string& cause, const std::string& first) {
  std::lock_guard g(mutex_);
  return Repeat(failures_[{subject, table, true}], cause, subject + ": " + first, "The same failure in " + subject);
}

std::vector<std::string> TffRepeatedLines::Clear(const std::string& subject) {
  // A subject is counted only under the mutex, which a request that saw
  // nothing counted does not wait for: it was served before the count.
  if (!counting_.load()) return {};
  std::lock_guard g(mutex_);
  const auto it = refusals_.find(subject);
  if (it == refusals_.end()) return {};
  std::vector<std::string> lines;
  for (const auto& [cause, n] : it->second) {
    if (n > 1) lines.push_back(subject + " is served again after " + IntToStr(Int64(n)) + " refusals: " + cause);
  }
  refusals_.erase(it);
  NoteCounting();
  return lines;
}

void TffRepeatedLines::EndFailures(const FailureKey& key, std::vector<std::string>& lines) {
  const auto it = failures_.find(key);
  if (it == failures_.end()) return;
  const std::string& subject = std::get<0>(key);
  const std::string& object = std::get<1>(key);
  for (const auto& [cause, n] : it->second) {
    if (n > 1)
      lines.push_back(subject + ": " + (object.empty() ? std::string("a request") : object) +
                      " went through again after " + IntToStr(Int64(n)) + " failures: " + cause);
  }
  failures_.erase(it);
}

std::vector<std::string> TffRepeatedLines::ClearFailures(const std::string& subject,
                                                         const std::vector<std::string>& objects) {
  if (!counting_.load()) return {};
  std::lock_guard g(mutex_);
  std::vector<std::string> lines;
  EndFailures({subject, "", false}, lines);
  for (const std::string& object : objects)
    if (!object.empty()) EndFailures({subject, object, false}, lines);
  NoteCounting();
  return lines;
}

std::vector<std::string> TffRepeatedLines::EndLockWaits(const std::string& subject, const std::string& table) {
  if (!counting_.load()) return {};
  std::lock_guard g(mutex_);
  std::vector<std::string> lines;
  EndFailures({subject, table, true}, lines);
  NoteCounting();
  return lines;
}

std::string ffQuotedName(const std::string& name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char ch : name) {
    if (ch >= 0x20 && ch < 0x7f && ch != '"' && ch != '\\') {
      out += char(ch);
    } else {
      out += "\\x";
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out + "\"";
}
