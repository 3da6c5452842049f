#include "client/updater/5_transaction/client_folder_guard.h"

#include <cerrno>
#include <thread>

#include "client/kernel/base/boot_log.h"
#include "client/kernel/base/en_error.h"
#include "client/kernel/base/user_interface.h"
#include "client/updater/6_update/prog_form.h"

namespace sarnol {
namespace {

constexpr std::chrono::milliseconds kDefaultWaitLimit = std::chrono::minutes(10);
// How often the lock is tried again; the user interface processes its events in between.
constexpr std::chrono::milliseconds kRetryPause(100);

std::chrono::milliseconds& WaitLimit() {
  static std::chrono::milliseconds limit = kDefaultWaitLimit;
  return limit;
}

}  // namespace

ClientFolderGuard::ClientFolderGuard(const std::string& client_folder, TProgForm* progress) {
  fs::FolderLock::Result result = lock_.TryLock(client_folder);
  if (result == fs::FolderLock::Result::kBusy) {
    const std::string busy = "Папка клиента занята другим обновлением: " + client_folder;
    WriteBootLog(busy + ". Ожидание..");
    std::unique_ptr<TProgForm> own;
    if (!progress) {
      own = std::make_unique<TProgForm>();
      own->SetCaption("Обновление файлов программы");
      progress = own.get();
    }
    const std::string status = progress->StatusText();
    progress->SetStatusText(busy + ". Ожидание..");
    progress->Show();
    const auto until = std::chrono::steady_clock::now() + WaitLimit();
    while (result == fs::FolderLock::Result::kBusy) {
      if (std::chrono::steady_clock::now() >= until) RaiseLogged(busy);
      std::this_thread::sleep_for(kRetryPause);
      CurrentUserInterface().ProcessMessages();
      result = lock_.TryLock(client_folder);
    }
    progress->SetStatusText(status);
  }
  // A missing folder fails the update later, with the message of its own.
  if (const int error = errno; result == fs::FolderLock::Result::kFailed && error != ENOENT) {
    WriteBootLog("Не удалось заблокировать папку клиента: " + client_folder + ". " +
                 fs::SysErrorMessage(error));
  }
  confined_ = std::make_unique<fs::ConfinedFolder>(client_folder);
  listings_ = std::make_unique<fs::FolderListingCache>(client_folder);
}

void SetClientFolderWaitLimit(std::chrono::milliseconds limit) {
  WaitLimit() = limit > std::chrono::milliseconds::zero() ? limit : kDefaultWaitLimit;
}

}  // namespace sarnol
