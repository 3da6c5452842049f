// A temporary folder for tests that need real files: created empty, removed with everything in it
// when the object goes. Paths handed to the code under test are in Windows form.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "tests/support/temp_dir.h"

namespace sarnol::testing {

class ScratchFolder {
 public:
  // The folder's POSIX path, and the Windows form of the folder or of a name inside it.
  const std::string& Native() const { return root_; }
  std::string Win(const std::string& relative = {}) const;

  // Writes a file (creating its folders) with the given modification time, nanoseconds since the
  // epoch; 0 leaves the time of writing.
  void Write(const std::string& relative, const std::string& content, std::int64_t mtime_ns = 0);
  std::string Read(const std::string& relative) const;
  bool Exists(const std::string& relative) const;
  std::int64_t MTimeNs(const std::string& relative) const;
  void SetMTimeNs(const std::string& relative, std::int64_t mtime_ns) const;

  // Every file below the folder, by relative POSIX name: its content and modification time.
  struct FileState {
    std::string content;
    std::int64_t mtime_ns;
    bool operator==(const FileState&) const = default;
  };
  std::map<std::string, FileState> Snapshot() const;

 private:
  TempDir dir_;
  std::string root_ = dir_.str();
};

inline bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The files of a snapshot whose names do not end with the suffix.
inline std::map<std::string, ScratchFolder::FileState> Without(
    const std::map<std::string, ScratchFolder::FileState>& files, std::string_view suffix) {
  std::map<std::string, ScratchFolder::FileState> out;
  for (const auto& [name, state] : files) {
    if (!EndsWith(name, suffix)) out.emplace(name, state);
  }
  return out;
}

}  // namespace sarnol::testing
