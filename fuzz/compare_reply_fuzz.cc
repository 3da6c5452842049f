// The server's answer to the client's inventory: any reply text into the reader of the actions, and
// every name it yields into the text of the request that fetches the file, which must give the
// server the name back exactly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "client/kernel/session/task_protocol.h"
#include "client/updater/server_update.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sarnol;
  const std::string text(reinterpret_cast<const char*>(data), size);
  XmlElement root;
  try {
    std::string warnings;
    std::string hints;
    ReadTaskReply(text, warnings, hints, root);
  } catch (const std::exception&) {
    return 0;  // not a reply: the task protocol reports it
  }
  if (!root) return 0;
  const std::vector<TServerFileAction> actions = ReadCompareReply(root);
  if (actions.size() != root.Node().select_nodes("descendant::FILE").size()) std::abort();
  for (const TServerFileAction& action : actions) {
    if (action.kind == TServerFileAction::kIgnore) continue;
    if (action.name.find('\0') != std::string::npos) continue;
    const XmlElement task = ElementFromText(GetFileTask(action.name, 0), false);
    if (!task || task.Attribute("file_name") != action.name) std::abort();
  }
  return 0;
}
