// Named kernel objects between processes of one user. On POSIX a named mutex is an exclusive flock
// on the lock file "sarnol-<name>.lock" in the runtime folder (every character of the name outside
// A-Z a-z 0-9 . _ - replaced by "_"; "sarnol-<uid>-<name>.lock" in the shared fallback folder), and
// the activation message of a name is a datagram on the Unix socket of the same name ending in
// ".sock". A lock file counts only when it is a regular file of this user: another user's file
// under the name is a failure, never a holder. On Windows they are the system's own: a named mutex
// is the session's kernel mutex of the name, held while a handle to it is open, and the activation
// message is the session's event of the name followed by " activation". Objects are used by one
// thread at a time.
#pragma once

#include <string>
#include <string_view>

#include "client/platform/os/unique_fd.h"

namespace sarnol::platform {

// The POSIX path of a named object's file (on Windows the object's name): the runtime folder,
// "sarnol-", the effective user id and "-" when the folder is the shared fallback, the name with
// unsafe characters replaced, and the extension (".lock" or ".sock").
std::string NamedObjectPath(std::string_view name, std::string_view extension);

class NamedMutex {
 public:
  enum class CreateResult { kCreated, kAlreadyExists, kFailed };

  NamedMutex() = default;
  NamedMutex(NamedMutex&&) noexcept = default;
  NamedMutex& operator=(NamedMutex&&) noexcept = default;

  // Creates the mutex owned by this object. kAlreadyExists when a holder (in any process of this
  // user, this one included) has it; kFailed when the lock file cannot be opened, or is a link, not
  // a regular file or another user's (errno EACCES for the last two); in both cases nothing is
  // held.
  CreateResult Create(std::string_view name);
  bool IsHeld() const noexcept { return static_cast<bool>(handle_); }
  // Gives the mutex up; the lock file stays, so that a later holder locks the same file.
  void Close() noexcept { handle_.reset(); }

  // True when some holder has the mutex of that name in a lock file of this user. Creates nothing.
  static bool Exists(std::string_view name);

 private:
  UniqueHandle handle_;
};

// The receiving end of a name's activation message: a datagram socket bound at the name's ".sock"
// path. Its descriptor becomes readable when a message waits.
class ActivationListener {
 public:
  ActivationListener() = default;
  ActivationListener(const ActivationListener&) = delete;
  ActivationListener& operator=(const ActivationListener&) = delete;
  ~ActivationListener() { Close(); }

  // Binds the socket. A socket file that nobody listens on any more is replaced; false when a live
  // listener has the name or the socket cannot be bound (errno tells why).
  bool Listen(std::string_view name);
  NativeHandle Descriptor() const noexcept { return fd_.get(); }
  // Reads every waiting message; true when at least one was there.
  bool TakePending();
  // Closes the socket and removes its file, unless another listener has replaced it meanwhile.
  void Close() noexcept;

 private:
  UniqueHandle fd_;
  std::string path_;
  unsigned long long device_ = 0;
  unsigned long long inode_ = 0;
};

// Sends the activation message of the name; false when nobody listens.
bool SendActivationMessage(std::string_view name);

}  // namespace sarnol::platform
