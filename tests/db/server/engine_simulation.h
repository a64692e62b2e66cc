// The engine's own simulation: random histories of saves to three tables
// (records, both indexes and BLOBs), kills and power cuts at any file
// operation of a save, an open, a pack or a close, journals set aside in
// each way a person or the machine can take one from the folder (moved
// out, made another user's, damaged) and put back in any order, packs and
// restructures, tables restored from an earlier copy with and without
// FFSTRAN.CFG, and saves to other tables meanwhile. A folder is opened by
// the engine, or first checked by the server's start-up check, whose
// dialog tells the administrator the loss, or asks Commit or Rollback of
// a session's fail-safe saves and is answered Rollback. Every open that is
// not killed is judged against a model of the acknowledged commits: the
// folder is exact, or it holds the commits before a break with the rest
// counted in lostCommits, or exactly the state before the commits a
// Rollback undid, or the open is refused with no byte of the folder
// changed. Everything runs in this process: the engine reaches the disk
// only through its file layer, which dies where a history says.
#pragma once

#include <algorithm>
#include <array>
#include <bitset>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "db/storage/ffsrjrnl.h"
#include "table_state_fixture.h"
#include "tests/db/storage/storage_fixture.h"

namespace simulation {

// What a history may hold, one switch each.
// Kinds from PutBackOpenKills on draw from a generator of their own, so
// that a seed gives the same history of the earlier kinds with or without
// them.
enum class Kind {
  Kills,
  PowerCuts,
  SetAside,
  PutBacks,
  Packs,
  Restores,
  OtherTables,
  PutBackOpenKills,
  Links,
  ServerChecks,
  ReadmePutBacks,
  SilentChecks,
  UnreadableNewest,
  Rollbacks,
  TeamLinks,
  Count
};
using Kinds = std::bitset<size_t(Kind::Count)>;

inline const char* KindName(Kind k) {
  static const char* const names[] = {"kills",
                                      "power cuts",
                                      "set-aside journals",
                                      "put-backs",
                                      "packs and restructures",
                                      "restores",
                                      "saves to other tables",
                                      "kills inside put-back opens",
                                      "hard links to journals and FFSTRAN.CFG",
                                      "the server's start-up check",
                                      "the README's put-back while later sessions wait",
                                      "start-up checks with nowhere to tell",
                                      "another user's unreadable newest journal",
                                      "the start-up check's Rollback of fail-safe saves",
                                      "a team member's link to FFSTRAN.CFG, any journal taken"};
  return names[size_t(k)];
}
inline Kinds KindsOf(std::initializer_list<Kind> ks) {
  Kinds s;
  for (Kind k : ks) s.set(size_t(k));
  return s;
}
inline Kinds AllKinds() { return Kinds().set(); }
inline bool Has(const Kinds& s, Kind k) { return s.test(size_t(k)); }

// A user no account of the machine has: the owner the file layer shows
// for a journal a history made another user's.
constexpr DWORD kOtherUser = 64919;

// The platform's files, with the faults of FaultyFileLayer, and owners as
// a history set them: a journal made another user's shows that user, mode
// 0644 (0600 where he keeps the engine's user from reading it, and every
// open of it is refused so), under every name it is given, until a person
// gives it back.
class SimFileSystem : public FaultyFileLayer {
 public:
  std::set<std::string> othersFiles;  // full paths
  std::set<std::string> unreadable;   // of othersFiles

  void GiveBack(const std::string& f) {
    othersFiles.erase(f);
    unreadable.erase(f);
  }
  void GiveBackAll() {
    othersFiles.clear();
    unreadable.clear();
  }
  TffFileOwnership Ownership(PffFileInfo fi) override {
    TffFileOwnership o = FaultyFileLayer::Ownership(fi);
    if (othersFiles.count(fi->fiName) != 0) {
      o.owner = kOtherUser;
      o.mode = (o.mode & ~DWORD(07777)) | (unreadable.count(fi->fiName) != 0 ? 0600 : 0644);
    }
    return o;
  }
  TffFileHandle Open(const char* name, bool readWrite, Byte shareMode, bool writeThrough, bool create) override {
    Refuse(name);
    return FaultyFileLayer::Open(name, readWrite, shareMode, writeThrough, create);
  }
  TffFileHandle OpenToRead(const char* name) override {
    Refuse(name);
    return FaultyFileLayer::OpenToRead(name);
  }
  void Rename(std::string_view o, std::string_view n) override {
    const bool alive = !crashed;
    FaultyFileLayer::Rename(o, n);
    // A rename the dead process never made leaves the owner where it was.
    if (alive && !crashed && othersFiles.erase(std::string(o)) != 0) othersFiles.insert(std::string(n));
    if (alive && !crashed && unreadable.erase(std::string(o)) != 0) unreadable.insert(std::string(n));
  }

