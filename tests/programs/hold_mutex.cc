// Holds a named mutex for the tests of the single-instance locks: hold_mutex <name>. Prints
// "created", "exists" or "failed" on a line of its own, then holds the mutex until its standard
// input ends, so that the test decides when the mutex goes.
#include <unistd.h>

#include <cstdio>

#include "client/platform/os/named_mutex.h"

int main(int argc, char** argv) {
  using sarnol::platform::NamedMutex;
  if (argc != 2) {
    std::fprintf(stderr, "usage: hold_mutex <name>\n");
    return 2;
  }
  NamedMutex mutex;
  switch (mutex.Create(argv[1])) {
    case NamedMutex::CreateResult::kCreated:
      std::puts("created");
      break;
    case NamedMutex::CreateResult::kAlreadyExists:
      std::puts("exists");
      break;
    case NamedMutex::CreateResult::kFailed:
      std::puts("failed");
      break;
  }
  std::fflush(stdout);
  char buffer[256];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  return 0;
}
