#include "client/startup/console_front_end.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>

#include "client/kernel/session/console_job_progress.h"
#include "client/kernel/session/job_execution.h"
#include "client/platform/os/readable_descriptors.h"
#include "client/platform/os/terminal.h"

namespace sarnol {

ConsoleFrontEnd::ConsoleFrontEnd()
    : ConsoleFrontEnd(platform::StandardInputHandle(), stdout, stderr,
                      platform::IsTerminal(platform::kStandardInput)) {}

ConsoleFrontEnd::ConsoleFrontEnd(platform::NativeHandle input, std::FILE* out, std::FILE* err,
                                 bool interactive)
    : input_(input),
      out_(out),
      err_(err),
      interactive_(interactive),
      // The questions read what the form reads; with no terminal they are not asked.
      ui_(stdin, err, interactive) {}

ConsoleFrontEnd::~ConsoleFrontEnd() {
  form_.reset();
  if (installed_) {
    SetJobProgressDialog(nullptr);
    SetUserInterface(nullptr);
  }
}

void ConsoleFrontEnd::InitApplication() {
  if (installed_) return;
  SetUserInterface(&ui_);
  // A job started with the progress form is followed on the progress line, redrawn in place
  // when it goes to a terminal.
  InstallConsoleJobProgress(ui_, err_,
                            err_ == stderr && platform::IsTerminal(platform::kStandardError));
  installed_ = true;
}

void ConsoleFrontEnd::ShowSettings() {
  form_ = std::make_unique<SettingsTextForm>(out_);
}

int ConsoleFrontEnd::RunMessageLoop() {
  if (!form_) return 0;
  if (!interactive_) {
    form_->Print();
    return kSettingsNotShownStatus;
  }
  form_->Run([this] { return ReadLine(); });
  return 0;
}

std::optional<std::string> ConsoleFrontEnd::ReadLine() {
  std::string line;
  // A process without standard input reads nothing.
  if (!platform::IsValidHandle(input_)) return std::nullopt;
  for (;;) {
    if (ui_.Terminated()) return std::nullopt;
    // The watched descriptors and the timers are served while the line is awaited.
    if (!ui_.WaitAndServe(200, input_)) continue;
    // One byte at a time, so nothing is read beyond the line and the next wait sees the rest.
    char c;
    const std::ptrdiff_t got = platform::ReadDescriptor(input_, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (!line.empty()) return line;
      return std::nullopt;
    }
    if (c == '\n') return line;
    if (c != '\r') line += c;
  }
}

}  // namespace sarnol
