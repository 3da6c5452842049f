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
#include "client/updater/6_update/server_update.h"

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
  int entries = 0;
  const UpdatePlan plan = ReadCompareReply(root, &entries);
  if (static_cast<std::size_t>(entries) != root.Node().select_nodes("descendant::FILE").size() ||
      plan.steps.size() > static_cast<std::size_t>(entries)) {
    std::abort();
  }
  for (const UpdatePlan::PlanStep& step : plan.steps) {
    if (step.entry < 0 || step.entry >= entries) std::abort();
    if (step.name.find('\0') != std::string::npos) continue;
    const XmlElement task = ElementFromText(GetFileTask(step.name, 0), false);
    if (!task || task.Attribute("file_name") != step.name) std::abort();
  }
  return 0;
}
