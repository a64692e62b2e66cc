// The engine base shared by the in-process and the remote engine: the
// components attached to an engine (the command handlers through which
// remote clients reach it), in a locked list.
#pragma once

#include <mutex>
#include <vector>

#include "db/base/fflleng.h"

class TffIntermediateServerEngine : public TffBaseServerEngine {
 public:
  explicit TffIntermediateServerEngine(TComponent* owner) : TffBaseServerEngine(owner) {}
  ~TffIntermediateServerEngine() override;

  // Null and a component attached already are ignored.
  void AttachComponent(TffComponent* component);
  void DetachComponent(TffComponent* component);
  // The number of attached components (command handlers).
  Integer GetClientCount() const;
  // Null when `index` is out of range.
  TffComponent* GetClient(Integer index) const;

 private:
  mutable std::mutex mutex_;
  std::vector<TffComponent*> attached_;  // not owned
};
