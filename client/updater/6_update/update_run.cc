#include "client/updater/6_update/update_run.h"

#include "client/kernel/base/boot_log.h"
#include "client/kernel/base/en_error.h"
#include "client/kernel/base/user_interface.h"
#include "client/kernel/codecs/digests.h"
#include "client/platform/os/file_system.h"
#include "client/platform/runtime/delimited_text.h"
#include "client/platform/runtime/text_encoding.h"
#include "client/platform/runtime/windows_path.h"
#include "client/updater/1_parameters/switch_list.h"
#include "client/updater/1_parameters/updater_params.h"
#include "client/updater/6_update/folder_update.h"
#include "client/updater/6_update/server_update.h"
#include "client/updater/6_update/update_cancel.h"
#include "client/updater/7_client/client_process.h"

namespace sarnol {
namespace {

// The run's environment with every unset entry taking the program's own.
UpdateRunEnvironment Completed(const UpdateRunEnvironment& given) {
  UpdateRunEnvironment env = given;
  if (env.client_folder.empty()) env.client_folder = fs::ExecutableFolder();
  if (!env.wait_for_root_process) env.wait_for_root_process = WaitForRootProcess;
  if (!env.restart_client) {
    env.restart_client = [](const std::string& reason) { RestartClientOnce(reason); };
  }
  if (!env.server_update) env.server_update = ServerUpdate;
  return env;
}

void UpdateFromFolder(const UpdateRunEnvironment& env, const std::string& source) {
  const CancellableUpdate cancellable;
  FolderUpdate(UpdaterParams->GetClientResource(), UpdaterParams->GetResDescElement(),
               env.client_folder, source);
}

void UpdateFromServer(const UpdateRunEnvironment& env) {
  const CancellableUpdate cancellable;
  env.server_update(UpdaterParams->GetClientResource(), UpdaterParams->GetResDescElement(),
                    env.client_folder);
}

std::optional<UpdateOutcome>& LastOutcome() {
  static std::optional<UpdateOutcome> outcome;
  return outcome;
}

}  // namespace

UpdateOutcome RunUpdate(bool show_completion_message, const UpdateRunEnvironment& environment) {
  const UpdateRunEnvironment env = Completed(environment);
  UpdateOutcome outcome = UpdateOutcome::kNothingToDo;
  try {
    env.wait_for_root_process();
    if (UpdaterParams->UpdateKind() == 4) {
      std::string source = SwitchValue("/UPDATESHAREPATH", "");
      if (!HasSwitch("/UPDATEMODE") && source.empty()) {
        source = FirstReachablePath(UpdaterParams->ExPathes());
      }
      if (!source.empty()) {
        UpdateFromFolder(env, source);
      } else {
        UpdateFromServer(env);
      }
    }
    if (UpdaterParams->UpdateKind() == 1) UpdateFromFolder(env, UpdaterParams->Path());
    if (UpdaterParams->UpdateKind() == 2) UpdateFromServer(env);
    const int kind = UpdaterParams->UpdateKind();
    outcome =
        kind == 1 || kind == 2 || kind == 4 ? UpdateOutcome::kUpdated : UpdateOutcome::kNothingToDo;
    if (show_completion_message) {
      ShowMessageBox("Процесс обновления завершен", MB_OK | MB_ICONINFORMATION);
    }
  } catch (const Exception& error) {
    LastOutcome() = UpdateOutcome::kFailed;
    const std::string text =
        "Ошибка в процессе обновления. \n\rТекст ошибки: " + GetErrorText(error);
    // The boot log also keeps the system's own text of the failure.
    WriteBootLog(text + LogDetailSuffix(error));
    ShowMessageBox(text, MB_OK | MB_ICONERROR);
    if (!HasSwitch("/UPDATEMODE")) throw;
    env.restart_client("the update failed");
    return UpdateOutcome::kFailed;
  }
  LastOutcome() = outcome;
  if (HasSwitch("/UPDATEMODE")) {
    env.restart_client(outcome == UpdateOutcome::kUpdated ? "the update is done"
                                                          : "nothing to update: no update kind");
  }
  return outcome;
}

std::optional<UpdateOutcome> LastUpdateOutcome() {
  return LastOutcome();
}

std::string FirstReachablePath(const std::string& list) {
  for (const std::string& item : ReadDelimitedText(list, ';', '"')) {
    std::string path = Trim(item);
    if (!path.empty() && fs::DirectoryExists(NormalizePath(path))) return path;
  }
  WriteBootLog("Ни один путь из списка " + list + " не доступен. ");
  return {};
}

}  // namespace sarnol
