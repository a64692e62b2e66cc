// A typist for kill tests of the journal's data form, shared by the crash
// test and the crash stress benchmark. A child program saves pages through
// the real data form without end (switching among a few dates, page sizes
// from a mix, now and then a password change or a pack of the tables) and
// tells every save that returned through a pipe; after the kills, Check
// opens the program folder and compares it with what was told: every
// acknowledged save there or a later one, every page and password whole,
// text and formatting of one save, and the two indexes of the journal table
// agreeing with its records.
//
// Every text carries its round, version and length, so a reader rebuilds
// the exact text it must be from the text alone.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/jrtable.h"
#include "framework/stdate.h"
#include "platform/gui/forms.h"

namespace typist {

inline constexpr int kDays = 12;
inline constexpr int32_t kFirstDay = 150000;
inline constexpr const char* kPageKey = "TIMBU";

// How large the saved pages are.
enum class Mix {
  Small,  // up to 3 KB
  Mixed,  // half small, a quarter up to 40 KB, a quarter 64 to 300 KB
  Large,  // mostly 64 to 300 KB: saves that add that much write their new
          // blocks before the journal, and each shrink frees many segments
};

struct Options {
  Mix mix = Mix::Mixed;
  int passwordEvery = 9;  // every n-th step changes the password (0: never)
  int packEvery = 0;      // every n-th step packs both tables (0: never)
};

// A step's stamp: later steps, later rounds, larger stamps.
inline int64_t Stamp(int round, int version) { return int64_t(round) * 1000000 + version; }

// What a child tells after each step that returned.
struct Ack {
  int32_t kind;  // 0 page saved, 1 password changed, 2 tables packed, 3 check failed
  int32_t day;
  int64_t stamp;
};

inline uint32_t Hash(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352d;
  x ^= x >> 15;
  x *= 0x846ca68b;
  x ^= x >> 16;
  return x;
}

inline size_t PageSize(Mix mix, int round, int version) {
  const uint32_t h = Hash(uint32_t(round) * 7919u + uint32_t(version));
  const uint32_t pick = h % 100, r = h / 100;
  const size_t small = 100 + r % 2900, medium = 3000 + r % 37000, large = 65536 + r % 240000;
  switch (mix) {
    case Mix::Small: return small;
    case Mix::Mixed: return pick < 50 ? small : pick < 75 ? medium : large;
    case Mix::Large: return pick < 20 ? small : large;
  }
  return small;
}

// The page text of one step, `size` bytes (or its heading, when longer).
inline std::string PageText(int round, int version, size_t size) {
  std::string s = "round " + std::to_string(round) + " version " + std::to_string(version) + " size " +
                  std::to_string(size) + "\n";
  const size_t head = s.size();
  s.resize(std::max(size, head));
  for (size_t i = head; i < s.size(); ++i) s[i] = char('a' + (i * 31 + size_t(version)) % 26);
  return s;
}

// The stamp of a whole page text, -1 when it is not one.
inline int64_t PageStamp(const std::string& text) {
  int r = -1, v = -1;
  unsigned long size = 0;
  if (std::sscanf(text.c_str(), "round %d version %d size %lu", &r, &v, &size) != 3) return -1;
  if (text != PageText(r, v, size)) return -1;
  return Stamp(r, v);
}

// The formatting a step gives its page: a save is whole only when it comes
// with its own text.
inline int32_t ColorOf(int64_t stamp) { return int32_t(stamp % 16); }
inline bool BoldOf(int64_t stamp) { return stamp / 16 % 2 == 1; }

inline std::string PasswordText(int round, int version) {
  return "password of round " + std::to_string(round) + " version " + std::to_string(version);
}
inline int64_t PasswordStamp(const std::string& text) {
  int r = -1, v = -1;
  if (std::sscanf(text.c_str(), "password of round %d version %d", &r, &v) != 2) return -1;
  return text == PasswordText(r, v) ? Stamp(r, v) : -1;
}

// A person at the recovery question replays every complete journal.
inline bool ReplayAll(const TffJournalCase&) { return true; }

// The steps of one round over an open data form: page saves on a few
// dates, now and then a password change or a pack of the tables.
class Typist {
 public:
  Typist(jr::TJournalData& data, int round, const Options& o) : data_(data), round_(round), o_(o) {}

