// Names and masks received from a server or a share: a name accepted inside the client folder never
// leads out of it, and mask matching never fails on any text. The input is a name, a line feed and
// a mask.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/platform/runtime/windows_path.h"

namespace {

// True when a component of the path climbs out of its folder.
bool HasClimbingComponent(std::string_view path) {
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const std::string_view name = input.substr(0, newline);
  const std::string_view mask =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

  const std::string folder = "C:\\client";
  std::string path;
  if (sarnol::ResolveInsideFolder(folder, name, path)) {
    if (path.compare(0, folder.size() + 1, folder + "\\") != 0) __builtin_trap();
    if (path.size() == folder.size() + 1 || path[folder.size() + 1] == '\\') __builtin_trap();
    if (HasClimbingComponent(path) || path.find('\0') != std::string::npos) __builtin_trap();
  }

  const bool matches = sarnol::MatchesMask(name, mask);
  if (mask.find_first_of("*?") == std::string_view::npos && name == mask && !matches) {
    __builtin_trap();
  }
  if (!sarnol::MatchesMask(name, "*")) __builtin_trap();
  return 0;
}
