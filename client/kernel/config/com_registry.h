// The registration-free class registry: the classes of library modules, registered by the class
// lists of their files, and new objects of those classes made by the modules' class factories.
// The maps live for the process; modules once loaded stay loaded. Failures raise OleSysError.
// User-interface thread only.
#pragma once

#include <optional>
#include <string>

#include "client/platform/runtime/com.h"

namespace sarnol {

// Registers every class that the library file lists: "<library>.<class>" upper-cased with its class
// identifier, and the class identifier with the file; an existing entry is replaced. A file that is
// no library of this platform is skipped with one boot-log line.
void RegisterComLibrary(const std::string& library_file);
// RegisterComLibrary for every file that matches the mask in the folder, in name order.
void RegisterComLibraries(const std::string& folder, const std::string& mask);
// The registered library file of a class, or nothing.
std::optional<std::string> FindComLibrary(const GUID& clsid);
// The class identifier registered under the name (any letter case); raises "Класс <name> не
// зарегистрирован." when there is none.
GUID ClassIDByName(const std::string& class_name);
// A new object of the class, made by its library's class factory. Errors of the module are raised
// again as "Ошибка при создании COM-объекта:" with the library and class; a class without a
// library raises "Класс {...} не зарегистрирован.".
ComPtr<IUnknown> CreateComInstance(const GUID& clsid);
ComPtr<IUnknown> CreateComInstanceByName(const std::string& class_name);

// Unloads the module of a library file when it is loaded (the private copy of the COM library at
// the end of the start-up); true when it was.
bool UnloadComLibrary(const std::string& library_file);
// Forgets every registration (for tests).
void ClearComRegistry();

}  // namespace sarnol
