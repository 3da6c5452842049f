// Library modules on the program's side (shared objects loaded with dlopen; on Windows libraries
// loaded with LoadLibraryExW by their full path): reading a module's class list, telling a shared
// object of this platform from any other file, and the modules loaded into the process, which stay
// loaded until unloaded by name. Failures raise OleSysError with the status and the system's text.
// User-interface thread only; nothing here is synchronised.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "client/platform/runtime/com.h"

namespace sarnol::platform {

struct ComClassEntry {
  std::string name;
  GUID clsid;
};

struct ComClassList {
  std::string library_name;
  std::vector<ComClassEntry> classes;
};

// The outcome of reading a class list: on failure, the 1-based line and what is wrong there.
struct ComClassListResult {
  bool ok = false;
  std::size_t line = 0;
  std::string description;
  ComClassList list;
};

// Reads a class list in the form DllGetClassList gives it (text up to the first NUL is the caller's
// business). Empty lines are skipped.
ComClassListResult ParseComClassList(std::string_view text);

// Whether the first bytes of a file make it a shared object this process can load: ELF of this
// process's word size, byte order and machine, of the shared-object type (its first 64 bytes
// suffice); on Windows a PE library of this process's machine (its first 4096 bytes suffice).
bool IsPlatformLibraryImage(std::string_view head);

// The class list of a library file (a Windows-form path, relative ones found as LoadComModule
// finds them). False, with nothing loaded, for a file that is no shared object of this platform (a
// Windows library, say). Raises when the file cannot be read or loaded, has no DllGetClassList, or
// gives no readable list.
bool ReadComClassList(std::string_view file, ComClassList& list);

// The module of a library file, loaded on first use and kept loaded. A relative path is found in
// the executable's folder first and then in the current folder, as Windows finds a library. Raises
// OleSysError with TYPE_E_CANTLOADLIBRARY and the loader's text when the file cannot be loaded.
void* LoadComModule(std::string_view file);
// The module's DllGetClassObject; raises OleSysError with the loader's text when it has none.
DllGetClassObjectFunction* ComModuleClassObjectEntry(void* module);
// Unloads the module of the file when it is loaded; true when it was.
bool UnloadComModule(std::string_view file);
bool IsComModuleLoaded(std::string_view file);

// For the two implementations: raises OleSysError with the status for a library that cannot be
// loaded, and takes the class list of a loaded module's DllGetClassList into list (raising what is
// wrong with it).
[[noreturn]] void RaiseCannotLoad(std::string_view file, HRESULT status, std::string_view reason);
void TakeComClassList(std::string_view file, DllGetClassListFunction* entry, ComClassList& list);

// The system's text for a status: the Windows text of the common COM statuses, the C library's for
// statuses made from an errno value.
std::string ComErrorText(HRESULT status);

}  // namespace sarnol::platform
