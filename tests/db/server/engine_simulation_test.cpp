// The engine's own simulation (engine_simulation.h): a few fixed seeds
// here; a long run of many histories across every kind when
// QUORVEL_SIM_HISTORIES is set (scripts/simulate.sh), which shrinks the
// first history of each distinct fault to a short one and prints it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>

#include "db/server/ffsrjour.h"
#include "engine_simulation.h"

namespace simulation {
namespace {

// The kinds the engine does not pass yet, left out of the fixed seeds
// below: each is switched on here once a long run with it finds no fault.
// A team member's link to FFSTRAN.CFG meets two faults where the server's
// start-up check comes first: the check tells the loss and cannot clear
// it (the folder's FFSTRAN.CFG went aside, and only the folder's open
// makes it again), so the open tells it once more (long-run seed
// 61400057); and another user's unreadable newest journal, after a check
// with nowhere to tell killed part way, is told by no open (61400032).
const Kinds kKindsAwaitingFixes = KindsOf({Kind::TeamLinks});

struct HistoryOutcome {
  std::map<std::string, int> verdicts;  // of every judged open
  std::optional<Judgement> failure;     // the first fault, which ends the history
  size_t failedAt = 0;                  // the step it was found at
  std::string key() const { return failure ? failure->fault : std::string(); }
};

class Simulation : public TableStateTest {
 protected:
  void SetUp() override {
    TableStateTest::SetUp();
    engineFS_ = &fs_;
    kept_ = root_ + "/kept";
  }
  void TearDown() override {
    Die();
    TableStateTest::TearDown();
  }

  HistoryOutcome Run(const std::vector<Step>& history) {
    // Where a person puts files back by mv, each run of the program starts
    // its identifiers (which name journals) again, as a new process does.
    restartIds_ = std::any_of(history.begin(), history.end(), [](const Step& s) { return s.overwriting; });
    Fresh();
    HistoryOutcome out;
    out_ = &out;
    for (size_t i = 0; i < history.size() && !out.failure; ++i) {
      step_ = i;
      const Step& s = history[i];
      switch (s.what) {
        case Step::Session: RunSession(s); break;
        case Step::SetAside: TakeJournal(s); break;
        case Step::PutBack: PutBack(s); break;
        case Step::Restore: RestoreTable(s); break;
      }
    }
    if (!out.failure) {
      // The last session's commits are judged too.
      step_ = history.size();
      JudgedOpen("at the end");
      Die();
    }
    out_ = nullptr;
    return out;
  }

  // A shrunk history as the long run printed it, with a name for it.
  struct ShrunkCase {
    const char* name;
    const char* history;
  };
  void ExpectPasses(const ShrunkCase& c) {
    SCOPED_TRACE(c.name);
    const std::vector<Step> h = Parse(c.history);
    const HistoryOutcome o = Run(h);
    EXPECT_FALSE(o.failure) << "step " << o.failedAt << ": " << o.key() << ": " << o.failure->detail << "\n"
                            << Describe(h);
  }

  // A history cut down while it still shows the fault `key`: steps, then
  // actions of sessions, then deaths, left out one at a time.
  std::vector<Step> Shrink(std::vector<Step> h, const std::string& key, int budget = 80) {
    auto same = [&](const std::vector<Step>& c) {
      if (budget-- <= 0) return false;
      return Run(c).key() == key;
    };
    for (bool progress = true; progress && budget > 0;) {
      progress = false;
      for (size_t i = h.size(); i-- > 0 && budget > 0;) {
        std::vector<Step> c = h;
        c.erase(c.begin() + long(i));
        if (same(c)) h = c, progress = true;
      }
      for (size_t i = 0; i < h.size() && budget > 0; ++i) {
        for (size_t a = h[i].actions.size(); a-- > 1 && budget > 0;) {
          std::vector<Step> c = h;
          c[i].actions.erase(c[i].actions.begin() + long(a));
          if (same(c)) h = c, progress = true;
        }
        if (h[i].openDeath.way != Death::None && budget > 0) {
          std::vector<Step> c = h;
          c[i].openDeath = Death{};
          if (same(c)) h = c, progress = true;
        }
        if (h[i].serverCheck && budget > 0) {
          std::vector<Step> c = h;
          c[i].serverCheck = c[i].rollback = false;
          c[i].openDeath = Death{};
          if (same(c)) h = c, progress = true;
        }
      }
    }
    return h;
  }

 private:
  // ---- The folder and its engine ----

  void Fresh() {
    Die();
    std::filesystem::remove_all(data_);
    std::filesystem::remove_all(kept_);
    ForceDirectories(data_);
    ForceDirectories(kept_);
    fs_.GiveBackAll();
    base_ = State{};
    pending_.clear();
    inflight_.reset();
    aside_.reset();
    breakPending_ = putBackPending_ = false;
    restore_.reset();
    nextGen_ = 1;
    ASSERT_EQ(OpenFolder(data_), 0);
    BuildTables();
    engine_.reset();
    copies_.assign(1, Copy{FolderFiles(), base_});
  }

  // The process ends where it stands: nothing from here on reaches the
  // disk (a power cut armed earlier loses what was not flushed).
  void Die() {
    if (engine_ && !fs_.crashed) {
      fs_.mode = FaultyFileLayer::Crash;
      fs_.failAt = fs_.ops;
      fs_.SyncFolder(data_);  // the operation it dies at
    }
    cursors_.clear();
    engine_.reset();
    fs_.Reset();
    if (restartIds_) ffRestartObjectIDsForTests();
  }

  // Counts every changing operation from here, remembering unflushed
  // writes when a power cut may come.
  void Watch(bool powerCut) {
    fs_.Reset();
    fs_.allOps = true;
    fs_.loseUnflushed = powerCut;
  }
  void Arm(const Death& d) {
    if (d.way == Death::None) return;
    fs_.mode = FaultyFileLayer::Crash;
    fs_.loseUnflushed = d.way == Death::PowerCut;
    fs_.failAt = fs_.ops + d.at;
  }

  std::map<std::string, std::vector<Byte>> FolderFiles() {
    std::map<std::string, std::vector<Byte>> files;
    for (const std::string& name : FilesIn(data_)) files[name] = FileBytes(data_ + "/" + name);
    return files;
  }

  // ---- Steps ----

  void RunSession(const Step& s) {
    toldByCheck_ = 0;
    checkDied_ = checkTold_ = rolledBack_ = false;
    if (s.serverCheck) {
      if (!ServerCheck(s.openDeath, s.silentCheck, s.rollback)) return;
      if (s.putBackAfterCheck) PutBackAfterCheck();
    } else if (s.openDeath.way != Death::None) {
      const auto before = FolderFiles();
      Watch(s.openDeath.way == Death::PowerCut);
      Arm(s.openDeath);
      const TffResult opened = OpenFolder(data_);
      if (opened == 0 && !fs_.crashed && s.openDeath.at % 2 == 0) {
        // The open answered before its death: its caller has its report,
        // and a loss it counts is told. Judged as any open, the death
        // coming right after it.
        fs_.mode = FaultyFileLayer::Record;
        if (!JudgeOpened(ContextOf("before its death"), before)) return;
      } else if (opened == 0 && !fs_.crashed) {
        // Killed as it answers: every file operation of the open is done,
        // and its caller never had its report. The next open tells what
        // this one lost.
      } else if (opened == 0) {
        OpenCursors();
      }
      Die();
    }
    const char* why = s.serverCheck && s.openDeath.way != Death::None ? "after a killed start-up check"
                      : s.serverCheck                               ? "after the start-up check"
                      : s.openDeath.way != Death::None              ? "after a killed open"
                                                                    : "";
    if (!JudgedOpen(why)) return;
    engine_->SetMaxRAM(512);  // no checkpoint: the commits wait in journals
    Watch(s.end.way == Death::PowerCut);
    Arm(s.end);
    for (const Action& a : s.actions) {
      if (fs_.crashed) break;
      if (a.what == Action::Save) {
        Save(a, s.failSafe);
      } else {
        Rebuild(a);
      }
      if (out_->failure) return;
    }
    if (s.end.way == Death::None && !fs_.crashed) {
      cursors_.clear();
      engine_.reset();
      if (restartIds_) ffRestartObjectIDsForTests();
      toldAgain_ = 0;
      fs_.Reset();
      copies_.resize(1);
      copies_.push_back(Copy{FolderFiles(), Applied(base_, pending_)});
      return;
    }
    Die();
  }

  // The server's start-up check of the folder, dying where `death` says,
  // then the server stops. The loss its dialog tells the administrator
  // (answered, unless a killed check's death is odd: then it showed
  // nobody, and the next open tells it) is added to what the next open
  // tells: together they must be the loss. A refused check must change no
  // byte of the folder. With `silent`, its words reach nobody; with
  // `rollback`, a journal with before images is answered Rollback. False
  // when a fault is found.
  bool ServerCheck(const Death& death, bool silent, bool rollback) {
    const auto before = FolderFiles();
    Watch(death.way == Death::PowerCut);
    Arm(death);
    // A dialog closed unanswered told nobody, as one that never showed.
    const bool answers = !silent && (death.way == Death::None || death.at % 2 == 0);
    Integer told = 0;
    bool askedToCommit = false;
    std::string refusal;
    {
      TffServerEngine server(nullptr, &fs_);
      server.SetConfigDir(cfg_);
      server.OnJournalDialog = [&](const TffJournalCase& c) {
        if (fs_.crashed) return false;  // a dead server shows nobody anything
        if (c.kind == jkComplete) {
          askedToCommit = true;
          return !rollback;
        }
        if (c.kind == jkUnrecovered && answers) {
          told = std::atoi(c.exceptionText.c_str());
          checkTold_ = true;
        }
        if (c.kind == jkUnprocessable && c.exceptionText.ends_with("The journals are kept.")) {
          refusal = c.exceptionText;
        }
        return c.kind == jkUnrecovered && answers;
      };
      TffRecoveryEngine check;
      check.CheckFolder(server, "Data", data_);
    }
    const bool refused = !fs_.crashed && !refusal.empty();
    if (death.way != Death::None && !fs_.crashed) {
      // Its death comes right after it, as a killed open's does: a power
      // cut takes what the check left unflushed.
      fs_.mode = FaultyFileLayer::Crash;
      fs_.failAt = fs_.ops;
      fs_.SyncFolder(data_);
    }
    checkDied_ = fs_.crashed;
    // Refused, it wrote nothing, and the next open writes them forward.
    rolledBack_ = rollback && askedToCommit && !refused;
    if (rolledBack_) Count("answered Rollback");
    toldByCheck_ = told;
    if (told > 0) Count("told at the start");
    Die();
    if (refused) {
      Count("refused at the start");
      const std::string changed = Changes(before, FolderFiles());
      if (!changed.empty()) {
        Fail("a refused start-up check changed the folder " + ContextOf(""), changed + "; " + refusal);
        return false;
      }
    }
    return true;
  }

