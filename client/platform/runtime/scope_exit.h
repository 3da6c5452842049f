// Runs an action when a scope ends, by return or by exception, unless Release() was called first:
// the one way to undo or restore a state on leaving a scope where no resource of its own is owned.
// The action must not raise. Not copyable, not movable: it lives and ends in its one scope.
#pragma once

#include <utility>

namespace sarnol {

template <class Action>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(Action action) : action_(std::move(action)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (armed_) action_();
  }

  // The action will not run.
  void Release() noexcept { armed_ = false; }

 private:
  Action action_;
  bool armed_ = true;
};

}  // namespace sarnol
