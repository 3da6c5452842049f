// A temporary folder for one test, removed with everything in it at the end; and a scoped
// environment variable, restored at the end.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#ifdef _WIN32
#include <random>

#include "client/platform/os/wide_text.h"
#endif
#include <string>

namespace sarnol::testing {

// Removes the file or folder with everything in it, as far as it can; on Windows read-only files
// too, which the system refuses to delete.
inline void RemoveAll(const std::filesystem::path& path) {
  std::error_code ec;
#ifdef _WIN32
  for (std::filesystem::recursive_directory_iterator it(path, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::permissions(path, std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add, ec);
#endif
  std::filesystem::remove_all(path, ec);
}

class TempDir {
 public:
  TempDir() {
#ifdef _WIN32
    // No mkdtemp: a random name, taken only when the folder is new.
    std::random_device random;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      const auto name = "cu-test-" + std::to_string(random());
      const auto candidate = std::filesystem::temp_directory_path() / name;
      std::error_code ec;
      if (std::filesystem::create_directory(candidate, ec)) path_ = candidate;
    }
    if (path_.empty()) std::abort();
#else
    std::string pattern = (std::filesystem::temp_directory_path() / "cu-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
#endif
  }
  ~TempDir() {
    RemoveAll(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const {
    return path_;
  }
  std::string str() const {
    return path_.string();
  }
  std::filesystem::path operator/(const std::string& name) const {
    return path_ / name;
  }

 private:
  std::filesystem::path path_;
};

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
#ifdef _WIN32
    if (const wchar_t* old = ::_wgetenv(platform::WideFromUtf8(name_).c_str())) {
      old_ = platform::Utf8FromWide(old);
    }
#else
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
#endif
    if (value)
      setenv(name_.c_str(), value->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_.c_str(), old_->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
#ifdef _WIN32
  // The C library of Windows sets with _wputenv_s (the program reads the wide environment, and
  // the narrow one is in the ANSI code page) and removes a variable set to the empty text.
  static void setenv(const char* name, const char* value, int) {
    ::_wputenv_s(platform::WideFromUtf8(name).c_str(), platform::WideFromUtf8(value).c_str());
  }
  static void unsetenv(const char* name) {
    ::_wputenv_s(platform::WideFromUtf8(name).c_str(), L"");
  }
#endif
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace sarnol::testing