  void Save(const Action& a, bool failSafe) {
    SimCommit c{nextGen_++, a.writes};
    c.failSafe = failSafe;
    TffResult r = engine_->TransactionStart(db_, failSafe);
    for (const auto& [t, id] : a.writes) {
      if (r == 0) r = RewriteRecord(t, id, c.gen);
    }
    if (r == 0) {
      r = engine_->TransactionCommit(db_);
    } else {
      engine_->TransactionRollback(db_);
    }
    if (fs_.crashed) {
      inflight_ = c;
      for (const auto& w : a.writes) NoteWriteAside(w.first, false);
      return;
    }
    if (r != 0) return Fail("a save failed on a working disk", "answered " + std::to_string(r));
    toldAgain_ = 0;
    pending_.push_back(c);
    for (const auto& w : a.writes) NoteWriteAside(w.first, true);
  }

  // Every file set aside is put back, and no save wrote over what they
  // hold: every commit of theirs must come back.
  bool PutBackPromised() const {
    return putBackPending_ && putBackAll_ && aside_ && !aside_->written && !aside_->writtenUnheard &&
           !aside_->touched && !aside_->HeldOvertaken();
  }

  // A save, pack or restructure of `table`, acknowledged or not: what it
  // overtakes of the commits set aside.
  void NoteWriteAside(int table, bool acknowledged) {
    if (!aside_) return;
    if (acknowledged) aside_->heldWrittenTables.insert(table);
    const bool ofCommits = aside_->tables.count(table) != 0, ofUnheard = aside_->unheardTables.count(table) != 0;
    if (!acknowledged) {
      aside_->touched |= ofCommits || ofUnheard;
    } else if (ofCommits) {
      aside_->written = true;
      aside_->writtenTables.insert(table);
    } else if (ofUnheard) {
      aside_->writtenUnheard = true;
    }
  }

  // A pack or a restructure to the same layout: the records stay as they
  // are, the files are written anew.
  void Rebuild(const Action& a) {
    const size_t t = size_t(a.table);
    engine_->CursorClose(cursors_[t]);
    TffRebuildID id = 0;
    TffResult r = 0;
    if (a.what == Action::Pack) {
      r = engine_->TablePack(db_, TableName(a.table), id);
    } else {
      TStringList map;
      for (const char* f : {"ID", "Gen", "Len", "Sum", "Body"}) map.Add(f);
      r = engine_->TableRestructure(db_, TableName(a.table), *Dict(a.table != 0), &map, id);
    }
    if (r == 0) r = WaitForRebuild(id);
    NoteWriteAside(a.table, !fs_.crashed);
    SimCommit c;
    c.rebuild = true;
    c.rebuilt = a.table;
    pending_.push_back(c);
    if (fs_.crashed) return;
    if (r != 0) return Fail("a pack or restructure failed on a working disk", "answered " + std::to_string(r));
    r = engine_->TableOpen(db_, TableName(a.table), false, "ByID", 0, mode_, smShared, 0, cursors_[t], nullptr);
    if (r != 0) Fail("a table did not open after its pack", "answered " + std::to_string(r));
  }

  TffResult WaitForRebuild(TffRebuildID id) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < until) {
      bool present = false;
      TffRebuildStatus st;
      if (engine_->RebuildGetStatus(id, client_, present, st) != 0 || !present) return 0;
      if (st.rsFinished) return st.rsErrorCode;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return -1;
  }

  void TakeJournal(const Step& s) {
    DropAside();
    const std::vector<std::string> journals = WaitingJournals();
    if (journals.empty()) return;
    const std::string j = s.place == Place::First ? journals.front()
                          : s.place == Place::Last ? journals.back()
                                                   : journals[journals.size() / 2];
    const TffJournalFile f = ffParseJournalFile(FileBytes(j));
    takenFileCommits_ = Integer(f.journals.size());
    takenFileJournals_.clear();
    for (const TffJournalEntry& e : f.journals) {
      std::set<int>& tables = takenFileJournals_.emplace_back();
      for (const TffJournalRecord& r : e.records) {
        for (int t = 0; t < kTables; ++t) {
          if (SameText(ChangeFileExt(ExtractFileName(r.file), ""), TableName(t))) tables.insert(t);
        }
      }
    }
    takenLinked_ = s.link == Link::LastJournal && j == journals.back();
    linkGiven_ = s.link != Link::None;
    lastFileCommits_ = j == journals.back() ? takenFileCommits_ : 0;
    breakPending_ = true;
    aside_ = Aside{};
    aside_->original = j;
    aside_->way = s.way;
    aside_->movedTo = kept_ + "/" + ExtractFileName(j);
    // The second name first, of the file as it waited.
    const std::string second = data_ + "/" + kLinkPrefix + ExtractFileName(journals.back());
    if (s.link == Link::LastJournal) {
      std::filesystem::create_hard_link(journals.back(), second);
    } else if ((s.link == Link::Mark || s.link == Link::TeamMark) && FileExists(data_ + "/" + ffcTransConfigName)) {
      // A team's folder: its group (a user no account has) may write it,
      // the sticky bit keeping each member to his own files. Only root can
      // hand the folder to that group; elsewhere the link is the engine's
      // folder's.
      if (s.link == Link::TeamMark && geteuid() == 0) {
        ASSERT_EQ(chown(data_.c_str(), geteuid(), gid_t(kOtherUser)), 0);
        ASSERT_EQ(chmod(data_.c_str(), 03770), 0);
      }
      std::filesystem::create_hard_link(data_ + "/" + ffcTransConfigName, second);
    }
    switch (s.way) {
      case Way::MovedOut: ASSERT_EQ(std::rename(j.c_str(), aside_->movedTo.c_str()), 0); break;
      case Way::OtherUsers: fs_.othersFiles.insert(j); break;
      case Way::Unreadable:
        fs_.othersFiles.insert(j);
        fs_.unreadable.insert(j);
        break;
      case Way::Damaged: {
        std::vector<Byte> bytes = FileBytes(j);
        PutFileBytes(aside_->movedTo, bytes);
        aside_->intact = bytes;
        bytes[bytes.size() / 2] ^= 0x5A;
        PutFileBytes(j, bytes);
        break;
      }
    }
  }

  // The second names a history gave (under whatever name an open set
  // them aside) go: what a person does before any put-back.
  void RemoveSecondNames() {
    for (const std::string& name : FilesIn(data_)) {
      if (name.rfind(kLinkPrefix, 0) == 0) std::filesystem::remove(data_ + "/" + name);
    }
  }

  // The set-aside files leave for good.
  void DropAside() {
    if (!aside_) return;
    RemoveSecondNames();
    for (const char* suffix : {ffcUnrecoveredSuffix, ffcForeignSuffix}) {
      for (const std::string& f : SetAside(suffix)) std::filesystem::remove(f);
    }
    std::filesystem::remove(aside_->movedTo);
    for (const std::string& f : fs_.othersFiles) std::filesystem::remove(f);
    fs_.GiveBackAll();
    aside_.reset();
  }

  void PutBack(const Step& s) {
    if (!aside_) return;
    // Each file a person can give back: the set-aside ones, and the one
    // taken away (last, so that an intact copy goes over a damaged one).
    RemoveSecondNames();
    std::vector<std::string> files = SetAside(ffcUnrecoveredSuffix);
    for (const std::string& f : SetAside(ffcForeignSuffix)) files.push_back(f);
    // An FFSTRAN.CFG set aside for its second name stays aside: the open
    // made the folder's own since.
    std::erase_if(files, [](const std::string& f) { return ExtractFileName(f).rfind(ffcTransConfigName, 0) == 0; });
    if (!OthersFile(aside_->way) && FileExists(aside_->movedTo)) files.push_back(aside_->movedTo);
    std::shuffle(files.begin(), files.end(), std::mt19937(s.order));
    const size_t n = s.putBackCount == 0 ? files.size() : std::min(files.size(), size_t(s.putBackCount));
    putBackAll_ = n == files.size();
    files.resize(n);
    // The intact copy is the damaged journal's wherever it waits: kept out
    // of the folder, or set aside by an open after an earlier put-back (then
    // beside the damaged file, under a name of its own). A person giving
    // back both puts the intact one in place, whatever order the others take.
    auto intact = [&](const std::string& f) {
      return f == aside_->movedTo || (!aside_->intact.empty() && FileBytes(f) == aside_->intact);
    };
    std::stable_partition(files.begin(), files.end(), [&](const std::string& f) { return !intact(f); });
    // One put-back after another before any open: the person takes out
    // what both gave back.
    if (!putBackPending_) putBack_.clear();
    std::set<std::string> back;  // the names given back by this put-back
    for (const std::string& f : files) {
      std::string name = f;
      // The name before any open set it aside: the suffix and the number
      // after it of a second file set aside under the same name.
      for (const char* suffix : {ffcUnrecoveredSuffix, ffcForeignSuffix}) {
        const size_t at = ExtractFileName(name).find(suffix);
        if (at != std::string::npos) name.resize(name.size() - ExtractFileName(name).size() + at);
      }
      if (f == aside_->movedTo) name = aside_->original;
      // The intact copy put back already (by an earlier put-back) is not
      // replaced by the damaged file set aside under its name; any other
      // file there is left too (mv -n), unless the person overwrites.
      const bool outside = f.rfind(kept_ + "/", 0) == 0;
      if (!intact(f) && FileExists(name) && (!s.overwriting || intact(name)) && !(restartIds_ && outside)) continue;
      // From outside the folder (moved out, or the intact copy kept), its
      // name is one the engine could not keep free: where a later journal
      // holds it, the person gives the file a name no file there has,
      // ending in the journal's extension, as the README says (the
      // damaged file this put-back gave back is replaced, as before).
      if ((s.overwriting || restartIds_) && outside && FileExists(name) && back.count(name) == 0) {
        const std::string stem = name.substr(0, name.size() - std::strlen(ffcJournalExt) - 1);
        for (int k = 1; FileExists(name); ++k) name = stem + "-" + std::to_string(k) + "." + ffcJournalExt;
      }
      ASSERT_EQ(std::rename(f.c_str(), name.c_str()), 0) << f;
      fs_.GiveBack(f);
      fs_.GiveBack(name);
      putBack_.push_back(name);
      back.insert(name);
    }
    // Given back to the engine's user with every file of the person's.
    if (putBackAll_) fs_.GiveBackAll();
    putBackPending_ = !putBack_.empty() || putBackAll_;
  }

  // After a start-up check whose words reached nobody: every file it set
  // aside goes back as the README says (mv -n), before any open, with the
  // journal taken given back as it waited. Nothing wrote the tables since:
  // every commit must come back, as when nothing was taken.
  void PutBackAfterCheck() {
    if (!aside_ || !breakPending_) return;
    RemoveSecondNames();
    for (const char* suffix : {ffcUnrecoveredSuffix, ffcForeignSuffix}) {
      for (const std::string& f : SetAside(suffix)) {
        // FFSTRAN.CFG set aside for its second name stays aside: the check
        // made the folder's own.
        if (ExtractFileName(f).rfind(ffcTransConfigName, 0) == 0) continue;
        const std::string name = f.substr(0, f.rfind(suffix));
        if (FileExists(name)) continue;
        ASSERT_EQ(std::rename(f.c_str(), name.c_str()), 0) << f;
      }
    }
    fs_.GiveBackAll();
    linkPutBackAfterCheck_ = linkGiven_;
    GiveBackTaken();
  }