  // Makes the next step; what it tells once it returned. Raises what the
  // data form raises.
  Ack Step() {
    const int version = version_++;
    const uint32_t h = Hash(uint32_t(round_) * 104729u + uint32_t(version) * 2u + 1u);
    const int64_t stamp = Stamp(round_, version);
    Ack a{0, kFirstDay + int32_t(h % kDays), stamp};
    if (o_.passwordEvery > 0 && h / kDays % uint32_t(o_.passwordEvery) == 0) {
      a.kind = 1;
      data_.Passwords().Replace(PasswordText(round_, version));
    } else if (o_.packEvery > 0 && h / kDays / 7 % uint32_t(o_.packEvery) == 0) {
      a.kind = 2;
      shown_.clear();  // the records get new ids
      data_.SetTablesActive(false);
      data_.PackTables();
      data_.SetTablesActive(true);
    } else {
      auto it = shown_.find(a.day);
      if (it == shown_.end()) {
        jr::TPageRecord page;
        std::string text;
        if (!data_.FindPageByDate(a.day, page, text)) page = jr::DefaultPage(a.day);
        it = shown_.emplace(a.day, page).first;
      }
      jr::TPageRecord& page = it->second;
      page.TextColorIndex = ColorOf(stamp);
      page.Bold = BoldOf(stamp);
      data_.SavePage(page, PageText(round_, version, PageSize(o_.mix, round_, version)));
    }
    return a;
  }

 private:
  jr::TJournalData& data_;
  const int round_;
  const Options o_;
  int version_ = 0;
  std::map<int32_t, jr::TPageRecord> shown_;  // the page of each date as last loaded or saved
};

// What the children told, by date, and of the password.
struct Acknowledged {
  std::map<int32_t, int64_t> pages;
  int64_t password = -1;
  int steps = 0;
  int packs = 0;
  int faults = 0;  // children that found the tables not as told

