// The staged changes of one update. Every new or replacing file is first written beside its
// target as the target's name + ".~new", while the old files stay in place; files to remove are
// only recorded. The commit writes a journal of what it will rename, then replaces each target by
// its staged file, the old file ending as its name + ".~del": in one atomic exchange where the file
// system allows it, else by giving the old file that name as a second name and renaming the staged
// file over the target, and in two renames only where neither can be done (no hard links, an old
// file in use). It sets the removed files aside, and deletes the set-aside files.
// The rollback puts the old files back. A start after a crash finishes an interrupted commit from
// its journal. A replacing file keeps the execute permissions of the old one; a new file meant to
// be run (the client executable, or content that starts with "#!" or the ELF magic) gets them for
// each class that may read it, less the umask. One process-wide instance at most; user-interface
// thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sarnol {

namespace fs {
class ReadOnlyFile;
}

enum TActionUpdate {
  actCopy = 0,    // the entry names a staged new file: its target's name + ".~new"
  actDelete = 1,  // the entry names a set-aside file: its target's name + ".~del"
};

// Orders names without regard to letter case.
struct TextLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

class TUpdaterTransaction {
 public:
  using ChangesList = std::map<std::string, TActionUpdate, TextLess>;
  using CommittedList = std::set<std::string, TextLess>;

  TUpdaterTransaction() = default;
  TUpdaterTransaction(const TUpdaterTransaction&) = delete;
  TUpdaterTransaction& operator=(const TUpdaterTransaction&) = delete;

  // Records a staged or set-aside file by its full name. A name already recorded, in any letter
  // case, keeps its first action.
  void AddChange(const std::string& file_name, TActionUpdate action);
  // Records a file of the client to remove; the commit sets it aside (a missing file is skipped).
  void AddRemoval(const std::string& file_name);
  // The client folder, where the commit keeps its journal; without one no journal is written.
  void SetJournalFolder(const std::string& folder) { journal_folder_ = folder; }
  // A folder made for a new file: the rollback removes it again when it is left empty.
  void AddCreatedFolder(const std::string& folder);

  // What staging has to write, for the message when the disk is full: the bytes expected in all
  // (-1 when unknown), the files this run writes (removed again when the disk is full), and the
  // bytes of staged files reused from an earlier run.
  void ExpectStagingBytes(std::int64_t bytes) { expected_bytes_ = bytes; }
  void AddWrittenFile(const std::string& file_name) { written_files_.push_back(file_name); }
  void AddReusedBytes(std::int64_t bytes) { reused_bytes_ += bytes; }
  // Removes the files this run has staged and raises ENError "Недостаточно места на диске: для
  // обновления нужно ещё N МБ" (or the whole need when the disk seems to have room, or no figure
  // when the need is unknown), written to the boot log.
  [[noreturn]] void RaiseDiskFull();

  // Flushes the staged files to the disk and writes the journal; then, in list order, replaces
  // each target by its staged file (setting the old one aside, with the retries and the message of
  // SetAsideFile), sets the files to remove aside, deletes the set-aside files and removes the
  // journal. A staged file whose target appeared meanwhile raises ENError "Не удалось скопировать
  // файл: <target>" (written to the boot log) and stops the commit; a set-aside file that cannot be
  // made deletable, or a flush that fails, raises OleSysError.
  void CommitChanges();

  // Gives every replaced target its old file back (the new one returns to ".~new"), every
  // set-aside file its name, removes the folders made for new files when empty, and the journal.
  // The success of each step is ignored; never raises.
  void RollbackChanges() noexcept;

  const ChangesList& Changes() const noexcept { return FChangesList; }
  // The targets onto which the commit has moved their staged file.
  const CommittedList& CommitedChanges() const noexcept { return FCommitedChanges; }

  // The process-wide instance: created empty, destroyed, and used by the operations below.
  static void GlobalInitInstance();
  static void GlobalFreeInstance();
  static TUpdaterTransaction* Instance() noexcept;
  // Adds to the instance; without one the change is dropped without notice.
  static void GlobalAddChange(const std::string& file_name, TActionUpdate action);
  // Commit and rollback of the instance, which is created empty when there is none.
  static void GlobalCommitChanges();
  static void GlobalRollbackChanges();

