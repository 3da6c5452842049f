#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client/platform/os/file_system.h"
#include "client/platform/os/named_mutex.h"
#include "client/platform/os/user_folders.h"

namespace sarnol::platform {
namespace {

bool IsSafeNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// Opens a lock file without following a link planted in a shared folder such as /tmp, and without
// waiting on a FIFO planted there. A file that is not a regular file of this user is refused with
// EACCES, as another user's object is on Windows: its holder is no updater of ours.
UniqueFd OpenLockFile(const std::string& path, bool create) {
  const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (create ? O_CREAT : 0);
  int raw;
  do {
    raw = ::open(path.c_str(), flags, 0600);
  } while (raw < 0 && errno == EINTR);
  UniqueFd fd(raw);
  if (!fd) return fd;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return UniqueFd();
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    errno = EACCES;
    return UniqueFd();
  }
  return fd;
}

// Never waits: a lock held elsewhere fails at once with EWOULDBLOCK, which callers read from errno
// right after the call.
bool TryLock(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool SocketAddress(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  // The terminating zero must fit too: with the 108-byte sun_path of Linux, 107 characters pass
  // and 108 are refused.
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

UniqueFd DatagramSocket() {
  return UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
}

// The object's file in the runtime folder; with_user puts the user's id in the name.
std::string ObjectPath(std::string_view name, std::string_view extension, bool with_user) {
  std::string file = "sarnol-";
  if (with_user) file += std::to_string(::geteuid()) + "-";
  for (char c : name) {
    // One "_" per character: the continuation bytes of a UTF-8 sequence add nothing.
    if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;
    file += IsSafeNameChar(c) ? c : '_';
  }
  file += extension;
  return fs::NativePath(RuntimeFolder()) + "/" + file;
}

bool HeldByThisUser(const std::string& path) {
  UniqueFd fd = OpenLockFile(path, false);
  if (!fd) return false;
  if (TryLock(fd.get())) return false;  // the lock goes with the descriptor
  return errno == EWOULDBLOCK;
}

}  // namespace

std::string NamedObjectPath(std::string_view name, std::string_view extension) {
  return ObjectPath(name, extension, RuntimeFolderIsShared());
}

NamedMutex::CreateResult NamedMutex::Create(std::string_view name) {
  Close();
  UniqueFd fd = OpenLockFile(NamedObjectPath(name, ".lock"), true);
  if (!fd) return CreateResult::kFailed;
  if (!TryLock(fd.get())) {
    return errno == EWOULDBLOCK ? CreateResult::kAlreadyExists : CreateResult::kFailed;
  }
  handle_ = std::move(fd);
  return CreateResult::kCreated;
}

bool NamedMutex::Exists(std::string_view name) {
  if (HeldByThisUser(NamedObjectPath(name, ".lock"))) return true;
  // A program that names its objects by the plain convention (no user in the name) is seen too,
  // when the file under that name is this user's own.
  return RuntimeFolderIsShared() && HeldByThisUser(ObjectPath(name, ".lock", false));
}

bool ActivationListener::Listen(std::string_view name) {
  Close();
  const std::string path = NamedObjectPath(name, ".sock");
  sockaddr_un address;
  if (!SocketAddress(path, address)) return false;
  UniqueFd fd = DatagramSocket();
  if (!fd) return false;
  const auto* raw = reinterpret_cast<const sockaddr*>(&address);
  if (::bind(fd.get(), raw, sizeof address) != 0) {
    if (errno != EADDRINUSE) return false;
    // A socket file outlives a listener that crashed; it is free when nobody receives on it.
    UniqueFd probe = DatagramSocket();
    if (!probe) return false;
    // Only ECONNREFUSED shows that the file has no receiver; success or any other error leaves the
    // file alone.
    if (::connect(probe.get(), raw, sizeof address) == 0 || errno != ECONNREFUSED) {
      errno = EADDRINUSE;
      return false;
    }
    ::unlink(path.c_str());
    if (::bind(fd.get(), raw, sizeof address) != 0) return false;
  }
  struct stat st;
  if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    device_ = st.st_dev;
    inode_ = st.st_ino;
  }
  // Members take the socket only after binding succeeds, so after a failure Close() does nothing
  // and another listener's file survives.
  fd_ = std::move(fd);
  path_ = path;
  return true;
}

bool ActivationListener::TakePending() {
  if (!fd_) return false;
  bool any = false;
  char buffer[64];
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    // Zero is an empty datagram, not an end of stream, so it counts as a message.
    if (n >= 0) {
      any = true;
      continue;
    }
    if (errno == EINTR) continue;
    return any;
  }
}

void ActivationListener::Close() noexcept {
  if (!fd_) return;
  fd_.reset();
  struct stat st;
  // Device and inode identify the file recorded in Listen(); a successor's socket at the same path
  // differs and is kept.
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) {
    ::unlink(path_.c_str());
  }
  path_.clear();
}

bool SendActivationMessage(std::string_view name) {
  sockaddr_un address;
  if (!SocketAddress(NamedObjectPath(name, ".sock"), address)) return false;
  UniqueFd fd = DatagramSocket();
  if (!fd) return false;
  // Sends 8 bytes without the terminating zero; TakePending() ignores the content.
  static constexpr char kMessage[] = "activate";
  return ::sendto(fd.get(), kMessage, sizeof kMessage - 1, 0,
                  reinterpret_cast<const sockaddr*>(&address), sizeof address) >= 0;
}

}  // namespace sarnol::platform
