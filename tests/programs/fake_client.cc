// Stands in for the client executable in the tests of its restart. It records how it was started
// in the file named by FAKE_CLIENT_RECORD: its process id, session id and current folder on one
// line each, the descriptors it has open beyond the standard three on one line, and then every
// argument followed by a NUL. The record is written beside and renamed into place, so that a test
// that sees the file sees all of it; the arguments and the folder are in UTF-8. On Windows, which
// has neither sessions of this kind nor a list of open descriptors, the session id is "-" and the
// descriptor line is empty.
#ifdef _WIN32
#include <direct.h>
#include <process.h>
#include <stdio.h>
#include <wchar.h>
#else
#include <dirent.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#ifdef _WIN32
#include "client/platform/os/wide_text.h"
#endif

namespace {

// Writes the record of a client started with these arguments (UTF-8).
int WriteRecord(const std::vector<std::string>& arguments) {
#ifdef _WIN32
  const wchar_t* record = ::_wgetenv(L"FAKE_CLIENT_RECORD");
  if (!record) return 2;
  wchar_t cwd[4096];
  std::string text = std::to_string(::_getpid()) + "\n-\n";
  text += (::_wgetcwd(cwd, 4096) ? sarnol::platform::Utf8FromWide(cwd) : "?") + std::string("\n");
#else
  const char* record = std::getenv("FAKE_CLIENT_RECORD");
  if (!record) return 2;
  char cwd[4096];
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
  for (const std::string& argument : arguments) {
    text += argument;
    text += '\0';
  }
#ifdef _WIN32
  const std::wstring temporary = std::wstring(record) + L".part";
  std::FILE* file = ::_wfopen(temporary.c_str(), L"wb");
#else
  const std::string temporary = std::string(record) + ".part";
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
#endif
  if (!file) return 1;
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  if (std::fclose(file) != 0 || !written) return 1;
#ifdef _WIN32
  return ::_wrename(temporary.c_str(), record) == 0 ? 0 : 1;
#else
  return std::rename(temporary.c_str(), record) == 0 ? 0 : 1;
#endif
}

}  // namespace

#ifdef _WIN32
// The wide entry point: the arguments as given, not in the ANSI code page.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.push_back(sarnol::platform::Utf8FromWide(argv[i]));
  return WriteRecord(arguments);
}
#else
int main(int argc, char** argv) {
  return WriteRecord(std::vector<std::string>(argv + 1, argv + argc));
}
#endif
