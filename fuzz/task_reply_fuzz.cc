// Server replies into the task reply reader, and fetch packet texts into the packet reader in both
// forms. The first input byte chooses the reader and the packet's bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "client/kernel/session/task_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sarnol;
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    if (selector & 0x80) {
      // Small bounds keep the arrays small; the reader must stay inside them whatever the text.
      const std::int32_t fields = (selector >> 3) & 0x0F;
      const std::int32_t rows = selector & 0x07;
      const Variant two = TextToVariantArray(text, fields, rows);
      if (two.Items().size() != static_cast<std::size_t>(fields)) std::abort();
      const Variant one = TextToVariantArray(text, fields);
      if (one.Items().size() != static_cast<std::size_t>(fields)) std::abort();
    } else {
      std::string warnings;
      std::string hints;
      XmlElement document;
      ReadTaskReply(text, warnings, hints, document);
      if (document) document.Xml();
    }
  } catch (const std::exception&) {
    // Malformed input is reported by an error; only crashes and sanitizer reports count.
  }
  return 0;
}
