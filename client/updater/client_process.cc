/*
 * Waits for a given process to end before an update and starts the client again after one. Both
 * waits block the user-interface thread in slices of one second and are bounded, but they end
 * differently: the first raises an error when its time is up, the second starts the client
 * regardless.
 */
#include "client/updater/client_process.h"

#include <chrono>
#include <thread>

#include "client/kernel/base/process_names.h"
#include "client/kernel/base/user_interface.h"
#include "client/platform/os/file_system.h"
#include "client/platform/os/process.h"
#include "client/platform/runtime/exceptions.h"
#include "client/platform/runtime/text_encoding.h"
#include "client/platform/runtime/windows_path.h"
#include "client/updater/client_coordination.h"
#include "client/updater/prog_form.h"
#include "client/updater/switch_list.h"

namespace sarnol {
namespace {

constexpr int kWaitSliceMs = 1000;
constexpr char kWaitingText[] = "Ожидание завершения клиента";
constexpr int kRestartRounds = 10;
constexpr int kRestartPauseMs = 1000;
constexpr int kPumpsAfterPause = 101;

}  // namespace

void WaitForRootProcess() {
  const int pid = StrToInt(SwitchValue("/ROOTPROCESS", "0"));
  if (pid == 0) return;
  platform::ProcessHandle process;
  if (!process.Open(pid)) return;
  TProgForm form;
  form.SetCaption("Обновление файлов программы");
  form.SetStatusText(kWaitingText);
  form.Show();
  platform::ProcessHandle::WaitResult result;
  // The window's Position and Max bound the wait; the loop has no counter of its own.
  do {
    result = process.Wait(kWaitSliceMs);
    form.SetStatus(kWaitingText);
  } while (result == platform::ProcessHandle::WaitResult::kTimeout && form.Position() < form.Max());
  // A wait that timed out and one that failed both end here.
  if (result != platform::ProcessHandle::WaitResult::kEnded) {
    throw Exception("Не дождались завершения родительского процесса");
  }
}

void RestartClient() {
  RestartClientWith({});
}

void RestartClientWith(const TClientRestartEnvironment& environment) {
  // Ten pauses of 1000 ms give a closing client about ten seconds. The probe precedes the pause,
  // so with no client running the start is not delayed.
  for (int round = 0; round < kRestartRounds; ++round) {
    UserInterface().ProcessMessages();
    if (!ClientRunningProbe()) break;
    if (environment.sleep) {
      environment.sleep(kRestartPauseMs);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(kRestartPauseMs));
    }
    for (int i = 0; i < kPumpsAfterPause; ++i) UserInterface().ProcessMessages();
  }
  // Must precede the SwitchesText call below, or the switch would be passed on to the started
  // client.
  RemoveSwitch("/UPDATEMODE");
  const std::string folder =
      environment.client_folder.empty() ? fs::ExecutableFolder() : environment.client_folder;
  platform::StartDetached(JoinPath(folder, ClientExeName), SwitchesText() + " /AFTERUPDATE");
}

}  // namespace sarnol
