// The release that the server publishes, switched whole when the settings are read again. Each
// release is a ClientRelease built once and held by shared pointer; switching makes a new one
// current and leaves the old one to whoever still holds it. An update keeps the release it began
// on: get_resource_description hands the session the release current at that moment, and the
// session's compare_files and get_file use that one until the session ends or asks for the
// description again. So requests and updates under way finish on the old release, and the next
// update gets the new one. Safe to use from many threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "server/release/client_release.h"

namespace sarnol {

class ReleasePublisher {
 public:
  using Notice = std::function<void(const std::string&)>;

  // Publishes the release of the settings. `notice` (the request log) hears what a release leaves
  // out and when a replaced release is no longer used by any update. Raises ENError as
  // ClientRelease does.
  explicit ReleasePublisher(ReleaseSettings settings, Notice notice = {});
  // Replaced releases stay quiet from here on.
  ~ReleasePublisher();
  ReleasePublisher(const ReleasePublisher&) = delete;
  ReleasePublisher& operator=(const ReleasePublisher&) = delete;

  // Builds the release of the settings and makes it the current one; returns the one it replaces,
  // which ends when its last user lets go. Raises ENError, and the current release stays, when
  // the new one cannot be built.
  std::shared_ptr<ClientRelease> Publish(ReleaseSettings settings);

  // The release that a new update gets.
  std::shared_ptr<ClientRelease> Current() const;
  // The current release, from now on the session's own: an update begins with the description.
  std::shared_ptr<ClientRelease> BeginUpdate(std::int64_t session_id);
  // The session's own release; the current one, made its own, when the session has none yet.
  std::shared_ptr<ClientRelease> OfSession(std::int64_t session_id);
  // Forgets the session's release (the session has ended).
  void EndSession(std::int64_t session_id);

 private:
  std::shared_ptr<ClientRelease> Make(ReleaseSettings settings);

  // Shared with the releases' deleters, which may run on any thread that let go of the last user.
  struct Quiet {
    std::mutex mutex;
    Notice notice;
    std::string current_folder;  // a replaced release of the same folder leaves the folder in use
  };
  const std::shared_ptr<Quiet> notice_;
  mutable std::mutex mutex_;
  std::shared_ptr<ClientRelease> current_;
  std::unordered_map<std::int64_t, std::shared_ptr<ClientRelease>> sessions_;
};

}  // namespace sarnol
