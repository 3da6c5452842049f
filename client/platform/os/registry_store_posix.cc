#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "client/platform/os/file_system.h"
#include "client/platform/os/registry_store.h"
#include "client/platform/os/unique_fd.h"
#include "client/platform/os/user_folders.h"

namespace sarnol::platform {
namespace {

[[noreturn]] void Fail(const std::string& what, const std::string& path, int err) {
  RegistryException raised(what + " \"" + path + "\": " + fs::UserSysErrorMessage(err));
  fs::SetSysErrorDetail(raised, err);
  throw raised;
}

std::string FolderOf(const std::string& file) {
  const size_t slash = file.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : file.substr(0, slash);
}

std::string ConfigHive(const char* name) {
  return fs::NativePath(ConfigFolder()) + "/sarnol/" + name;
}

// The lock beside the hive. Any user who may read the hive may take it, so it is opened for
// reading only (flock needs no more).
UniqueFd OpenLock(const std::string& file) {
  return UniqueFd(::open((file + ".lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644));
}

bool Lock(const UniqueFd& fd, int operation) {
  while (::flock(fd.get(), operation) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// The hive's bytes and mode; a missing file reads as empty.
std::string ReadHive(const std::string& file, mode_t* mode) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    Fail("Не удалось открыть файл реестра", file, errno);
  }
  if (mode) *mode = st.st_mode & 07777;
  try {
    return fs::ReadFileBytes(file);
  } catch (const FileOpenError& e) {
    RegistryException raised(e.Message());
    raised.SetLogDetail(e.LogDetail());
    throw raised;
  }
}

void ParseHive(const std::string& file, const std::string& bytes, RegistryKey& document) {
  RegistryParseResult result = ParseRegistryFile(bytes, document);
  if (!result) throw RegistryFileDamaged(file, std::move(result));
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Replaces the hive in one step: a reader sees the old file or the new one, and a crash leaves
// one of them whole.
void ReplaceHive(const std::string& file, std::string_view text, mode_t mode) {
  std::string temp = file + ".XXXXXX";
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) Fail("Не удалось создать временный файл рядом с файлом реестра", file, errno);
  int err = 0;
  if (!WriteAll(fd.get(), text) || ::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0 ||
      ::close(fd.release()) != 0 || ::rename(temp.c_str(), file.c_str()) != 0) {
    err = errno;
  }
  if (err != 0) {
    ::unlink(temp.c_str());
    Fail("Не удалось записать файл реестра", file, err);
  }
}

const RegistryKey& RootIn(const RegistryKey& document, RegistryRoot root,
                          const RegistryKey& empty) {
  const RegistryKey* key = document.FindSubKey(RootKeyName(root));
  return key ? *key : empty;
}

}  // namespace

RegistryFileStore::RegistryFileStore(std::string user_file, std::string machine_file)
    : user_file_(std::move(user_file)), machine_file_(std::move(machine_file)) {}

std::string RegistryFileStore::HiveFile(RegistryRoot root) const {
  if (root == RegistryRoot::kCurrentUser) {
    return user_file_.empty() ? ConfigHive("user.reg") : user_file_;
  }
  if (!machine_file_.empty()) return machine_file_;
  const char* setting = std::getenv("SARNOL_HKLM_FILE");
  return setting && *setting ? fs::NativePath(setting) : ConfigHive("machine.reg");
}

void RegistryFileStore::Read(RegistryRoot root,
                             const std::function<void(const RegistryKey&)>& reader) {
  const std::string file = HiveFile(root);
  std::string bytes;
  {
    // Without a lock file (no folder yet, or a folder we may not write) the read goes ahead
    // unlocked: the hive is only ever replaced whole, so it is never seen half-written.
    const UniqueFd lock = OpenLock(file);
    if (lock) Lock(lock, LOCK_SH);
    bytes = ReadHive(file, nullptr);
  }
  RegistryKey document;
  ParseHive(file, bytes, document);
  const RegistryKey empty(RootKeyName(root));
  reader(RootIn(document, root, empty));
}

void RegistryFileStore::Modify(RegistryRoot root, const std::function<bool(RegistryKey&)>& change) {
  const std::string file = HiveFile(root);
  const std::string folder = FolderOf(file);
  if (!fs::ForceDirectories(folder)) Fail("Не удалось создать папку", folder, errno);
  const UniqueFd lock = OpenLock(file);
  if (!lock) Fail("Не удалось открыть файл блокировки реестра", file, errno);
  if (!Lock(lock, LOCK_EX)) Fail("Не удалось заблокировать файл реестра", file, errno);

  // A new user hive is private to its user, as the current user's registry is; a new machine
  // hive may be read by everyone.
  mode_t mode = root == RegistryRoot::kCurrentUser ? 0600 : 0644;
  const std::string bytes = ReadHive(file, &mode);
  RegistryKey document;
  ParseHive(file, bytes, document);
  if (!change(document.CreateSubKey(RootKeyName(root)))) return;
  ReplaceHive(file, WriteRegistryFile(document), mode);
}

RegistryStore& DefaultRegistryStore() {
  static RegistryFileStore store;
  return store;
}

}  // namespace sarnol::platform
