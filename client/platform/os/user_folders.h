// The user's folders, in Windows form with no trailing backslash. On Windows they are the known
// folders: the roaming application data (AppDataFolder), the local one (ConfigFolder) and the
// user's temporary folder (TempFolder, RuntimeFolder, never shared).
#pragma once

#include <string>

namespace sarnol::platform {

// $XDG_DATA_HOME, by default $HOME/.local/share; created when missing. Raises OleSysError when
// neither variable names a folder.
std::string AppDataFolder();
// $XDG_CONFIG_HOME, by default $HOME/.config; created when missing.
std::string ConfigFolder();
// $TMPDIR, by default /tmp.
std::string TempFolder();
// $XDG_RUNTIME_DIR, by default /tmp: the folder of named locks and activation sockets.
std::string RuntimeFolder();
// True when RuntimeFolder is the fallback that every user of the machine shares (the variable is
// unset or empty), so that the names of objects in it must carry the user.
bool RuntimeFolderIsShared();

}  // namespace sarnol::platform
