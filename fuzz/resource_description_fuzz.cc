// The resource description as the server publishes it, and the folder list of the extended update
// kind: walking any text for the selection and the masks, and reading any list of paths.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/kernel/base/xml.h"
#include "client/platform/runtime/delimited_text.h"
#include "client/platform/runtime/text_encoding.h"
#include "client/updater/2_description/resource_description.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sarnol;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  for (const std::string& item : ReadDelimitedText(text, ';', '"')) {
    if (item.find('\0') != std::string::npos) std::abort();
  }

  const XmlElement root = ElementFromText(DecodeLineBreakRefs(text, true), false);
  if (!root) return 0;
  const std::vector<std::string> selection = SelectResources(root, {"INI", "client", ""});
  for (const std::string& name : selection) {
    if (name == "UPDATER") std::abort();
  }
  const std::vector<std::string> masks = CollectResourceMasks(selection, root);
  for (size_t i = 0; i < masks.size(); ++i) {
    for (size_t j = i + 1; j < masks.size(); ++j) {
      if (SameText(masks[i], masks[j])) std::abort();
    }
  }
  return 0;
}