  void RestoreTable(const Step& s) {
    const Copy& copy = s.newestCopy ? copies_.back() : copies_.front();
    Restored r;
    r.table = s.table;
    r.withMark = s.withMark;
    r.state = copy.state;
    std::vector<std::string> names;
    for (const char* ext : kExts) names.push_back(TableName(s.table) + "." + ext);
    if (s.withMark) names.push_back(ffcTransConfigName);
    for (const std::string& name : names) {
      const std::string path = data_ + "/" + name;
      const auto from = copy.files.find(name);
      if (from == copy.files.end()) continue;
      r.replaced[name] = FileExists(path) ? std::optional(FileBytes(path)) : std::nullopt;
      PutFileBytes(path, from->second);
    }
    restore_ = r;
  }

  // ---- Judging an open ----

  // Opens the folder on a working disk and judges what it serves; true
  // when the history goes on with the folder open (cursors on every table).
  bool JudgedOpen(const std::string& why) {
    const std::string context = ContextOf(why);
    const auto before = FolderFiles();
    Watch(false);
    const TffResult r = OpenFolder(data_);
    if (r != 0) {
      const std::string words = ffTakeResultText(r);
      engine_.reset();
      return Refused(context, Changes(before, FolderFiles()), words);
    }
    return JudgeOpened(context, before);
  }

  std::string ContextOf(const std::string& why) const {
    std::string context = breakPending_     ? "after a journal was taken"
                          : putBackPending_ ? (putBackAll_ ? "after a put-back" : "after a partial put-back")
                          : restore_        ? (restore_->withMark ? "after a restore with the mark" : "after a restore")
                                            : "after a crash";
    if (!why.empty()) context += ", " + why;
    return context;
  }

  // Judges the folder an open answered for, `before` what it held then.
  bool JudgeOpened(const std::string& context, const std::map<std::string, std::vector<Byte>>& before) {
    TffRecoveryReport report;
    engine_->DatabaseRecovery(db_, report);
    if (std::getenv("QUORVEL_SIM_TRACE")) Trace(context, before, report);
    std::string what;
    const auto tablesBefore = TableFilesOf(before);
    const ::Outcome read = ReadAll(what);
    if (read == ::Outcome::Refused && what.rfind("table open answered", 0) == 0) {
      const std::string words = what + ": " + ffTakeResultText(std::atoi(what.c_str() + 20));
      engine_.reset();
      return Refused(context, Changes(tablesBefore, TableFilesOf(FolderFiles())), words);
    }
    if (read != ::Outcome::Exact) {
      Fail("a table served torn " + context, what);
      return false;
    }
    const State held = ReadState();
    if (!Judge(context, held, report, JournalsWaited(before))) return false;
    breakPending_ = putBackPending_ = false;
    restore_.reset();
    return true;
  }

  std::map<std::string, std::vector<Byte>> TableFilesOf(const std::map<std::string, std::vector<Byte>>& files) {
    std::map<std::string, std::vector<Byte>> t;
    for (const auto& [name, bytes] : files) {
      if (name.size() > 4 && name[0] == 'T' && name.find('.') == 2) t[name] = bytes;
    }
    return t;
  }

  // What a judged open found and did, for a person reading a shrunk
  // history (QUORVEL_SIM_TRACE).
  void Trace(const std::string& context, const std::map<std::string, std::vector<Byte>>& before,
             const TffRecoveryReport& report) {
    std::cout << "step " << step_ << ", open " << context << "\n  files:";
    for (const auto& [name, bytes] : before) std::cout << " " << name << "(" << bytes.size() << ")";
    std::cout << "\n  model: " << pending_.size() << " waiting, " << (inflight_ ? "one cut short, " : "")
              << (aside_ ? std::to_string(aside_->commits.size()) + " set aside" : std::string("none aside"))
              << "\n  report: lost " << report.lostCommits << (report.keptAsideSuperseded ? " (superseded)" : "")
              << "; replayed";
    for (const std::string& f : report.replayed) std::cout << " " << ExtractFileName(f);
    std::cout << "; kept aside";
    for (const std::string& f : report.keptAside) std::cout << " " << ExtractFileName(f);
    std::cout << "; foreign";
    for (const TffForeignFile& f : report.foreign) std::cout << " " << ExtractFileName(f.file);
    std::cout << "\n" << std::flush;
  }

  // The files that differ between two sights of the folder, with how. The
  // file an open makes to learn whether the folder keeps modes is its own
  // scratch: one a killed open left may go at any open.
  static std::string Changes(const std::map<std::string, std::vector<Byte>>& before,
                             const std::map<std::string, std::vector<Byte>>& after) {
    std::string d;
    for (const auto& [name, bytes] : before) {
      if (name == "FFMODES.TMP") continue;
      const auto it = after.find(name);
      if (it == after.end()) d += " " + name + " removed;";
      else if (it->second != bytes) d += " " + name + " rewritten;";
    }
    for (const auto& [name, bytes] : after) {
      if (before.count(name) == 0 && name != "FFMODES.TMP") d += " " + name + " made;";
    }
    return d;
  }

  State ReadState() {
    State s{};
    std::vector<Byte> rec(size_t(dict_->GetRecordLength()));
    for (int t = 0; t < kTables; ++t) {
      const TffCursorID c = cursors_[size_t(t)];
      engine_->CursorSwitchToIndex(c, "ByID", 0, false);
      engine_->CursorSetToBegin(c);
      while (engine_->RecordGetNext(c, ffsltNone, rec.data()) == 0) {
        Integer id = 0, gen = 0;
        dict_->GetRecordField(0, rec.data(), &id);
        dict_->GetRecordField(1, rec.data(), &gen);
        if (id >= 1 && id <= kRecords) s[size_t(t)][size_t(id)] = gen;
      }
    }
    return s;
  }

  bool Refused(const std::string& context, const std::string& changed, const std::string& words) {
    Count("refused");
    if (!changed.empty()) {
      Fail("a refused open changed the folder " + context, changed + "; " + words);
      return false;
    }
    const bool promised = PutBackPromised();
    if (restore_) {
      // The person takes the restore back.
      for (const auto& [name, bytes] : restore_->replaced) {
        if (bytes) PutFileBytes(data_ + "/" + name, *bytes);
        else std::filesystem::remove(data_ + "/" + name);
      }
      restore_.reset();
      return JudgedOpen("the restore taken back");
    }
    if (breakPending_ && TakenJournalInTables()) {
      // A checkpoint cut short before its mark wrote the commits of the
      // journal taken into the tables: without it the journals before it
      // cannot be replayed over them, nor the tables served as they are
      // (their blocks may be torn where the power cut took writes), and
      // the open refuses, writing nothing, as the README says of tables
      // that do not fit the waiting journals. The person gives the
      // journal back, and every save comes back.
      GiveBackTaken();
      return JudgedOpen("the journal given back");
    }
    if (putBackPending_ && !promised) {
      // The person moves the journals put back out again.
      for (const std::string& f : putBack_) std::filesystem::remove(f);
      DropAside();
      putBackPending_ = false;
      return JudgedOpen("the put-back taken out again");
    }
    Fail(std::string(promised ? "a put-back no save wrote over was refused " : "an open was refused ") + context,
         words);
    return false;
  }

  // Whether a commit of the journal file taken (its bytes as they waited)
  // reached a table file on disk: a header at or past the first of them,
  // or a block the header counts stamped at or past it and newer than the
  // header (the header goes last, and the kill came first). Every file of a
  // table counts, its indexes and BLOBs too, and a rebuild's copy.
  bool TakenJournalInTables() {
    if (!aside_) return false;
    const std::vector<Byte> bytes = OthersFile(aside_->way)       ? FileBytes(aside_->original)
                                    : aside_->way == Way::Damaged  ? aside_->intact
                                                                   : FileBytes(aside_->movedTo);
    std::optional<DWORD> first;
    for (const TffJournalEntry& e : ffParseJournalFile(bytes).journals) {
      if (e.complete && (!first || Integer(e.LSN() - *first) < 0)) first = e.LSN();
    }
    if (!first) return false;
    std::set<std::string> tables;  // the data files' names, without ".FF2"
    for (const auto& f : std::filesystem::directory_iterator(data_)) {
      if (f.path().extension() == ".FF2") tables.insert(f.path().stem().string());
    }
    for (const auto& f : std::filesystem::directory_iterator(data_)) {
      if (tables.count(f.path().stem().string()) == 0) continue;
      const std::vector<Byte> bytes = FileBytes(f.path().string());
      if (bytes.size() < size_t(ffhdr::UsedBlocks + 4) || ffGetDW(bytes.data(), 0) != ffc_SigHeaderBlock) continue;
      const DWORD header = ffGetDW(bytes.data(), ffhdr::LSN);
      if (Integer(header - *first) >= 0) return true;
      const size_t size = ffGetDW(bytes.data(), ffhdr::BlockSize);
      const DWORD used = ffGetDW(bytes.data(), ffhdr::UsedBlocks);
      if (size < 4096 || ffGetDW(bytes.data(), ffhdr::Encrypted) != 0) continue;
      for (DWORD n = 1; n < used && (n + 1) * size <= bytes.size(); ++n) {
        const Byte* b = bytes.data() + n * size;
        const DWORD lsn = ffGetDW(b, ffhdr::LSN);
        if (ffGetDW(b, ffhdr::ThisBlock) == n && lsn > header && Integer(lsn - *first) >= 0) return true;
      }
    }
    return false;
  }

  // The journal file taken goes back as it waited; nothing is lost.
  void GiveBackTaken() {
    switch (aside_->way) {
      case Way::MovedOut: ASSERT_EQ(std::rename(aside_->movedTo.c_str(), aside_->original.c_str()), 0); break;
      case Way::OtherUsers:
      case Way::Unreadable: fs_.GiveBack(aside_->original); break;
      case Way::Damaged:
        PutFileBytes(aside_->original, aside_->intact);
        std::filesystem::remove(aside_->movedTo);
        break;
    }
    aside_.reset();
    breakPending_ = false;
  }

  // A candidate for what the folder holds, and the lost commits an open
  // may report for it.
  struct Candidate {
    State state;
    std::vector<Integer> lost;  // counts a right report may give
    bool more = false;          // or more than the least of them
    std::string label;
    size_t kept = 0;            // of pending_, or of the put-back commits
    bool inflight = false;
    size_t from = 0;            // the first put-back commit brought back (kept: past the last)
  };

  // Whether a journal waited in the folder `files` held: a file with a
  // complete journal in it (not a spare, an empty file, or what a death
  // left of the commit it cut short).
  static bool JournalsWaited(const std::map<std::string, std::vector<Byte>>& files) {
    return std::any_of(files.begin(), files.end(), [](const auto& f) {
      if (ExtractFileExt(f.first) != std::string(".") + ffcJournalExt) return false;
      const TffJournalFile j = ffParseJournalFile(f.second);
      return std::any_of(j.journals.begin(), j.journals.end(), [](const TffJournalEntry& e) { return e.complete; });
    });
  }