  void Take(const Ack& a) {
    ++steps;
    if (a.kind == 0) pages[a.day] = a.stamp;
    if (a.kind == 1) password = a.stamp;
    if (a.kind == 2) ++packs;
    if (a.kind == 3) ++faults;
  }
  // Takes every message left in `fd` (whose writer is gone).
  void Absorb(int fd) {
    Ack a;
    while (::read(fd, &a, sizeof a) == sizeof a) Take(a);
  }
  // What a child checks the tables against, as a file.
  void Save(const std::string& path) const {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return;
    std::fprintf(f, "%lld\n", static_cast<long long>(password));
    for (const auto& [day, stamp] : pages) std::fprintf(f, "%d %lld\n", day, static_cast<long long>(stamp));
    std::fclose(f);
  }
  void Load(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return;
    long long stamp = 0;
    int day = 0;
    if (std::fscanf(f, "%lld", &stamp) == 1) password = stamp;
    while (std::fscanf(f, "%d %lld", &day, &stamp) == 2) pages[day] = stamp;
    std::fclose(f);
  }
};

// What in the open data form does not agree with `acked`, one line each;
// none when all is well.
inline std::vector<std::string> CheckTables(TfmTables& t, const Acknowledged& acked) {
  std::vector<std::string> faults;
  auto fault = [&](const std::string& s) { faults.push_back(s); };
  std::set<int32_t> found;
  for (int32_t day = kFirstDay; day < kFirstDay + kDays; ++day) {
    const std::string at = "day " + std::to_string(day) + ": ";
    jr::TPageRecord page;
    std::string text;
    const auto a = acked.pages.find(day);
    if (!t.FindPageByDate(day, page, text)) {
      if (a != acked.pages.end()) fault(at + "an acknowledged page is missing");
      continue;
    }
    found.insert(day);
    const int64_t stamp = PageStamp(text);
    if (stamp < 0) {
      fault(at + "a torn page text of " + std::to_string(text.size()) + " bytes: " + text.substr(0, 40));
      continue;
    }
    if (a != acked.pages.end() && stamp < a->second)
      fault(at + "holds step " + std::to_string(stamp) + ", older than the acknowledged " + std::to_string(a->second));
    if (page.TextColorIndex != ColorOf(stamp) || page.Bold != BoldOf(stamp))
      fault(at + "text and formatting of different saves");
  }
  // Each index of the journal table leads to the same records: one per date.
  for (const char* index : {"InternalID", "DateIndex"}) {
    std::set<int32_t> days;
    int records = 0;
    t.tblQuorvel->SetIndexName(index);
    t.tblQuorvel->First();
    while (!t.tblQuorvel->Eof()) {
      ++records;
      days.insert(StDate::DayNumberFromDateTime(t.tblQuorvel->FieldByName("Date")->AsDateTime()));
      t.tblQuorvel->Next();
    }
    if (days != found || records != int(found.size()))
      fault(std::string(index) + " index leads to " + std::to_string(records) + " records of " +
            std::to_string(days.size()) + " dates; " + std::to_string(found.size()) + " dates found");
  }
  if (t.tblQuorvel->RecordCount() != int(found.size()))
    fault("the journal table counts " + std::to_string(t.tblQuorvel->RecordCount()) + " records");
  const std::optional<std::string> password = t.Passwords().Stored();
  if (password) {
    const int64_t stamp = PasswordStamp(*password);
    if (stamp < 0) fault("a torn password: " + password->substr(0, 40));
    if (stamp >= 0 && stamp < acked.password) fault("an older password than the acknowledged one");
    if (t.tblPassword_->RecordCount() != 1)
      fault("the password table counts " + std::to_string(t.tblPassword_->RecordCount()) + " records");
  } else if (acked.password >= 0) {
    fault("the acknowledged password is missing");
  }
  return faults;
}

// Opens the program folder `home` (recovering its journals) and checks it.
// REQUIRES: the headless display and the application are up.
inline std::vector<std::string> Check(const std::string& home, const Acknowledged& acked) {
  std::unique_ptr<TfmTables, TComponentDeleter> t(new TfmTables(nullptr, home, kPageKey, ReplayAll));
  try {
    t->Start();
  } catch (const Exception& e) {
    return {"the tables do not open: " + e.Message()};
  }
  return CheckTables(*t, acked);
}

// The child's work: never returns; writes an Ack to `ack` after every step.
// With `expected` (an Acknowledged saved to a file), it first checks the
// tables it opened against it, and on a fault tells kind 3 and ends (the
// folder stays as the check found it).
// REQUIRES: the headless display and the application are up, and the
// program folder `home` is prepared.
[[noreturn]] inline void Type(const std::string& home, int ack, int round, const Options& o,
                              const std::string& expected = "") {
  std::unique_ptr<TfmTables, TComponentDeleter> data(new TfmTables(nullptr, home, kPageKey, ReplayAll));
  data->Start();
  if (!expected.empty()) {
    Acknowledged acked;
    acked.Load(expected);
    if (!CheckTables(*data, acked).empty()) {
      const Ack a{3, 0, Stamp(round, 0)};
      (void)!::write(ack, &a, sizeof a);
      std::_Exit(4);
    }
  }
  Typist typist(*data, round, o);
  for (;;) {
    const Ack a = typist.Step();
    if (::write(ack, &a, sizeof a) != sizeof a) std::_Exit(3);
  }
}

}  // namespace typist
