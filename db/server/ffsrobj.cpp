/*
 * Implements the server-object machinery: a use state that Activate, Deactivate and RequestClose
 * move between idle, in use, close-when-released and closing with atomic compare-exchanges, while
 * the owning client's padlock stays held from Activate to Deactivate. Free tears an object down
 * once and then drops it from the handle table, which, like the object lists, holds shared owners.
 * Lists copy their items under a reader/writer lock so that walks can free items without holding
 * it.
 */
#include "db/server/ffsrobj.h"

#include <algorithm>
#include <cassert>

#include "db/server/ffsreng.h"

void ffSetDeadline(DWORD timeoutMs) {
  ffSetOperationTimeout(Integer(std::min<DWORD>(timeoutMs, 0x7FFFFFFF)));
}

// The flag matters only for requests 0 and 1, which map to no lock without it; 2 is exclusive
// either way and any other value is none.
TffLockType ffMapLockRequest(Integer request, bool flag) {
  switch (request) {
    case 0: return flag ? ffsltShare : ffsltNone;
    case 1: return flag ? ffsltIntentS : ffsltNone;
    case 2: return ffsltExclusive;
    default: return ffsltNone;
  }
}

// Only the address is used: each of the five kinds gets a distinct element of one static array.
const void* ffSrKindTag(TffSrKind kind) {
  static const Byte tags[5] = {};
  return &tags[size_t(kind)];
}

TffResult TffExtenderList::Notify(void* object, Byte action, Byte undo) {
  for (size_t i = 0; i < list_.size(); ++i) {
    TffBaseEngineExtender& e = *list_[i];
    bool all = true;
    // An extender whose ten bytes are all zero takes part in every action, even those of 80 or
    // more.
    for (Byte b : e.actions) all = all && b == 0;
    // Otherwise bit action%8 of byte action/8 decides; action 29 reads bit 5 of byte 3.
    const bool takesPart = all || (action < 80 && (e.actions[action / 8] & (1u << (action % 8))) != 0);
    if (!takesPart) continue;
    const TffResult r = e.Notify(object, action);
    if (r != 0) {
      // Every earlier extender gets the undo action, including those that skipped this action.
      for (size_t j = 0; j < i; ++j) list_[j]->Notify(object, undo);
      return r;
    }
  }
  return 0;
}

// ---- Server object -----------------------------------------------------------------

TffServerObject::TffServerObject(TffSrKind kind, TffServerEngine& engine, std::shared_ptr<TffPadlock> padlock,
                                 DWORD timeout)
    : kind_(kind), engine_(engine), padlock_(std::move(padlock)), timeout_(timeout) {
  assert(padlock_);
}

bool TffServerObject::Activate() {
  if (freed_) return false;
  padlock_->Lock();
  Byte idle = usIdle;
  // Checked again under the padlock: Free runs under it too.
  if (freed_ || !state_.compare_exchange_strong(idle, usInUse)) {
    padlock_->Unlock();
    return false;
  }
  // Returns with the padlock still held; Deactivate unlocks it.
  return true;
}

void TffServerObject::Deactivate() {
  // Kept apart from the object: freeing it must not take the lock with it.
  std::shared_ptr<TffPadlock> lock = padlock_;
  Byte s = usInUse;
  // A failed exchange leaves the current state in s; only close-when-released goes on to closing,
  // while idle or closing just unlock.
  if (!state_.compare_exchange_strong(s, usIdle) && s == usCloseWhenReleased) {
    state_ = usClosing;
    // OwnCanClose answers true for a closing object, so unless an override refuses, Free runs here
    // while the padlock is still held.
    if (CanClose(true)) Free();
  }
  lock->Unlock();
}

bool TffServerObject::OwnCanClose(bool mark) {
  Byte s = usIdle;
  if (mark) {
    // On failure the exchange stores the actual state in s, so the check below sees whether the
    // object was already closing.
    if (state_.compare_exchange_strong(s, usClosing)) return true;
  } else {
    s = state_.load();
    if (s == usIdle) return true;
  }
  return s == usClosing;
}

bool TffServerObject::CanClose(bool mark) { return OwnCanClose(mark); }

void TffServerObject::FreeIfDone(TffServerObject& owner) noexcept {
  if (!owner.Freed() && owner.State() == usClosing && owner.ShouldClose() && owner.CanClose(true)) owner.Free();
}

void TffServerObject::MarkClosing() { state_ = usClosing; }

