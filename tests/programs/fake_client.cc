// Stands in for the client executable in the tests of its restart. It records how it was started
// in the file named by FAKE_CLIENT_RECORD: its process id, session id and current folder on one
// line each, the descriptors it has open beyond the standard three on one line, and then every
// argument followed by a NUL. The record is written beside and renamed into place, so that a test
// that sees the file sees all of it. On Windows, which has neither sessions of this kind nor a
// list of open descriptors, the session id is "-" and the descriptor line is empty.
#ifdef _WIN32
#include <direct.h>
#include <process.h>
#else
#include <dirent.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* record = std::getenv("FAKE_CLIENT_RECORD");
  if (!record) return 2;
  char cwd[4096];
#ifdef _WIN32
  std::string text = std::to_string(::_getpid()) + "\n-\n";
  text += (::_getcwd(cwd, sizeof cwd) ? cwd : "?") + std::string("\n");
#else
  std::string text = std::to_string(::getpid()) + "\n" + std::to_string(::getsid(0)) + "\n";
  text += (::getcwd(cwd, sizeof cwd) ? cwd : "?") + std::string("\n");
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
      const int fd = std::atoi(entry->d_name);
      if (entry->d_name[0] != '.' && fd > 2 && fd != own) text += std::to_string(fd) + " ";
    }
    ::closedir(dir);
  }
#endif
  text += "\n";
  for (int i = 1; i < argc; ++i) {
    text += argv[i];
    text += '\0';
  }
  const std::string temporary = std::string(record) + ".part";
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
  if (!file) return 1;
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  if (std::fclose(file) != 0 || !written) return 1;
  return std::rename(temporary.c_str(), record) == 0 ? 0 : 1;
}
