// Test images that carry a version block: a minimal valid PE (Windows executable with one .rsrc
// section holding resource type 16) and a minimal ELF with a ".vs_version_info" section.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sarnol::testing {

// PE32 (or PE32+ when wide) whose only resource is the given VS_VERSIONINFO block.
std::string BuildPeImage(std::string_view version_block, bool wide = false);
// ELF32 or ELF64, little-endian, whose ".vs_version_info" section holds the block.
std::string BuildElfImage(std::string_view version_block, bool wide = true);

// Writes a PE executable of version major.minor.build.revision with the given ProductName, such
// as a MainController.exe of version 7.12.3.45. Raises std::runtime_error when it cannot write.
void WriteVersionedPe(const std::string& path, std::uint16_t major, std::uint16_t minor,
                      std::uint16_t build, std::uint16_t revision,
                      std::string_view product_name = "Test client");

}  // namespace sarnol::testing
