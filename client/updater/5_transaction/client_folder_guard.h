// What one update holds of the client folder while it runs: the folder's lock, which keeps every
// other update of the same folder out (also one started by another user, whose single-instance
// lock is a different one); the confinement of every change to the folder itself, so that no name
// leads out of it through a symbolic link; and the listings of its folders, each read once. User-
// interface thread only.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "client/platform/os/file_system.h"

namespace sarnol {

class TProgForm;

class ClientFolderGuard {
 public:
  // Takes the folder's lock. While another update holds it, the progress window (the one given, or
  // one of its own) says so and the user interface keeps processing its events; when the lock
  // stays taken past the wait limit, raises ENError "Папка клиента занята другим обновлением:
  // <folder>", also written to the boot log. A folder that cannot be locked at all (a file system
  // without locks) is updated as before, with a line in the boot log.
  explicit ClientFolderGuard(const std::string& client_folder, TProgForm* progress = nullptr);
  ClientFolderGuard(const ClientFolderGuard&) = delete;
  ClientFolderGuard& operator=(const ClientFolderGuard&) = delete;

  bool Locked() const noexcept { return lock_.IsLocked(); }

 private:
  fs::FolderLock lock_;
  std::unique_ptr<fs::ConfinedFolder> confined_;
  std::unique_ptr<fs::FolderListingCache> listings_;
};

// The longest wait for the lock of another update: ten minutes unless set otherwise (tests shorten
// it); a zero or negative limit restores the ten minutes.
void SetClientFolderWaitLimit(std::chrono::milliseconds limit);

}  // namespace sarnol
