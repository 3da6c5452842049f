#include "client/updater/7_client/client_coordination.h"

#include <algorithm>
#include <memory>

#include "client/kernel/base/boot_log.h"
#include "client/kernel/base/process_names.h"
#include "client/kernel/base/user_interface.h"
#include "client/kernel/codecs/file_version_info.h"
#include "client/platform/os/named_mutex.h"
#include "client/platform/os/process.h"
#include "client/updater/1_parameters/switch_list.h"

namespace sarnol {
namespace {

constexpr char kInstancePrefix[] = "Sarnol Soft Mutex: ";

// What the hook holds while it is installed, and the user interface whose watches serve it.
struct ShutdownHook {
  std::string instance_name;
  platform::ActivationListener activation;
  platform::EndSessionSignal end_session;
  UserInterface* ui = nullptr;
};

std::unique_ptr<ShutdownHook>& Hook() {
  static std::unique_ptr<ShutdownHook> hook;
  return hook;
}

platform::NamedMutex& UpdaterMutex() {
  static platform::NamedMutex mutex;
  return mutex;
}

void OnActivationMessage() {
  if (Hook() && Hook()->activation.TakePending()) CurrentUserInterface().ActivateMainWindow();
}

void OnEndSessionSignal() {
  if (!Hook() || !Hook()->end_session.TakePending()) return;
  WriteBootLog("System shutdown signal received.");
  TFileVersionInfo own_version;
  WriteBootLog(AppName + " Client " + own_version.GetExeVerStr(true) + " successfully quitted.");
  CurrentUserInterface().Terminate();
}

void UndoHook() {
  const std::unique_ptr<ShutdownHook> hook = std::move(Hook());
  // A front end replaced since the installation may be gone; its watches went with it.
  if (!hook || hook->ui != &CurrentUserInterface()) return;
  if (hook->activation.Descriptor() >= 0)
    hook->ui->WatchDescriptor(hook->activation.Descriptor(), {});
  if (hook->end_session.IsInstalled())
    hook->ui->WatchDescriptor(hook->end_session.Descriptor(), {});
}

}  // namespace

UpdaterLock AcquireUpdaterMutex() {
  switch (UpdaterMutex().Create(kUpdaterMutexName)) {
    case platform::NamedMutex::CreateResult::kCreated:
      return UpdaterLock::kHeld;
    case platform::NamedMutex::CreateResult::kAlreadyExists:
      return UpdaterLock::kHeldByAnother;
    case platform::NamedMutex::CreateResult::kFailed:
      break;
  }
  return UpdaterLock::kUnavailable;
}

std::string UpdaterMutexPath() {
  return platform::NamedObjectPath(kUpdaterMutexName, ".lock");
}

void ReleaseUpdaterMutex() {
  UpdaterMutex().Close();
}

std::string InstanceName() {
  if (Hook()) return Hook()->instance_name;
  std::string own = AppName + "_" + NamePrefix;
  std::replace(own.begin(), own.end(), '\\', '_');
  return kInstancePrefix + own;
}

bool ClientRunningProbe() {
  if (HasSwitch("/INSTANCE")) return false;
  return platform::NamedMutex::Exists(InstanceName());
}

void InstallShutdownHook() {
  UndoHook();
  auto hook = std::make_unique<ShutdownHook>();
  hook->instance_name = InstanceName();
  // Either source may be missing (a live listener of the same name elsewhere, no pipe); the
  // updater then does without it, as it would without a registered message.
  hook->activation.Listen(hook->instance_name);
  hook->end_session.Install();
  hook->ui = &CurrentUserInterface();
  if (hook->activation.Descriptor() >= 0) {
    hook->ui->WatchDescriptor(hook->activation.Descriptor(), OnActivationMessage);
  }
  if (hook->end_session.IsInstalled()) {
    hook->ui->WatchDescriptor(hook->end_session.Descriptor(), OnEndSessionSignal);
  }
  // The Windows shutdown parameters (first to be asked at log-off, no retry) have no counterpart:
  // the session manager signals every process of the session alike.
  Hook() = std::move(hook);
}

void RemoveShutdownHook() {
  UndoHook();
  ReleaseUpdaterMutex();
}

}  // namespace sarnol
