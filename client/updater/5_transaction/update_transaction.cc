#include "client/updater/5_transaction/update_transaction.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "client/kernel/base/boot_log.h"
#include "client/kernel/base/en_error.h"
#include "client/kernel/base/process_names.h"
#include "client/kernel/base/user_interface.h"
#include "client/platform/os/disk_space.h"
#include "client/platform/os/file_system.h"
#include "client/platform/os/read_only_file.h"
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

WaitProc& InstalledWaitProc() {
  static WaitProc wait;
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

// The folder of a file without its trailing backslash, but a lone backslash for a file in the root.
std::string FolderOfFile(const std::string& path) {
  const std::string folder = ExtractFilePath(path);
  return folder == "\\" ? folder : RemoveTrailingBackslash(folder);
}

// Whether renameat2 can exchange two files here; learnt from the first attempt that cannot.
bool& ExchangeSupported() {
  static bool supported = true;
  return supported;
}

// Whether the replace that keeps the old file under a second name failed because it cannot be done
// here (no second names on this volume, an old file in use that can only be renamed): two renames
// are the way then, the journal covering the moment between them.
bool NeedsTwoRenames(int error) {
  return error == ETXTBSY || error == ENOSYS || error == EPERM || error == ENOTSUP ||
         error == EOPNOTSUPP || error == EXDEV || error == EMLINK;
}

std::string MegabytesText(std::int64_t bytes) {
  constexpr std::int64_t kMegabyte = 1024 * 1024;
  return std::to_string(std::max<std::int64_t>((bytes + kMegabyte - 1) / kMegabyte, 1));
}

// A set-aside file left by an earlier update goes first, in whatever spelling it was left.
void RemoveLeftAside(const std::string& aside) {
  for (int left = 0; left < kSetAsideAttempts && fs::FileExists(aside); ++left) {
    DeleteSetAsideFile(aside);
  }
}

[[noreturn]] void FailSetAside(const std::string& file_name) {
  const std::string message = "Не удалось обновить файл: " + CollapseDoubledBackslashes(file_name);
  WriteBootLog(message);
  throw ENError::Create(message, -1);
}

void PauseBetweenAttempts(int attempt) {
  const int ms = attempt * kPauseStepMs;
  if (const WaitProc& wait = InstalledWaitProc()) {
    wait(ms);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  for (int round = 0; round < kMessageRounds; ++round) CurrentUserInterface().ProcessMessages();
}

// Whether a file new to the client folder is meant to be run: the client executable, or a file
// whose content starts as a script ("#!") or an ELF program does.
bool IsMeantToRun(const std::string& target, const std::string& staged) {
  if (SameText(ExtractFileName(target), ClientExeName)) return true;
  char head[4] = {};
  std::size_t got = 0;
  try {
    got = fs::ReadOnlyFile(staged).ReadAt(0, head, sizeof head);
  } catch (const Exception&) {
    return false;  // a staged file that is gone fails its rename, which reports it
  }
  const std::string_view bytes(head, got);
  return bytes.starts_with("#!") || bytes == std::string_view(
                                                 "\x7f"
                                                 "ELF",
                                                 4);
}

// A new file comes with the permissions of a data file (the server sends none, a share may show
// none): one meant to be run gets its execute permissions before it takes its name, so that a
// first install delivers a client that can be started. A replaced file keeps the old one's.
void GiveRunPermissionsIfMeantToRun(const std::string& target, const std::string& staged) {
  if (IsMeantToRun(target, staged)) fs::AddRunPermissions(staged);
}

void SetAsideFileOf(TUpdaterTransaction& transaction, const std::string& file_name) {
  if (!fs::FileExists(file_name)) return;
  // The set-aside name follows the file's own spelling, so the rollback restores that spelling.
  const std::string actual = fs::ResolvePath(file_name);
  const std::string aside = actual + std::string(kDelSuffix);
  RemoveLeftAside(aside);
  for (int attempt = 1; attempt <= kSetAsideAttempts; ++attempt) {
    if (fs::RenameNoReplace(actual, aside)) {
      transaction.AddChange(aside, actDelete);
      return;
    }
    PauseBetweenAttempts(attempt);
  }
  FailSetAside(file_name);
}

}  // namespace

bool TextLess::operator()(std::string_view a, std::string_view b) const {
  return CompareText(a, b) < 0;
}

void TUpdaterTransaction::AddChange(const std::string& file_name, TActionUpdate action) {
  FChangesList.emplace(file_name, action);
}

void TUpdaterTransaction::AddRemoval(const std::string& file_name) {
  removals_.insert(file_name);
}

void TUpdaterTransaction::AddCreatedFolder(const std::string& folder) {
  created_folders_.push_back(folder);
}

void TUpdaterTransaction::RaiseDiskFull() {
  // What this run wrote goes, so that the disk is no fuller than before the update.
  for (const std::string& name : written_files_) {
    if (fs::FileExists(name)) fs::DeleteFile(name);
  }
  std::string message = "Недостаточно места на диске для обновления.";
  std::uint64_t free = 0;
  if (expected_bytes_ >= 0) {
    const std::int64_t need = std::max<std::int64_t>(expected_bytes_ - reused_bytes_, 0);
    const bool known_free = !journal_folder_.empty() && fs::FreeDiskSpace(journal_folder_, free);
    const std::int64_t more = known_free ? need - static_cast<std::int64_t>(free) : 0;
    message =
        more > 0
            ? "Недостаточно места на диске: для обновления нужно ещё " + MegabytesText(more) + " МБ"
            : "Недостаточно места на диске: для обновления нужно " + MegabytesText(need) + " МБ";
  }
  WriteBootLog(message);
  throw ENError::Create(message, -1);
}

void TUpdaterTransaction::FlushStagedFiles() const {
  // Every staged file and every folder holding one is made durable, in one step where the system
  // can, so that a power loss after the renames below never leaves a target empty or cut short, and
  // so that the journal written next may always roll the commit forward.
  std::vector<std::string> staged;
  std::set<std::string, TextLess> folders;
  for (const auto& [name, action] : FChangesList) {
    if (action != actCopy) continue;
    staged.push_back(name);
    if (std::string folder = FolderOfFile(name); !folder.empty()) folders.insert(std::move(folder));
  }
  const std::vector<std::string> folder_list(folders.begin(), folders.end());
  std::string failed;
  if (!fs::SyncFilesAndFolders(staged, folder_list, failed))
    fs::RaiseLastOSError("Не удалось сохранить на диске \"" + fs::DisplayPath(failed) + "\"");
}

void TUpdaterTransaction::WriteJournal() {
  if (journal_folder_.empty()) return;
  std::vector<JournalEntry> entries;
  const auto relative = [&](const std::string& name, std::string& out) {
    const std::string prefix = journal_folder_ + "\\";
    if (name.size() <= prefix.size() || !SameText(name.substr(0, prefix.size()), prefix))
      return false;
    out = name.substr(prefix.size());
    return out.find_first_of("\t\r\n") == std::string::npos;
  };
  for (const auto& [name, action] : FChangesList) {
    if (action != actCopy) continue;
    JournalEntry& entry = entries.emplace_back();
    fs::FileStatus status;
    if (!relative(fs::ResolvePath(name), entry.staged) || !relative(TargetOf(name), entry.target) ||
        !fs::GetFileStatus(name, status)) {
      return;  // a name the journal cannot hold: this commit goes without one
    }
    entry.size = status.size;
    entry.mtime_sec = status.mtime_sec;
    entry.mtime_nsec = status.mtime_nsec;
  }
  for (const std::string& name : removals_) {
    JournalEntry& entry = entries.emplace_back();
    entry.remove = true;
    if (!relative(name, entry.target)) return;
  }
  if (entries.empty()) return;  // nothing to redo
  // Written under a staging name and renamed into place, so that a journal is always whole.
  const std::string journal = journal_folder_ + "\\" + kJournalName;
  const std::string draft = journal + std::string(kNewSuffix);
  fs::OutputFile file;
  const std::string text = JournalText(entries);
  // The draft is made anew: whatever another user may have left under its name is not written
  // through.
  if (!ClearStagedName(draft) || !file.OpenNew(draft) || !file.Write(text) || !file.Close() ||
      !fs::SyncFile(draft) || (fs::FileExists(journal) && !fs::DeleteFile(journal)) ||
      !fs::RenameNoReplace(draft, journal) || !fs::SyncFolder(journal_folder_)) {
    const int error = errno;
    file.Close();
    if (fs::FileExists(draft)) fs::DeleteFile(draft);
    journal_written_ = fs::FileExists(journal);  // the rollback removes it
    errno = error;
    if (IsDiskFull(error)) RaiseDiskFull();
    fs::RaiseLastOSError("Не удалось записать \"" + fs::DisplayPath(journal) + "\"");
  }
  journal_written_ = true;
}

void TUpdaterTransaction::RemoveJournal() noexcept {
  if (!journal_written_) return;
  try {
    fs::DeleteFile(journal_folder_ + "\\" + kJournalName);
  } catch (...) {
    // Out of memory while building the name: the next start finds the journal and finishes.
  }
  journal_written_ = false;
}

void TUpdaterTransaction::ReplaceTarget(const std::string& staged) {
  const std::string target = TargetOf(staged);
  if (!fs::FileExists(target)) {
    GiveRunPermissionsIfMeantToRun(target, staged);
    if (!fs::RenameNoReplace(staged, target)) RaiseLogged("Не удалось скопировать файл: " + target);
    replacements_[target] = Replacement{{}, staged, {}};
    FCommitedChanges.insert(target);
    return;
  }
  // The old file is set aside under its own spelling, so the rollback restores that spelling.
  const std::string old_name = fs::ResolvePath(target);
  const std::string aside = old_name + std::string(kDelSuffix);
  RemoveLeftAside(aside);
  // A file fetched from the server comes without permissions: it keeps the execute permissions
  // of the file it replaces, so that an updated program can still be started.
  fs::AddExecutePermissionsOf(old_name, staged);
  for (int attempt = 1; attempt <= kSetAsideAttempts; ++attempt) {
    if (ExchangeSupported() && fs::ExchangeFiles(old_name, staged)) {
      // The new file has the target's name, the old one the staged name: the target was never
      // missing. The old file moves on to its set-aside name.
      Replacement& replacement = replacements_[target];
      replacement = Replacement{old_name, staged, {}};
      FCommitedChanges.insert(target);
      if (!fs::RenameNoReplace(staged, aside)) FailSetAside(target);
      replacement.aside = aside;
      // The new file takes the spelling of its source, in one rename of the letter case alone.
      if (ExtractFileName(old_name) != ExtractFileName(target))
        fs::RenameNoReplace(old_name, target);
      return;
    }
    if (ExchangeSupported() && (errno == EINVAL || errno == ENOSYS)) {
      ExchangeSupported() = false;  // this file system cannot: a replace from here on
      --attempt;
      continue;
    }
    if (!ExchangeSupported() && fs::ReplaceKeepingOld(staged, old_name, aside)) {
      // The old file took its set-aside name as a second name before the new file took the
      // target's: the target was never missing.
      replacements_[target] = Replacement{old_name, staged, aside};
      FCommitedChanges.insert(target);
      if (ExtractFileName(old_name) != ExtractFileName(target))
        fs::RenameNoReplace(old_name, target);
      return;
    }
    if (!ExchangeSupported() && NeedsTwoRenames(errno) && fs::RenameNoReplace(old_name, aside)) {
      replacements_[target] = Replacement{old_name, staged, aside};
      if (!fs::RenameNoReplace(staged, target)) {
        RaiseLogged("Не удалось скопировать файл: " + target);
      }
      FCommitedChanges.insert(target);
      return;
    }
    PauseBetweenAttempts(attempt);
  }
  FailSetAside(target);
}

void TUpdaterTransaction::CommitChanges() {
  FlushStagedFiles();
  WriteJournal();
  for (const auto& [name, action] : FChangesList) {
    if (action == actCopy) ReplaceTarget(name);
  }
  for (const std::string& name : removals_) {
    if (replacements_.count(name) == 0) SetAsideFileOf(*this, name);
  }
  // Every set-aside file is made deletable before the first one goes, so that a failure leaves
  // all of them for the rollback to restore.
  std::vector<std::string> asides;
  for (const auto& [name, action] : FChangesList) {
    if (action == actDelete) asides.push_back(name);
  }
  for (const auto& [target, replacement] : replacements_) {
    if (!replacement.aside.empty()) asides.push_back(replacement.aside);
  }
  for (const std::string& name : asides) {
    if (!fs::SetArchiveAttributeOnly(name)) fs::RaiseLastOSError();
  }
  for (const std::string& name : asides) fs::DeleteFile(name);  // a file that stays is no error
  if (journal_written_) {
    // The renames are durable before the journal that could redo them goes.
    std::set<std::string, TextLess> folders;
    for (const auto& [target, replacement] : replacements_) folders.insert(FolderOfFile(target));
    for (const std::string& name : asides) folders.insert(FolderOfFile(name));
    std::string failed;
    fs::SyncFilesAndFolders({}, std::vector<std::string>(folders.begin(), folders.end()), failed);
    RemoveJournal();
  }
}

void TUpdaterTransaction::RollbackChanges() noexcept {
  try {
    for (const std::string& target : FCommitedChanges) {
      const auto it = replacements_.find(target);
      if (it == replacements_.end()) continue;
      const Replacement& r = it->second;
      const std::string staged = target + std::string(kNewSuffix);
      if (r.old_name.empty()) {
        fs::RenameNoReplace(target, staged);
      } else if (r.aside.empty()) {
        fs::ExchangeFiles(r.old_name, r.staged);  // the old file still had the staged name
      } else if (fs::FileExists(r.aside)) {
        // The old file gets back the name it had, which may differ from the target in case.
        if (fs::ExchangeFiles(target, r.aside)) {
          fs::RenameNoReplace(r.aside, staged);
          if (ExtractFileName(r.old_name) != ExtractFileName(target))
            fs::RenameNoReplace(target, r.old_name);
        } else if (fs::ReplaceKeepingOld(r.aside, target, staged)) {
          // The new file kept the staged name as it lost the target's to the old file.
          if (ExtractFileName(r.old_name) != ExtractFileName(target))
            fs::RenameNoReplace(target, r.old_name);
        } else if (NeedsTwoRenames(errno)) {
          fs::RenameNoReplace(target, staged);
          fs::RenameNoReplace(r.aside, r.old_name);
        }
      }
    }
    // A target whose old file was set aside before its staged file could follow.
    for (const auto& [target, r] : replacements_) {
      if (FCommitedChanges.count(target) == 0 && !r.aside.empty() && fs::FileExists(r.aside)) {
        fs::RenameNoReplace(r.aside, r.old_name);
      }
    }
    for (const auto& [name, action] : FChangesList) {
      if (action == actDelete) fs::RenameNoReplace(name, TargetOf(name));
    }
    // Folders made for new files go again when nothing is left in them; deepest first.
    for (auto it = created_folders_.rbegin(); it != created_folders_.rend(); ++it) {
      fs::RemoveDir(*it);
    }
  } catch (...) {
    // Out of memory while building names: what was restored so far stays restored.
  }
  RemoveJournal();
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
  TUpdaterTransaction* instance = TUpdaterTransaction::Instance();
  if (!instance) {
    TUpdaterTransaction dropped;  // without an instance the change is not recorded
    SetAsideFileOf(dropped, file_name);
    return;
  }
  SetAsideFileOf(*instance, file_name);
}

void SetAsideFileWait(WaitProc wait) {
  InstalledWaitProc() = std::move(wait);
}

bool IsStagingName(std::string_view name) {
  const std::string_view last = name.substr(name.find_last_of('\\') + 1);
  if (last == kJournalName) return true;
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

TransactionScope::TransactionScope(const std::string& client_folder) {
  TUpdaterTransaction::GlobalInitInstance();
  TUpdaterTransaction::Instance()->SetJournalFolder(client_folder);
}

TransactionScope::~TransactionScope() {
  if (!committed_) TUpdaterTransaction::GlobalRollbackChanges();
  TUpdaterTransaction::GlobalFreeInstance();
}

void TransactionScope::Commit() {
  TUpdaterTransaction::GlobalCommitChanges();
  committed_ = true;
}

bool IsDiskFull(int error) {
#ifdef EDQUOT  // the C library of Windows has no quotas
  if (error == EDQUOT) return true;
#endif
  return error == ENOSPC;
}

namespace {

constexpr std::string_view kJournalHeader = "ClientUpdater journal 1";

std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (size_t start = 0;;) {
    const size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
    if (tab == std::string_view::npos) return fields;
    start = tab + 1;
  }
}

bool ReadNumber(std::string_view text, std::int64_t& value) {
  if (text.empty() || text.size() > 18) return false;  // no overflow
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

// The file still holds what the journal recorded of the staged file, so it is the new file.
bool IsRecordedFile(const fs::EntryStatus& status, const JournalEntry& entry) {
  return status.size == entry.size && status.mtime_sec == entry.mtime_sec &&
         status.mtime_nsec == entry.mtime_nsec;
}

bool IsRegularEntry(const fs::EntryStatus& status) {
  return status.exists && status.is_regular;
}

// A regular file by this name, the name resolved without following a link.
bool HasRegularFile(const std::string& path) {
  fs::EntryStatus status;
  return fs::GetEntryStatus(path, status) && IsRegularEntry(status);
}

constexpr char kNotOwnFile[] =
    "оставлен без изменений: это не отдельный файл текущего пользователя: ";

bool DeleteForGood(const std::string& path) {
  fs::SetArchiveAttributeOnly(path);
  return fs::DeleteFile(path);
}

void LogNotOwnJournal(const std::string& path) {
  WriteBootLog(std::string("Журнал прерванного обновления ") + kNotOwnFile + fs::DisplayPath(path));
}

// A journal, or its draft, that this user did not write is not this user's commit: another user
// of a shared folder could make it name any file. It is neither applied nor removed, only named in
// the boot log.

// Removes this user's draft of a journal, a commit that never began.
void RemoveAbandonedDraft(const std::string& draft) {
  fs::EntryStatus status;
  if (!fs::GetEntryStatus(draft, status) || !status.exists) return;
  if (fs::IsOwnPlainFile(status)) {
    fs::DeleteFile(draft);
  } else {
    LogNotOwnJournal(draft);
  }
}

// Reads the journal into `text` when there is one and it is this user's own file; false when there
// is none or it is left alone.
bool ReadOwnJournal(const std::string& journal, std::string& text) {
  fs::EntryStatus status;
  if (!fs::GetEntryStatus(journal, status) || !status.exists) return false;
  if (!fs::IsOwnPlainFile(status)) {
    LogNotOwnJournal(journal);
    return false;
  }
  const fs::ReadOnlyFile file(journal, fs::ReadOnlyFile::Entry::kItself);
  if (!file.OwnedByUser() || file.LinkCount() != 1) {
    LogNotOwnJournal(journal);
    return false;
  }
  text.resize(file.Size());
  text.resize(file.ReadAt(0, text.data(), text.size()));
  return true;
}

// What the recovery did, for its closing boot-log line, and the folders it changed.
struct RecoveryTally {
  int replaced = 0, removed = 0, restored = 0, failed = 0;
  std::set<std::string, TextLess> folders;
};

// The files that a journal entry concerns, and what stands at their names now.
struct EntryFiles {
  std::string target, staged, aside;
  fs::EntryStatus target_status, staged_status, aside_status;
};

// Whether the staged name is a second name of the target's file, which only a rollback stopped
// between its two steps leaves: it gives the new file back its staged name before the old one
// takes the target's.
bool IsSecondNameOfTarget(const EntryFiles& files) {
  const fs::EntryStatus& staged = files.staged_status;
  const fs::EntryStatus& target = files.target_status;
  return staged.exists && staged.is_regular && !staged.is_link && staged.owned_by_user &&
         staged.links == 2 && target.exists && staged.volume == target.volume &&
         staged.index == target.index;
}

// Resolves the entry's names inside the folder and looks at the files they name. False, with the
// reason in the boot log where there is one, when the entry is no commit of this program or its
// files cannot be looked at.
bool LookAtEntryFiles(const std::string& client_folder, const JournalEntry& entry,
                      EntryFiles& files) {
  // A name that would lead outside the folder is no name this program wrote.
  if (!ResolveInsideFolder(client_folder, entry.target, files.target) ||
      (!entry.remove && !ResolveInsideFolder(client_folder, entry.staged, files.staged))) {
    return false;
  }
  files.aside = files.target + std::string(kDelSuffix);
  if (!fs::GetEntryStatus(files.target, files.target_status) ||
      !fs::GetEntryStatus(files.aside, files.aside_status) ||
      (!entry.remove && !fs::GetEntryStatus(files.staged, files.staged_status))) {
    const int error = errno;
    const std::string names =
        fs::DisplayPath(entry.remove ? files.target : files.staged + " -> " + files.target);
    WriteBootLog(error == ELOOP || error == EXDEV
                     ? "Запись журнала прерванного обновления пропущена: путь проходит через "
                       "символическую ссылку: " +
                           names
                     : "Запись журнала прерванного обновления пропущена: " + names + ". " +
                           fs::UserSysErrorMessage(error));
    return false;
  }
  if (!entry.remove && files.staged_status.exists && !fs::IsOwnPlainFile(files.staged_status) &&
      !IsSecondNameOfTarget(files)) {
    WriteBootLog(std::string("Файл прерванного обновления ") + kNotOwnFile +
                 fs::DisplayPath(files.staged));
    return false;
  }
  return true;
}

void ApplyRemoval(const EntryFiles& files, RecoveryTally& tally) {
  if (IsRegularEntry(files.target_status) && DeleteForGood(files.target)) ++tally.removed;
  if (IsRegularEntry(files.aside_status)) DeleteForGood(files.aside);
}

// Both the staged file and the target are there. False when the staged file could not take the
// target's name.
bool FinishReplacement(const JournalEntry& entry, const EntryFiles& files, RecoveryTally& tally) {
  if (!IsRecordedFile(files.target_status, entry)) {
    // Not replaced yet: the new file takes the name, the old one the staged name; an updated
    // program keeps the execute permissions of the old one, as in the commit.
    fs::AddExecutePermissionsOf(files.target, files.staged);
    if (!fs::ExchangeFiles(files.target, files.staged)) {
      // A set-aside file of an earlier update, or the second name that the old file got before
      // the commit stopped, goes first.
      RemoveLeftAside(files.aside);
      if (!fs::ReplaceKeepingOld(files.staged, files.target, files.aside) &&
          (!NeedsTwoRenames(errno) || !fs::RenameNoReplace(files.target, files.aside) ||
           !fs::RenameNoReplace(files.staged, files.target))) {
        return false;
      }
    }
    ++tally.replaced;
  }
  // The staged name holds the old file now, if the rename above did not move it.
  fs::EntryStatus left;
  if (fs::GetEntryStatus(files.staged, left) && IsRegularEntry(left) &&
      !IsRecordedFile(left, entry))
    DeleteForGood(files.staged);
  return true;
}

void ApplyChange(const JournalEntry& entry, const EntryFiles& files, RecoveryTally& tally) {
  // The journal rolls the commit forward: the new file keeps the target's name alone.
  const bool have_staged = IsRegularEntry(files.staged_status) &&
                           !(IsSecondNameOfTarget(files) && fs::DeleteFile(files.staged));
  const bool have_target = IsRegularEntry(files.target_status);
  if (have_staged && have_target) {
    if (!FinishReplacement(entry, files, tally)) {
      ++tally.failed;
      return;
    }
  } else if (have_staged) {
    GiveRunPermissionsIfMeantToRun(files.target, files.staged);
    if (fs::RenameNoReplace(files.staged, files.target)) {
      ++tally.replaced;
    } else {
      ++tally.failed;
    }
  } else if (!have_target && IsRegularEntry(files.aside_status)) {
    // Neither the new file nor the target: the old file is what there is.
    if (fs::RenameNoReplace(fs::ResolvePath(files.aside), files.target)) ++tally.restored;
    return;
  }
  // The old file set aside is no longer needed once the target is in place.
  if (HasRegularFile(files.target) && HasRegularFile(files.aside))
    DeleteForGood(fs::ResolvePath(files.aside));
}

// Carries one journal entry through to its end: a removal done, a change in place or the old file
// back.
void RecoverEntry(const std::string& client_folder, const JournalEntry& entry,
                  RecoveryTally& tally) {
  EntryFiles files;
  if (!LookAtEntryFiles(client_folder, entry, files)) {
    ++tally.failed;
    return;
  }
  tally.folders.insert(FolderOfFile(files.target));
  if (entry.remove) {
    ApplyRemoval(files, tally);
  } else {
    ApplyChange(entry, files, tally);
  }
}

void LogRecoveryTotals(const RecoveryTally& tally) {
  WriteBootLog(
      "Завершено прерванное обновление: заменено файлов: " + std::to_string(tally.replaced) +
      ", удалено файлов: " + std::to_string(tally.removed) +
      (tally.restored ? ", восстановлено старых файлов: " + std::to_string(tally.restored) : "") +
      (tally.failed ? ", не удалось обработать: " + std::to_string(tally.failed) : ""));
}

}  // namespace

std::string JournalText(const std::vector<JournalEntry>& entries) {
  std::string text(kJournalHeader);
  text += '\n';
  for (const JournalEntry& e : entries) {
    if (e.remove) {
      text += "R\t" + e.target + "\n";
    } else {
      text += "C\t" + e.staged + "\t" + e.target + "\t" + std::to_string(e.size) + "\t" +
              std::to_string(e.mtime_sec) + "\t" + std::to_string(e.mtime_nsec) + "\n";
    }
  }
  text += "end\n";  // a journal without it was cut short
  return text;
}

bool ParseJournal(std::string_view text, std::vector<JournalEntry>& entries) {
  entries.clear();
  size_t start = 0;
  bool header = false;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string_view::npos) return false;
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!header) {
      if (line != kJournalHeader) return false;
      header = true;
      continue;
    }
    if (line == "end") return start == text.size();
    const std::vector<std::string_view> f = SplitFields(line);
    JournalEntry entry;
    if (f.size() == 2 && f[0] == "R" && !f[1].empty()) {
      entry.remove = true;
      entry.target = f[1];
    } else if (f.size() == 6 && f[0] == "C" && !f[1].empty() && !f[2].empty()) {
      std::int64_t nsec = 0;
      entry.staged = f[1];
      entry.target = f[2];
      if (!ReadNumber(f[3], entry.size) || !ReadNumber(f[4], entry.mtime_sec) ||
          !ReadNumber(f[5], nsec) || nsec >= 1000000000) {
        return false;
      }
      entry.mtime_nsec = static_cast<std::int32_t>(nsec);
    } else {
      return false;
    }
    entries.push_back(std::move(entry));
  }
  return false;
}

