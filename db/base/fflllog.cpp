/*
 * Implements the base log's locked settings and TffRepeatedLines, which turns refusals and
 * failures that repeat into a few log lines. Note, NoteFailure and NoteLockWait count under the
 * mutex and return the lines for the caller to write. Clear, ClearFailures and EndLockWaits report
 * those counts and forget them once the subject or object is served again. Failures are counted in
 * Episodes keyed by subject, object and lock-wait flag, timed by the injected clock against the
 * interval. The atomic counting_ flag lets the clear calls return at once, without the mutex,
 * while nothing is counted.
 */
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
  // Anything below 10 is rejected, so count 1, which has its own first line, gives no count line.
  // For example, 1000 strips to 1 and is true; 20 strips to 2 and is false.
  if (n < 10) return false;
  while (n % 10 == 0) n /= 10;
  return n == 1;
}
}  // namespace

std::vector<std::string> TffRepeatedLines::Repeat(Counts& counts, const std::string& cause, const std::string& first,
                                                  const std::string& same) {
  // Set under the mutex together with the count, so the flag is true whenever an entry exists.
  counting_.store(true);
  const UInt64 n = ++counts[cause];
  if (n == 1) return {first};
  if (!PowerOfTen(n)) return {};
  // For example, the tenth repeat yields "<same> for the 10th time ...: <cause>"; counts 2 to 9
  // yield no line at all.
  return {same + " for the " + IntToStr(Int64(n)) + "th time (written once, then counted): " + cause};
}

void TffRepeatedLines::NoteCounting() {
  // Called after every erase, so the flag drops back to false once both maps are empty and the
  // clear calls can skip the mutex again.
  counting_.store(!refusals_.empty() || !failures_.empty());
  assert(counting_.load() == (!refusals_.empty() || !failures_.empty()));
}

std::vector<std::string> TffRepeatedLines::Note(const std::string& subject, const std::string& cause) {
  std::lock_guard g(mutex_);
  return Repeat(refusals_[subject], cause, "Refused to open " + subject + ": " + cause,
                "The same refusal of " + subject);
}

std::vector<std::string> TffRepeatedLines::CameBack(const FailureKey& key, const Episode& e) const {
  std::vector<std::string> lines;
  // Measured from the episode's first line, so the span told covers the whole interval.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now_() - e.since).count();
  const std::string& object = std::get<1>(key);
  for (const auto& [cause, n] : e.back)
    if (n > 0)
      lines.push_back(std::get<0>(key) + ": " + (object.empty() ? std::string("a request") : object) + " failed " +
                      IntToStr(Int64(n)) + " more time" + (n == 1 ? "" : "s") + " in the last " +
                      IntToStr(Int64(seconds)) + " s, going through in between: " + cause);
  return lines;
}

std::vector<std::string> TffRepeatedLines::RepeatFailure(const FailureKey& key, const std::string& cause,
                                                         const std::string& first) {
  const auto now = now_();
  // A new key starts its episode now; an existing key keeps the time of its first line.
  auto [it, fresh] = failures_.try_emplace(key);
  Episode& e = it->second;
  if (fresh) e.since = now;
  std::vector<std::string> lines;
  if (e.through) {
    // Back within the interval after it went through: counted only (a
    // cause not seen in it is written as it comes).
    if (now - e.since < interval_) {
      // A cause already counted is only added to back. A new cause falls through to Repeat below
      // and gets its own first line.
      if (e.counts.count(cause)) {
        ++e.back[cause];
        return {};
      }
    } else {
      // Once the interval has passed, this tells what came back and restarts the episode. This
      // failure is then written afresh with count 1.
      lines = CameBack(key, e);
      e = Episode{{}, {}, now, false};
    }
  }
  for (std::string& line : Repeat(e.counts, cause, first, "The same failure in " + std::get<0>(key)))
    lines.push_back(std::move(line));
  return lines;
}

std::vector<std::string> TffRepeatedLines::NoteFailure(const std::string& subject, const std::string& object,
                                                       const std::string& cause, const std::string& first) {
  std::lock_guard g(mutex_);
  return RepeatFailure({subject, object, false}, cause, subject + ": " + (first.empty() ? cause : first));
}

std::vector<std::string> TffRepeatedLines::NoteLockWait(const std::string& subject, const std::string& table,
                                                        const std::string& cause, const std::string& first) {
  std::lock_guard g(mutex_);
  return RepeatFailure({subject, table, true}, cause, subject + ": " + first);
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
    // Only causes refused more than once get a line here; Note already wrote the line for a single
    // refusal.
    if (n > 1) lines.push_back(subject + " is served again after " + IntToStr(Int64(n)) + " refusals: " + cause);
  }
  refusals_.erase(it);
  NoteCounting();
  return lines;
}

void TffRepeatedLines::EndFailures(const FailureKey& key, std::vector<std::string>& lines) {
  const auto it = failures_.find(key);
  if (it == failures_.end()) return;
  Episode& e = it->second;
  const bool over = now_() - e.since >= interval_;
  if (e.through) {
    // Told once in this interval already: what came back is told when it
    // is over.
    if (!over) return;
    for (std::string& line : CameBack(key, e)) lines.push_back(std::move(line));
    failures_.erase(it);
    return;
  }
  const std::string& subject = std::get<0>(key);
  const std::string& object = std::get<1>(key);
  for (const auto& [cause, n] : e.counts) {
    if (n > 1)
      lines.push_back(subject + ": " + (object.empty() ? std::string("a request") : object) +
                      " went through again after " + IntToStr(Int64(n)) + " failures: " + cause);
  }
  if (over) {
    failures_.erase(it);
    return;
  }
  // Kept for the rest of the interval, so that the failure coming back is
  // counted rather than written afresh.
  e.through = true;
  // back starts empty here, so CameBack later tells only the failures that followed this success.
  e.back.clear();
}

std::vector<std::string> TffRepeatedLines::ClearFailures(const std::string& subject,
                                                         const std::vector<std::string>& objects) {
  if (!counting_.load()) return {};
  std::lock_guard g(mutex_);
  std::vector<std::string> lines;
  // The key with no object is always ended, because requests that named no object are counted
  // there. Empty names in objects are skipped so that this key is not ended twice.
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
    // Printable ASCII other than quote and backslash is kept. Anything else becomes \x and two hex
    // digits; a newline (0x0A), for example, becomes \x0a. The result therefore stays on one line,
    // and a name cannot close the quotes early.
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