 private:
  void Refuse(const char* name) {
    if (unreadable.count(name) != 0) throw EffFileError(fferrOpenFailed, {std::string(name), EACCES, "Permission denied"}, EACCES);
  }
};

// ---- Histories ----------------------------------------------------------------------

// Where a session's process dies: never (a clean close), or at the given
// changing file operation counted from the start of its saves (past them:
// once they are done, its journals waiting), with the writes not yet
// flushed kept (a kill) or lost (a power cut).
struct Death {
  enum Way { None, Kill, PowerCut } way = None;
  int at = 0;
};

struct Action {
  enum What { Save, Pack, Restructure } what = Save;
  // Save: the records it writes, (table, record); Pack, Restructure: the table.
  std::vector<std::pair<int, Integer>> writes;
  int table = 0;
};

enum class Way { MovedOut, OtherUsers, Damaged, Unreadable };
inline constexpr const char* kWayWords[] = {"moved out", "made another user's", "damaged",
                                            "made another user's, unreadable to the engine"};
inline bool OthersFile(Way w) { return w == Way::OtherUsers || w == Way::Unreadable; }
// A second name given with a journal taken: none, one in the folder for the
// last waiting journal (past the break: its commits count once), a
// journal's name for FFSTRAN.CFG, or that name given by a member of the
// folder's team (the folder made 3770 from then on: the engine sets
// FFSTRAN.CFG aside, and it can hold no decision). A put-back takes it
// away first.
enum class Link { None, LastJournal, Mark, TeamMark };
inline constexpr const char* kLinkWords[] = {"", ", the last given a second name in the folder",
                                             ", FFSTRAN.CFG given a journal's name too",
                                             ", the folder made a team's and FFSTRAN.CFG given a journal's name by a member"};
enum class Place { First, Middle, Last };

struct Step {
  enum What { Session, SetAside, PutBack, Restore } what = Session;
  // Session: a killed open first (None: none), the open judged, its
  // actions, its end. With `serverCheck`, the server's start-up check
  // comes first instead (killed where openDeath says, if it says),
  // answering Rollback with `rollback`. With `failSafe`, its saves are
  // fail-safe transactions, whose journals hold before images.
  Death openDeath;
  bool serverCheck = false;
  // The check's words reach nobody (no event log, notice or dialog); with
  // `putBackAfterCheck`, the files it set aside are then put back as the
  // README says (and the one taken given back) before the open.
  bool silentCheck = false;
  bool putBackAfterCheck = false;
  bool rollback = false;
  bool failSafe = false;
  std::vector<Action> actions;
  Death end;
  // SetAside: how and which waiting journal file.
  Way way = Way::MovedOut;
  Place place = Place::First;
  Link link = Link::None;
  // PutBack: how many of the set-aside files go back (all when 0 or more
  // than there are), in the order a seed gives them.
  int putBackCount = 0;
  unsigned order = 0;
  // With mv, as a person who does not heed its -n: over a file under the
  // name (a later session's journal, where the engine gave its name out).
  bool overwriting = false;
  // Restore: which table from the oldest or newest copy, with the copy's
  // FFSTRAN.CFG or without it.
  int table = 0;
  bool newestCopy = false;
  bool withMark = false;
};

// How Describe tells a start-up check answered Rollback.
inline constexpr const char* kRollbackWords = " answering Rollback";

inline std::string DeathWords(const Death& d) {
  if (d.way == Death::None) return "";
  return std::string(d.way == Death::Kill ? "killed" : "power cut") + " at operation " + std::to_string(d.at);
}

inline std::string Describe(const Step& s) {
  std::ostringstream o;
  static const char* const places[] = {"first", "middle", "last"};
  switch (s.what) {
    case Step::Session: {
      o << "session:";
      if (s.serverCheck) {
        o << " server check" << (s.rollback ? kRollbackWords : "") << (s.silentCheck ? " with nowhere to tell" : "")
          << (s.putBackAfterCheck ? ", every file put back" : "")
          << (s.openDeath.way != Death::None ? " " + DeathWords(s.openDeath) : "") << ", then";
      } else if (s.openDeath.way != Death::None) {
        o << " open " << DeathWords(s.openDeath) << ", then";
      }
      o << " open (judged)";
      for (const Action& a : s.actions) {
        if (a.what == Action::Save) {
          o << (s.failSafe ? "; fail-safe save" : "; save");
          for (const auto& [t, id] : a.writes) o << " T" << t << "#" << id;
        } else {
          o << (a.what == Action::Pack ? "; pack T" : "; restructure T") << a.table;
        }
      }
      o << "; " << (s.end.way == Death::None ? "clean close" : DeathWords(s.end));
      break;
    }
    case Step::SetAside: o << "the " << places[int(s.place)] << " waiting journal " << kWayWords[int(s.way)] << kLinkWords[int(s.link)];
      break;
    case Step::PutBack:
      o << "put back " << (s.putBackCount == 0 ? std::string("every") : std::to_string(s.putBackCount))
        << " set-aside file(s), order " << s.order << (s.overwriting ? ", overwriting" : "");
      break;
    case Step::Restore:
      o << "T" << s.table << " restored from the " << (s.newestCopy ? "newest" : "oldest") << " copy"
        << (s.withMark ? " with its FFSTRAN.CFG" : "");
      break;
  }
  return o.str();
}

inline std::string Describe(const std::vector<Step>& h) {
  std::string s;
  for (size_t i = 0; i < h.size(); ++i) s += "  " + std::to_string(i) + ". " + Describe(h[i]) + "\n";
  return s;
}

// The history Describe wrote (its step numbers optional): a shrunk one the
// long run printed, pasted into a test. Throws std::invalid_argument on a
// line it cannot read.
inline std::vector<Step> Parse(const std::string& text) {
  std::vector<Step> h;
  std::istringstream lines(text);
  auto fail = [](const std::string& what) { throw std::invalid_argument("cannot read history: " + what); };
  auto death = [&](const std::string& words) {
    Death d;
    int at = 0;
    if (std::sscanf(words.c_str(), "killed at operation %d", &at) == 1) d.way = Death::Kill;
    else if (std::sscanf(words.c_str(), "power cut at operation %d", &at) == 1) d.way = Death::PowerCut;
    else if (words != "clean close") fail(words);
    d.at = at;
    return d;
  };
  for (std::string line; std::getline(lines, line);) {
    line.erase(0, line.find_first_not_of(" \t0123456789."));
    if (line.empty()) continue;
    Step s;
    if (line.rfind("session: ", 0) == 0) {
      std::vector<std::string> parts;
      std::istringstream p(line.substr(9));
      for (std::string part; std::getline(p, part, ';');) parts.push_back(part.substr(part.find_first_not_of(' ')));
      if (parts.size() < 2) fail(line);
      std::string first = parts.front();
      for (const auto& [words, flag] : {std::pair{" with nowhere to tell", &s.silentCheck},
                                        std::pair{", every file put back", &s.putBackAfterCheck}}) {
        if (const size_t at = first.find(words); at != std::string::npos) {
          *flag = true;
          first.erase(at, std::strlen(words));
        }
      }
      if (const size_t then = first.find(", then"); then != std::string::npos) {
        s.serverCheck = first.rfind("server check", 0) == 0;
        s.rollback = s.serverCheck && first.find(kRollbackWords) == 12;
        const size_t from = s.serverCheck ? 13 + (s.rollback ? std::strlen(kRollbackWords) : 0) : 5;
        if (then + 1 > from) s.openDeath = death(first.substr(from, then - from));
      }
      for (size_t i = 1; i + 1 < parts.size(); ++i) {
        Action a;
        std::istringstream w(parts[i]);
        std::string verb, what;
        w >> verb;
        if (verb == "fail-safe") {
          s.failSafe = true;
          w >> verb;
        }
        if (verb == "save") {
          while (w >> what) {
            int t = 0, id = 0;
            if (std::sscanf(what.c_str(), "T%d#%d", &t, &id) != 2) fail(parts[i]);
            a.writes.emplace_back(t, Integer(id));
          }
        } else if ((verb == "pack" || verb == "restructure") && (w >> what) && what.size() == 2) {
          a.what = verb == "pack" ? Action::Pack : Action::Restructure;
          a.table = what[1] - '0';
        } else {
          fail(parts[i]);
        }
        s.actions.push_back(a);
      }
      s.end = death(parts.back());
    } else if (line.rfind("the ", 0) == 0) {
      s.what = Step::SetAside;
      static const char* const places[] = {"first", "middle", "last"};
      bool placed = false, how = false;
      for (int i = 0; i < 3; ++i) {
        if (line.find(std::string("the ") + places[i] + " ") == 0) s.place = Place(i), placed = true;
      }
      for (int i = 1; i < int(std::size(kLinkWords)); ++i) {
        if (line.ends_with(kLinkWords[i])) s.link = Link(i), line.resize(line.size() - std::strlen(kLinkWords[i]));
      }
      for (int i = 0; i < int(std::size(kWayWords)); ++i) {
        if (line.ends_with(kWayWords[i])) s.way = Way(i), how = true;
      }
      if (!placed || !how) fail(line);
    } else if (line.rfind("put back ", 0) == 0) {
      s.what = Step::PutBack;
      if (line.ends_with(", overwriting")) {
        s.overwriting = true;
        line.resize(line.size() - std::strlen(", overwriting"));
      }
      unsigned order = 0;
      if (std::sscanf(line.c_str(), "put back %d set-aside file(s), order %u", &s.putBackCount, &order) != 2 &&
          std::sscanf(line.c_str(), "put back every set-aside file(s), order %u", &order) != 1) {
        fail(line);
      }
      s.order = order;
    } else if (line[0] == 'T' && line.find(" restored from the ") == 2) {
      s.what = Step::Restore;
      s.table = line[1] - '0';
      s.newestCopy = line.find("the newest copy") != std::string::npos;
      s.withMark = line.ends_with("with its FFSTRAN.CFG");
    } else {
      fail(line);
    }
    h.push_back(s);
  }
  return h;
}

// A random history of `sessions` sessions with the kinds `kinds` allows
// between and inside them.
inline std::vector<Step> Generate(uint64_t seed, const Kinds& kinds, int sessions) {
  std::mt19937_64 rng(seed), later(seed ^ 0x9E3779B97F4A7C15ull), checks(seed ^ 0xC2B2AE3D27D4EB4Full),
      told(seed ^ 0x27D4EB2F165667C5ull), rollbacks(seed ^ 0x165667B19E3779F9ull),
      members(seed ^ 0x85EBCA77C2B2AE63ull);
  auto pick = [&](int n) { return int(rng() % uint64_t(n)); };
  auto laterPick = [&](int n) { return int(later() % uint64_t(n)); };
  auto chance = [&](int percent) { return pick(100) < percent; };
  auto death = [&](int limit) {
    Death d;
    const bool kill = Has(kinds, Kind::Kills), cut = Has(kinds, Kind::PowerCuts);
    if (!kill && !cut) return d;
    d.way = kill && (!cut || chance(50)) ? Death::Kill : Death::PowerCut;
    d.at = pick(limit);
    return d;
  };
  std::vector<Step> h;
  bool asideOut = false;
  bool rollbackNext = false;  // the session before left fail-safe saves waiting
  for (int n = 0; n < sessions; ++n) {
    Step s;
    if (chance(20)) s.openDeath = death(60);
    // A generator of its own, so that a seed gives the same history of
    // the other kinds with or without the start-up check.
    if (Has(kinds, Kind::ServerChecks) && checks() % 4 == 0) {
      s.serverCheck = true;
      // Killed anywhere in the check: its replay, the set-aside moves, the
      // dialog, the clearing of the decision.
      if (s.openDeath.way != Death::None) s.openDeath.at = int(checks() % 400);
      // Its words reach nobody; as often as not, the files it set aside
      // are put back before any open (a check that lives to the end).
      if (Has(kinds, Kind::SilentChecks) && told() % 2 == 0) {
        s.silentCheck = true;
        if (s.openDeath.way == Death::None && told() % 2 == 0) s.putBackAfterCheck = true;
      }
    }
    // The check asks Commit or Rollback of those saves, and is answered
    // Rollback (killed anywhere in it, as above).
    if (rollbackNext) {
      s.serverCheck = s.rollback = true;
      if (s.openDeath.way != Death::None) s.openDeath.at = int(rollbacks() % 400);
      rollbackNext = false;
    }
    const int actions = 1 + pick(5);
    for (int a = 0; a < actions; ++a) {
      Action act;
      if (Has(kinds, Kind::Packs) && chance(12)) {
        act.what = chance(50) ? Action::Pack : Action::Restructure;
        act.table = pick(kTables);
      } else {
        const bool some = Has(kinds, Kind::OtherTables) && chance(50);
        for (int t = 0; t < kTables; ++t) {
          if (some && chance(50)) continue;
          const int records = 1 + pick(2);
          for (int r = 0; r < records; ++r) act.writes.emplace_back(t, Integer(1 + pick(int(kRecords))));
        }
        if (act.writes.empty()) act.writes.emplace_back(pick(kTables), Integer(1 + pick(int(kRecords))));
      }
      s.actions.push_back(act);
    }
    // Most sessions die with journals waiting: that is what the rest
    // acts on. A death inside the saves falls somewhere in them.
    if (chance(75)) {
      s.end = death(chance(40) ? 150 : 100000);
    }
    // Fail-safe saves alone, with no journal taken or restore between them
    // and the check that rolls them back: what it must give back is the
    // state before them.
    if (Has(kinds, Kind::Rollbacks) && !asideOut && rollbacks() % 4 == 0) {
      s.failSafe = true;
      std::erase_if(s.actions, [](const Action& a) { return a.what != Action::Save; });
      if (s.actions.empty()) {
        s.actions.push_back({Action::Save, {{int(rollbacks() % kTables), Integer(1 + rollbacks() % kRecords)}}, 0});
      }
      rollbackNext = true;
      h.push_back(s);
      continue;
    }
    h.push_back(s);
    if (asideOut && s.end.way != Death::None && Has(kinds, Kind::ReadmePutBacks) && told() % 3 == 0) {
      // Every file set aside goes back by mv, while the journals of the
      // session just killed wait: none may have taken a name they left.
      Step p;
      p.what = Step::PutBack;
      p.order = unsigned(told() % 1000);
      p.overwriting = true;
      h.push_back(p);
    }
    if (s.end.way != Death::None && Has(kinds, Kind::SetAside) && !asideOut && chance(50)) {
      Step a;
      a.what = Step::SetAside;
      a.way = Way(pick(3));
      a.place = Place(pick(3));
      // The newest, made another user's and kept from the engine's user.
      if (Has(kinds, Kind::UnreadableNewest) && told() % 4 == 0) a.way = Way::Unreadable, a.place = Place::Last;
      if (Has(kinds, Kind::Links) && laterPick(100) < 40) a.link = Link(1 + laterPick(2));
      if (Has(kinds, Kind::TeamLinks) && members() % 4 == 0) a.link = Link::TeamMark;
      h.push_back(a);
      asideOut = true;
      continue;
    }
    if (asideOut && Has(kinds, Kind::PutBacks) && chance(45)) {
      Step p;
      p.what = Step::PutBack;
      p.putBackCount = chance(70) ? 0 : 1 + pick(3);
      p.order = unsigned(rng() % 1000);
      h.push_back(p);
      if (p.putBackCount == 0) asideOut = false;
      if (Has(kinds, Kind::PutBackOpenKills)) {
        // The put-back is opened by a session killed inside that open (at
        // any of its writes: the replay of the journals put back, their
        // removal, the mark), with the journals of a killed session after
        // the set-aside open waiting, as often as not; the next session's
        // open is judged.
        Step k;
        k.openDeath = {laterPick(3) == 0 ? Death::PowerCut : Death::Kill, laterPick(400)};
        k.actions.push_back(Action{Action::Save, {{laterPick(kTables), Integer(1 + laterPick(int(kRecords)))}}, 0});
        k.end = {Death::Kill, laterPick(2) == 0 ? laterPick(150) : 100000};
        h.push_back(k);
      }
      continue;
    }
    if (Has(kinds, Kind::Restores) && chance(15)) {
      Step r;
      r.what = Step::Restore;
      r.table = pick(kTables);
      r.newestCopy = chance(50);
      r.withMark = chance(50);
      h.push_back(r);
    }
  }
  return h;
}

// ---- The model ----------------------------------------------------------------------

// The generation each record of each table holds.
using State = std::array<std::array<Integer, kRecords + 1>, kTables>;

// An acknowledged commit, or a pack or restructure (`rebuild`): it changes
// no record, and an open that cannot replay its journals may count any
// number of commits for it.
struct SimCommit {
  Integer gen = 0;
  std::vector<std::pair<int, Integer>> writes;
  bool rebuild = false;
  int rebuilt = -1;  // the table a rebuild wrote
  bool failSafe = false;  // its journal holds before images