  // `waited`: a journal waited in the folder as the open found it.
  bool Judge(const std::string& context, const State& held, const TffRecoveryReport& report, bool waited) {
    std::vector<Candidate> cands;
    const size_t P = pending_.size();
    const Integer inflightLost = inflight_ ? 1 : 0;
    const bool promised = PutBackPromised();
    if (putBackPending_ && aside_) {
      const size_t A = aside_->commits.size();
      for (size_t q = A + 1; q-- > 0;) {
        // A later save wrote over them: they cannot all come back. Where
        // an earlier put-back brought every one the model knows back (A
        // is 0), the files left are copies of replayed journals or hold
        // commits that left no trace in the records (`untold`): the folder
        // stays as the later saves left it, whatever the open counts.
        if (q == A && A > 0 && aside_->written) continue;
        bool more = false;
        const Integer n = Counted(aside_->commits, q, A, more);
        const Integer unacknowledged = aside_->unacknowledged ? 1 : 0;
        std::vector<Integer> lost;
        const Integer over = aside_->untold + aside_->heldAgain;
        for (Integer k = putBackAll_ ? n : 0; k <= n + inflightLost + unacknowledged + over; ++k) {
          lost.push_back(k);
        }
        const char* label = q == A ? "put back" : "put back in part";
        for (bool withIt : {false, true}) {
          // The commit a death cut short comes back only where no later
          // save wrote its tables; without it, the acknowledged ones may
          // come back all the same: its journal may be in no file set aside.
          if (withIt && (!aside_->unacknowledged || q < A || aside_->writtenUnheard)) continue;
          State s = Applied(base_, aside_->commits, 0, q);
          if (withIt) Apply(s, *aside_->unacknowledged);
          s = Applied(s, pending_);
          cands.push_back({s, lost, more, label, q, false});
          if (inflight_) {
            Apply(s, *inflight_);
            cands.push_back({s, lost, more, label, q, true});
          }
        }
      }
      if (!putBackAll_) AddPutBackWithoutItsStart(cands, inflightLost);
    } else {
      if (rolledBack_) {
        // The start-up check answered Rollback of the fail-safe saves that
        // waited: exactly the state before the first of them, none of
        // them kept (nor the one a death cut short), nothing counted lost.
        const auto first = std::find_if(pending_.begin(), pending_.end(), [](const SimCommit& c) { return c.failSafe; });
        const size_t f = size_t(first - pending_.begin());
        cands.push_back({Applied(base_, pending_, 0, f), {0}, false, "rolled back", f, false});
      }
    }
    // A check killed after its question may have written them back, or
    // left them to this open, which writes them forward.
    if (!(putBackPending_ && aside_) && (!rolledBack_ || checkDied_)) {
      for (size_t p = P + 1; p-- > 0;) {
        State s = Applied(base_, pending_, 0, p);
        bool more = false;
        const Integer n = Counted(pending_, p, P, more);
        std::vector<Integer> lost;
        if (p == P) {
          // A journal taken may hold only the commit a death cut short,
          // which an open cannot tell from an acknowledged one.
          lost = {0};
          if (breakPending_) lost.push_back(inflightLost);
          // Every file put back after a check that told nobody, but for a
          // second name the person removed (as the README says) once the
          // check set it aside: gone, it tells nothing, and the check's own
          // count stands in for it (rule 31 of the commit protocol), a
          // loss told again rather than short.
          for (Integer k = 1; linkPutBackAfterCheck_ && k <= Integer(P) + inflightLost; ++k) lost.push_back(k);
        } else {
          lost = {n, n + inflightLost};
          if (lastFileCommits_ > 0) lost.push_back(std::max<Integer>(0, n - lastFileCommits_));
        }
        cands.push_back({s, lost, more, p == P ? "exact" : "set aside", p, false});
        if (inflight_ && p == P) {
          Apply(s, *inflight_);
          cands.push_back({s, lost, more, "exact", p, true});
        }
      }
      if (restore_ && restore_->withMark && !waited) {
        // A table restored with the copy's FFSTRAN.CFG into a folder where
        // no journal waits (saves a checkpoint wrote, a pack cut short, a
        // commit a death cut short before its journal was whole): it
        // agrees with the record, and only the other tables' headers can
        // tell a later save that wrote it with them (refused then).
        State s = Applied(base_, pending_);
        s[size_t(restore_->table)] = restore_->state[size_t(restore_->table)];
        cands.push_back({s, {0}, false, "served as restored", P, false});
      }
    }
    // The state may fit several candidates (a later commit wrote over what
    // a lost one wrote): the report must fit one of them.
    // With the loss the start-up check told; one that died after its
    // dialog may have left the decision to the next open, which tells it
    // again.
    const Integer got = report.lostCommits + toldByCheck_;
    const Candidate* match = nullptr;
    const Candidate* sameState = nullptr;
    for (const Candidate& c : cands) {
      if (c.state != held) continue;
      if (!sameState) sameState = &c;
      auto counts = [&](Integer n) {
        return std::find(c.lost.begin(), c.lost.end(), n) != c.lost.end() ||
               (c.more && n >= *std::min_element(c.lost.begin(), c.lost.end()));
      };
      bool fits = counts(got) || (toldAgain_ > 0 && counts(got - toldAgain_));
      if (checkDied_ && toldByCheck_ > 0) {
        fits = fits || counts(got - toldByCheck_) || (toldAgain_ > 0 && counts(got - toldByCheck_ - toldAgain_));
      }
      if (fits) {
        match = &c;
        break;
      }
    }
    if (!sameState) {
      Fail("the folder holds no state the acknowledged commits allow " + context, Differences(held, cands));
      return false;
    }
    if (!match && sameState->label == "put back in part" && promised) match = sameState;
    if (!match) {
      const Integer want = sameState->lost.front();
      const std::string how = got == 0 ? "a loss went uncounted" : got > want ? "counted over" : "counted under";
      Fail(how + " (" + sameState->label + ") " + context,
           "lostCommits " + std::to_string(report.lostCommits) +
               (toldByCheck_ > 0 ? " and " + std::to_string(toldByCheck_) + " told by the start-up check" : "") +
               ", the model says " + std::to_string(want) +
               (report.keptAsideSuperseded ? ", set aside as superseded" : ""));
      return false;
    }
    // A loss the engine could not count (a file it may not read) is told
    // all the same: by the start-up check, or by this open.
    if (match->label == "set aside" && breakPending_ && aside_ && aside_->way == Way::Unreadable && match->kept < P &&
        !checkTold_ && ffUnrecoveredWords(fs_, data_, report).empty()) {
      Fail("a loss went untold " + context, std::to_string(P - match->kept) + " commit(s) in a file the engine may "
           "not read, lostCommits " + std::to_string(report.lostCommits));
      return false;
    }
    if (match->label == "set aside" && !breakPending_) {
      Fail("acknowledged commits lost " + context, std::to_string(P - match->kept) + " of " + std::to_string(P));
      return false;
    }
    if (match->label == "put back in part" && promised) {
      Fail("a put-back no save wrote over was set aside again " + context,
           std::to_string(aside_->commits.size() - match->kept) + " commit(s) not brought back, lostCommits " +
               std::to_string(got));
      return false;
    }
    Count(match->label == "exact" ? "exact" : match->label == "set aside" ? "set aside" : match->label);
    // The model follows what was judged right.
    base_ = held;
    if (match->label == "set aside") {
      aside_->commits.assign(pending_.begin() + long(match->kept), pending_.end());
    } else if (match->label == "exact" && breakPending_ && aside_) {
      // Nothing the model knows was lost; the journal taken may still hold
      // a rebuild's commits.
      aside_->commits.clear();
      for (const SimCommit& c : pending_)
        if (c.rebuild) aside_->commits.push_back(c);
    } else if (putBackPending_ && aside_) {
      if (putBackAll_) {
        // Set aside again or brought back: what is left of them the person
        // gives up, so that no later put-back brings them in again.
        DropAside();
      } else {
        // The fewest brought back that the state allows: those above them
        // may as well be waiting still.
        size_t fewest = match->kept;
        for (const Candidate& c : cands) {
          if (c.state == held && c.from == match->from) fewest = std::min(fewest, c.kept);
        }
        aside_->untold += Integer(match->kept - fewest);
        // A later save overtakes only the commits that may still wait:
        // one to a table only those brought back wrote leaves the rest to
        // come back.
        aside_->tables.clear();
        for (size_t i = 0; i < aside_->commits.size(); ++i) {
          if (i < match->from || i >= fewest) aside_->commits[i].AddTables(aside_->tables);
        }
        aside_->commits.erase(aside_->commits.begin() + long(match->from),
                              aside_->commits.begin() + long(match->kept));
        // The damaged copy put back later counts from its own journal on:
        // those brought back here lie between it and the rest, and later
        // saves may write over them, so nothing tells them from lost ones.
        if (aside_->way == Way::Damaged) aside_->heldAgain += Integer(match->kept - match->from);
      }
    }
    if (aside_ && breakPending_ && inflight_ && !match->inflight) aside_->unacknowledged = inflight_;
    if (aside_ && breakPending_ && (aside_->way == Way::Damaged || takenLinked_)) {
      aside_->heldAgain = takenFileCommits_;
      aside_->heldJournals = takenFileJournals_;
      aside_->heldWrittenTables.clear();
    }
    if (aside_) {
      for (const SimCommit& c : aside_->commits) c.AddTables(aside_->tables);
      // The commit the killed session never heard of may be in the files
      // set aside too: a later save to its tables overtakes them as well
      // when it is, and only it when its journal never reached a file.
      if (aside_->unacknowledged) {
        aside_->unacknowledged->AddTables(aside_->unheardTables);
      }
      for (int t : aside_->tables) aside_->unheardTables.erase(t);
    }
    pending_.clear();
    inflight_.reset();
    lastFileCommits_ = takenFileCommits_ = 0;
    // The check cleared what it told, or this open told it again.
    toldAgain_ = report.lostCommits;
    toldByCheck_ = 0;
    checkDied_ = checkTold_ = linkPutBackAfterCheck_ = rolledBack_ = false;
    return true;
  }

