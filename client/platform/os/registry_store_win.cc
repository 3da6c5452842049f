#include <memory>
#include <string>
#include <vector>

#include "client/platform/os/registry_store.h"
#include "client/platform/os/wide_text.h"

// The system's interfaces come after our own headers, whose status names they define as macros.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX 1
#include <windows.h>

namespace sarnol::platform {
namespace {

HKEY RootHandle(RegistryRoot root) {
  return root == RegistryRoot::kLocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}

// The key path as the system takes it: its names joined by single backslashes.
std::wstring SystemPath(std::string_view path) {
  std::string joined;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) {
      if (!joined.empty()) joined += '\\';
      joined.append(path.substr(start, end - start));
    }
    start = end + 1;
  }
  return WideFromUtf8(joined);
}

std::string FullName(RegistryRoot root, std::string_view path) {
  std::string name = RootKeyName(root);
  if (!path.empty()) name += "\\" + std::string(path);
  return name;
}

[[noreturn]] void Fail(const std::string& what, RegistryRoot root, std::string_view path,
                       LSTATUS status) {
  RegistryException raised(what + " \"" + FullName(root, path) +
                           "\": " + WindowsErrorText(static_cast<unsigned long>(status)));
  raised.SetLogDetail("Windows error " + std::to_string(status));
  throw raised;
}

struct KeyCloser {
  void operator()(HKEY key) const { ::RegCloseKey(key); }
};
using UniqueKey = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

// The open key, or none when it does not exist; other failures raise.
UniqueKey OpenExisting(RegistryRoot root, std::string_view path, REGSAM access) {
  HKEY key = nullptr;
  const LSTATUS status =
      ::RegOpenKeyExW(RootHandle(root), SystemPath(path).c_str(), 0, access, &key);
  if (status == ERROR_FILE_NOT_FOUND) return nullptr;
  if (status != ERROR_SUCCESS) Fail("Не удалось открыть раздел реестра", root, path, status);
  return UniqueKey(key);
}

UniqueKey OpenOrCreate(RegistryRoot root, std::string_view path, REGSAM access,
                       DWORD* disposition = nullptr) {
  HKEY key = nullptr;
  const LSTATUS status =
      ::RegCreateKeyExW(RootHandle(root), SystemPath(path).c_str(), 0, nullptr,
                        REG_OPTION_NON_VOLATILE, access, nullptr, &key, disposition);
  if (status != ERROR_SUCCESS) Fail("Не удалось создать раздел реестра", root, path, status);
  return UniqueKey(key);
}

// The names of a key's subkeys (or values), in the system's order.
std::vector<std::wstring> EnumerateWideNames(HKEY key, bool values) {
  DWORD max_subkey = 0;
  DWORD max_value = 0;
  if (::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, &max_subkey, nullptr, nullptr,
                         &max_value, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
    return {};
  }
  std::vector<std::wstring> names;
  std::wstring buffer((values ? max_value : max_subkey) + 1, L'\0');
  for (DWORD index = 0;; ++index) {
    DWORD length = static_cast<DWORD>(buffer.size());
    const LSTATUS status = values ? ::RegEnumValueW(key, index, buffer.data(), &length, nullptr,
                                                    nullptr, nullptr, nullptr)
                                  : ::RegEnumKeyExW(key, index, buffer.data(), &length, nullptr,
                                                    nullptr, nullptr, nullptr);
    if (status == ERROR_MORE_DATA) {
      // A longer name came in meanwhile: the same index again with room for it.
      buffer.assign(buffer.size() * 2, L'\0');
      --index;
      continue;
    }
    if (status != ERROR_SUCCESS) break;  // ERROR_NO_MORE_ITEMS
    names.emplace_back(buffer.data(), length);
  }
  return names;
}

std::vector<std::string> EnumerateNames(HKEY key, bool values) {
  std::vector<std::string> names;
  for (const std::wstring& name : EnumerateWideNames(key, values))
    names.push_back(Utf8FromWide(name));
  return names;
}

