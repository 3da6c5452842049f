#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "client/platform/os/com_library.h"
#include "client/platform/os/file_system.h"
#include "client/platform/os/unique_fd.h"
#include "client/platform/runtime/exceptions.h"
#include "client/platform/runtime/windows_path.h"

namespace sarnol::platform {
namespace {

// The ELF identity of this process's own code.
constexpr unsigned char kOwnClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kOwnByteOrder =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
#if defined(__x86_64__)
constexpr unsigned kOwnMachine = EM_X86_64;
#elif defined(__i386__)
constexpr unsigned kOwnMachine = EM_386;
#elif defined(__aarch64__)
constexpr unsigned kOwnMachine = EM_AARCH64;
#elif defined(__arm__)
constexpr unsigned kOwnMachine = EM_ARM;
#elif defined(__riscv)
constexpr unsigned kOwnMachine = EM_RISCV;
#elif defined(__powerpc64__)
constexpr unsigned kOwnMachine = EM_PPC64;
#elif defined(__s390x__)
constexpr unsigned kOwnMachine = EM_S390;
#else
#error "The ELF machine of this architecture is not known here"
#endif

// Loaded modules by the absolute path of their file.
std::map<std::string, void*>& Modules() {
  // A static inside the function is built on first use, so the map is ready even for a call made
  // while other static objects are being set up.
  static std::map<std::string, void*> modules;
  return modules;
}

// The same for a failure of the system, whose own text goes to the log detail.
[[noreturn]] void RaiseCannotLoadErrno(std::string_view file, int error) {
  OleSysError raised("Не удалось загрузить библиотеку \"" + std::string(file) + "\". " +
                         fs::UserSysErrorMessage(error),
                     HResultFromErrno(error));
  fs::SetSysErrorDetail(raised, error);
  throw raised;
}

// The POSIX path of a library file: a relative one in the executable's folder when it is there,
// otherwise in the current folder; letter case resolved as for every file.
std::string LibraryPath(std::string_view file) {
  const std::string native = fs::NativePath(file);
  // The test runs on the converted path, so a leading backslash also marks a path as absolute and
  // skips the executable's folder.
  if (!native.empty() && native[0] != '/') {
    const std::string beside = JoinPath(fs::ExecutableFolder(), file);
    if (fs::FileExists(beside)) return fs::NativePath(fs::ResolvePath(beside));
  }
  return fs::NativePath(fs::ResolvePath(file));
}

// The absolute POSIX path of a library file, the key of its loaded module. Links are not
// resolved, so that a module stays known by its name even after its file is gone.
std::string ModuleKey(std::string_view file) {
  // A relative name is resolved anew on each call, so its key depends on the current folder and on
  // what lies beside the executable at that moment.
  std::string path = LibraryPath(file);
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return path;
  // The key also goes to dlopen, which searches the library directories for a name without a slash
  // but opens a path with one directly.
  return std::string(cwd) + "/" + path;
}

// dlerror hands out its message once and clears it, so this can be called only once for each
// failure.
std::string LoaderError() {
  const char* text = ::dlerror();
  return text ? text : "Unknown loader error";
}

}  // namespace

bool IsPlatformLibraryImage(std::string_view head) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(head.data());
  // The size test comes first because the lines below index into the bytes and copy a whole header
  // from them.
  if (head.size() < sizeof(ElfW(Ehdr)) || head.compare(0, SELFMAG, ELFMAG) != 0) return false;
  if (bytes[EI_CLASS] != kOwnClass || bytes[EI_DATA] != kOwnByteOrder) return false;
  ElfW(Ehdr) header;  // in this process's word size and byte order, as just checked
  // Copying avoids reading the header through a pointer that may not be aligned for it.
  std::memcpy(&header, head.data(), sizeof header);
  return header.e_type == ET_DYN && header.e_machine == kOwnMachine;
}

