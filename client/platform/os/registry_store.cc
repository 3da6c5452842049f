#include "client/platform/os/registry_store.h"

#include <utility>

namespace sarnol::platform {

const char* RootKeyName(RegistryRoot root) {
  return root == RegistryRoot::kLocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

RegistryFileDamaged::RegistryFileDamaged(const std::string& file, RegistryParseResult result)
    : RegistryException("Файл реестра \"" + file + "\" повреждён в строке " +
                        std::to_string(result.line) + "; он оставлен без изменений"),
      result_(std::move(result)) {
  // What exactly the reader found goes to the boot log.
  SetLogDetail(result_.Text());
}

bool RegistryStore::KeyExists(RegistryRoot root, std::string_view path) {
  bool found = false;
  Read(root, [&](const RegistryKey& key) { found = key.FindPath(path) != nullptr; });
  return found;
}

void RegistryStore::CreateKey(RegistryRoot root, std::string_view path) {
  // A plain read settles the common case without a Modify. The lambda checks again because another
  // process may create the key between the two calls.
  if (KeyExists(root, path)) return;
  Modify(root, [&](RegistryKey& key) {
    if (key.FindPath(path)) return false;
    key.CreatePath(path);
    return true;
  });
}

bool RegistryStore::DeleteKey(RegistryRoot root, std::string_view path) {
  bool deleted = false;
  // The assignment serves twice: it is the caller's answer and tells Modify whether to store.
  Modify(root, [&](RegistryKey& key) { return deleted = key.DeletePath(path); });
  return deleted;
}

std::vector<std::string> RegistryStore::SubKeyNames(RegistryRoot root, std::string_view path) {
  std::vector<std::string> names;
  Read(root, [&](const RegistryKey& key) {
    if (const RegistryKey* k = key.FindPath(path)) names = k->SubKeyNames();
  });
  return names;
}

std::vector<std::string> RegistryStore::ValueNames(RegistryRoot root, std::string_view path) {
  std::vector<std::string> names;
  Read(root, [&](const RegistryKey& key) {
    if (const RegistryKey* k = key.FindPath(path)) names = k->ValueNames();
  });
  return names;
}

std::optional<RegistryValue> RegistryStore::ReadValue(RegistryRoot root, std::string_view path,
                                                      std::string_view name) {
  std::optional<RegistryValue> value;
  Read(root, [&](const RegistryKey& key) {
    if (const RegistryKey* k = key.FindPath(path))
      if (const RegistryValue* v = k->FindValue(name)) value = *v;
  });
  return value;
}

void RegistryStore::WriteValue(RegistryRoot root, std::string_view path, std::string_view name,
                               const RegistryValue& value) {
  Modify(root, [&](RegistryKey& key) {
    // Must be looked up before CreatePath, which would make it true every time. A newly created
    // key is stored even if SetValue returns false.
    const bool existed = key.FindPath(path) != nullptr;
    return key.CreatePath(path).SetValue(name, value) || !existed;
  });
}

bool RegistryStore::DeleteValue(RegistryRoot root, std::string_view path, std::string_view name) {
  bool deleted = false;
  Modify(root, [&](RegistryKey& key) {
    RegistryKey* k = key.FindPath(path);
    return deleted = k && k->DeleteValue(name);
  });
  return deleted;
}

bool RegistryStore::CopyKeyToNew(RegistryRoot root, std::string_view source,
                                 std::string_view target) {
  bool copied = false;
  Modify(root, [&](RegistryKey& key) {
    const RegistryKey* from = key.FindPath(source);
    if (!from || key.FindPath(target)) return false;
    // Copied before the target is created, since the target may lie inside the source: copying A
    // to A\B must not find the new B among A's subkeys.
    RegistryKey snapshot = *from;
    key.CreatePath(target).MergeFrom(std::move(snapshot));
    return copied = true;
  });
  return copied;
}

bool RegistryAccess::OpenKey(std::string_view path, bool can_create) {
  CloseKey();
  try {
    if (can_create) {
      store_.CreateKey(root_, path);
    } else if (!store_.KeyExists(root_, path)) {
      return false;
    }
  } catch (const RegistryFileDamaged&) {
    throw;
  } catch (const RegistryException&) {
    return false;
  }
  open_ = std::string(path);
  return true;
}

void RegistryAccess::CloseKey() {
  open_.reset();
}

bool RegistryAccess::ValueExists(std::string_view name) const {
  return ReadValue(name).has_value();
}

std::optional<RegistryValue> RegistryAccess::ReadValue(std::string_view name) const {
  if (!open_ || !CanRead()) return std::nullopt;
  return store_.ReadValue(root_, *open_, name);
}

void RegistryAccess::WriteValue(std::string_view name, const RegistryValue& value) {
  if (!open_)
    throw RegistryException("No registry key is open to write \"" + std::string(name) + "\"");
  if (!CanWrite()) {
    throw RegistryException("The registry key " + std::string(RootKeyName(root_)) + "\\" + *open_ +
                            " is open for reading; \"" + std::string(name) + "\" is not written");
  }
  store_.WriteValue(root_, *open_, name, value);
}

bool RegistryAccess::DeleteValue(std::string_view name) {
  if (!open_ || !CanWrite()) return false;
  try {
    return store_.DeleteValue(root_, *open_, name);
  } catch (const RegistryFileDamaged&) {
    throw;
  } catch (const RegistryException&) {
    return false;
  }
}

bool RegistryAccess::DeleteKey(std::string_view path) {
  try {
    return store_.DeleteKey(root_, path);
  } catch (const RegistryFileDamaged&) {
    throw;
  } catch (const RegistryException&) {
    return false;
  }
}

}  // namespace sarnol::platform
