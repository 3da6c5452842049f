// Holds the lock of a client folder for the tests of updates that wait for one another:
// hold_folder_lock <folder>. Prints "locked", "busy" or "failed" on a line of its own, then holds
// the lock until its standard input ends, so that the test decides when the lock goes.
#include <unistd.h>

#include <cstdio>

#include "client/platform/os/file_system.h"

int main(int argc, char** argv) {
  using sarnol::fs::FolderLock;
  if (argc != 2) {
    std::fprintf(stderr, "usage: hold_folder_lock <folder>\n");
    return 2;
  }
  FolderLock lock;
  switch (lock.TryLock(argv[1])) {
    case FolderLock::Result::kLocked:
      std::puts("locked");
      break;
    case FolderLock::Result::kBusy:
      std::puts("busy");
      break;
    case FolderLock::Result::kFailed:
      std::puts("failed");
      break;
  }
  std::fflush(stdout);
  char buffer[256];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  return 0;
}