  // Adds the tables it writes to `tables`.
  void AddTables(std::set<int>& tables) const {
    for (const auto& w : writes) tables.insert(w.first);
    if (rebuild) tables.insert(rebuilt);
  }
};

// The commits of cs[from, to) an open must count when it cannot bring
// them back; `more` when a rebuild among them may add some.
inline Integer Counted(const std::vector<SimCommit>& cs, size_t from, size_t to, bool& more) {
  Integer n = 0;
  for (size_t i = from; i < std::min(to, cs.size()); ++i) {
    if (cs[i].rebuild) more = true;
    else ++n;
  }
  return n;
}

inline void Apply(State& s, const SimCommit& c) {
  for (const auto& [t, id] : c.writes) s[size_t(t)][size_t(id)] = c.gen;
}
inline State Applied(State s, const std::vector<SimCommit>& cs, size_t from = 0, size_t to = SIZE_MAX) {
  for (size_t i = from; i < std::min(to, cs.size()); ++i) Apply(s, cs[i]);
  return s;
}

// What an open met, and what the judge found wrong with it (empty: right).
struct Judgement {
  enum Verdict { Exact, SetAside, Refused, Failed } verdict = Exact;
  std::string fault;   // a short name of what went wrong, the same for the same fault
  std::string detail;  // the numbers and words of this case
};

// A folder copied at a clean close, and what the model held then.
struct Copy {
  std::map<std::string, std::vector<Byte>> files;
  State state{};
};

// The commits an open set aside (or a person took away), while they may
// come back.
struct Aside {
  std::vector<SimCommit> commits;
  // The commit a death cut short, when its journal may be among them: a
  // put-back may bring it or count it, as an open cannot tell it from an
  // acknowledged one.
  std::optional<SimCommit> unacknowledged;
  std::set<int> tables;  // the tables they write
  // The tables only `unacknowledged` writes: a later save to one of them
  // overtakes that commit, and the acknowledged ones only when its
  // journal is among the files (which the model cannot tell).
  std::set<int> unheardTables;
  bool written = false;  // an acknowledged save, pack or restructure wrote one of them since
  std::set<int> writtenTables;  // the tables of `tables` it wrote
  bool writtenUnheard = false;  // or one of unheardTables
  bool touched = false;  // one that may not have been acknowledged did
  bool openedWhileOut = false;
  // Commits a partial put-back was taken to bring back only because the
  // folder's state could not tell (later saves wrote over all they wrote):
  // their journals may still wait, and a later open may count them.
  Integer untold = 0;
  // The commits of a journal file taken whose copy waits while the open
  // may have replayed some of them (those before the damage of a damaged
  // one; all, under the second name of one moved out): once later saves
  // wrote over their blocks no open can tell them from lost ones, so a
  // put-back of the copy may count them again (at most the file's commits,
  // and for a damaged one those a partial put-back brought back since: its
  // copy counts from its own journal on, over them).
  Integer heldAgain = 0;
  // The tables each journal of that file writes, and those of them
  // acknowledged saves wrote since the open that may have replayed them:
  // where they wrote every table of a replayed journal, nothing tells it
  // from a lost one, and the copy put back is set aside again whole, the
  // journals after it that no save wrote over too.
  std::vector<std::set<int>> heldJournals;
  std::set<int> heldWrittenTables;
  bool HeldOvertaken() const {
    return heldAgain > 0 && std::any_of(heldJournals.begin(), heldJournals.end(), [&](const std::set<int>& ts) {
             return !ts.empty() && std::includes(heldWrittenTables.begin(), heldWrittenTables.end(), ts.begin(), ts.end());
           });
  }
  std::string movedTo;   // the journal moved out or its intact copy: where it waits
  // A damaged journal's intact bytes: its copy, wherever an open set it
  // aside once put back (under a name of its own beside the damaged file's).
  std::vector<Byte> intact;
  std::string original;  // its name in the folder
  Way way = Way::MovedOut;
};

}  // namespace simulation
