#include "tests/support/scratch_folder.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/write_file.h"

namespace sarnol::testing {
namespace {

namespace stdfs = std::filesystem;

#ifndef _WIN32
std::int64_t ToNs(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}
#endif

// A name of the folder, UTF-8 on both platforms (a narrow path is in the ANSI code page on
// Windows).
stdfs::path Utf8Path(const std::string& name) {
  return stdfs::path(std::u8string(name.begin(), name.end()));
}

std::string Utf8Name(const stdfs::path& path) {
  const std::u8string name = path.generic_u8string();
  return std::string(name.begin(), name.end());
}

}  // namespace

std::string ScratchFolder::Win(const std::string& relative) const {
  std::string path = relative.empty() ? root_ : root_ + "/" + relative;
  // With root "/tmp/x", the name "a/b" gives "\tmp\x\a\b"; an empty name gives the root without a
  // trailing separator.
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

void ScratchFolder::Write(const std::string& relative, const std::string& content,
                          std::int64_t mtime_ns) {
  const stdfs::path path = Utf8Path(root_) / Utf8Path(relative);
  stdfs::create_directories(path.parent_path());
  WriteFile(path, content);
  if (mtime_ns != 0) SetMTimeNs(relative, mtime_ns);
}

std::string ScratchFolder::Read(const std::string& relative) const {
  std::ifstream in(Utf8Path(root_) / Utf8Path(relative), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool ScratchFolder::Exists(const std::string& relative) const {
  return stdfs::exists(Utf8Path(root_) / Utf8Path(relative));
}

#ifndef _WIN32
// On Windows in scratch_folder_win.cc: the C library there keeps whole seconds.
std::int64_t ScratchFolder::MTimeNs(const std::string& relative) const {
  struct stat st {};
  if (::stat((root_ + "/" + relative).c_str(), &st) != 0) return -1;
  return ToNs(st.st_mtim);
}

void ScratchFolder::SetMTimeNs(const std::string& relative, std::int64_t mtime_ns) const {
  const struct timespec times[2] = {
      {0, UTIME_OMIT},
      {static_cast<time_t>(mtime_ns / 1000000000), static_cast<long>(mtime_ns % 1000000000)}};
  if (::utimensat(AT_FDCWD, (root_ + "/" + relative).c_str(), times, 0) != 0) {
    ADD_FAILURE() << "cannot set the time of " << relative;
  }
}
#endif

std::map<std::string, ScratchFolder::FileState> ScratchFolder::Snapshot() const {
  std::map<std::string, FileState> files;
  for (const auto& entry : stdfs::recursive_directory_iterator(Utf8Path(root_))) {
    if (!entry.is_regular_file()) continue;
    const std::string relative = Utf8Name(stdfs::relative(entry.path(), Utf8Path(root_)));
    files[relative] = FileState{Read(relative), MTimeNs(relative)};
  }
  return files;
}

}  // namespace sarnol::testing
