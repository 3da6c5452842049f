#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "client/platform/os/com_library.h"
#include "client/platform/os/file_system.h"
#include "client/platform/os/wide_text.h"
#include "client/platform/runtime/exceptions.h"
#include "client/platform/runtime/windows_path.h"

// The system's interfaces come after our own headers, whose status names they define as macros.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX 1
#include <windows.h>

namespace sarnol::platform {
namespace {

// The PE machine of this process's own code.
#if defined(__x86_64__)
constexpr std::uint16_t kOwnMachine = 0x8664;
#elif defined(__i386__)
constexpr std::uint16_t kOwnMachine = 0x014C;
#elif defined(__aarch64__)
constexpr std::uint16_t kOwnMachine = 0xAA64;
#else
#error "The PE machine of this architecture is not known here"
#endif
constexpr std::uint16_t kImageFileDll = 0x2000;
// The headers of a PE file lie within its first page.
constexpr std::size_t kHeadSize = 4096;

std::uint32_t Little(std::string_view bytes, std::size_t at, std::size_t size) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < size; ++i) {
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  }
  return value;
}

// Loaded modules by the full path of their file, in lower case: Windows names a file without
// regard to letter case.
std::map<std::wstring, HMODULE>& Modules() {
  static std::map<std::wstring, HMODULE> modules;
  return modules;
}

HRESULT FromWindowsError(DWORD error) {
  return error == 0 ? E_FAIL : static_cast<HRESULT>((error & 0xFFFFu) | 0x80070000u);
}

[[noreturn]] void RaiseCannotLoadError(std::string_view file, DWORD error) {
  OleSysError raised(
      "Не удалось загрузить библиотеку \"" + std::string(file) + "\". " + WindowsErrorText(error),
      FromWindowsError(error));
  raised.SetLogDetail("Windows error " + std::to_string(error));
  throw raised;
}

// Neither rooted (a leading backslash: "\dir", "\\server\share") nor on a drive ("C:").
bool IsRelative(std::string_view path) {
  const bool rooted = !path.empty() && (path[0] == '\\' || path[0] == '/');
  return !rooted && !(path.size() >= 2 && path[1] == ':');
}

// The full path of a library file: a relative one in the executable's folder when it is there,
// otherwise in the current folder.
std::wstring FullPath(std::string_view file) {
  std::string path(file);
  if (IsRelative(path)) {
    const std::string beside = JoinPath(fs::ExecutableFolder(), file);
    if (fs::FileExists(beside)) path = beside;
  }
  const std::wstring wide = WideFromUtf8(fs::NativePath(fs::ResolvePath(path)));
  const DWORD length = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (length == 0) return wide;
  std::wstring full(length, L'\0');
  const DWORD written = ::GetFullPathNameW(wide.c_str(), length, full.data(), nullptr);
  full.resize(written < length ? written : 0);
  return full.empty() ? wide : full;
}

std::wstring ModuleKey(const std::wstring& full_path) {
  std::wstring key = full_path;
  if (!key.empty()) ::CharLowerBuffW(key.data(), static_cast<DWORD>(key.size()));
  return key;
}

FARPROC Entry(HMODULE module, const char* name) {
  return ::GetProcAddress(module, name);
}

// A pointer to a function of the module, of the type it is exported with.
template <typename Function>
Function* EntryAs(HMODULE module, const char* name) {
  return reinterpret_cast<Function*>(reinterpret_cast<void (*)()>(Entry(module, name)));
}

}  // namespace

bool IsPlatformLibraryImage(std::string_view head) {
  if (head.size() < 64 || head.compare(0, 2, "MZ") != 0) return false;
  const std::size_t pe = Little(head, 0x3C, 4);
  if (pe > head.size() || head.size() - pe < 24 ||
      head.compare(pe, 4, std::string_view("PE\0\0", 4)) != 0)
    return false;
  return Little(head, pe + 4, 2) == kOwnMachine && (Little(head, pe + 22, 2) & kImageFileDll) != 0;
}

bool ReadComClassList(std::string_view file, ComClassList& list) {
  const std::wstring path = FullPath(file);
  {
    HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) RaiseCannotLoadError(file, ::GetLastError());
    std::string head(kHeadSize, '\0');
    DWORD got = 0;
    const BOOL read =
        ::ReadFile(handle, head.data(), static_cast<DWORD>(head.size()), &got, nullptr);
    const DWORD error = ::GetLastError();
    ::CloseHandle(handle);
    if (!read) RaiseCannotLoadError(file, error);
    head.resize(got);
    if (!IsPlatformLibraryImage(head)) return false;
  }
  auto* module = static_cast<HMODULE>(LoadComModule(file));
  auto* entry = EntryAs<DllGetClassListFunction>(module, kDllGetClassListName);
  if (!entry) RaiseCannotLoad(file, TYPE_E_CANTLOADLIBRARY, WindowsErrorText(::GetLastError()));
  TakeComClassList(file, entry, list);
  return true;
}

void* LoadComModule(std::string_view file) {
  const std::wstring path = FullPath(file);
  const std::wstring key = ModuleKey(path);
  auto& modules = Modules();
  if (auto it = modules.find(key); it != modules.end()) return it->second;
  if (::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    RaiseCannotLoadError(file, ::GetLastError());
  }
  // By its full path, the libraries it needs looked for beside it first.
  HMODULE module = ::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module) RaiseCannotLoad(file, TYPE_E_CANTLOADLIBRARY, WindowsErrorText(::GetLastError()));
  modules.emplace(key, module);
  return module;
}

DllGetClassObjectFunction* ComModuleClassObjectEntry(void* module) {
  auto* entry =
      EntryAs<DllGetClassObjectFunction>(static_cast<HMODULE>(module), kDllGetClassObjectName);
  if (!entry) throw OleSysError(WindowsErrorText(::GetLastError()), TYPE_E_CANTLOADLIBRARY);
  return entry;
}

bool UnloadComModule(std::string_view file) {
  const auto it = Modules().find(ModuleKey(FullPath(file)));
  if (it == Modules().end()) return false;
  ::FreeLibrary(it->second);
  Modules().erase(it);
  return true;
}

bool IsComModuleLoaded(std::string_view file) {
  return Modules().count(ModuleKey(FullPath(file))) != 0;
}

// The system's own text for the status; the code in hexadecimal when it has none.
std::string ComErrorText(HRESULT status) {
  const auto code = static_cast<std::uint32_t>(status);
  const std::string text = WindowsErrorText(code);
  if (text != "Error " + std::to_string(code)) return text;
  char hex[32];
  std::snprintf(hex, sizeof hex, "Error 0x%08X", static_cast<unsigned>(code));
  return hex;
}

}  // namespace sarnol::platform