void RecoverInterruptedUpdate(const std::string& client_folder) noexcept {
  try {
    // While another updater (of another user) holds the folder, its journal is no leftover.
    fs::FolderLock lock;
    if (lock.TryLock(client_folder) == fs::FolderLock::Result::kBusy) return;
    // Everything below is resolved beneath the folder and no link is followed: a commit of this
    // program names files of the folder itself, and a name whose way passes through a link is none
    // that it wrote.
    const fs::ConfinedFolder confined(client_folder, fs::ConfinedFolder::Links::kNone);
    if (!confined.IsOpen()) return;
    const std::string journal = client_folder + "\\" + kJournalName;
    RemoveAbandonedDraft(journal + std::string(kNewSuffix));
    std::string text;
    if (!ReadOwnJournal(journal, text)) return;
    std::vector<JournalEntry> entries;
    if (!ParseJournal(text, entries)) {
      WriteBootLog("Журнал прерванного обновления не прочитан и удалён: " + journal);
      fs::DeleteFile(journal);
      return;
    }
    RecoveryTally tally;
    for (const JournalEntry& entry : entries) RecoverEntry(client_folder, entry, tally);
    std::string failed;
    fs::SyncFilesAndFolders(
        {}, std::vector<std::string>(tally.folders.begin(), tally.folders.end()), failed);
    fs::DeleteFile(journal);
    LogRecoveryTotals(tally);
  } catch (...) {
    // A journal that cannot be read now is read at the next start.
  }
}

std::unique_ptr<fs::ReadOnlyFile> OpenOwnStagedFile(const std::string& staged) {
  fs::EntryStatus status;
  if (!fs::GetEntryStatus(staged, status) || !fs::IsOwnPlainFile(status)) return nullptr;
  try {
    auto file = std::make_unique<fs::ReadOnlyFile>(staged, fs::ReadOnlyFile::Entry::kItself);
    // What was opened is what was looked at: not exchanged for another file meanwhile.
    if (file->OwnedByUser() && file->LinkCount() == 1) return file;
  } catch (const Exception&) {
    // Gone or replaced by a link since it was looked at: not reused.
  }
  return nullptr;
}

bool ClearStagedName(const std::string& staged) {
  fs::EntryStatus status;
  if (!fs::GetEntryStatus(staged, status)) return false;
  return !status.exists || fs::DeleteFile(staged);
}

}  // namespace sarnol
