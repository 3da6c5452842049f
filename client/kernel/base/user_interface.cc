#include "client/kernel/base/user_interface.h"

#include <vector>

#include "client/platform/os/readable_descriptors.h"

namespace sarnol {

void IUserInterface::WatchDescriptor(int fd, std::function<void()> on_ready) {
  if (on_ready) {
    watches_[fd] = std::move(on_ready);
  } else {
    watches_.erase(fd);
  }
}

void IUserInterface::DispatchWatchedDescriptors() {
  std::vector<int> fds;
  for (const auto& watch : watches_) fds.push_back(watch.first);
  for (int fd : platform::ReadableDescriptors(fds, 0)) {
    // A handler may end watches, its own included: look each up afresh and call a copy.
    const auto it = watches_.find(fd);
    if (it == watches_.end()) continue;
    const std::function<void()> handler = it->second;
    handler();
  }
}

}  // namespace sarnol
