#include "client/kernel/base/user_interface.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <vector>

#include "client/kernel/base/en_error.h"
#include "client/platform/os/readable_descriptors.h"
#include "client/platform/runtime/scope_exit.h"

namespace sarnol {
namespace {

std::int64_t SteadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void UserInterface::WatchDescriptor(platform::NativeHandle fd, std::function<void()> on_ready) {
  if (on_ready) {
    watches_[fd] = std::move(on_ready);
  } else {
    watches_.erase(fd);
  }
}

void UserInterface::DispatchWatchedDescriptors() {
  for (platform::NativeHandle fd : platform::ReadableDescriptors(WatchedDescriptors(), 0)) {
    // A handler may end watches, its own included: look each up afresh and call a copy.
    const auto it = watches_.find(fd);
    if (it == watches_.end()) continue;
    const std::function<void()> handler = it->second;
    handler();
  }
}

std::vector<platform::NativeHandle> UserInterface::WatchedDescriptors() const {
  std::vector<platform::NativeHandle> fds;
  fds.reserve(watches_.size());
  for (const auto& watch : watches_) fds.push_back(watch.first);
  return fds;
}

int UserInterface::StartTimer(int interval_ms, std::function<void()> on_tick) {
  if (interval_ms < 1) interval_ms = 1;
  const int id = next_timer_id_++;
  timers_[id] = Timer{interval_ms, SteadyNowMs() + interval_ms, std::move(on_tick)};
  return id;
}

void UserInterface::StopTimer(int timer_id) {
  timers_.erase(timer_id);
}

void UserInterface::DispatchDueTimers() {
  if (timers_.empty()) return;
  const std::int64_t now = SteadyNowMs();
  std::vector<int> due;
  for (const auto& [id, timer] : timers_) {
    if (!timer.held && timer.due_ms <= now) due.push_back(id);
  }
  for (int id : due) {
    // A tick may stop timers, its own included, and a nested wait may have run this one already.
    const auto it = timers_.find(id);
    if (it == timers_.end() || it->second.held || it->second.due_ms > now) continue;
    // The next tick is counted from now, so that a nested wait inside this one does not run it
    // again at once, and a late tick is not followed by a burst of others.
    it->second.due_ms = now + it->second.interval_ms;
    const std::function<void()> on_tick = it->second.on_tick;
    RunTimerTick(*this, on_tick, [this, id](bool held) {
      const auto timer = timers_.find(id);
      if (timer != timers_.end()) timer->second.held = held;
    });
  }
}

int UserInterface::MillisecondsToNextTimer() const {
  if (timers_.empty()) return -1;
  std::int64_t next = std::numeric_limits<std::int64_t>::max();
  for (const auto& entry : timers_) {
    if (!entry.second.held) next = std::min(next, entry.second.due_ms);
  }
  if (next == std::numeric_limits<std::int64_t>::max()) return -1;
  const std::int64_t wait = next - SteadyNowMs();
  if (wait <= 0) return 0;
  return wait > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                : static_cast<int>(wait);
}

void UserInterface::ShowException(const std::exception& error) {
  if (dynamic_cast<const SilentAbort*>(&error)) return;
  const UserErrorTexts texts = UserErrorTextsOf(error);
  MessageDialog(mtError, texts.message, texts.details, 0);
}

void RunTimerTick(UserInterface& ui, const std::function<void()>& on_tick,
                  const std::function<void(bool held)>& hold) {
  try {
    on_tick();
  } catch (const std::exception& error) {
    hold(true);
    const ScopeExit release([&hold] { hold(false); });
    ui.ShowException(error);
  }
}

}  // namespace sarnol
