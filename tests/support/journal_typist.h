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
// The pages are sealed with a key the password opens, so a child first
// finds the password: the acknowledged one, or a later change whose answer a
// kill cut off (at most the one step after the last acknowledged step of
// each round).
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

#include "app/jrpasswordcheck.h"
#include "app/jrtable.h"
#include "framework/stdate.h"
#include "platform/gui/forms.h"

namespace typist {

inline constexpr int kDays = 12;
inline constexpr int32_t kFirstDay = 150000;
inline constexpr const char* kPageKey = "TIMBU";
inline constexpr const char* kPasswordKey = "KESTRO";
// The lowest key derivation limits: the password opens the same key, at a
// fraction of the cost of the program's own.
inline constexpr jr::TKdfLimits kQuickKdf{1, 8192};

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

// The password the first child sets.
inline std::string FirstPassword() { return PasswordText(-1, 0); }

inline jr::TJournalPassword PasswordOf(jr::TJournalData& data) {
  return jr::TJournalPassword(data.Passwords(), kPasswordKey, kQuickKdf);
}

// The steps of one round over an open data form: page saves on a few
// dates, now and then a password change or a pack of the tables.
class Typist {
 public:
  // `password` opened `data`'s pages.
  Typist(jr::TJournalData& data, int round, const Options& o, std::string password)
      : data_(data), round_(round), o_(o), password_(std::move(password)) {}

