// Server objects: what a client of the engine holds on the server side
// (client, session, database, cursor, statement), the lists that hold them,
// and the registry that turns them into the 32-bit handles clients see.
//
// Lifetime. The registry holds a shared owner of every live object and an
// operation pins the object it works on (a shared_ptr taken from the
// registry), so a close on another thread can never free memory under a
// running request. "Freeing" an object takes it out of the registry and out
// of its owner's list and gives back what it holds (folder use, transaction);
// the memory goes when the last pin drops. A freed object refuses Activate,
// so a request that found it a moment before the close answers "unknown".
//
// Use states: 0 idle, 1 in use (padlock held), 2 close when released,
// 3 closing. Activate: 0 -> 1 only; Deactivate: 1 -> 0, 2 -> 3 (then freed
// when closable); RequestClose: 1 -> 2, 0 -> 3. The state is atomic so that a
// close racing an Activate has exactly one winner.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "db/base/ffllbase.h"
#include "db/base/fflleng.h"
#include "db/base/ffllexcp.h"

class TffServerEngine;
class TffSrClient;

// Result codes of the engine's own checks.
inline constexpr TffResult ffrcNameNotUnique = 10009;
inline constexpr TffResult ffrcUnknownAlias = 10014;
inline constexpr TffResult ffrcDirNotFound = 10018;
inline constexpr TffResult ffrcInvalidParam = 10022;
inline constexpr TffResult ffrcNoSuchTable = 10024;
inline constexpr TffResult ffrcTableOpen = 10031;
inline constexpr TffResult ffrcUnknownUser = 10036;
inline constexpr TffResult ffrcInvalidTableName = 10039;
inline constexpr TffResult ffrcNeedExclusive = 10253;
inline constexpr TffResult ffrcNoTransaction = 10257;
// A read of a read-only transaction whose state is no longer kept: the
// transaction must start again (ffcErrSnapshotLost).
inline constexpr TffResult ffrcSnapshotLost = 10261;
inline constexpr TffResult ffrcNoRights = 10498;
inline constexpr TffResult ffrcReadOnlyDatabase = 10501;
// A transaction that could only be rolled back, now rolled back.
inline constexpr TffResult ffrcCorruptTrans = 15443;
// A file or folder the server could not open (as the storage's file layer
// answers for a table's file).
inline constexpr TffResult ffrcFileNotOpened = 15361;
inline constexpr TffResult ffrcServerNotStarted = 15459;
inline constexpr TffResult ffrcUnknownClient = 15504;
inline constexpr TffResult ffrcUnknownSession = 15505;
inline constexpr TffResult ffrcUnknownDatabase = 15508;
inline constexpr TffResult ffrcUnknownCursor = 15511;

// An engine failure that already is a result code (its text from the
// result-code table). The operation frame answers the code as it stands.
class EffResultError : public EffServerException {
 public:
  explicit EffResultError(TffResult result) : EffServerException(ffStrResBDE(), result) {}
  TffResult Result() const { return ErrorCode(); }
};
[[noreturn]] inline void ffRaiseResult(TffResult result) { throw EffResultError(result); }

// Extender action codes sent around operations (no monitor exists, so the
// lists stay empty; the codes are kept for the next monitor).
inline constexpr Byte ffeaBeforeDBRead = 11;
inline constexpr Byte ffeaBeforeAliasAccess = 29;
inline constexpr Byte ffeaBeforeDeleteAlias = 32;
inline constexpr Byte ffeaDeleteAliasFail = 33;
inline constexpr Byte ffeaBeforeAddAlias = 34;
inline constexpr Byte ffeaAddAliasFail = 35;
inline constexpr Byte ffeaBeforeClientLogout = 72;
inline constexpr Byte ffeaAfterClientLogin = 73;
inline constexpr Byte ffeaNoAction = 74;

enum class TffSrKind : Byte { Client, Session, Database, Cursor, Statement };

// Sets the calling thread's deadline from a time-out of the interface
// (ms, 0 for none). A time-out beyond the signed range is as good as none
// and is held at the range's end rather than turned negative.
void ffSetDeadline(DWORD timeoutMs);

// The record and table lock a request (0 none, 1 read, 2 write) maps to.
TffLockType ffMapLockRequest(Integer request, bool flag);


// An object that watches another's operations (supplied by an engine
// monitor); answers a result code for an action.
class TffBaseEngineExtender {
 public:
  virtual ~TffBaseEngineExtender() = default;
  // Bits of the actions (below 80) the extender takes part in; all clear
  // means every action.
  Byte actions[10] = {};
  virtual TffResult Notify(void* serverObject, Byte action) = 0;
};

// An engine monitor: asked for an extender of each new object of the kinds
// it registered for (TffServerEngine::AddMonitor). Null: no extender.
class TffBaseEngineMonitor {
 public:
  virtual ~TffBaseEngineMonitor() = default;
  virtual std::unique_ptr<TffBaseEngineExtender> Interested(void* serverObject) = 0;
};

// The address that stands for a kind of server object in the engine's
// interest structure.
const void* ffSrKindTag(TffSrKind kind);

// Extender list of a client, database or cursor.
class TffExtenderList {
 public:
  void Add(std::unique_ptr<TffBaseEngineExtender> e) { list_.push_back(std::move(e)); }
  // The first refusal is the answer; every extender before it gets `undo`.
  TffResult Notify(void* object, Byte action, Byte undo);
  bool Empty() const { return list_.empty(); }

 private:
  std::vector<std::unique_ptr<TffBaseEngineExtender>> list_;
};

