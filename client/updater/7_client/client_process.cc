#include "client/updater/7_client/client_process.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include "client/kernel/base/boot_log.h"
#include "client/kernel/base/process_names.h"
#include "client/kernel/base/user_interface.h"
#include "client/platform/os/file_system.h"
#include "client/platform/os/process.h"
#include "client/platform/runtime/exceptions.h"
#include "client/platform/runtime/text_encoding.h"
#include "client/platform/runtime/windows_path.h"
#include "client/updater/1_parameters/switch_list.h"
#include "client/updater/5_transaction/update_transaction.h"
#include "client/updater/6_update/prog_form.h"
#include "client/updater/7_client/client_coordination.h"

namespace sarnol {
namespace {

constexpr int kWaitSliceMs = 1000;
constexpr char kWaitingText[] = "Ожидание завершения клиента";
constexpr int kRestartRounds = 10;
constexpr int kRestartPauseMs = 1000;
constexpr int kPumpsAfterPause = 101;

ClientRestartOutcome& RestartOutcome() {
  static ClientRestartOutcome outcome = ClientRestartOutcome::kNotDone;
  return outcome;
}

}  // namespace

void WaitForRootProcess() {
  const int pid = StrToInt(SwitchValue("/ROOTPROCESS", "0"));
  if (pid == 0) return;
  platform::ProcessHandle process;
  if (!process.Open(pid)) return;
  // A process that has ended can still be opened while some handle keeps it (on Windows, the one
  // of whoever started it): nothing to wait for, and no window.
  if (process.Wait(0) == platform::ProcessHandle::WaitResult::kEnded) return;
  TProgForm form;
  form.SetCaption("Обновление файлов программы");
  form.SetStatusText(kWaitingText);
  form.Show();
  platform::ProcessHandle::WaitResult result;
  do {
    result = process.Wait(kWaitSliceMs);
    form.SetStatus(kWaitingText);
  } while (result == platform::ProcessHandle::WaitResult::kTimeout && form.Position() < form.Max());
  if (result != platform::ProcessHandle::WaitResult::kEnded) {
    throw Exception("Не дождались завершения родительского процесса");
  }
}

bool RestartClient() {
  return RestartClientWith({});
}

bool RestartClientWith(const ClientRestartEnvironment& environment) {
  for (int round = 0; round < kRestartRounds; ++round) {
    CurrentUserInterface().ProcessMessages();
    if (!ClientRunningProbe()) break;
    if (environment.sleep) {
      environment.sleep(kRestartPauseMs);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(kRestartPauseMs));
    }
    for (int i = 0; i < kPumpsAfterPause; ++i) CurrentUserInterface().ProcessMessages();
  }
  RemoveSwitch("/UPDATEMODE");
  const std::string folder =
      environment.client_folder.empty() ? fs::ExecutableFolder() : environment.client_folder;
  const std::string client = JoinPath(folder, ClientExeName);
  if (platform::StartDetached(client, SwitchesText() + " /AFTERUPDATE") >= 0) return true;
  const int error = errno;
  WriteBootLog("The client could not be started: " + client + ": " + fs::SysErrorMessage(error));
  return false;
}

void RestartClientOnce(const std::string& reason, const ClientRestartEnvironment& environment) {
  if (RestartOutcome() != ClientRestartOutcome::kNotDone) return;
  // An update still under way restarts the client at its own end, once its files are in place.
  if (TUpdaterTransaction::Instance()) return;
  WriteBootLog("Restarting the client: " + reason);
  RestartOutcome() = RestartClientWith(environment) ? ClientRestartOutcome::kStarted
                                                    : ClientRestartOutcome::kFailed;
}

ClientRestartOutcome CurrentClientRestartOutcome() {
  return RestartOutcome();
}

void ForgetClientRestart() {
  RestartOutcome() = ClientRestartOutcome::kNotDone;
}

}  // namespace sarnol
