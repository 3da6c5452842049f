// The folder update (update kinds 1 and 4): within the masks of the selected resources, the client
// folder is brought in step with a source folder that holds a complete client (recognised by its
// "servintf.dll"). Every change is staged and committed as one transaction, with a progress window.
// User-interface thread only.
#pragma once

#include <string>
#include <vector>

#include "client/kernel/base/xml.h"
#include "client/updater/4_plan/update_plan.h"

namespace sarnol {

class ReleaseVerification;
class TProgForm;

// Runs the whole update; on any failure rolls the staged changes back (folders it created and left
// empty go too) and raises the error again. With a publisher key set, the source folder's
// release.manifest is read first and the release checked against it (ReleaseVerification) before
// the commit; the manifest itself is not copied.
void FolderUpdate(const std::vector<std::string>& resource_names, const XmlElement& description,
                  const std::string& client_folder, const std::string& source_folder);

// Plans the update: compares the two inventories by the masks (size and modification time) and
// plans a copy of every source file that the client lacks or that differs, then the removal of
// every client file that the source lacks; the update's own staged and set-aside files are left
// out. An empty source folder plans nothing. Raises ENError (written to the boot log) for a missing
// source folder ("Указанный путь: <folder> не доступен. "), a source without "servintf.dll" or
// without matching files ("Папка: <folder> не содержит необходимых файлов."), and for a name that
// would lead outside either folder.
UpdatePlan PlanFolderUpdate(const std::vector<std::string>& masks, const std::string& client_folder,
                            const std::string& source_folder);

// Carries the plan out in the open transaction (when there is one, it learns the bytes to stage):
// each step in order through FolderFileAction; the progress window (none when
// null) counts the steps.
void RunFolderPlan(const UpdatePlan& plan, const std::string& client_folder,
                   const std::string& source_folder, TProgForm* progress,
                   ReleaseVerification* verification = nullptr);

// One step of the folder update: shows (on the progress window, when there is one) and logs
// "Копируется файл: <name>" or "Удаляется файл: <name>", then stages the copy or records the client
// file for removal by the commit. With a verification, the staged copy (read once) and the removal
// are checked against the manifest.
void FolderFileAction(const std::string& name, const std::string& client_folder,
                      const std::string& source_folder, TActionUpdate action, TProgForm* progress,
                      ReleaseVerification* verification = nullptr);

// The source folder's manifest, at most kMaxManifestSize bytes; a missing or unreadable one is
// refused through the verification.
std::string ReadFolderManifest(const std::string& source_folder,
                               const ReleaseVerification& verification);

// Stages one file as the target's name + ".~new"; the old target stays in place until the commit.
// A staged file of the source's size and time is kept. Raises ENError "Не удалось обновить файл:
// <name>" (written to the boot log) when the copy fails, and the message of a full disk (the files
// this run staged removed) when it fails for lack of room.
void CopyFromFolder(const std::string& name, const std::string& source_folder,
                    const std::string& client_folder);

}  // namespace sarnol