std::optional<RegistryValue> QueryValue(HKEY key, const std::wstring& name) {
  std::string data(64, '\0');
  for (;;) {
    DWORD type = 0;
    DWORD size = static_cast<DWORD>(data.size());
    const LSTATUS status = ::RegQueryValueExW(key, name.c_str(), nullptr, &type,
                                              reinterpret_cast<BYTE*>(data.data()), &size);
    if (status == ERROR_MORE_DATA) {
      data.assign(size, '\0');
      continue;
    }
    if (status != ERROR_SUCCESS) return std::nullopt;
    data.resize(size);
    return RegistryValue{type, std::move(data)};
  }
}

// The whole tree below a key, as far as it may be read and the export text can hold it: a key or
// value whose name it has no way to write (a control character, which the system allows) is left
// out with everything below it, and stays in the registry as it is.
void Snapshot(HKEY key, RegistryKey& into) {
  for (const std::wstring& name : EnumerateWideNames(key, true)) {
    auto value = QueryValue(key, name);
    if (!value) continue;
    try {
      into.SetValue(Utf8FromWide(name), std::move(*value));
    } catch (const RegistryException&) {
    }
  }
  for (const std::wstring& name : EnumerateWideNames(key, false)) {
    HKEY sub = nullptr;
    if (::RegOpenKeyExW(key, name.c_str(), 0, KEY_READ, &sub) != ERROR_SUCCESS) continue;
    const UniqueKey owned(sub);
    RegistryKey* below = nullptr;
    try {
      below = &into.CreateSubKey(Utf8FromWide(name));
    } catch (const RegistryException&) {
      continue;
    }
    Snapshot(sub, *below);
  }
}

// A key's tree as the system holds it, every name as it is: what a copy into a key below its own
// source writes.
struct SystemTree {
  std::vector<std::pair<std::wstring, RegistryValue>> values;
  std::vector<std::pair<std::wstring, SystemTree>> subkeys;
};

SystemTree ReadTree(HKEY key) {
  SystemTree tree;
  for (const std::wstring& name : EnumerateWideNames(key, true)) {
    if (auto value = QueryValue(key, name)) tree.values.emplace_back(name, std::move(*value));
  }
  for (const std::wstring& name : EnumerateWideNames(key, false)) {
    HKEY sub = nullptr;
    if (::RegOpenKeyExW(key, name.c_str(), 0, KEY_READ, &sub) != ERROR_SUCCESS) continue;
    const UniqueKey owned(sub);
    tree.subkeys.emplace_back(name, ReadTree(sub));
  }
  return tree;
}

void WriteTree(HKEY key, const SystemTree& tree, RegistryRoot root, std::string_view path) {
  for (const auto& [name, value] : tree.values) {
    const LSTATUS status = ::RegSetValueExW(key, name.c_str(), 0, value.type,
                                            reinterpret_cast<const BYTE*>(value.data.data()),
                                            static_cast<DWORD>(value.data.size()));
    if (status != ERROR_SUCCESS) Fail("Не удалось скопировать раздел реестра", root, path, status);
  }
  for (const auto& [name, subtree] : tree.subkeys) {
    HKEY sub = nullptr;
    const LSTATUS status = ::RegCreateKeyExW(key, name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                             KEY_ALL_ACCESS, nullptr, &sub, nullptr);
    if (status != ERROR_SUCCESS) Fail("Не удалось скопировать раздел реестра", root, path, status);
    const UniqueKey owned(sub);
    WriteTree(sub, subtree, root, path);
  }
}

// Whether `inner` names a key below `outer` (names compared as the registry compares them).
bool IsBelow(const std::wstring& inner, const std::wstring& outer) {
  if (inner.size() <= outer.size() || inner[outer.size()] != L'\\') return false;
  return ::CompareStringOrdinal(inner.data(), static_cast<int>(outer.size()), outer.data(),
                                static_cast<int>(outer.size()), TRUE) == CSTR_EQUAL;
}

// The system registry: each operation is one or two calls of the registry interface, which
// makes it atomic for other processes as the system does.
class SystemRegistryStore : public RegistryStore {
 public:
  void Read(RegistryRoot root, const std::function<void(const RegistryKey&)>& reader) override {
    RegistryKey document(RootKeyName(root));
    Snapshot(RootHandle(root), document);
    reader(document);
  }

  // The system registry is changed key by key; a change of the whole root in one step is none of
  // its operations.
  void Modify(RegistryRoot root, const std::function<bool(RegistryKey&)>&) override {
    throw RegistryException("Раздел реестра \"" + std::string(RootKeyName(root)) +
                            "\" изменяется только по разделам и параметрам");
  }

