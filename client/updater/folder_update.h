// The folder update (update kinds 1 and 4): within the masks of the selected resources, the client
// folder is brought in step with a source folder that holds a complete client (recognised by its
// "servintf.dll"). Every change is staged and committed as one transaction, with a progress window.
// User-interface thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "client/kernel/base/xml.h"

namespace sarnol {

// Called once per file to copy (action 0) and once per file to remove (action 1), with the name
// relative to the folders.
using TFolderFileAction =
    std::function<void(const std::string& name, const std::string& client_folder,
                       const std::string& source_folder, int action)>;

// Runs the whole update; on any failure rolls the staged changes back (folders it created and left
// empty go too) and raises the error again.
void FolderUpdate(const std::vector<std::string>& resource_names, const XmlElement& description,
                  const std::string& client_folder, const std::string& source_folder);

// Compares the two inventories by the masks and calls the action for every source file that the
// client lacks or that differs (size or modification time), then for every client file that the
// source lacks. An empty source folder does nothing. Raises ENError (written to the boot log) for
// a missing source folder ("Указанный путь: <folder> не доступен. "), a source without
// "servintf.dll" or without matching files ("Папка: <folder> не содержит необходимых файлов."),
// and for a name that would lead outside either folder, before any action is called.
void CompareFolders(const std::vector<std::string>& masks, const std::string& client_folder,
                    const std::string& source_folder, const TFolderFileAction& file_action);

// The action of FolderUpdate: shows and logs "Копируется файл: <name>" or "Удаляется файл:
// <name>", then stages the copy or records the client file for removal by the commit.
void FolderFileAction(const std::string& name, const std::string& client_folder,
                      const std::string& source_folder, int action);

// Stages one file as the target's name + ".~new"; the old target stays in place until the commit.
// A staged file of the source's size and time is kept. Raises ENError "Не удалось обновить файл:
// <name>" (written to the boot log) when the copy fails, and the message of a full disk (the files
// this run staged removed) when it fails for lack of room.
void CopyFromFolder(const std::string& name, const std::string& source_folder,
                    const std::string& client_folder);

}  // namespace sarnol
