// The version resource of a file: the VS_VERSIONINFO block of a PE image (resource type 16), or the
// same block in the ".vs_version_info" section of an ELF file. Every reader here is bounds-checked
// against its input and never raises; a file without a readable block gives empty results.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sarnol {

// The fixed file information of a version resource, as the Windows record lays it out.
struct VS_FIXEDFILEINFO {
  static constexpr std::uint32_t kSignature = 0xFEEF04BD;
  std::uint32_t dwSignature = 0;
  std::uint32_t dwStrucVersion = 0;
  std::uint32_t dwFileVersionMS = 0;
  std::uint32_t dwFileVersionLS = 0;
  std::uint32_t dwProductVersionMS = 0;
  std::uint32_t dwProductVersionLS = 0;
  std::uint32_t dwFileFlagsMask = 0;
  std::uint32_t dwFileFlags = 0;
  std::uint32_t dwFileOS = 0;
  std::uint32_t dwFileType = 0;
  std::uint32_t dwFileSubtype = 0;
  std::uint32_t dwFileDateMS = 0;
  std::uint32_t dwFileDateLS = 0;
};
inline constexpr std::size_t kFixedFileInfoSize = 13 * 4;

struct TFileVersionInfo {
  std::int32_t FSize = 0;  // size of the version block; 0 when there is none
  std::string FInfo;       // the version block as read; empty when there is none

  // Reads the version block of file_name (a Windows-form path), or of the running executable when
  // file_name is empty.
  void Init(std::string_view file_name);
  // Reads the version block of a PE or ELF image held in memory.
  void InitFromImage(std::string_view image);

  bool IsEmpty() const { return FInfo.empty(); }
  // Copies the fixed file information out of FInfo; false when there is none.
  bool GetFixedInfo(VS_FIXEDFILEINFO& file_info) const;
  // "major.minor" of the file version, with ".build.revision" when minor_info; empty without one.
  std::string GetVerStr(bool minor_info) const;
  // The high and the low 16 bits of version as "%d.%d".
  static std::string ToStr(std::uint32_t version);
  std::string GetFileVerStr(std::string_view file_name, bool minor_info);
  std::string GetExeVerStr(bool minor_info);
  // A string value (such as "ProductName") of the block's first translation, trimmed; empty when
  // the block has no translation or no such value.
  std::string GetStringInfo(std::string_view name) const;
};

// The VS_VERSIONINFO block of a PE or ELF image, or empty when it has none.
std::string FindVersionBlock(std::string_view image);
// The same for a file (a Windows-form path), reading only the parts it needs.
std::string ReadVersionBlock(std::string_view file_name);

// Looks up sub_block in a VS_VERSIONINFO block: "\" is the root's value (the fixed file
// information), "\StringFileInfo\<lang><codepage>\<name>" a string, "\VarFileInfo\Translation" the
// translation table; names compare without regard to case. On success value holds the value's bytes
// (UTF-16LE for text) and length its length as the resource counts it: characters for text, bytes
// otherwise.
bool VerQueryValue(std::string_view block, std::string_view sub_block, std::string_view& value,
                   std::uint32_t& length);

}  // namespace sarnol
