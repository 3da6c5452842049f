#include "client/updater/update_transaction.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "client/kernel/base/boot_log.h"
#include "client/kernel/base/en_error.h"
#include "client/kernel/base/user_interface.h"
#include "client/platform/os/file_system.h"
#include "client/platform/runtime/text_encoding.h"
#include "client/platform/runtime/windows_path.h"

namespace sarnol {
namespace {

constexpr std::string_view kNewSuffix = ".~new";
constexpr std::string_view kDelSuffix = ".~del";
constexpr int kSetAsideAttempts = 3;
constexpr int kPauseStepMs = 500;
constexpr int kMessageRounds = 101;

std::unique_ptr<TUpdaterTransaction>& Slot() {
  static std::unique_ptr<TUpdaterTransaction> instance;
  return instance;
}

TWaitProc& WaitProc() {
  static TWaitProc wait;
  return wait;
}

// The target of an entry: its name without the ".~new" or ".~del" suffix.
std::string TargetOf(const std::string& entry) {
  return entry.substr(0, entry.size() >= kNewSuffix.size() ? entry.size() - kNewSuffix.size() : 0);
}

// Deletes a set-aside file: it is first made writable, which must succeed; whether the deletion
// itself succeeds is not checked (the file then stays behind).
void DeleteSetAsideFile(const std::string& file_name) {
  if (!fs::SetArchiveAttributeOnly(file_name)) fs::RaiseLastOSError();
  fs::DeleteFile(file_name);
}

void PauseBetweenAttempts(int attempt) {
  const int ms = attempt * kPauseStepMs;
  if (const TWaitProc& wait = WaitProc()) {
    wait(ms);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  for (int round = 0; round < kMessageRounds; ++round) UserInterface().ProcessMessages();
}

}  // namespace

bool TextLess::operator()(std::string_view a, std::string_view b) const {
  return CompareText(a, b) < 0;
}

void TUpdaterTransaction::AddChange(const std::string& file_name, TActionUpdate action) {
  FChangesList.emplace(file_name, action);
}

void TUpdaterTransaction::FlushStagedFiles() const {
  // Each staged file, then each folder holding one, is made durable, so that a power loss after
  // the renames below never leaves a target empty or cut short. Writing out starts for every file
  // first, so that the disk works on all of them at once.
  std::vector<std::string_view> staged;
  for (const auto& [name, action] : FChangesList) {
    if (action == actCopy && fs::StartWritingOut(name)) staged.push_back(name);
  }
  std::set<std::string, TextLess> folders;
  for (const std::string_view name : staged) {
    if (!fs::SyncFile(name))
      fs::RaiseLastOSError("Cannot flush \"" + std::string(name) + "\" to the disk");
    const std::string folder = ExtractFilePath(name);  // a lone backslash in the root
    if (!folder.empty()) folders.emplace(folder == "\\" ? folder : RemoveTrailingBackslash(folder));
  }
  for (const std::string& folder : folders) {
    if (!fs::SyncFolder(folder))
      fs::RaiseLastOSError("Cannot flush \"" + folder + "\" to the disk");
  }
}

void TUpdaterTransaction::CommitChanges() {
  FlushStagedFiles();
  for (const auto& [name, action] : FChangesList) {
    if (action != actCopy) continue;
    const std::string target = TargetOf(name);
    // A file fetched from the server comes without permissions: it keeps the execute permissions
    // of the file it replaces, so that an updated program can still be started.
    // The file it replaces was set aside by this update, in whatever spelling it had.
    const auto aside = FChangesList.find(target + std::string(kDelSuffix));
    if (aside != FChangesList.end() && aside->second == actDelete) {
      fs::AddExecutePermissionsOf(aside->first, name);
    }
    if (!fs::RenameNoReplace(name, target)) RaiseLogged("Не удалось скопировать файл: " + target);
    FCommitedChanges.insert(target);
  }
  // Every set-aside file is made deletable before the first one goes, so that a failure leaves
  // all of them for the rollback to restore.
  for (const auto& [name, action] : FChangesList) {
    if (action == actDelete && !fs::SetArchiveAttributeOnly(name)) fs::RaiseLastOSError();
  }
  for (const auto& [name, action] : FChangesList) {
    if (action == actDelete) fs::DeleteFile(name);  // a file that stays is not an error
  }
}

void TUpdaterTransaction::RollbackChanges() noexcept {
  try {
    for (const std::string& target : FCommitedChanges) {
      if (fs::FileExists(target)) fs::RenameNoReplace(target, target + std::string(kNewSuffix));
      const std::string aside = target + std::string(kDelSuffix);
      if (fs::FileExists(aside)) {
        // The old file gets back the name it had, which may differ from the target in case.
        const std::string actual = fs::ResolvePath(aside);
        fs::RenameNoReplace(actual, TargetOf(actual));
      }
    }
    for (const auto& [name, action] : FChangesList) {
      if (action == actDelete) fs::RenameNoReplace(name, TargetOf(name));
    }
  } catch (...) {
    // Out of memory while building names: what was restored so far stays restored.
  }
}

void TUpdaterTransaction::GlobalInitInstance() {
  Slot() = std::make_unique<TUpdaterTransaction>();
}

void TUpdaterTransaction::GlobalFreeInstance() {
  Slot().reset();
}

TUpdaterTransaction* TUpdaterTransaction::Instance() noexcept {
  return Slot().get();
}

void TUpdaterTransaction::GlobalAddChange(const std::string& file_name, TActionUpdate action) {
  if (TUpdaterTransaction* instance = Instance()) instance->AddChange(file_name, action);
}

void TUpdaterTransaction::GlobalCommitChanges() {
  if (!Instance()) GlobalInitInstance();
  Instance()->CommitChanges();
}

void TUpdaterTransaction::GlobalRollbackChanges() {
  if (!Instance()) GlobalInitInstance();
  Instance()->RollbackChanges();
}

void SetAsideFile(const std::string& file_name) {
  if (!fs::FileExists(file_name)) return;
  // The set-aside name follows the file's own spelling, so the rollback restores that spelling.
  const std::string actual = fs::ResolvePath(file_name);
  const std::string aside = actual + std::string(kDelSuffix);
  // A set-aside file left by an earlier update goes first, in whatever spelling it was left.
  for (int left = 0; left < kSetAsideAttempts && fs::FileExists(aside); ++left) {
    DeleteSetAsideFile(aside);
  }
  for (int attempt = 1; attempt <= kSetAsideAttempts; ++attempt) {
    if (fs::RenameNoReplace(actual, aside)) {
      TUpdaterTransaction::GlobalAddChange(aside, actDelete);
      return;
    }
    PauseBetweenAttempts(attempt);
  }
  const std::string message = "Не удалось обновить файл: " + CollapseDoubledBackslashes(file_name);
  WriteBootLog(message);
  throw ENError::Create(message, -1);
}

void SetAsideFileWait(TWaitProc wait) {
  WaitProc() = std::move(wait);
}

bool IsStagingName(std::string_view name) {
  if (name.size() < 5) return false;
  const std::string suffix = AsciiLowerCase(name.substr(name.size() - 5));
  return suffix == ".~new" || suffix == ".~del";
}

std::string ClientFilePath(const std::string& client_folder, const std::string& name) {
  std::string path;
  if (!ResolveInsideFolder(client_folder, name, path) ||
      !fs::StaysInsideFolder(client_folder, path)) {
    RaiseLogged("Недопустимое имя файла: " + name);
  }
  return path;
}

}  // namespace sarnol
