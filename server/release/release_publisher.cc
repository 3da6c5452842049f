/*
 * Hands out shared references to the current release and keeps one per session, so a release lives
 * until its last holder lets go. Publish replaces current_ and leaves sessions_ alone; BeginUpdate
 * moves a session to the current release, while OfSession keeps it on the one it has. mutex_
 * guards these two; the mutex inside notice_ guards the notice and the folder name, which the
 * releases' deleters read too.
 */
#include "server/release/release_publisher.h"

#include <utility>

namespace sarnol {

ReleasePublisher::ReleasePublisher(ReleaseSettings settings, Notice notice)
    : notice_(std::make_shared<Quiet>()) {
  notice_->notice = std::move(notice);
  notice_->current_folder = settings.folder;
  current_ = Make(std::move(settings));
}

// The members go after this body, so deleters that they set off find an empty notice. Each deleter
// holds the Quiet itself, which therefore outlives the publisher when a release does.
ReleasePublisher::~ReleasePublisher() {
  std::lock_guard lock(notice_->mutex);
  notice_->notice = {};
}

std::shared_ptr<ClientRelease> ReleasePublisher::Make(ReleaseSettings settings) {
  const std::string folder = settings.folder;
  auto release = std::make_unique<ClientRelease>(std::move(settings));
  const std::weak_ptr<Quiet> quiet = notice_;
  release->SetNotice([quiet](const std::string& text) {
    if (const std::shared_ptr<Quiet> q = quiet.lock()) {
      std::lock_guard lock(q->mutex);
      if (q->notice) q->notice(text);
    }
  });
  // The last holder of a replaced release tells when its folder is free to go.
  const std::shared_ptr<Quiet> q = notice_;
  return std::shared_ptr<ClientRelease>(release.release(), [q, folder](ClientRelease* r) {
    // Deleted before the lock is taken: the release's own notice takes the same mutex, which is
    // not recursive.
    delete r;
    std::lock_guard lock(q->mutex);
    if (q->notice && folder != q->current_folder) {
      q->notice("replaced release " + folder + " is no longer used by any update");
    }
  });
}

std::shared_ptr<ClientRelease> ReleasePublisher::Publish(ReleaseSettings settings) {
  const std::string folder = settings.folder;
  // Built without mutex_ held: requests go on meanwhile, and a failure here leaves the current
  // release in place.
  std::shared_ptr<ClientRelease> fresh = Make(std::move(settings));
  {
    std::lock_guard lock(notice_->mutex);
    notice_->current_folder = folder;
  }
  std::lock_guard lock(mutex_);
  current_.swap(fresh);
  return fresh;
}

std::shared_ptr<ClientRelease> ReleasePublisher::Current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

std::shared_ptr<ClientRelease> ReleasePublisher::BeginUpdate(std::int64_t session_id) {
  // Declared before the lock so that it is destroyed after the unlock: dropping the last reference
  // deletes a release and may write a notice.
  std::shared_ptr<ClientRelease> earlier;
  std::lock_guard lock(mutex_);
  std::shared_ptr<ClientRelease>& own = sessions_[session_id];
  earlier = std::exchange(own, current_);
  return own;
}

std::shared_ptr<ClientRelease> ReleasePublisher::OfSession(std::int64_t session_id) {
  std::lock_guard lock(mutex_);
  std::shared_ptr<ClientRelease>& own = sessions_[session_id];
  if (!own) own = current_;
  return own;
}

void ReleasePublisher::EndSession(std::int64_t session_id) {
  // Outlives the inner block, so a release that ends here is deleted with mutex_ free.
  std::shared_ptr<ClientRelease> own;
  {
    std::lock_guard lock(mutex_);
    const auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return;
    own = std::move(it->second);
    sessions_.erase(it);
  }
}

}  // namespace sarnol
