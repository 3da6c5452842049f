#include <poll.h>
#include <unistd.h>

#include "client/platform/os/readable_descriptors.h"

namespace sarnol::platform {

std::vector<NativeHandle> ReadableDescriptors(const std::vector<NativeHandle>& fds,
                                              int timeout_ms) {
  std::vector<pollfd> polled;
  polled.reserve(fds.size());
  for (int fd : fds) polled.push_back({fd, POLLIN, 0});
  std::vector<NativeHandle> ready;
  // With nothing to watch the call still waits, so that an event loop with only timers sleeps.
  if (::poll(polled.empty() ? nullptr : polled.data(), polled.size(), timeout_ms) <= 0) {
    return ready;
  }
  for (const pollfd& p : polled) {
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) ready.push_back(p.fd);
  }
  return ready;
}

std::ptrdiff_t ReadDescriptor(NativeHandle fd, void* buffer, std::size_t size) {
  return ::read(fd, buffer, size);
}

}  // namespace sarnol::platform
