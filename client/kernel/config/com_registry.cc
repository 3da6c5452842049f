/*
 * Keeps two process-wide maps, from class name to class identifier and from identifier to library
 * file, and creates objects through them. Registration reads only a file's class list and fills
 * both maps; the module is loaded when an object is first asked for. Creation by name resolves the
 * name to an identifier, then the identifier to a file, and then asks that module's class factory
 * for the object.
 */
#include "client/kernel/config/com_registry.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "client/kernel/base/boot_log.h"
#include "client/kernel/codecs/digests.h"
#include "client/platform/os/com_library.h"
#include "client/platform/os/file_system.h"
#include "client/platform/runtime/exceptions.h"
#include "client/platform/runtime/text_encoding.h"
#include "client/platform/runtime/windows_path.h"

namespace sarnol {
namespace {

// Byte order serves only to give the map a consistent strict ordering; it is not the order of the
// identifiers' printed text.
struct GUIDLess {
  bool operator()(const GUID& a, const GUID& b) const {
    return std::memcmp(&a, &b, sizeof(GUID)) < 0;
  }
};

struct Registry {
  std::map<std::string, GUID> names;                // upper-cased "<library>.<class>"
  std::map<GUID, std::string, GUIDLess> libraries;  // class identifier -> library file
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

[[noreturn]] void RaiseNotRegistered(const std::string& what) {
  throw OleSysError("Класс " + what + " не зарегистрирован.", REGDB_E_CLASSNOTREG);
}

// Two steps, each with its own error: the module's entry point yields a class factory, and the
// factory yields the object. A call that reports success but hands back no pointer is treated as a
// failure with E_POINTER, so the caller gets either an object or an exception.
ComPtr<IUnknown> CreateFromLibrary(const GUID& clsid, const std::string& library_file) {
  DllGetClassObjectFunction* entry =
      platform::ComModuleClassObjectEntry(platform::LoadComModule(library_file));
  void* out = nullptr;
  const HRESULT status = entry(&clsid, &IClassFactory::kIID, &out);
  if (Failed(status) || !out) {
    throw OleSysError(
        "Не найдена подходящая class factory. Возможно, класс неправильно зарегистрирован",
        Failed(status) ? status : E_POINTER);
  }
  const auto factory = ComPtr<IClassFactory>::Attach(static_cast<IClassFactory*>(out));
  // Cleared so that the check below cannot mistake the factory's pointer for a new object if
  // CreateInstance leaves it untouched.
  out = nullptr;
  const HRESULT created = factory->CreateInstance(nullptr, IUnknown::kIID, &out);
  if (Failed(created) || !out) {
    const HRESULT code = Failed(created) ? created : E_POINTER;
    throw OleSysError(platform::ComErrorText(code), code);
  }
  return ComPtr<IUnknown>::Attach(static_cast<IUnknown*>(out));
}

}  // namespace

void RegisterComLibrary(const std::string& library_file) {
  platform::ComClassList list;
  if (!platform::ReadComClassList(library_file, list)) {
    WriteBootLog("COM library skipped, not a library of this platform: " + library_file);
    return;
  }
  // The list is read in full before either map changes, so a skipped file leaves earlier
  // registrations as they were. When two libraries declare one class identifier, the later file
  // takes it over, while names registered by the earlier one stay and now lead to the later file.
  Registry& registry = TheRegistry();
  for (const platform::ComClassEntry& entry : list.classes) {
    registry.names[UpperCase(list.library_name + "." + entry.name)] = entry.clsid;
    registry.libraries[entry.clsid] = library_file;
  }
}

void RegisterComLibraries(const std::string& folder, const std::string& mask) {
  // The mask may name a subfolder of the folder; its files are registered with their full path.
  const std::string pattern = AddTrailingBackslash(NormalizePath(folder)) + NormalizePath(mask);
  const std::string directory = ExtractFilePath(pattern);
  const std::string name_mask = ExtractFileName(pattern);
  std::vector<fs::FolderEntry> entries;
  // A folder that cannot be listed registers nothing and raises nothing.
  if (!fs::ListFolder(directory.empty() ? "." : directory, entries)) return;
  // Windows lists a folder in name order; so does this, so that the later of two libraries that
  // declare one class is always the same.
  std::sort(entries.begin(), entries.end(), [](const fs::FolderEntry& a, const fs::FolderEntry& b) {
    return CompareText(a.name, b.name) < 0;
  });
  for (const fs::FolderEntry& entry : entries) {
    if (MatchesMask(entry.name, name_mask)) RegisterComLibrary(directory + entry.name);
  }
}

std::optional<std::string> FindComLibrary(const GUID& clsid) {
  const auto& libraries = TheRegistry().libraries;
  const auto it = libraries.find(clsid);
  if (it == libraries.end()) return std::nullopt;
  return it->second;
}

GUID ClassIDByName(const std::string& class_name) {
  const auto& names = TheRegistry().names;
  const auto it = names.find(UpperCase(class_name));
  if (it == names.end()) RaiseNotRegistered(class_name);
  return it->second;
}

ComPtr<IUnknown> CreateComInstance(const GUID& clsid) {
  const std::optional<std::string> library_file = FindComLibrary(clsid);
  // There is no system registration to fall back on.
  if (!library_file) RaiseNotRegistered(GUIDToString(clsid));
  try {
    return CreateFromLibrary(clsid, *library_file);
  } catch (Exception& error) {
    // The message is changed on the caught object and the bare throw passes that same object on,
    // so callers can still catch OleSysError and read its status code.
    error.SetMessage("Ошибка при создании COM-объекта:\r\r" + error.Message() +
                     "\r\rБиблиотека: " + *library_file + "\rКласс: " + GUIDToString(clsid));
    throw;
  }
}

ComPtr<IUnknown> CreateComInstanceByName(const std::string& class_name) {
  return CreateComInstance(ClassIDByName(class_name));
}

// Both maps keep their entries, so a later creation passes the file to LoadComModule again.
bool UnloadComLibrary(const std::string& library_file) {
  return platform::UnloadComModule(library_file);
}

// Only the maps are emptied; loaded modules are not touched.
void ClearComRegistry() {
  TheRegistry() = Registry{};
}

}  // namespace sarnol