void TffServerObject::RequestClose() {
  // One loop over the state as it is, not a try at "in use" and then at
  // "idle": a request on another thread can end and begin again between two
  // such tries, and both would miss, leaving the object open.
  Byte s = state_.load();
  while (s == usInUse || s == usIdle) {
    // A failed weak exchange reloads s, and the loop ends once the state is close-when-released or
    // closing.
    if (state_.compare_exchange_weak(s, s == usInUse ? Byte(usCloseWhenReleased) : Byte(usClosing))) return;
  }
}

bool TffServerObject::ShouldClose() { return state_ == usClosing; }

void TffServerObject::Free() noexcept {
  TffPadlockGuard g(*padlock_);
  // The exchange turns a second call, or one racing this one, into a no-op.
  if (freed_.exchange(true)) return;
  // Keeps the object alive until it has left every list.
  TffServerObjectPtr self = shared_from_this();
  FreeChildren();
  ReleaseResources();
  Unlink();
  // Last, because the table may hold the last registry owner; self keeps the object alive until
  // the return.
  engine_.Handles().Remove(handle_);
}

// ---- Object list -------------------------------------------------------------------

void TffServerObjectList::Add(TffServerObjectPtr obj) {
  std::unique_lock g(mutex_);
  items_.push_back(std::move(obj));
}

bool TffServerObjectList::Remove(const TffServerObject* obj) {
  TffServerObjectPtr keep;  // dropped after the lock
  std::unique_lock g(mutex_);
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (it->get() == obj) {
      keep = std::move(*it);
      items_.erase(it);
      return true;
    }
  }
  return false;
}

Integer TffServerObjectList::Count() const {
  std::shared_lock g(mutex_);
  return Integer(items_.size());
}

std::vector<TffServerObjectPtr> TffServerObjectList::Snapshot() const {
  std::shared_lock g(mutex_);
  return items_;
}

bool TffServerObjectList::CanClose(bool mark) {
  bool all = true;
  // The call stands before "&& all", so a false answer does not skip marking the remaining items.
  for (auto& o : Snapshot()) all = o->CanClose(mark) && all;
  return all;
}

void TffServerObjectList::MarkClosing() {
  for (auto& o : Snapshot()) o->MarkClosing();
}

void TffServerObjectList::RequestClose() {
  for (auto& o : Snapshot()) o->RequestClose();
}

bool TffServerObjectList::ShouldClose() {
  for (auto& o : Snapshot()) {
    if (!o->ShouldClose()) return false;
  }
  return true;
}

bool TffServerObjectList::CanCloseByState(bool mark) {
  auto items = Snapshot();
  for (auto& o : items) {
    const Byte s = o->State();
    if (s != TffServerObject::usIdle && s != TffServerObject::usClosing) return false;
  }
  // Marking starts only after every state passed, so a refusal leaves no item marked.
  if (mark) {
    for (auto& o : items) o->CanClose(true);
  }
  return true;
}

void TffServerObjectList::RemoveUnused() {
  auto items = Snapshot();
  // Walks a copy, so Free may change the list during the walk.
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if ((*it)->ShouldClose()) (*it)->Free();
  }
}

// ---- Handles -----------------------------------------------------------------------

DWORD TffSrHandleTable::Add(const TffServerObjectPtr& obj) {
  std::lock_guard g(mutex_);
  for (;;) {
    const DWORD h = next_++;
    // Skips 0 on wrap: after 0xFFFFFFFF is handed out, the next id is 1.
    if (next_ == 0) next_ = 1;
    // An id still in use fails the emplace, and the loop tries the next one.
    if (h != 0 && objects_.emplace(h, obj).second) {
      obj->SetHandle(h);
      return h;
    }
  }
}

void TffSrHandleTable::Remove(DWORD handle) {
  TffServerObjectPtr keep;  // the last owner may go here: not under the lock
  std::lock_guard g(mutex_);
  auto it = objects_.find(handle);
  if (it == objects_.end()) return;
  keep = std::move(it->second);
  objects_.erase(it);
}

TffServerObjectPtr TffSrHandleTable::Find(DWORD handle, TffSrKind kind) const {
  // Add never hands out 0, so it is refused before locking.
  if (handle == 0) return nullptr;
  std::lock_guard g(mutex_);
  auto it = objects_.find(handle);
  if (it == objects_.end() || it->second->Kind() != kind) return nullptr;
  return it->second;
}

Integer TffSrHandleTable::Count(TffSrKind kind) const {
  std::lock_guard g(mutex_);
  Integer n = 0;
  for (auto& [h, o] : objects_) n += o->Kind() == kind ? 1 : 0;
  return n;
}
