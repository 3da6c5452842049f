// Connection file bytes -> INI document and merged parameter list. The list must stay sorted
// without regard to case and free of case-insensitive duplicates, whatever the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/kernel/base/ini_file.h"
#include "client/kernel/config/connection_file.h"
#include "client/platform/runtime/text_encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const sarnol::IniFile ini = sarnol::IniFile::FromBytes(bytes);
  for (const std::string& section : ini.Sections()) {
    if (!ini.SectionExists(section)) std::abort();
    for (const std::string& line : ini.ReadSection(section)) {
      const std::size_t eq = line.find('=');
      if (eq != std::string::npos) (void)ini.ReadString(section, line.substr(0, eq), "");
    }
  }
  for (const auto& issue : ini.Issues()) {
    if (issue.line < 1) std::abort();
  }

  const sarnol::ConnectionFile params = sarnol::ConnectionFile::FromBytes(bytes);
  const auto& lines = params.Lines();
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (sarnol::CompareText(lines[i - 1], lines[i]) >= 0) std::abort();
  }
  for (const char* name : {"ServerMode", "URL", "Server", "LibPath"}) (void)params.Value(name);
  return 0;
}
