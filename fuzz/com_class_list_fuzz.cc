// Class list text -> library name and classes; the same bytes as the head of a library file. A list
// that reads must hold a name and classes with names that a list could carry again, and writing it
// out again must read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/platform/os/com_library.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sarnol;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)platform::IsPlatformLibraryImage(bytes);

  const platform::ComClassListResult result = platform::ParseComClassList(bytes);
  if (!result.ok) {
    if (result.line < 1 || result.description.empty()) std::abort();
    return 0;
  }
  std::string again = result.list.library_name + "\n";
  for (const platform::ComClassEntry& entry : result.list.classes) {
    again += entry.name + " " + GUIDToString(entry.clsid) + "\n";
  }
  const platform::ComClassListResult reread = platform::ParseComClassList(again);
  if (!reread.ok || reread.list.library_name != result.list.library_name ||
      reread.list.classes.size() != result.list.classes.size()) {
    std::abort();
  }
  for (std::size_t i = 0; i < reread.list.classes.size(); ++i) {
    if (reread.list.classes[i].name != result.list.classes[i].name ||
        !(reread.list.classes[i].clsid == result.list.classes[i].clsid)) {
      std::abort();
    }
  }
  return 0;
}