  // Makes the next step; what it tells once it returned. Raises what the
  // data form raises.
  Ack Step() {
    const int version = version_++;
    const uint32_t h = Hash(uint32_t(round_) * 104729u + uint32_t(version) * 2u + 1u);
    const int64_t stamp = Stamp(round_, version);
    Ack a{0, kFirstDay + int32_t(h % kDays), stamp};
    if (o_.passwordEvery > 0 && h / kDays % uint32_t(o_.passwordEvery) == 0) {
      a.kind = 1;
      const std::string next = PasswordText(round_, version);
      if (PasswordOf(data_).Change(password_, next) != jr::TJournalPassword::TChange::Changed)
        throw Exception("the password change was refused");
      password_ = next;
    } else if (o_.packEvery > 0 && h / kDays / 7 % uint32_t(o_.packEvery) == 0) {
      a.kind = 2;
      shown_.clear();  // the records get new ids
      data_.SetTablesActive(false);
      data_.PackTables();
      data_.SetTablesActive(true);
      // Closing the tables dropped the key.
      if (!PasswordOf(data_).Check(password_)) throw Exception("the password no longer opens the journal");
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
  std::string password_;
  int version_ = 0;
  std::map<int32_t, jr::TPageRecord> shown_;  // the page of each date as last loaded or saved
};

// What the children told, by date, and of the password.
struct Acknowledged {
  std::map<int32_t, int64_t> pages;
  int64_t password = -1;
  std::map<int, int> lastVersion;  // by round: the last version told
  int steps = 0;
  int packs = 0;
  int faults = 0;  // children that found the tables not as told

  void Take(const Ack& a) {
    ++steps;
    if (a.kind != 3) {
      const int round = int(a.stamp / 1000000), version = int(a.stamp % 1000000);
      lastVersion[round] = std::max(lastVersion.count(round) ? lastVersion[round] : -1, version);
    }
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
    std::fprintf(f, "%zu\n", lastVersion.size());
    for (const auto& [round, version] : lastVersion) std::fprintf(f, "%d %d\n", round, version);
    for (const auto& [day, stamp] : pages) std::fprintf(f, "%d %lld\n", day, static_cast<long long>(stamp));
    std::fclose(f);
  }
  void Load(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return;
    long long stamp = 0;
    int day = 0;
    if (std::fscanf(f, "%lld", &stamp) == 1) password = stamp;
    size_t rounds = 0;
    if (std::fscanf(f, "%zu", &rounds) == 1) {
      for (size_t i = 0; i < rounds; ++i) {
        int round = 0, version = 0;
        if (std::fscanf(f, "%d %d", &round, &version) == 2) lastVersion[round] = version;
      }
    }
    while (std::fscanf(f, "%d %lld", &day, &stamp) == 2) pages[day] = stamp;
    std::fclose(f);
  }
};

// The passwords the journal may have after the rounds before `round`: the
// first one, the acknowledged one, and each round's step after its last
// acknowledged one (a change a kill may have cut from its answer).
inline std::vector<std::string> PasswordCandidates(const Acknowledged& acked, int round) {
  std::vector<std::string> c{FirstPassword()};
  if (acked.password >= 0) c.push_back(PasswordText(int(acked.password / 1000000), int(acked.password % 1000000)));
  for (int r = 0; r < round; ++r) {
    const auto it = acked.lastVersion.find(r);
    c.push_back(PasswordText(r, it == acked.lastVersion.end() ? 0 : it->second + 1));
  }
  return c;
}

// Opens the pages of `data` with the password they have (set at the first
// start); empty when none of the candidates opens them.
inline std::string OpenJournal(jr::TJournalData& data, const Acknowledged& acked, int round) {
  jr::TJournalPassword pw = PasswordOf(data);
  if (!pw.IsSet()) return pw.Set(FirstPassword()) ? FirstPassword() : "";
  for (const std::string& c : PasswordCandidates(acked, round))
    if (pw.Check(c)) return c;
  return "";
}

// What in the open data form does not agree with `acked` (the rounds before
// `round`), one line each; none when all is well.
inline std::vector<std::string> CheckTables(TfmTables& t, const Acknowledged& acked, int round) {
  std::vector<std::string> faults;
  auto fault = [&](const std::string& s) { faults.push_back(s); };
  if (!jr::TJournalPassword(t.Passwords(), kPasswordKey).IsSet()) {
    if (acked.password >= 0) fault("the acknowledged password is missing");
    // Nothing else can be read without a password: a first start the kill
    // cut before its password holds no page either.
    if (!acked.pages.empty()) fault("pages without a password");
    return faults;
  }
  const std::string password = OpenJournal(t, acked, round);
  if (password.empty()) {
    fault("no password the children had opens the journal");
    return faults;
  }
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
  const int64_t stamp = PasswordStamp(password);
  if (acked.password >= 0 && stamp < acked.password) fault("an older password than the acknowledged one");
  if (t.tblPassword_->RecordCount() != 1)
    fault("the password table counts " + std::to_string(t.tblPassword_->RecordCount()) + " records");
  return faults;
}

// Opens the program folder `home` (recovering its journals) and checks it
// after `rounds` rounds.
// REQUIRES: the headless display and the application are up.
inline std::vector<std::string> Check(const std::string& home, const Acknowledged& acked, int rounds) {
  std::unique_ptr<TfmTables, TComponentDeleter> t(new TfmTables(nullptr, home, kPageKey));
  try {
    t->Start();
  } catch (const Exception& e) {
    return {"the tables do not open: " + e.Message()};
  }
  return CheckTables(*t, acked, rounds);
}

// The child's work: never returns; writes an Ack to `ack` after every step.
// With `expected` (an Acknowledged saved to a file), it first checks the
// tables it opened against it, and on a fault tells kind 3 and ends (the
// folder stays as the check found it).
// REQUIRES: the headless display and the application are up, and the
// program folder `home` is prepared.
[[noreturn]] inline void Type(const std::string& home, int ack, int round, const Options& o,
                              const std::string& expected = "") {
  std::unique_ptr<TfmTables, TComponentDeleter> data(new TfmTables(nullptr, home, kPageKey));
  data->Start();
  Acknowledged acked;
  if (!expected.empty()) {
    acked.Load(expected);
    if (!CheckTables(*data, acked, round).empty()) {
      const Ack a{3, 0, Stamp(round, 0)};
      (void)!::write(ack, &a, sizeof a);
      std::_Exit(4);
    }
  }
  const std::string password = OpenJournal(*data, acked, round);
  if (password.empty()) std::_Exit(5);
  Typist typist(*data, round, o, password);
  for (;;) {
    const Ack a = typist.Step();
    if (::write(ack, &a, sizeof a) != sizeof a) std::_Exit(3);
  }
}

}  // namespace typist
