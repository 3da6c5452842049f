// Registry export text from outside: parsing never crashes, a fault names a line, and whatever
// was read writes out as text that parses back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/platform/runtime/registry_store_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sarnol::platform;
  RegistryKey document;
  const RegistryParseResult result =
      ParseRegistryFile(std::string_view(reinterpret_cast<const char*>(data), size), document);
  if (!result && (result.line < 1 || result.description.empty())) std::abort();

  const std::string text = WriteRegistryFile(document);
  RegistryKey reread;
  if (!ParseRegistryFile(text, reread)) std::abort();
  if (WriteRegistryFile(reread) != text) std::abort();
  return 0;
}
