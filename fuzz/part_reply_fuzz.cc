// One part of a file as the server sends it: any reply text into the reader of the part, which
// either refuses it with an error or yields bytes whose length the reply's part_size states.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "client/kernel/codecs/digests.h"
#include "client/kernel/session/task_protocol.h"
#include "client/platform/runtime/date_time.h"
#include "client/platform/runtime/text_encoding.h"
#include "client/updater/6_update/server_update.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sarnol;
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    std::string warnings;
    std::string hints;
    XmlElement root;
    ReadTaskReply(text, warnings, hints, root);
    const FilePart part = ReadFilePart(root);
    long long part_size = 0;
    if (!part.data.empty() &&
        (!TryStrToInt64(root.Attribute("part_size").value_or(""), part_size) ||
         part_size != static_cast<long long>(part.data.size()))) {
      std::abort();
    }
    if (part.time) IsoTextToDateTime(*part.time);
  } catch (const std::exception&) {
    // A malformed reply fails the update with an error; only crashes and sanitizer reports count.
  }
  return 0;
}
