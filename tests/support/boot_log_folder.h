// The boot log of a test in a folder of its own: <data_home>\<AppName>\ClientLog\, made and set as
// BootLogFolder. On POSIX PrepareBootLogFolder makes it, from XDG_DATA_HOME pointed at data_home
// (the caller's ScopedEnv); the application-data folder of Windows cannot be moved for one
// process, so there the folder is made and set directly.
#pragma once

#include <filesystem>
#include <string>

#include "client/kernel/base/boot_log.h"
#include "client/kernel/base/process_names.h"

namespace sarnol::testing {

inline void PrepareTestBootLogFolder([[maybe_unused]] const std::filesystem::path& data_home) {
#ifdef _WIN32
  const std::filesystem::path folder = data_home / AppName / "ClientLog";
  std::filesystem::create_directories(folder);
  BootLogFolder = folder.string() + "\\";
#else
  PrepareBootLogFolder();
#endif
}

}  // namespace sarnol::testing