  // A partial put-back without the first of the commits set aside: the
  // open may replay the files given back as a chain found without its
  // start (rule 34 of the commit protocol) where the tables they write
  // hold exactly the state they continue, that is where no commit still
  // aside before them wrote one of those tables. Their commits come back,
  // the ones still aside stay told lost: each table's history stays
  // whole, as the README promises of saves to other tables. A commit
  // that writes a table an earlier one still aside wrote never comes
  // back without it.
  void AddPutBackWithoutItsStart(std::vector<Candidate>& cands, Integer inflightLost) const {
    const std::vector<SimCommit>& cs = aside_->commits;
    const size_t A = cs.size();
    const Integer unacknowledged = aside_->unacknowledged ? 1 : 0;
    // The commit a death cut short may follow them in the last file, as
    // in a put-back from the first.
    const SimCommit* const cut = aside_->unacknowledged ? &*aside_->unacknowledged : nullptr;
    std::set<int> cutTables;
    if (cut) cut->AddTables(cutTables);
    std::set<int> missing;  // the tables of cs[0, j)
    for (size_t j = 1; j < A; ++j) {
      cs[j - 1].AddTables(missing);
      std::set<int> back;  // the tables of cs[j, q)
      for (size_t q = j + 1; q <= A; ++q) {
        cs[q - 1].AddTables(back);
        if (std::any_of(back.begin(), back.end(), [&](int t) { return missing.contains(t); })) break;
        // A later save to a table of theirs: the last of them cannot come
        // back; one to the tables of those still aside before them alone
        // leaves them to.
        if (q == A && std::any_of(back.begin(), back.end(), [&](int t) { return aside_->writtenTables.contains(t); })) {
          continue;
        }
        bool more = false;
        const Integer n = Counted(cs, 0, j, more) + Counted(cs, q, A, more);
        std::vector<Integer> lost;
        for (Integer k = 0; k <= n + inflightLost + unacknowledged + aside_->untold + aside_->heldAgain; ++k) {
          lost.push_back(k);
        }
        const bool withCut = cut && q == A && !aside_->writtenUnheard &&
                             std::none_of(cutTables.begin(), cutTables.end(), [&](int t) { return missing.contains(t); });
        for (bool withIt : {false, true}) {
          if (withIt && !withCut) continue;
          State s = Applied(base_, cs, j, q);
          if (withIt) Apply(s, *cut);
          s = Applied(s, pending_);
          cands.push_back({s, lost, more, "put back in part without its start", q, false, j});
          if (inflight_) {
            Apply(s, *inflight_);
            cands.push_back({s, lost, more, "put back in part without its start", q, true, j});
          }
        }
      }
    }
  }

  // Where the folder differs from the nearest state the model allows.
  std::string Differences(const State& held, const std::vector<Candidate>& cands) {
    std::string best;
    size_t fewest = SIZE_MAX;
    for (const Candidate& c : cands) {
      std::string d;
      size_t n = 0;
      for (int t = 0; t < kTables; ++t) {
        for (Integer id = 1; id <= kRecords; ++id) {
          if (held[size_t(t)][size_t(id)] != c.state[size_t(t)][size_t(id)]) {
            ++n;
            d += " T" + std::to_string(t) + "#" + std::to_string(id) + " holds " +
                 std::to_string(held[size_t(t)][size_t(id)]) + " not " + std::to_string(c.state[size_t(t)][size_t(id)]);
          }
        }
      }
      if (n < fewest) fewest = n, best = "nearest (" + c.label + "):" + d;
    }
    return best;
  }

  void Count(const std::string& verdict) {
    if (out_) ++out_->verdicts[verdict];
  }
  void Fail(const std::string& fault, const std::string& detail) {
    if (!out_ || out_->failure) return;
    out_->failure = Judgement{Judgement::Failed, fault, detail};
    out_->failedAt = step_;
    ++out_->verdicts["failed"];
  }

  struct Restored {
    int table = 0;
    bool withMark = false;
    State state{};
    std::map<std::string, std::optional<std::vector<Byte>>> replaced;
  };

  // The start of the second names a history gives journals and
  // FFSTRAN.CFG: no file of the engine's begins so.
  static constexpr const char* kLinkPrefix = "L";