 private:
  // How the commit replaced one target, for the rollback.
  struct Replacement {
    std::string old_name;  // the old file's name as it was spelled; empty: there was none
    std::string staged;    // the staged file's name
    std::string aside;     // where the old file went; empty while it still has the staged name
  };

  void FlushStagedFiles() const;
  void WriteJournal();
  void RemoveJournal() noexcept;
  void ReplaceTarget(const std::string& staged);

  ChangesList FChangesList;
  CommittedList FCommitedChanges;
  std::set<std::string, TextLess> removals_;
  std::map<std::string, Replacement, TextLess> replacements_;
  std::vector<std::string> created_folders_;
  std::string journal_folder_;
  bool journal_written_ = false;
  std::int64_t expected_bytes_ = -1;
  std::int64_t reused_bytes_ = 0;
  std::vector<std::string> written_files_;
};

// The transaction of one update from its start to its end: makes the process-wide instance, with
// its journal in the client folder; rolls the changes back on destruction unless Commit succeeded,
// and frees the instance in any case.
class TransactionScope {
 public:
  explicit TransactionScope(const std::string& client_folder);
  ~TransactionScope();
  TransactionScope(const TransactionScope&) = delete;
  TransactionScope& operator=(const TransactionScope&) = delete;

  void Commit();

 private:
  bool committed_ = false;
};

// Whether a write of staging failed for lack of room (errno ENOSPC or EDQUOT).
bool IsDiskFull(int error);

// Finishes, from its journal, a commit that a crash or a power loss interrupted in the client
// folder: every staged file was durable before the journal was written, so the commit is rolled
// forward; set-aside files whose target is in place are removed and the journal goes. Writes a
// boot-log line saying what was recovered. Does nothing without a journal; never raises.
void RecoverInterruptedUpdate(const std::string& client_folder) noexcept;

// The journal's name in the client folder, and its text: what recovery needs of the commit.
inline constexpr char kJournalName[] = ".~journal";
struct JournalEntry {
  bool remove = false;         // a file to remove; otherwise a staged file replacing its target
  std::string staged;          // relative name of the staged file
  std::string target;          // relative name of the target
  std::int64_t size = 0;       // the staged file's size and last-write time when the journal was
  std::int64_t mtime_sec = 0;  // written, which tell the new file from the old one
  std::int32_t mtime_nsec = 0;
};
std::string JournalText(const std::vector<JournalEntry>& entries);
// False for a text that is no journal of this program or is cut short.
bool ParseJournal(std::string_view text, std::vector<JournalEntry>& entries);

// Sets a file that is to be replaced or removed aside as its name + ".~del" (spelled as the file
// is on disk) and records it in the transaction; a missing file is left alone. A rename that fails
// is tried three times, pausing 0.5, 1 and 1.5 s and then pumping the user interface; when all
// fail, raises ENError "Не удалось обновить файл: <name>", also written to the boot log.
void SetAsideFile(const std::string& file_name);

// The pause of SetAsideFile between attempts. Tests install one that does not really wait; an
// empty one restores the real sleep.
using WaitProc = std::function<void(int milliseconds)>;
void SetAsideFileWait(WaitProc wait);

// A staged file left by an earlier run, open for reading, when it may be used again: a regular
// file with one name, not a link, owned by the user running the updater. Null when it is missing
// or anything else (another user's file, a link, a file that has a second name elsewhere).
std::unique_ptr<fs::ReadOnlyFile> OpenOwnStagedFile(const std::string& staged);
// Makes way for a staged file to be created anew, exclusively: whatever has the name (another
// user's file, a link, a file with a second name) is removed, a link as an entry of its own. False
// with errno set when it stays.
bool ClearStagedName(const std::string& staged);

// Whether a name is one of the transaction's own files (ending in ".~new" or ".~del", any letter
// case, or the journal ".~journal"). A mask such as "*.*" matches them, but they are no files of
// the client: removing a staged copy that the update reuses, or a set-aside file that it replaces,
// would break the commit and the rollback.
bool IsStagingName(std::string_view name);

// The full name of a file to stage from a name received from a server or a share: the client
// folder, a backslash and the name, doubled backslashes collapsed. Raises ENError
// "Недопустимое имя файла: <name>" (written to the boot log) for a name that would lead outside
// the folder, also through a symbolic link in one of its folders, before anything is staged.
std::string ClientFilePath(const std::string& client_folder, const std::string& name);

}  // namespace sarnol
