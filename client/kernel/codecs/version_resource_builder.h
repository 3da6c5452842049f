// Builds a VS_VERSIONINFO block (the version resource of a Windows file) from a version and string
// values: fixed file information, one string table and its translation. Raises Exception when the
// block would exceed the format's 64 KiB limit.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sarnol {

struct VersionResourceSpec {
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  std::uint16_t build = 0;
  std::uint16_t revision = 0;
  std::uint16_t language = 0x0419;  // Russian
  std::uint16_t code_page = 1200;   // UTF-16
  // Name and value pairs (UTF-8) of the string table, in order.
  std::vector<std::pair<std::string, std::string>> strings;
};

// The block, little-endian, with the file and product version both major.minor.build.revision.
std::string BuildVersionResource(const VersionResourceSpec& spec);

}  // namespace sarnol