  SimFileSystem fs_;
  std::string kept_;  // where moved-out journals and intact copies wait
  // The model: the state every open must hold at least, the commits
  // acknowledged since the last judged open, the one a death cut short,
  // and the commits set aside that may come back.
  State base_{};
  std::vector<SimCommit> pending_;
  std::optional<SimCommit> inflight_;
  std::optional<Aside> aside_;
  bool breakPending_ = false;   // a journal was taken since the last judged open
  Integer takenFileCommits_ = 0;  // the commits of the taken journal file
  std::vector<std::set<int>> takenFileJournals_;  // the tables each of its journals writes
  bool takenLinked_ = false;      // it has a second name in the folder
  Integer lastFileCommits_ = 0;   // the same when it was the last file
  // The loss the last judged open told: until a save of its session answers
  // or the session closes, the files' decision stays (rule 28 of the commit
  // protocol), and a death before that has the next open tell it again, on
  // top of its own: again rather than never.
  Integer toldAgain_ = 0;
  // The loss the server's start-up check before the next judged open told
  // the administrator, and whether that check died.
  Integer toldByCheck_ = 0;
  bool checkDied_ = false;
  bool checkTold_ = false;  // its dialog of the loss was answered
  bool restartIds_ = false;
  bool linkGiven_ = false;  // the journal taken came with a second name
  bool linkPutBackAfterCheck_ = false;  // and every file went back after a check
  // That check answered Rollback to the question of journals with before
  // images, and did not refuse.
  bool rolledBack_ = false;
  bool putBackPending_ = false;
  bool putBackAll_ = false;
  std::vector<std::string> putBack_;  // the names given back
  std::optional<Restored> restore_;
  std::vector<Copy> copies_;          // the first, and the newest clean close
  Integer nextGen_ = 1;
  HistoryOutcome* out_ = nullptr;
  size_t step_ = 0;
};

// QUORVEL_SIM_KINDS: every kind (unset or "all"), those CI runs
// ("passing"), or the kinds whose numbers in Kind it lists ("0146").
Kinds KindsFromEnvironment() {
  const char* text = std::getenv("QUORVEL_SIM_KINDS");
  Kinds kinds = AllKinds();
  if (text && std::string(text) == "passing") {
    kinds &= ~kKindsAwaitingFixes;
  } else if (text && std::string(text) != "all") {
    kinds.reset();
    for (const char* k = text; *k; ++k) {
      if (*k >= '0' && *k < char('0' + int(Kind::Count))) kinds.set(size_t(*k - '0'));
    }
  }
  return kinds;
}

std::string Summary(const std::map<std::string, int>& verdicts) {
  std::string s;
  for (const auto& [v, n] : verdicts) s += (s.empty() ? "" : ", ") + v + " " + std::to_string(n);
  return s;
}

// Fixed seeds over the kinds the engine passes: every judged open exact,
// set aside with the right count, or refused with no byte changed.
TEST_F(Simulation, FixedSeedsKeepEveryAcknowledgedCommit) {
  const Kinds kinds = AllKinds() & ~kKindsAwaitingFixes;
  // The kinds the simulation began with: the seeds of the long runs that
  // found faults give the same histories with them.
  const Kinds first = KindsOf({Kind::Kills, Kind::PowerCuts, Kind::SetAside, Kind::PutBacks, Kind::Packs,
                               Kind::Restores, Kind::OtherTables}) &
                      ~kKindsAwaitingFixes;
  std::map<std::string, int> verdicts;
  struct SeedRun {
    uint64_t seed;
    int sessions;
    const Kinds* kinds;
  };
  const SeedRun runs[] = {
      // Histories that kill sessions inside their saves, packs and opens.
      {8, 6, &kinds}, {9, 6, &kinds}, {11, 6, &kinds},
      // The first seeds of two long runs, with every kind.
      {424242, 8, &kinds}, {868686, 8, &kinds},
      // Seeds of those long runs that found faults: restores with the
      // folder's record while journals waited, put-backs after saves to a
      // killed session's tables, an intact copy of a damaged journal.
      {424367, 8, &first}, {424383, 8, &first}, {868709, 8, &first}, {868741, 8, &first}, {868899, 8, &first},
      {868917, 8, &first}};
  for (const SeedRun& r : runs) {
    const std::vector<Step> history = Generate(r.seed, *r.kinds, r.sessions);
    const HistoryOutcome o = Run(history);
    for (const auto& [v, n] : o.verdicts) verdicts[v] += n;
    EXPECT_FALSE(o.failure) << "seed " << r.seed << ", step " << o.failedAt << ": " << o.failure->fault << ": "
                            << o.failure->detail << "\n"
                            << Describe(history);
  }
  // A kind switched on is met by the seeds (pick others when it is not).
  EXPECT_GT(verdicts["exact"], 0) << Summary(verdicts);
  if (Has(kinds, Kind::SetAside)) {
    EXPECT_GT(verdicts["set aside"], 0) << Summary(verdicts);
  }
  if (Has(kinds, Kind::Restores)) {
    EXPECT_GT(verdicts["refused"], 0) << Summary(verdicts);
  }
  if (Has(kinds, Kind::Rollbacks)) {
    EXPECT_GT(verdicts["rolled back"], 0) << Summary(verdicts);
  }
  RecordProperty("verdicts", Summary(verdicts));
}

// A save to all three tables, then both other tables rebuilt (packed or
// restructured), a clean close, and T2 restored from the folder's first
// copy with its FFSTRAN.CFG: the open must not serve T2 without the save
// (refused, or the save counted). The restored record agrees with the
// older T2: only the rebuilt tables' headers tell, which keep the joint
// commits (rule 23 of the commit protocol) of the files they replaced
// (long-run seed 15010).
TEST_F(Simulation, ATableRestoredWithItsMarkAfterTheOthersWereRebuiltIsNotServedOlder) {
  for (const Action::What rebuild : {Action::Restructure, Action::Pack}) {
    SCOPED_TRACE(rebuild == Action::Pack ? "packed" : "restructured");
    std::vector<Step> h(3);
    Action save;
    save.writes = {{0, 10}, {0, 9}, {1, 3}, {2, 8}};
    h[0].actions.push_back(save);
    for (int t : {0, 1}) {
      Action a;
      a.what = rebuild;
      a.table = t;
      h[0].actions.push_back(a);
    }
    h[1].what = Step::Restore;
    h[1].table = 2;
    h[1].withMark = true;
    Action later;
    later.writes = {{0, 3}};
    h[2].actions.push_back(later);
    const HistoryOutcome o = Run(h);
    EXPECT_FALSE(o.failure) << "step " << o.failedAt << ": " << o.key() << ": " << o.failure->detail << "\n"
                            << Describe(h);
  }
}

// Shrunk histories of faults the long run found (seeds 424242 and 868686
// on), as it printed them: each must now pass.
TEST_F(Simulation, ShrunkHistoriesOfFoundFaultsPass) {
  const ShrunkCase cases[] = {
      // A pack's journal waits; T1 and the folder's record come back from
      // the first copy. Both agree, and the journal writes no T1: only its
      // number, past every number the old FFSTRAN.CFG allowed, tells that
      // the record is older than the journals (refused, as the README
      // says), where the open served T1 without its acknowledged save.
      {"restored with its record while a pack's journal waits",
       R"(0. session: open (judged); pack T1; save T1#11 T1#1; power cut at operation 93333
          1. session: open (judged); pack T0; killed at operation 131
          2. T1 restored from the oldest copy with its FFSTRAN.CFG
          3. session: open power cut at operation 37, then open (judged); pack T0; power cut at operation 33262)"},
      // A pack cut short left a spare journal file, no journal: T2, which
      // only saves of its own wrote since the copy, is served as the copy
      // holds it, as into a folder closed cleanly.
      {"restored with its record where only a spare journal file is left",
       R"(0. session: open (judged); save T2#11 T2#8; save T0#1 T1#3 T1#11 T2#2; power cut at operation 99323
          1. the last waiting journal made another user's
          2. session: open (judged); pack T2; killed at operation 29656
          3. T2 restored from the newest copy with its FFSTRAN.CFG
          4. session: open (judged); save T0#6 T0#7 T1#9 T1#2 T2#11; power cut at operation 27961)"},
      // The commit a death cut short never reached a file: a later save
      // to T1, which only it wrote, leaves the put-back T2 commit to come
      // back.
      {"put back after a save to the tables of a commit never journalled",
       R"(0. session: open (judged); save T0#9 T1#8 T1#7 T2#4; save T0#11 T0#1; clean close
          1. session: open (judged); save T0#6 T1#4 T1#5 T2#11; save T2#10; power cut at operation 94163
          2. session: open (judged); save T0#10 T0#3 T1#4 T2#1 T2#8; save T2#2 T2#9; save T0#9 T1#2 T2#4; killed at operation 90
          3. the middle waiting journal damaged
          4. session: open (judged); save T1#7; power cut at operation 64046
          5. put back 3 set-aside file(s), order 466
          6. session: open (judged); save T0#12 T2#10; power cut at operation 72516)"},
      // The damaged journal file's first commit was replayed; its intact
      // copy, put back after saves wrote over it, is counted whole.
      {"intact copy of a damaged last journal put back after later saves",
       R"(0. session: open (judged); save T0#8 T0#2 T1#10 T1#6 T2#8 T2#2; power cut at operation 18524
          1. session: open (judged); save T0#2 T1#1 T2#6 T2#5; save T2#11; save T0#10; killed at operation 121
          2. the middle waiting journal damaged
          3. session: open (judged); save T0#8 T0#11 T1#9 T2#10 T2#12; clean close
          4. put back every set-aside file(s), order 546
          5. session: open (judged); save T0#7 T1#5 T2#6; killed at operation 60267)"},
      // The journal moved out was replayed under its second name; the
      // file put back after later saves is counted again (the README's
      // one count too high).
      {"journal moved out and replayed under its second name, put back after later saves",
       R"(0. session: open (judged); save T0#12 T0#4 T1#3 T1#4 T2#7; clean close
          1. session: open (judged); save T0#9 T0#9 T1#12 T1#2 T2#7; killed at operation 66
          2. the first waiting journal moved out, the last given a second name in the folder
          3. session: open (judged); save T0#1 T1#2 T2#12 T2#11; clean close
          4. put back 3 set-aside file(s), order 101
          5. session: open killed at operation 69, then open (judged); save T2#5; killed at operation 100000)"},
      // The damaged first journal's intact copy put back first, then the
      // rest: a person does not put the damaged file over the intact copy
      // (the simulation did, and the open could only drop that commit).
      {"intact copy of a damaged first journal put back before the rest",
       R"(0. session: open (judged); save T1#11 T1#9 T2#5 T2#4; save T1#2 T2#12 T2#7; save T1#7 T2#9 T2#5; save T0#12 T0#10 T1#9 T1#12 T2#1; killed at operation 19842
          1. the first waiting journal damaged
          2. session: open (judged); save T1#2 T2#2; power cut at operation 144
          3. put back 3 set-aside file(s), order 945
          4. put back every set-aside file(s), order 247
          5. session: open (judged); save T0#8; killed at operation 100000)"},
      // The intact copy of a damaged first journal put back alone and set
      // aside again by the open (under a numbered name), then every file
      // put back: the simulation left that copy aside (it knew the first
      // name set aside only) or put the damaged file in its place, though
      // it took every commit of the chain for set aside again; the open
      // counted the one commit it did set aside (long-run seeds 994215,
      // 992366, 992625, 992794).
      {"intact copy of a damaged first journal set aside again, then every file put back",
       R"(0. session: open (judged); save T2#12; save T0#2 T1#7 T1#11 T2#7; power cut at operation 231
          1. the first waiting journal damaged
          2. session: open (judged); save T0#1 T0#5 T1#12 T2#2; killed at operation 49655
          3. put back 1 set-aside file(s), order 811
          4. session: open (judged); save T0#4 T0#10 T1#2 T1#11 T2#6 T2#2; killed at operation 125
          5. put back every set-aside file(s), order 807)"},
      // The open that decided to set aside the journals past the damaged
      // one was killed before it moved any: the next open moved them as
      // decided, but read the last one's second name as a journal of its
      // own and counted its commit again (4 for 2).
      {"second name of a journal an open killed before its moves had decided to set aside",
       R"(0. session: open (judged); save T0#10 T1#6 T2#2 T2#6; save T0#12 T1#9 T1#7 T2#12; save T2#9; killed at operation 60238
          1. the middle waiting journal damaged, the last given a second name in the folder
          2. session: open killed at operation 54, then open (judged); restructure T0; killed at operation 43)"},
      // The first journal moved out, put back with the two set aside past
      // it: the open that replays them is killed inside the replay, and
      // the next set the chain aside as overtaken, serving T0 with the
      // blocks the killed open wrote past its header (long-run seeds
      // 991006, 992380): the tables hold part of the chain, and the next
      // open finishes the replay.
      {"put-back open killed inside its replay",
       R"(0. session: open (judged); save T2#5; save T1#11 T1#12; save T0#12 T0#6 T1#8 T2#3; killed at operation 29848
          1. the first waiting journal moved out
          2. session: open (judged); pack T1; killed at operation 145
          3. put back every set-aside file(s), order 397
          4. session: open killed at operation 195, then open (judged); save T1#9; killed at operation 30)"},
      // A damaged first journal put back alone and set aside again as
      // overtaken, then every file put back: an open killed early, and the
      // next counts one commit fewer than the model (long-run seed
      // 5310108).
      {"damaged first journal put back twice, the open after the second killed",
       R"(0. session: open (judged); save T0#11 T0#1; save T2#5; power cut at operation 95021
          1. the first waiting journal damaged
          2. session: open (judged); save T0#1 T1#7 T1#8 T2#9; clean close
          3. put back 1 set-aside file(s), order 539
          4. session: open (judged); save T2#1; killed at operation 100000
          5. put back every set-aside file(s), order 740
          6. session: open killed at operation 99, then open (judged); save T1#2; killed at operation 100000)"},
      // A journal replayed under its second name, put back after a
      // restructure of T0 was cut short past its swap: refused as if
      // FFSTRAN.CFG were behind T0 (long-run seed 770036).
      {"journal replayed under its second name put back beside a table a cut-short restructure swapped in",
       R"(0. session: open (judged); save T1#7 T1#1 T2#10; power cut at operation 62449
          1. the last waiting journal moved out, the last given a second name in the folder
          2. session: open (judged); restructure T0; killed at operation 95689
          3. put back every set-aside file(s), order 969
          4. session: open (judged); save T0#8; killed at operation 100000)"},
      // A dead save's new blocks lay past T0's header when the chain came
      // back: its replay counted them with an earlier journal's header, then
      // kept them for their newer LSN over the chain's later images, and T0
      // was served with a block past its header (long-run seeds 5900093,
      // 6100291, 5200009; the kill inside the open plays no part).
      {"put-back chain replayed over a dead save's blocks",
       R"(0. session: open (judged); save T2#5; save T0#4 T0#6 T1#12 T2#11; save T1#11 T1#3 T2#2; save T0#11; power cut at operation 1525
          1. the first waiting journal damaged, the last given a second name in the folder
          2. session: open (judged); save T0#1 T1#7 T2#6; killed at operation 12
          3. put back every set-aside file(s), order 68
          4. session: open killed at operation 92, then open (judged); save T1#12; killed at operation 44)"},
      {"put-back chain replayed over a dead save's blocks, its start moved out",
       R"(0. session: open (judged); save T0#1 T0#8 T2#7; save T0#10 T0#2 T1#8 T2#11 T2#12; clean close
          1. session: open (judged); save T0#3 T0#11 T1#4 T2#2 T2#9; clean close
          2. session: open (judged); save T0#10 T0#3 T1#11 T2#3 T2#3; power cut at operation 92
          3. session: open (judged); save T2#9; save T0#5 T1#11 T2#9; power cut at operation 77
          4. the first waiting journal moved out, the last given a second name in the folder
          5. session: open (judged); save T0#2 T0#10 T1#10 T2#8; killed at operation 9
          6. put back 3 set-aside file(s), order 4
          7. session: open power cut at operation 152, then open (judged); save T2#6; killed at operation 100000)"},
      {"put-back chain replayed over a dead save's blocks, the open's power cut",
       R"(0. session: open (judged); save T0#3 T1#2 T1#4; killed at operation 118
          1. session: open (judged); save T2#6; save T0#6 T1#12 T2#11; save T0#6 T0#3 T1#6; killed at operation 94627
          2. the first waiting journal made another user's
          3. session: open (judged); save T0#2 T1#10 T1#12 T2#9; killed at operation 19
          4. put back every set-aside file(s), order 466
          5. session: open power cut at operation 339, then open (judged); save T2#5; killed at operation 100000)"},
      // An older chain put back beside a pack's: the open replaying it was
      // killed with T0 in a state of the chain whose header image is a
      // change record, so no id named it; the next open set the chain aside
      // and served T0 with its blocks past the header (long-run seed 5500021).
      {"older chain of header changes, its replay killed",
       R"(0. session: open (judged); save T0#1 T0#12 T2#5 T2#5; save T0#6 T0#5 T1#6 T2#3; save T0#12 T0#2; killed at operation 85607
          1. the middle waiting journal made another user's, FFSTRAN.CFG given a journal's name too
          2. session: open (judged); pack T1; killed at operation 117
          3. put back every set-aside file(s), order 30
          4. session: open killed at operation 188, then open (judged); save T1#7; killed at operation 99)"},
      // The same after saves of the chain the open's mark started, whose
      // checkpoint moved the mark on again: the put-back journal fits no
      // mark, but is numbered before the chain the folder's mark started,
      // so it says nothing of FFSTRAN.CFG's moment. Refused as if
      // FFSTRAN.CFG were behind T0 (long-run seeds 5800025, 6000245,
      // 5400252, 5500171; a pack instead, 6100146).
      {"journal replayed under its second name put back after a cut-short restructure and a later mark",
       R"(0. session: open (judged); save T0#3; power cut at operation 46343
          1. the middle waiting journal moved out, the last given a second name in the folder
          2. session: open (judged); save T1#12 T1#3; restructure T0; killed at operation 67288
          3. put back every set-aside file(s), order 992
          4. session: open killed at operation 98, then open (judged); save T0#10; killed at operation 128)"},
      {"journal replayed under its second name put back after a cut-short pack and a later mark",
       R"(0. session: open (judged); save T0#10 T1#7 T1#12 T2#6; power cut at operation 42967
          1. the last waiting journal moved out, the last given a second name in the folder
          2. session: open (judged); save T0#6 T1#6 T1#5 T2#4; pack T0; killed at operation 72106
          3. put back every set-aside file(s), order 829
          4. session: open killed at operation 31, then open (judged); save T2#3; killed at operation 100000)"},
      // The put-back journal the folder's mark covers, beside the chain
      // that mark started: the open replays the chain, writes its mark and
      // loses power among its removals, the covered file still there. It
      // fitted the new mark no more, and the next open refused FFSTRAN.CFG
      // as behind every table (long-run seed 6300386).
      {"put-back open's power cut leaves a covered journal beside its new mark",
       R"(0. session: open (judged); save T0#5 T0#4 T1#8 T1#5 T2#3; power cut at operation 51227
          1. the first waiting journal moved out, the last given a second name in the folder
          2. session: open (judged); save T0#12 T0#10 T1#4 T1#6 T2#6 T2#1; save T1#2 T1#12; save T0#3 T0#10 T1#5 T2#3; killed at operation 72
          3. put back 3 set-aside file(s), order 907
          4. session: open power cut at operation 374, then open (judged); save T0#7; killed at operation 100000)"},
      // A restructure's checkpoint wrote the middle journal's commit into
      // the tables and lost power before its mark; that journal made
      // another user's, the open cannot replay the ones before it over
      // those tables, nor serve them without it: refused, nothing
      // written, and given back, every save comes back. The simulation
      // took the refusal for a fault (long-run seed 5200006).
      {"journal another user's after a checkpoint cut short wrote its commit",
       R"(0. session: open (judged); save T0#3 T0#1 T1#10 T2#6 T2#12; clean close
          1. session: open (judged); save T0#2; killed at operation 100000
          2. session: open (judged); save T0#11 T2#10; save T0#2 T1#2 T1#5 T2#11; save T0#7 T1#4 T2#12 T2#4; save T2#2 T2#11; clean close
          3. session: open (judged); save T2#4; save T0#12 T1#3 T1#2 T2#6 T2#7; save T0#12 T0#10 T1#11 T2#1 T2#6; clean close
          4. session: open (judged); save T0#7; save T0#10 T1#5 T1#12; save T0#4 T1#11 T2#2; restructure T2; power cut at operation 569
          5. the middle waiting journal made another user's)"},
      // A restructure of T1 dies with its copy's journal waiting, moved out;
      // a restructure of T0 dies with its own copy under the same name. Put
      // back, the journal met the later copy and was set aside again, its
      // commit told lost (long-run seed 5400207): each copy has a name of
      // its own now.
      {"journal of a restructure's copy put back after another restructure's copy took its name",
       R"(0. session: open (judged); restructure T1; killed at operation 129
          1. the last waiting journal moved out
          2. session: open (judged); restructure T0; killed at operation 12
          3. put back 1 set-aside file(s), order 619
          4. session: open killed at operation 239, then open (judged); save T1#4; killed at operation 100000)"},
      // Another user's journal set aside by an open whose session died
      // before its first write, so that the decision stayed; given back,
      // the next open moved it aside again as that decision said (long-run
      // seed 6100042): a decision its open answered with has moved every
      // file, and one found under its name again was put back.
      {"journal set aside as another user's, given back before the decision was cleared",
       R"(0. session: open (judged); pack T0; save T0#7 T0#1 T1#1; killed at operation 34601
          1. the last waiting journal made another user's, the last given a second name in the folder
          2. session: open (judged); restructure T2; killed at operation 2
          3. put back every set-aside file(s), order 55
          4. session: open power cut at operation 327, then open (judged); save T1#1; killed at operation 148)"},
      // Counted one under after a partial put-back and then every file, the
      // open after the second killed early (long-run seed 5100024, found on
      // an earlier main; it passes on the main this row was added to).
      {"partial put-back, then every file, the open after the second killed",
       R"(0. session: open (judged); save T0#4 T0#4 T1#1 T1#7 T2#9; power cut at operation 28
          1. session: open (judged); save T0#9 T0#1 T1#12 T1#8 T2#12 T2#12; save T0#3; killed at operation 69
          2. the first waiting journal damaged, the last given a second name in the folder
          3. session: open (judged); save T0#8 T0#12 T1#10 T2#9 T2#1; power cut at operation 24528
          4. put back 1 set-aside file(s), order 669
          5. session: open (judged); save T1#10; killed at operation 100000
          6. put back every set-aside file(s), order 531
          7. session: open power cut at operation 40, then open (judged); save T2#8; killed at operation 52)"},
      // The intact copy of a file whose damaged last journal (a save to T0)
      // the open could not replay, put back beside a save to T2: its first
      // journal, which the folder's mark covers, wrote T2 too, and the
      // open followed the chain from there and set the T0 save aside again,
      // though no save wrote T0 (long-run seed 10300306).
      {"intact copy of a damaged last journal put back beside a save to a table its covered journal wrote",
       R"(0. session: open (judged); pack T1; save T1#3 T2#2; save T0#10; power cut at operation 21849
          1. the last waiting journal damaged
          2. session: open (judged); save T2#5 T2#9; killed at operation 27576
          3. put back every set-aside file(s), order 165
          4. session: open power cut at operation 93, then open (judged); save T2#8; killed at operation 35)"},
      // The same put back after a clean close, whose mark names the newer
      // chain: the put-back file was followed from its first journal, which
      // the tables held from the open that set the file aside, met the
      // later save to T2 (or T1) and was refused, though no save wrote T0.
      {"intact copy of a damaged last journal put back after a clean close saved a table its first journal wrote",
       R"(0. session: open (judged); pack T1; save T1#3 T2#2; save T0#10; power cut at operation 21849
          1. the last waiting journal damaged
          2. session: open (judged); save T2#5 T2#9; clean close
          3. put back every set-aside file(s), order 165
          4. session: open (judged); clean close)"},
      {"intact copy of a damaged last journal put back after a clean close saved the other table its first journal wrote",
       R"(0. session: open (judged); pack T1; save T1#3 T2#2; save T0#10; power cut at operation 21849
          1. the last waiting journal damaged
          2. session: open (judged); save T1#5; clean close
          3. put back every set-aside file(s), order 165
          4. session: open (judged); clean close)"},
      // A damaged journal's intact copy and the rest put back in part, every
      // commit the model knew of coming back; after later saves the rest
      // (the damaged file, a pack's journal) put back: the folder stays as
      // those saves left it, but the model allowed no state at all once
      // nothing it knew of was left aside (long-run seeds 7500270,
      // 10300398, 10800050; the killed opens play no part).
      {"every commit back from a partial put-back, the rest put back after later saves",
       R"(0. session: open (judged); save T0#8 T0#7 T1#1 T1#4 T2#1 T2#2; save T0#4 T1#7 T1#8 T2#1; clean close
          1. session: open (judged); save T0#7 T1#5 T2#8; save T0#7 T0#7 T1#10 T1#5 T2#3; pack T2; power cut at operation 114
          2. the middle waiting journal damaged
          3. session: open (judged); save T0#12 T0#9 T1#11 T2#12; power cut at operation 15
          4. put back 1 set-aside file(s), order 55
          5. session: open (judged); save T0#9 T0#10 T2#2 T2#8; clean close
          6. put back every set-aside file(s), order 304
          7. session: open power cut at operation 148, then open (judged); save T1#3; killed at operation 100000)"},
      {"every commit back from a partial put-back, the damaged file put back after later saves",
       R"(0. session: open (judged); save T0#4 T1#3 T2#12 T2#8; save T0#1 T1#10 T1#8 T2#12 T2#8; save T0#11 T1#3 T2#2; save T0#10 T0#6 T1#7 T1#11 T2#2; killed at operation 19606
          1. the middle waiting journal damaged
          2. session: open (judged); save T0#2 T0#8 T1#6 T1#5 T2#10; power cut at operation 37
          3. put back 2 set-aside file(s), order 249
          4. session: open (judged); save T0#6 T0#4 T1#3 T2#12 T2#5; killed at operation 44713
          5. put back every set-aside file(s), order 684
          6. session: open power cut at operation 162, then open (judged); save T1#6; killed at operation 125)"},
      {"every commit back from a partial put-back, the damaged first file put back after a later save",
       R"(0. session: open (judged); save T0#4 T1#10 T2#9; save T0#4 T0#2 T1#10 T1#3 T2#1 T2#6; killed at operation 84974
          1. the first waiting journal damaged, the last given a second name in the folder
          2. session: open (judged); save T0#7 T0#9 T1#2 T1#3; power cut at operation 30
          3. put back 2 set-aside file(s), order 508
          4. session: open (judged); save T1#10; killed at operation 100000
          5. put back every set-aside file(s), order 129
          6. session: open killed at operation 386, then open (judged); save T2#9; killed at operation 100000)"},
      // The first journal (of T0) put back alone and replayed, a save to T0,
      // then the next (of T1 alone) put back: no later save wrote T1, and
      // its commit comes back, but the model took the save to T0 for one
      // over it too (a history written to show it).
      {"partial put-back, a save to the tables of those brought back only, then the rest",
       R"(0. session: open (judged); save T0#4 T0#2 T0#10 T0#12; save T1#10 T1#3 T1#9 T1#12; killed at operation 100000
          1. the first waiting journal moved out
          2. session: open (judged); clean close
          3. put back 1 set-aside file(s), order 1
          4. session: open (judged); save T0#3; clean close
          5. put back every set-aside file(s), order 1
          6. session: open (judged); clean close)"},
      // The second journal (of T0 alone) put back without the first (of
      // T1 alone), still another user's: the open replays it as a chain
      // found without its start, its table holding exactly the state it
      // continues, and the first's commit stays told lost. The model
      // wanted the commits back from the oldest on (long-run seed
      // 11200533).
      {"journal put back without the one before it, which wrote other tables",
       R"(0. session: open (judged); pack T0; save T1#5; save T0#11 T0#9; save T0#9 T1#10; save T0#5 T1#11 T1#2 T2#7 T2#7; power cut at operation 41094
          1. the first waiting journal made another user's, FFSTRAN.CFG given a journal's name too
          2. session: open (judged); save T0#3 T0#7; killed at operation 17
          3. put back 1 set-aside file(s), order 888
          4. session: open killed at operation 86, then open (judged); save T0#10; killed at operation 62)"},
      // The same with the first journal (of T0) moved out and the second
      // (of T1) put back alone (a history written to show it).
      // The same after a pack of another table and a save to the table of
      // the journal still aside: no save wrote the table of the one put
      // back, which comes back (long-run seed 12500400).
      {"journal put back without the one before it, after a save to that one's table",
       R"(0. session: open (judged); save T0#12 T1#3 T1#10 T2#8; killed at operation 79278
          1. session: open (judged); save T0#9 T0#8; save T1#4; power cut at operation 53
          2. the first waiting journal damaged
          3. session: open (judged); pack T2; save T0#2; clean close
          4. put back 1 set-aside file(s), order 655
          5. session: open power cut at operation 203, then open (judged); save T0#3; killed at operation 100000)"},
      {"journal put back without the moved-out one before it, which wrote another table",
       R"(0. session: open (judged); save T0#5; save T1#11 T1#9; killed at operation 41094
          1. the first waiting journal moved out
          2. session: open (judged); clean close
          3. put back 1 set-aside file(s), order 3
          4. session: open (judged); clean close)"},
      // An intact copy put back beside a newer chain that writes T1: the
      // copy's first journal, which an open replayed before it set the
      // file aside, wrote T1 too, and the tables hold it; the save to T0
      // after it, which no save wrote over, comes back (a history written
      // to show it).
      {"older chain put back beside a newer one, its held head writing the newer one's table",
       R"(0. session: open (judged); pack T1; save T1#3 T2#2; save T0#10; power cut at operation 21849
          1. the last waiting journal damaged
          2. session: open (judged); save T1#5; clean close
          3. session: open (judged); save T1#7; killed at operation 2000
          4. put back every set-aside file(s), order 165
          5. session: open (judged); clean close)"},
      // The start-up check (or an open) killed after it recorded its
      // set-aside decision, before or inside its replay of the chain's
      // head, which lies in the file the decision sets aside: the next
      // open followed the decision, moved the file unread and told 2 lost
      // of 4, or served the tables the replay had begun as they were (a
      // history a reviewer found; the open's kill points 66-75).
      // The damaged copy of a journal put back after a partial put-back
      // brought back its intact copy and the journal after it, and later
      // saves wrote over both: the open counts from the damaged journal on,
      // over the one brought back too (long-run seed 16601082).
      {"damaged copy put back after a partial put-back brought back the journal after it",
       R"(0. session: open (judged); save T0#2 T0#9 T2#6 T2#3; power cut at operation 28114
          1. session: server check, then open (judged); save T0#2 T0#2 T1#3 T1#8; save T0#3 T0#7 T2#9 T2#11; save T2#6; power cut at operation 136
          2. the first waiting journal damaged
          3. session: server check, then open (judged); save T0#1; killed at operation 6
          4. put back 2 set-aside file(s), order 75
          5. session: open (judged); save T0#11 T1#2 T1#1 T2#5 T2#7; clean close
          6. put back every set-aside file(s), order 173
          7. session: open killed at operation 193, then open (judged); save T0#11; killed at operation 11)"},
      {"start-up check killed between its decision and its replay",
       R"(0. session: open (judged); save T0#1; save T1#2; save T2#3; save T0#4; killed at operation 100000
          1. the middle waiting journal damaged
          2. session: server check killed at operation 8, then open (judged); clean close)"},
      {"start-up check killed inside its replay, after its decision",
       R"(0. session: open (judged); save T0#1; save T1#2; save T2#3; save T0#4; killed at operation 100000
          1. the middle waiting journal damaged
          2. session: server check killed at operation 20, then open (judged); clean close)"},
      {"open killed inside its replay, after its decision",
       R"(0. session: open (judged); save T0#1; save T1#2; save T2#3; save T0#4; killed at operation 100000
          1. the middle waiting journal damaged
          2. session: open killed at operation 70, then open (judged); clean close)"},
      // A put-back open, older chains among the files it sets aside,
      // killed between the mark that covers its replay and the record of
      // its decision: the tables were ahead of the folder's record, and the
      // next open, finding files still to set aside past a mark they do not
      // fit, took FFSTRAN.CFG for one put back from a backup and refused
      // (long-run seed 21600043, the open's kill points 194-197).
      {"put-back open killed between its mark and its decision, older chains waiting",
       R"(0. session: open (judged); save T1#7 T1#4 T2#12 T2#12; power cut at operation 52
          1. session: open (judged); save T0#5 T0#1 T1#7 T2#4 T2#1; power cut at operation 76
          2. the middle waiting journal moved out, the last given a second name in the folder
          3. session: open (judged); save T0#5 T1#9 T2#6; save T0#4 T0#12 T1#8; power cut at operation 40152
          4. session: open (judged); save T0#7 T1#5 T2#10 T2#8; power cut at operation 57
          5. session: open (judged); save T0#12 T1#4 T1#8 T2#1 T2#4; killed at operation 27
          6. put back every set-aside file(s), order 281
          7. session: open killed at operation 194, then open (judged); save T0#12; killed at operation 100000)"},
      // A damaged last journal taken for a commit cut short, its file's
      // journal before it replayed, then a save to that journal's one
      // table: the intact copy put back is set aside whole (2 for 1), as
      // nothing tells the replayed journal from one set aside before, though
      // no save wrote the table of the journal after it (long-run seed
      // 22500860; the simulation promised that one back).
      {"intact copy put back after a save overtook the journal replayed from it",
       R"(0. session: open (judged); save T0#5 T0#9 T1#8; save T1#2; save T2#5; killed at operation 50535
          1. the middle waiting journal damaged, the last given a second name in the folder
          2. session: open (judged); save T1#6 T1#4; clean close
          3. put back every set-aside file(s), order 725
          4. session: open killed at operation 303, then open (judged); save T1#7; killed at operation 100000)"},
      // A killed open replayed a chain and wrote the mark that covers it;
      // the next open, meeting a journal of an older chain put back below
      // them, set the covered files aside with it. Put back once saves had
      // written over their table, they were counted lost beside the older
      // chain's (long-run seed 25600382: 5 for 3).
      {"journals a mark covers, kept aside beside an older chain put back",
       R"(0. session: open (judged); save T0#8 T0#9 T1#5 T1#6; save T0#11 T1#4 T2#10 T2#1; killed at operation 27379
          1. session: open (judged); save T0#4 T1#9 T2#3 T2#3; save T0#11; power cut at operation 23866
          2. session: open (judged); save T2#1; killed at operation 100000
          3. session: open (judged); save T1#7 T1#7; save T0#8 T1#8 T2#8; clean close
          4. session: open (judged); pack T2; save T0#2 T1#8 T2#10 T2#9; save T0#12 T1#8 T2#8; save T0#10 T1#6 T2#8; killed at operation 81490
          5. the first waiting journal made another user's
          6. session: open (judged); save T2#12; save T2#12; killed at operation 97492
          7. put back 1 set-aside file(s), order 281
          8. session: open killed at operation 131, then open (judged); save T0#7; killed at operation 100000
          9. session: open (judged); save T2#3 T2#3; killed at operation 490
          10. put back every set-aside file(s), order 418
          11. session: open killed at operation 334, then open (judged); save T2#3; killed at operation 80)"},
      // The newest journal another user's, mode 0600: the start-up check
      // set it aside and said nothing of a loss (none was counted), nor did
      // the open after it (long-run seed 970000028).
      {"another user's unreadable newest journal, told by neither the check nor the open",
       R"(0. session: open (judged); save T0#10 T1#12 T1#10 T2#12; power cut at operation 127
          1. the last waiting journal made another user's, unreadable to the engine, FFSTRAN.CFG given a journal's name too
          2. session: server check, then open (judged); save T0#10 T1#6 T2#5 T2#8; power cut at operation 29645)"},
      // A start-up check whose words reached nobody set aside another
      // user's journal; put back as the README says before any open, it was
      // taken for a file a kill left unmoved and set aside again (long-run
      // seed 970000025).
      {"files put back after a start-up check that told nobody",
       R"(0. session: open (judged); save T1#3; killed at operation 100000
          1. the middle waiting journal made another user's, FFSTRAN.CFG given a journal's name too
          2. session: server check with nowhere to tell, every file put back, then open (judged); save T1#11 T1#7 T2#11; clean close)"},
      // A member of the folder's team gave FFSTRAN.CFG a journal's name,
      // and the first waiting journal was moved out: the open set
      // FFSTRAN.CFG aside with the mark that said where the chain began,
      // and counted that file's commit nowhere (long-run seed 62000011).
      {"a team member's link to FFSTRAN.CFG, the first journal moved out",
       R"(0. session: open (judged); save T0#7 T0#12 T1#8 T2#3 T2#7; save T0#6 T1#12 T2#1 T2#9; power cut at operation 76102
          1. the first waiting journal moved out, the folder made a team's and FFSTRAN.CFG given a journal's name by a member
          2. session: open (judged); save T0#11 T1#12 T1#1 T2#10 T2#6; killed at operation 69186)"},
  };
  for (const ShrunkCase& c : cases) ExpectPasses(c);
}

// One history, its steps printed and each open traced: QUORVEL_SIM_REPLAY
// names its seed, or a file holding a history as the long run printed it (with QUORVEL_SIM_SESSIONS and QUORVEL_SIM_KINDS as in
// the long run, and QUORVEL_SIM_TRACE set).
TEST_F(Simulation, Replay) {
  const char* seedText = std::getenv("QUORVEL_SIM_REPLAY");
  if (!seedText) GTEST_SKIP() << "set QUORVEL_SIM_REPLAY to a seed";
  const char* sessionsText = std::getenv("QUORVEL_SIM_SESSIONS");
  std::vector<Step> history;
  if (FileExists(seedText)) {
    // A history as the long run printed it, in a file.
    std::ifstream in(seedText);
    history = Parse(std::string(std::istreambuf_iterator<char>(in), {}));
  } else {
    history = Generate(std::strtoull(seedText, nullptr, 10), KindsFromEnvironment(),
                       sessionsText ? std::atoi(sessionsText) : 8);
  }
  std::cout << Describe(history);
  const HistoryOutcome o = Run(history);
  if (o.failure) std::cout << "FAULT at step " << o.failedAt << ": " << o.key() << ": " << o.failure->detail << "\n";
  std::cout << "judged opens: " << Summary(o.verdicts) << "\n";
}

// The long run: QUORVEL_SIM_HISTORIES histories from QUORVEL_SIM_SEED on
// (1), of QUORVEL_SIM_SESSIONS sessions (8), with every kind unless
// QUORVEL_SIM_KINDS says "passing" (those CI runs) or lists the kinds'
// numbers in Kind (for example "0146"). Each distinct fault is shown
// once, its history shrunk.
TEST_F(Simulation, LongRun) {
  const char* histories = std::getenv("QUORVEL_SIM_HISTORIES");
  if (!histories) GTEST_SKIP() << "set QUORVEL_SIM_HISTORIES (scripts/simulate.sh)";
  const int n = std::atoi(histories);
  const char* seedText = std::getenv("QUORVEL_SIM_SEED");
  const char* sessionsText = std::getenv("QUORVEL_SIM_SESSIONS");
  const uint64_t first = seedText ? std::strtoull(seedText, nullptr, 10) : 1;
  const int sessions = sessionsText ? std::atoi(sessionsText) : 8;
  const Kinds kinds = KindsFromEnvironment();
  std::cout << "kinds:";
  for (size_t k = 0; k < kinds.size(); ++k) {
    if (kinds.test(k)) std::cout << " " << KindName(Kind(k)) << ";";
  }
  std::cout << "\n";
  std::map<std::string, int> verdicts, faults;
  for (int i = 0; i < n; ++i) {
    const uint64_t seed = first + uint64_t(i);
    const std::vector<Step> history = Generate(seed, kinds, sessions);
    const HistoryOutcome o = Run(history);
    for (const auto& [v, k] : o.verdicts) verdicts[v] += k;
    if (!o.failure) continue;
    if (faults[o.key()]++ > 0) continue;
    const std::vector<Step> shrunk = Shrink(history, o.key());
    const HistoryOutcome again = Run(shrunk);
    std::cout << "FAULT: " << o.key() << "\n  seed " << seed << ": " << o.failure->detail << "\n  shrunk to "
              << shrunk.size() << " steps" << (again.failure ? ": " + again.failure->detail : std::string()) << "\n"
              << Describe(shrunk) << std::flush;
  }
  std::cout << "histories " << n << " from seed " << first << "; judged opens: " << Summary(verdicts) << "\n";
  for (const auto& [f, k] : faults) std::cout << "  " << k << " x " << f << "\n";
  std::cout << std::flush;
}

}  // namespace
}  // namespace simulation
