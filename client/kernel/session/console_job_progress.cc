#include "client/kernel/session/console_job_progress.h"

#include <optional>
#include <string>

#include "client/kernel/base/boot_log.h"
#include "client/kernel/base/console_ui.h"
#include "client/kernel/base/en_error.h"
#include "client/kernel/base/visible_text.h"
#include "client/kernel/session/job_execution.h"
#include "client/kernel/session/job_manager.h"
#include "client/kernel/session/job_progress_text.h"
#include "client/platform/os/process.h"
#include "client/platform/os/terminal.h"
#include "client/platform/runtime/exceptions.h"
#include "client/platform/runtime/scope_exit.h"

namespace sarnol {
namespace {

constexpr char kCannotCancel[] = "Не удалось отменить задание, так как оно уже завершилось.";
// Added to the line once the server has taken the cancellation.
constexpr char kCancellingNote[] = " (отменяется)";
// The longest wait of the loop without a timer due.
constexpr int kIdleWaitMs = 200;

std::string MessageOf(const std::exception& error) {
  return UserErrorText(error);
}

// The state of one display: the line on the stream and what the user asked for.
class Display {
 public:
  Display(std::FILE* out, bool in_place, int plain_interval_ms, std::int32_t job_id)
      : out_(out), in_place_(in_place), plain_interval_ms_(plain_interval_ms), job_id_(job_id) {}

  // Shows the job's state now: in place at once, as a plain line when its time has come (or
  // `force`).
  void Draw(const TJobManager& manager, bool force = false) {
    const TJobInfo* job = manager.GetJobByJobID(job_id_);
    if (!job) return;
    // The job's captions are the server's: its controls are shown, never sent to the terminal.
    std::string line = VisibleText(JobProgressLine(*job, manager.Now()), LineBreaks::kShown);
    if (cancel_taken_) line += kCancellingNote;
    if (in_place_) {
      std::fprintf(out_, "\r%s\x1b[K", line.c_str());
      std::fflush(out_);
      on_screen_ = true;
      return;
    }
    const std::int64_t now = manager.Now();
    if (force || !last_plain_ms_ || now - *last_plain_ms_ >= plain_interval_ms_) {
      std::fprintf(out_, "%s\n", line.c_str());
      std::fflush(out_);
      last_plain_ms_ = now;
      pending_.reset();
    } else {
      pending_ = std::move(line);
    }
  }

  // Ends the line in place, or writes the plain line not written yet, so that what follows
  // starts on a line of its own.
  void EndLine() {
    if (on_screen_) {
      std::fputs("\n", out_);
      on_screen_ = false;
    } else if (pending_) {
      std::fprintf(out_, "%s\n", pending_->c_str());
      pending_.reset();
    }
    std::fflush(out_);
  }

  void SetCancelTaken() { cancel_taken_ = true; }

 private:
  std::FILE* out_;
  bool in_place_;
  int plain_interval_ms_;
  std::int32_t job_id_;
  bool on_screen_ = false;
  bool cancel_taken_ = false;
  std::optional<std::int64_t> last_plain_ms_;
  std::optional<std::string> pending_;
};

}  // namespace

ConsoleJobProgress::ConsoleJobProgress(ConsoleUserInterface& ui, std::FILE* out, bool in_place,
                                       int plain_interval_ms)
    : ui_(ui), out_(out), in_place_(in_place), plain_interval_ms_(plain_interval_ms) {}

int ConsoleJobProgress::ShowJobProgress(std::int32_t job_id, bool /*show_local_progress*/) {
  TJobManager* manager = JobManager();
  if (!manager) return mrCancel;
  Display display(out_, in_place_, plain_interval_ms_, job_id);
  std::optional<int> result;
  JobEventHandle handle = nullptr;
  handle = manager->AddEvent([&](TJobEventCode code, TJobInfo* job) {
    switch (code) {
      case evJobsRefreshed:
        display.Draw(*manager);
        break;
      case evJobFinished:
        // Only the job followed here ends the display.
        if (job && job->JobID() == job_id) {
          // The last state, on a line of its own before the job's callback speaks.
          display.Draw(*manager, true);
          display.EndLine();
          result = mrOk;
        }
        break;
      case evDestroyed:
        manager->DeleteEvent(handle);
        handle = nullptr;
        manager = nullptr;
        result = mrCancel;
        break;
      case evJobAdded:
        break;
    }
  });
  const ScopeExit unsubscribe([&manager, &handle, &display] {
    if (manager && handle) manager->DeleteEvent(handle);
    display.EndLine();
  });

  // Ctrl+C reaches the loop through the platform's pipe; without it the signal keeps what it did.
  platform::InterruptSignal interrupt;
  const platform::NativeHandle interrupt_fd =
      interrupt.Install() ? interrupt.Descriptor() : platform::kNoNativeHandle;
  bool cancelling = false;
  // The dialog's Cancel: a cancellation the server takes is followed to the job's end; a job
  // already ended, or an error asking, ends the display at once.
  const auto on_interrupt = [&] {
    if (cancelling) {
      result = mrCancel;
      return;
    }
    cancelling = true;
    try {
      if (manager->CancelJob(job_id)) {
        display.SetCancelTaken();
        display.Draw(*manager, true);
        return;
      }
      display.EndLine();
      ShowMessageBox(kCannotCancel, MB_OK | MB_ICONINFORMATION);
      result = mrOk;
    } catch (const std::exception& error) {
      display.EndLine();
      ShowMessageBox(MessageOf(error), MB_OK | MB_ICONERROR);
      result = mrCancel;
    }
  };

  display.Draw(*manager);
  while (!result && !ui_.Terminated()) {
    if (!ui_.WaitAndServe(kIdleWaitMs, interrupt_fd)) continue;
    for (int presses = interrupt.TakePending(); presses > 0 && !result && manager; --presses) {
      on_interrupt();
    }
  }
  return result.value_or(mrCancel);
}

void InstallConsoleJobProgress(ConsoleUserInterface& ui, std::FILE* out, bool in_place) {
  SetJobProgressDialog(
      [&ui, out, in_place](Window*, std::int32_t job_id, bool show_local_progress) {
        ConsoleJobProgress progress(ui, out, in_place);
        return progress.ShowJobProgress(job_id, show_local_progress);
      });
}

void InstallConsoleJobProgress(ConsoleUserInterface& ui) {
  InstallConsoleJobProgress(ui, stderr, platform::IsTerminal(platform::kStandardError));
}

}  // namespace sarnol
