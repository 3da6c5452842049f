// The life of the updater's process from the first boot-log line to the closing of the server
// connection: the single-instance lock, the preparation of names, settings and libraries, the
// anonymous session and the resource description, then the update run or the settings dialog.
// User-interface thread only.
#pragma once

#include <string>

#include "client/startup/startup_front_end.h"

namespace sarnol {

// The preparation of the start: the connection file (/INI), the classes of the libraries named by
// "LibPath" (or every "*.ocx"), the names and the per-version registry key, the shutdown and
// activation hook, UpdaterParams and the fixed formats. The client executable's folder is the
// folder of the libraries.
void InitClientStart(const std::string& client_exe_path);

// Fixes NamePrefix, RegName, LogPrefix and RegistryKey from the switches and the client
// executable's version, copying the settings of an older minor version into a new per-version key.
void InitNamesAndRegistryKey(const std::string& client_exe_path);

// The start-up sequence; returns the process's exit status. In update mode the client is started
// again however the sequence ends (RestartClientOnce, with the end's reason), also when an error
// leaves it; the status is then 0 when the last update run ended well and the client started,
// otherwise 1. Outside update mode it is the front end's status when the settings could not be
// shown, 1 when the last update run failed, otherwise 0. A second updater returns 0 at once,
// silently, without restarting anything. Errors that leave it have passed the connection-close
// guard and the release of the private library copy.
int RunStartup(StartupFrontEnd& front_end);

// RunStartup with the last-chance handler: an error that leaves it is shown in an error box naming
// the error's class and message, and gives the exit status 1.
int RunStartupGuarded(StartupFrontEnd& front_end);

}  // namespace sarnol
