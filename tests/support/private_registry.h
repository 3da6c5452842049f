// The registry of one test, gone at its end. On POSIX the hive files lie in a folder of the test's
// own (XDG_CONFIG_HOME and SARNOL_HKLM_FILE lead there). On Windows this process's
// HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE lead to two empty keys of the test's own below the real
// current user's hive (RegOverridePredefKey) until the object goes, and the keys are deleted with
// everything in them; making them raises std::runtime_error when the system refuses. One at a
// time in a process.
#pragma once

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace sarnol::testing {

class PrivateRegistry {
 public:
#ifdef _WIN32
  PrivateRegistry();
  ~PrivateRegistry();

  // The key below the real HKEY_CURRENT_USER that holds both roots of the test.
  const std::string& HoldingKey() const {
    return key_;
  }
#else
  PrivateRegistry() = default;

  // The hive files, missing until the first change.
  std::filesystem::path UserFile() const {
    return dir_ / "config" / "sarnol" / "user.reg";
  }
  std::filesystem::path MachineFile() const {
    return dir_ / "machine.reg";
  }
#endif
  PrivateRegistry(const PrivateRegistry&) = delete;
  PrivateRegistry& operator=(const PrivateRegistry&) = delete;

 private:
#ifdef _WIN32
  std::string key_;
#else
  TempDir dir_;
  ScopedEnv config_{"XDG_CONFIG_HOME", (dir_ / "config").string()};
  ScopedEnv machine_{"SARNOL_HKLM_FILE", MachineFile().string()};
#endif
};

}  // namespace sarnol::testing