  bool KeyExists(RegistryRoot root, std::string_view path) override {
    return OpenExisting(root, path, KEY_READ) != nullptr;
  }

  void CreateKey(RegistryRoot root, std::string_view path) override {
    OpenOrCreate(root, path, KEY_READ);
  }

  bool DeleteKey(RegistryRoot root, std::string_view path) override {
    const std::wstring system_path = SystemPath(path);
    if (system_path.empty()) return false;
    const LSTATUS status = ::RegDeleteTreeW(RootHandle(root), system_path.c_str());
    if (status == ERROR_FILE_NOT_FOUND) return false;
    if (status != ERROR_SUCCESS) Fail("Не удалось удалить раздел реестра", root, path, status);
    return true;
  }

  std::vector<std::string> SubKeyNames(RegistryRoot root, std::string_view path) override {
    const UniqueKey key = OpenExisting(root, path, KEY_READ);
    return key ? EnumerateNames(key.get(), false) : std::vector<std::string>();
  }

  std::vector<std::string> ValueNames(RegistryRoot root, std::string_view path) override {
    const UniqueKey key = OpenExisting(root, path, KEY_READ);
    return key ? EnumerateNames(key.get(), true) : std::vector<std::string>();
  }

  std::optional<RegistryValue> ReadValue(RegistryRoot root, std::string_view path,
                                         std::string_view name) override {
    const UniqueKey key = OpenExisting(root, path, KEY_QUERY_VALUE);
    if (!key) return std::nullopt;
    return QueryValue(key.get(), WideFromUtf8(name));
  }

  void WriteValue(RegistryRoot root, std::string_view path, std::string_view name,
                  const RegistryValue& value) override {
    if (value.data.size() > 0xFFFFFFFFu) {
      Fail("Слишком большое значение для раздела реестра", root, path, ERROR_INVALID_PARAMETER);
    }
    const UniqueKey key = OpenOrCreate(root, path, KEY_SET_VALUE);
    const LSTATUS status = ::RegSetValueExW(key.get(), WideFromUtf8(name).c_str(), 0, value.type,
                                            reinterpret_cast<const BYTE*>(value.data.data()),
                                            static_cast<DWORD>(value.data.size()));
    if (status != ERROR_SUCCESS) {
      Fail("Не удалось записать параметр \"" + std::string(name) + "\" раздела реестра", root, path,
           status);
    }
  }

  bool DeleteValue(RegistryRoot root, std::string_view path, std::string_view name) override {
    const UniqueKey key = OpenExisting(root, path, KEY_SET_VALUE);
    if (!key) return false;
    const LSTATUS status = ::RegDeleteValueW(key.get(), WideFromUtf8(name).c_str());
    if (status == ERROR_FILE_NOT_FOUND) return false;
    if (status != ERROR_SUCCESS) {
      Fail("Не удалось удалить параметр \"" + std::string(name) + "\" раздела реестра", root, path,
           status);
    }
    return true;
  }

  bool CopyKeyToNew(RegistryRoot root, std::string_view source, std::string_view target) override {
    const UniqueKey from = OpenExisting(root, source, KEY_READ);
    const std::wstring inner = SystemPath(target);
    const std::wstring outer = SystemPath(source);
    if (!from || inner.empty() || KeyExists(root, target)) return false;
    // A copy into a key below its own source is made of the source as it is before the target
    // exists; any other copy is the system's.
    std::optional<SystemTree> tree;
    if (IsBelow(inner, outer)) tree = ReadTree(from.get());
    DWORD disposition = 0;
    const UniqueKey to = OpenOrCreate(root, target, KEY_ALL_ACCESS, &disposition);
    // A key made by another process meanwhile is left as it is.
    if (disposition != REG_CREATED_NEW_KEY) return false;
    if (tree) {
      WriteTree(to.get(), *tree, root, source);
      return true;
    }
    const LSTATUS status = ::RegCopyTreeW(from.get(), nullptr, to.get());
    if (status != ERROR_SUCCESS)
      Fail("Не удалось скопировать раздел реестра", root, source, status);
    return true;
  }
};

}  // namespace

RegistryStore& DefaultRegistryStore() {
  static SystemRegistryStore store;
  return store;
}

}  // namespace sarnol::platform
