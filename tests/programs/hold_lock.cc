// Holds a lock for the tests of the single-instance locks and of updates that wait for one another:
// hold_lock mutex <name> [<uid>] (a named mutex: prints "created", "exists" or "failed"; with a
// uid, after dropping to that user, as another user of the machine takes it) or
// hold_lock folder <folder> (a client folder's lock: prints "locked", "busy" or "failed"), on a
// line of its own; then holds it until its standard input ends, so that the test decides when the
// lock goes.
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/platform/os/file_system.h"
#include "client/platform/os/named_mutex.h"

namespace {

const char* HoldMutex(sarnol::platform::NamedMutex& mutex, const char* name) {
  using sarnol::platform::NamedMutex;
  switch (mutex.Create(name)) {
    case NamedMutex::CreateResult::kCreated:
      return "created";
    case NamedMutex::CreateResult::kAlreadyExists:
      return "exists";
    case NamedMutex::CreateResult::kFailed:
      break;
  }
  return "failed";
}

const char* HoldFolder(sarnol::fs::FolderLock& lock, const char* folder) {
  using sarnol::fs::FolderLock;
  switch (lock.TryLock(folder)) {
    case FolderLock::Result::kLocked:
      return "locked";
    case FolderLock::Result::kBusy:
      return "busy";
    case FolderLock::Result::kFailed:
      break;
  }
  return "failed";
}

}  // namespace

int main(int argc, char** argv) {
  const bool mutex_kind = (argc == 3 || argc == 4) && std::strcmp(argv[1], "mutex") == 0;
  const bool folder_kind = argc == 3 && std::strcmp(argv[1], "folder") == 0;
  if (!mutex_kind && !folder_kind) {
    std::fprintf(stderr, "usage: hold_lock mutex <name> [<uid>] | hold_lock folder <folder>\n");
    return 2;
  }
#ifdef _WIN32
  if (argc == 4) {
    std::fprintf(stderr, "hold_lock: no other user on Windows\n");
    return 2;
  }
#else
  if (argc == 4) {
    const auto id = static_cast<uid_t>(std::strtoul(argv[3], nullptr, 10));
    if (::setresgid(id, id, id) != 0 || ::setresuid(id, id, id) != 0) {
      std::perror("setresuid");
      return 2;
    }
  }
#endif
  sarnol::platform::NamedMutex mutex;
  sarnol::fs::FolderLock lock;
  std::puts(mutex_kind ? HoldMutex(mutex, argv[2]) : HoldFolder(lock, argv[2]));
  std::fflush(stdout);
  char buffer[256];
#ifdef _WIN32
  while (::_read(0, buffer, sizeof buffer) > 0) {
  }
#else
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
#endif
  return 0;
}
