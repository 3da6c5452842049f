#include "client/platform/os/kill_switch.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "client/platform/os/file_system.h"

namespace sarnol::fs {

void InstallKillSwitchFromEnvironment() {
  const char* value = std::getenv("CLIENTUPDATER_KILL_AT");
  if (!value) return;
  const std::string text(value);
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return;
  const std::string kind = text.substr(0, colon);
  char* end = nullptr;
  const long n = std::strtol(text.c_str() + colon + 1, &end, 10);
  if (n <= 0 || !end || *end != '\0') return;
  if (kind != "rename" && kind != "write" && kind != "any") return;
  // Files are written from several threads at once while an update fetches them in parallel.
  const auto count = std::make_shared<std::atomic<long>>(0);
  SetFaultHook([kind, n, count](const FsCall& call) {
    // Writes of the boot log, the private copy of the COM library and the like are no steps of
    // an update: only staged files count, and renames that take or give a staged, set-aside or
    // journal name (all of them spelled with ".~").
    const auto is_staged = [](std::string_view name) {
      return name.size() >= 5 && name.substr(name.size() - 5) == ".~new";
    };
    const bool update_rename = call.path.find(".~") != std::string_view::npos ||
                               call.to.find(".~") != std::string_view::npos;
    const bool counted =
        kind == "any" ||
        (kind == "rename" && call.operation == FsOperation::kRename && update_rename) ||
        (kind == "write" && ((call.operation == FsOperation::kCopy && is_staged(call.to)) ||
                             (call.operation == FsOperation::kWrite && is_staged(call.path))));
    if (counted && count->fetch_add(1) + 1 == n) KillThisProcess();
    return 0;
  });
}

}  // namespace sarnol::fs
