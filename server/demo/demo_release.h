// A demo client release for the demo, the tests and the benchmarks: a release folder with files in
// subfolders (Cyrillic names among them, a file of 250,000 bytes, an optional component), its
// resource description, the update-server ini text and a settings file with the users "nobody"
// (empty password) and "demo" (password "demo").
#pragma once

#include <string>
#include <vector>

namespace sarnol {

struct DemoRelease {
  std::string root;                // the folder given (POSIX path)
  std::string folder;              // root/release
  std::string settings_file;       // root/appserver.ini
  std::vector<std::string> files;  // the release's files, relative names with backslashes
};

// The name and password of the demo's named user.
inline constexpr char kDemoUser[] = "demo";
inline constexpr char kDemoPassword[] = "demo";

// Writes the release into root (created when missing; files of the same names are replaced).
// Raises std::filesystem::filesystem_error or Exception when a file cannot be written.
DemoRelease MakeDemoRelease(const std::string& root);

}  // namespace sarnol
