// The session of a benchmark: the quiet console front end every benchmark runs under, and the
// process-wide anonymous session opened from a connection file.
#pragma once

#include <cstdio>
#include <filesystem>

#include "client/kernel/base/console_ui.h"
#include "client/kernel/base/process_names.h"
#include "client/kernel/config/connection_file.h"
#include "client/kernel/session/n_server.h"

namespace sarnol::bench {

// The console front end with its messages thrown away, the process's user interface while it
// lives.
class QuietConsole {
 public:
  QuietConsole() : sink_(std::fopen("/dev/null", "w")), ui_(stdin, sink_, false) {
    SetUserInterface(&ui_);
  }
  ~QuietConsole() {
    SetUserInterface(nullptr);
    std::fclose(sink_);
  }
  QuietConsole(const QuietConsole&) = delete;
  QuietConsole& operator=(const QuietConsole&) = delete;

 private:
  std::FILE* sink_;
  ConsoleUserInterface ui_;
};

// Opens the process-wide anonymous session from the connection file, unless it is open already.
inline void OpenSession(const std::filesystem::path& connection_file) {
  if (NServer()->Active() && IniFileName == connection_file.string()) return;
  NServer()->Close(false);
  IniFileName = connection_file.string();
  ResetClientIniParams();
  NServer()->Init(nullptr);
  NServer()->OpenNoBody();
}

}  // namespace sarnol::bench
