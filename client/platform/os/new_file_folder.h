// A folder that takes new files through a descriptor of its own, for output into a folder that
// others may write in too: a name inside is never resolved through a symbolic link, and whatever
// exists under a name (a file, a folder, a link, dangling or not) is neither replaced nor written
// through.
#pragma once

#include <string_view>

#include "client/platform/os/unique_fd.h"

namespace sarnol::fs {

class NewFileFolder {
 public:
  NewFileFolder() = default;
  NewFileFolder(NewFileFolder&&) noexcept = default;
  NewFileFolder& operator=(NewFileFolder&&) noexcept = default;

  // Opens the folder at the path (Windows form), created with its parents when missing; the path
  // itself is resolved as the user gave it. False with errno when it cannot be opened.
  bool Open(std::string_view path);
  // Opens the subfolder of that name inside the parent, made when missing. False with errno
  // (ENOTDIR for a file or a link under the name) when it cannot be opened.
  bool OpenSubfolder(const NewFileFolder& parent, std::string_view name);
  bool IsOpen() const noexcept { return static_cast<bool>(fd_); }

  // Moves the file at the path (Windows form) in under the name: renamed without replacing, or,
  // from another file system, copied into a file created exclusively with the source's permissions
  // and modification time, and the source deleted. False with errno (EEXIST when the name is
  // taken); a copy begun is removed, and the source stays.
  bool MoveIn(std::string_view from, std::string_view name);

 private:
  UniqueFd fd_;
};

}  // namespace sarnol::fs
