// The staged changes of one update. A new or replacing file is written beside its target as the
// target's name + ".~new"; a file to be replaced or removed is first set aside as its name +
// ".~del". The commit moves the new files onto their targets and deletes the set-aside ones; the
// rollback puts the old files back. One process-wide instance at most; user-interface thread only.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace sarnol {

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
  using TChangesList = std::map<std::string, TActionUpdate, TextLess>;
  using TCommitedList = std::set<std::string, TextLess>;

  TUpdaterTransaction() = default;
  TUpdaterTransaction(const TUpdaterTransaction&) = delete;
  TUpdaterTransaction& operator=(const TUpdaterTransaction&) = delete;

  // Records a staged or set-aside file by its full name. A name already recorded, in any letter
  // case, keeps its first action.
  void AddChange(const std::string& file_name, TActionUpdate action);

  // Flushes the staged files to the disk, renames each one onto its target in list order (never
  // replacing an existing file), then deletes the set-aside files. A target that exists raises
  // ENError "Не удалось скопировать файл: <target>" (written to the boot log) and stops the commit;
  // a set-aside file that cannot be made deletable, or a flush that fails, raises EOleSysError.
  void CommitChanges();

  // Moves every committed target back to ".~new" and every set-aside file back to its name. The
  // success of each rename is ignored; never raises.
  void RollbackChanges() noexcept;

  const TChangesList& ChangesList() const noexcept { return FChangesList; }
  // The targets onto which the commit has moved their staged file.
  const TCommitedList& CommitedChanges() const noexcept { return FCommitedChanges; }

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
  void FlushStagedFiles() const;

  TChangesList FChangesList;
  TCommitedList FCommitedChanges;
};

// Sets a file that is to be replaced or removed aside as its name + ".~del" (spelled as the file
// is on disk) and records it in the transaction; a missing file is left alone. A rename that fails
// is tried three times, pausing 0.5, 1 and 1.5 s and then pumping the user interface; when all
// fail, raises ENError "Не удалось обновить файл: <name>", also written to the boot log.
void SetAsideFile(const std::string& file_name);

// The pause of SetAsideFile between attempts. Tests install one that does not really wait; an
// empty one restores the real sleep.
using TWaitProc = std::function<void(int milliseconds)>;
void SetAsideFileWait(TWaitProc wait);

// Whether a name is one of the transaction's own files (ending in ".~new" or ".~del", any letter
// case). A mask such as "*.*" matches them, but they are no files of the client: removing a staged
// copy that the update reuses, or a set-aside file that it replaces, would break the commit and the
// rollback.
bool IsStagingName(std::string_view name);

// The full name of a file to stage from a name received from a server or a share: the client
// folder, a backslash and the name, doubled backslashes collapsed. Raises ENError
// "Недопустимое имя файла: <name>" (written to the boot log) for a name that would lead outside
// the folder, also through a symbolic link in one of its folders, before anything is staged.
std::string ClientFilePath(const std::string& client_folder, const std::string& name);

}  // namespace sarnol