bool ReadComClassList(std::string_view file, ComClassList& list) {
  const std::string path = ModuleKey(file);
  {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) RaiseCannotLoadErrno(file, errno);
    char head[sizeof(ElfW(Ehdr))];
    std::size_t got = 0;
    while (got < sizeof head) {
      const ssize_t n = ::read(fd.get(), head + got, sizeof head - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) RaiseCannotLoadErrno(file, errno);
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (!IsPlatformLibraryImage(std::string_view(head, got))) return false;
  }
  void* module = LoadComModule(file);
  ::dlerror();
  auto* entry = reinterpret_cast<DllGetClassListFunction*>(::dlsym(module, kDllGetClassListName));
  if (!entry) RaiseCannotLoad(file, TYPE_E_CANTLOADLIBRARY, LoaderError());
  TakeComClassList(file, entry, list);
  return true;
}

void* LoadComModule(std::string_view file) {
  const std::string path = ModuleKey(file);
  auto& modules = Modules();
  if (auto it = modules.find(path); it != modules.end()) return it->second;
  if (::access(path.c_str(), F_OK) != 0) {
    RaiseCannotLoadErrno(file, errno);
  }
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) RaiseCannotLoad(file, TYPE_E_CANTLOADLIBRARY, LoaderError());
  modules.emplace(path, module);
  return module;
}

DllGetClassObjectFunction* ComModuleClassObjectEntry(void* module) {
  ::dlerror();
  auto* entry =
      reinterpret_cast<DllGetClassObjectFunction*>(::dlsym(module, kDllGetClassObjectName));
  if (!entry) throw OleSysError(LoaderError(), TYPE_E_CANTLOADLIBRARY);
  return entry;
}

// Objects and entry points obtained from the module must no longer be in use, since dlclose may
// unmap their code.
bool UnloadComModule(std::string_view file) {
  const auto it = Modules().find(ModuleKey(file));
  if (it == Modules().end()) return false;
  ::dlclose(it->second);
  Modules().erase(it);
  return true;
}

bool IsComModuleLoaded(std::string_view file) {
  return Modules().count(ModuleKey(file)) != 0;
}

std::string ComErrorText(HRESULT status) {
  struct Known {
    HRESULT status;
    const char* text;
  };
  static constexpr Known kKnown[] = {
      {E_ABORT, "Operation aborted"},
      {E_FAIL, "Unspecified error"},
      {E_NOINTERFACE, "No such interface supported"},
      {E_POINTER, "Invalid pointer"},
      {E_NOTIMPL, "Not implemented"},
      {E_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
      {E_INVALIDARG, "The parameter is incorrect."},
      {E_UNEXPECTED, "Catastrophic failure"},
      {CLASS_E_NOAGGREGATION, "Class does not support aggregation (or class object is remote)"},
      {CLASS_E_CLASSNOTAVAILABLE, "ClassFactory cannot supply requested class"},
      {REGDB_E_CLASSNOTREG, "Class not registered"},
      {CO_E_CLASSSTRING, "Invalid class string"},
      {TYPE_E_CANTLOADLIBRARY, "Error loading type library/DLL."},
      {TYPE_E_INVDATAREAD, "Old format or invalid type library."},
  };
  // The table has to be searched before the errno test: E_INVALIDARG is 0x80070057, which would
  // otherwise be taken for errno 87.
  for (const Known& known : kKnown) {
    if (known.status == status) return known.text;
  }
  const auto code = static_cast<std::uint32_t>(status);
  // The low 16 bits carry the errno value: 0x80070002 gives 2, the text for a missing file.
  if ((code & 0xFFFF0000u) == 0x80070000u)
    return fs::SysErrorMessage(static_cast<int>(code & 0xFFFF));
  char text[32];
  std::snprintf(text, sizeof text, "Error 0x%08X", static_cast<unsigned>(code));
  return text;
}

}  // namespace sarnol::platform