class TffServerObject : public std::enable_shared_from_this<TffServerObject> {
 public:
  enum UseState : Byte { usIdle = 0, usInUse = 1, usCloseWhenReleased = 2, usClosing = 3 };

  // `padlock`: the owning client's (a client passes its own new one).
  TffServerObject(TffSrKind kind, TffServerEngine& engine, std::shared_ptr<TffPadlock> padlock, DWORD timeout);
  virtual ~TffServerObject() = default;
  TffServerObject(const TffServerObject&) = delete;
  TffServerObject& operator=(const TffServerObject&) = delete;

  TffSrKind Kind() const noexcept { return kind_; }
  TffServerEngine& Engine() const noexcept { return engine_; }
  // 0 until the registry hands one out.
  DWORD Handle() const noexcept { return handle_; }
  void SetHandle(DWORD h) noexcept { handle_ = h; }
  DWORD Timeout() const noexcept { return timeout_.load(); }
  void SetTimeout(DWORD ms) noexcept { timeout_ = ms; }
  Byte State() const noexcept { return state_.load(); }
  bool Freed() const noexcept { return freed_.load(); }

  // Locks the client's padlock and marks the object in use; false (nothing
  // locked) when it is closing, asked to close or freed.
  bool Activate();
  // Ends a use begun by Activate; frees the object when it was asked to
  // close meanwhile and nothing of it is in use.
  void Deactivate();

  // True when idle or closing; an idle object is marked closing with `mark`.
  // Owners also ask their children.
  virtual bool CanClose(bool mark);
  virtual void MarkClosing();
  virtual void RequestClose();
  virtual bool ShouldClose();

  // Frees the object: children first, then what it holds, then it leaves
  // the registry and its owner's list. Once only; never raises.
  void Free() noexcept;

 protected:
  // Frees the children (each with Free).
  virtual void FreeChildren() noexcept {}
  // Gives back folders, transactions and the like.
  virtual void ReleaseResources() noexcept {}
  // Takes the object out of its owner's list.
  virtual void Unlink() noexcept {}
  bool OwnCanClose(bool mark);
  // After a child left `owner`: an owner that was only waiting for its
  // children to close goes too.
  static void FreeIfDone(TffServerObject& owner) noexcept;

 public:
  TffPadlock& Padlock() const { return *padlock_; }
  const std::shared_ptr<TffPadlock>& SharedPadlock() const { return padlock_; }

 private:
  const TffSrKind kind_;
  TffServerEngine& engine_;
  std::shared_ptr<TffPadlock> padlock_;  // never null; shared by a client and its objects
  std::atomic<DWORD> timeout_;           // ms, 0 for no limit
  std::atomic<Byte> state_{usIdle};
  std::atomic<bool> freed_{false};
  DWORD handle_ = 0;
};

using TffServerObjectPtr = std::shared_ptr<TffServerObject>;

// Objects of one owner (or of the engine), in order of addition, under a
// reader/writer lock. The list holds owners of its objects.
class TffServerObjectList {
 public:
  void BeginRead() const { mutex_.lock_shared(); }
  void EndRead() const { mutex_.unlock_shared(); }
  void BeginWrite() { mutex_.lock(); }
  void EndWrite() { mutex_.unlock(); }

  void Add(TffServerObjectPtr obj);
  bool Remove(const TffServerObject* obj);
  Integer Count() const;
  // A copy of the items, for walks that may free some of them.
  std::vector<TffServerObjectPtr> Snapshot() const;

  // Every item is asked (all of them); true only when all answered true.
  bool CanClose(bool mark);
  void MarkClosing();
  void RequestClose();
  // True when every item should close (an empty list too).
  bool ShouldClose();
  // True when no item is in use, judged on the states alone; with `mark`
  // then every idle item becomes closing.
  bool CanCloseByState(bool mark);
  // Frees every item that should close, last first.
  void RemoveUnused();

 private:
  mutable std::shared_mutex mutex_;
  std::vector<TffServerObjectPtr> items_;
};

// The engine's handles: 32-bit ids for its objects. Each handle is checked
// against the kind asked for, so a stale, unknown, 0 or wrong-kind id finds
// nothing. Ids count up and skip 0 and ids in use, so a freed id comes back
// only after four thousand million others. Thread-safe.
class TffSrHandleTable {
 public:
  DWORD Add(const TffServerObjectPtr& obj);
  void Remove(DWORD handle);
  TffServerObjectPtr Find(DWORD handle, TffSrKind kind) const;
  template <typename T>
  std::shared_ptr<T> FindAs(DWORD handle, TffSrKind kind) const {
    return std::dynamic_pointer_cast<T>(Find(handle, kind));
  }
  Integer Count(TffSrKind kind) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<DWORD, TffServerObjectPtr> objects_;
  DWORD next_ = 1;
};

// A pinned and activated object: deactivated when the pin goes.
template <typename T>
class TffSrActive {
 public:
  TffSrActive() = default;
  ~TffSrActive() { Release(); }
  TffSrActive(const TffSrActive&) = delete;
  TffSrActive& operator=(const TffSrActive&) = delete;
  // REQUIRES: `obj` was activated.
  void Set(std::shared_ptr<T> obj) {
    Release();
    obj_ = std::move(obj);
  }
  void Release() {
    if (obj_) {
      std::shared_ptr<T> o = std::move(obj_);
      o->Deactivate();
    }
  }
  T* operator->() const { return obj_.get(); }
  T& operator*() const { return *obj_; }
  T* get() const { return obj_.get(); }
  const std::shared_ptr<T>& ptr() const { return obj_; }
  explicit operator bool() const { return obj_ != nullptr; }

 private:
  std::shared_ptr<T> obj_;
};
