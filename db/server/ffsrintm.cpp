/*
 * Keeps an engine's attached components in a vector that every method reads or changes under one
 * mutex.
 */
#include "db/server/ffsrintm.h"

#include <algorithm>

TffIntermediateServerEngine::~TffIntermediateServerEngine() {
  // Dependents hear of the destruction before the list is emptied.
  NotifyDependents(ffn_Destroy);
  std::lock_guard g(mutex_);
  attached_.clear();
}

void TffIntermediateServerEngine::AttachComponent(TffComponent* component) {
  if (!component) return;
  std::lock_guard g(mutex_);
  // Duplicates are skipped, so one detach removes a component entirely.
  if (std::find(attached_.begin(), attached_.end(), component) == attached_.end()) attached_.push_back(component);
}

void TffIntermediateServerEngine::DetachComponent(TffComponent* component) {
  std::lock_guard g(mutex_);
  attached_.erase(std::remove(attached_.begin(), attached_.end(), component), attached_.end());
}

Integer TffIntermediateServerEngine::GetClientCount() const {
  std::lock_guard g(mutex_);
  return Integer(attached_.size());
}

TffComponent* TffIntermediateServerEngine::GetClient(Integer index) const {
  std::lock_guard g(mutex_);
  // A negative or too large index gives nullptr.
  return index >= 0 && size_t(index) < attached_.size() ? attached_[size_t(index)] : nullptr;
}
