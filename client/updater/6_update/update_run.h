// One update run: wait for the client that asked for the update, update the client folder by the
// effective update kind (1 shared folder, 2 server, 4 first reachable folder of a list), report the
// outcome and, in update mode, start the client again. User-interface thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/kernel/base/xml.h"

namespace sarnol {

// What a run reaches beyond the client folder. The defaults are the program's own: the executable's
// folder, WaitForRootProcess, RestartClientOnce and ServerUpdate; tests replace them.
struct UpdateRunEnvironment {
  std::string client_folder;  // empty: the executable's folder
  std::function<void()> wait_for_root_process;
  std::function<void(const std::string& reason)> restart_client;
  std::function<void(const std::vector<std::string>&, const XmlElement&, const std::string&)>
      server_update;
};

// How a run ended: the folder brought in step by its update kind, no kind to update by (0, or 3
// while the server has named none), or an error.
enum class UpdateOutcome { kUpdated, kNothingToDo, kFailed };

// Performs one run. An error of the general type is logged and shown; in update mode the client
// is then restarted and the run returns kFailed, otherwise the error is raised again. Other
// exceptions pass through. In update mode the restart gives the run's end as its reason. The
// update itself is work the user may cancel (update_cancel.h); a cancellation is such an error.
UpdateOutcome RunUpdate(bool show_completion_message, const UpdateRunEnvironment& environment = {});

// The outcome of the process's last run that ended (by an error of the general type included);
// none before the first.
std::optional<UpdateOutcome> LastUpdateOutcome();

// The first folder of a ";"-separated list (the platform's non-strict delimited reading, double
// quotes grouping) that exists, trimmed as listed; empty, with a boot-log line, when none does.
std::string FirstReachablePath(const std::string& list);

}  // namespace sarnol
