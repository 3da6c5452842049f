// The console's counterpart of the progress dialog: while a job started with the progress form
// runs and no window is there, a progress line on standard error follows it (the overall and the
// sub-task caption and position, the elapsed time and the time left), redrawn in place on a
// terminal and written as plain lines at most every few seconds otherwise. Ctrl+C asks the job
// manager to cancel the job, with the dialog's rules and messages: a cancelled job is followed to
// its end, a job that had already ended gives "Не удалось отменить задание, так как оно уже
// завершилось." and ends the display with OK, an error asking ends it with Cancel. A second Ctrl+C
// while a cancelled job has not ended yet stops following it (Cancel); the job stays with the job
// manager. User-interface thread only; the console's event loop serves the job manager's timer
// meanwhile.
#pragma once

#include <cstdint>
#include <cstdio>

namespace sarnol {

class ConsoleUserInterface;

class ConsoleJobProgress {
 public:
  // The line goes to out; in_place redraws it with CR (a terminal), otherwise a plain line is
  // written when the job is first refreshed and then at most every plain_interval_ms.
  ConsoleJobProgress(ConsoleUserInterface& ui, std::FILE* out, bool in_place,
                     int plain_interval_ms = kPlainIntervalMs);

  // Follows the job in the process-wide job manager until it finishes (mrOk), the user stops it
  // (see above), or the manager ends (mrCancel). Ctrl+C is caught only meanwhile.
  int ShowJobProgress(std::int32_t job_id, bool show_local_progress);

  static constexpr int kPlainIntervalMs = 5000;

 private:
  ConsoleUserInterface& ui_;
  std::FILE* out_;
  bool in_place_;
  int plain_interval_ms_;
};

// Installs the console's progress line as the progress display of started jobs
// (SetJobProgressDialog), on standard error, redrawn in place when standard error is a terminal.
void InstallConsoleJobProgress(ConsoleUserInterface& ui);
// The same on another stream.
void InstallConsoleJobProgress(ConsoleUserInterface& ui, std::FILE* out, bool in_place);

}  // namespace sarnol
