#include "client/platform/os/named_mutex.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/write_file.h"

namespace sarnol::platform {
namespace {

using sarnol::testing::ChildProcess;
using sarnol::testing::ScopedEnv;
using sarnol::testing::TempDir;
using sarnol::testing::WriteFile;
using CreateResult = NamedMutex::CreateResult;

class NamedObjectTest : public ::testing::Test {
 protected:
  // Must stay declared before runtime_env_, whose initializer reads its path. The trailing slash
  // given to the variable is deliberate: the expected paths contain a single separator, so the
  // path builder has to cope with a folder that already ends in one.
  TempDir runtime_;
  ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", runtime_.str() + "/"};
};

TEST_F(NamedObjectTest, FileNamesKeepSafeCharactersOnly) {
  struct Case {
    const char* name;
    const char* extension;
    const char* file;
  } cases[] = {
      {"Sarnol Soft Mutex: updater", ".lock", "sarnol-Sarnol_Soft_Mutex__updater.lock"},
      {"Sarnol Soft Mutex: ClientUpdater_", ".lock",
       "sarnol-Sarnol_Soft_Mutex__ClientUpdater_.lock"},
      {"Sarnol Soft Mutex: ClientUpdater_", ".sock",
       "sarnol-Sarnol_Soft_Mutex__ClientUpdater_.sock"},
      {"a-b.c/../Цех", ".lock", "sarnol-a-b.c_..____.lock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NamedObjectPath(c.name, c.extension), runtime_.str() + "/" + c.file);
  }
  // The shared fallback folder tells the users apart by their ids.
  const std::string uid = std::to_string(::geteuid());
  for (const std::optional<std::string>& unset :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv no_runtime("XDG_RUNTIME_DIR", unset);
    EXPECT_EQ(NamedObjectPath("x y", ".lock"), "/tmp/sarnol-" + uid + "-x_y.lock");
    EXPECT_EQ(NamedObjectPath("x y", ".sock"), "/tmp/sarnol-" + uid + "-x_y.sock");
  }
}

TEST_F(NamedObjectTest, MutexIsHeldAcrossProcesses) {
  const std::string name = "Sarnol Soft Mutex: test";
  EXPECT_FALSE(NamedMutex::Exists(name));
  {
    ChildProcess holder("hold_lock", {"mutex", name});
    // Waiting for this line orders the two processes: the checks below run only after the helper
    // has taken the lock.
    ASSERT_EQ(holder.ReadLine(), "created");
    EXPECT_TRUE(NamedMutex::Exists(name));
    NamedMutex mine;
    EXPECT_EQ(mine.Create(name), CreateResult::kAlreadyExists);
    EXPECT_FALSE(mine.IsHeld());
    EXPECT_EQ(holder.Finish(), 0);
  }
  EXPECT_FALSE(NamedMutex::Exists(name));  // the lock went with the holder

  NamedMutex mine;
  ASSERT_EQ(mine.Create(name), CreateResult::kCreated);
  EXPECT_TRUE(NamedMutex::Exists(name));
  NamedMutex second;  // another handle in this process does not get it either
  EXPECT_EQ(second.Create(name), CreateResult::kAlreadyExists);
  {
    ChildProcess other("hold_lock", {"mutex", name});
    EXPECT_EQ(other.ReadLine(), "exists");
  }
  // Frees the name although second still exists: a handle whose Create failed holds nothing.
  mine.Close();
  EXPECT_FALSE(NamedMutex::Exists(name));
  ChildProcess later("hold_lock", {"mutex", name});
  EXPECT_EQ(later.ReadLine(), "created");
}

// In the shared fallback folder a client that names its instance by the plain convention (no user
// in the name) is still seen running, while that file is this user's own and held.
TEST_F(NamedObjectTest, PlainNameInTheSharedFolderIsSeenWhenItIsThisUsersOwn) {
  const ScopedEnv no_runtime("XDG_RUNTIME_DIR", std::nullopt);
  const std::string name = "Sarnol Soft Mutex: plain-" + std::to_string(::getpid());
  const std::string plain =
      "/tmp/sarnol-Sarnol_Soft_Mutex__plain-" + std::to_string(::getpid()) + ".lock";
  const int fd = ::open(plain.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(NamedMutex::Exists(name));
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_TRUE(NamedMutex::Exists(name));
  ::close(fd);
  EXPECT_FALSE(NamedMutex::Exists(name));
  ::unlink(plain.c_str());
}

TEST_F(NamedObjectTest, MutexWithoutItsFolderFails) {
  // The folder is not created on demand, and its absence is told apart from a name that is taken.
  ScopedEnv missing("XDG_RUNTIME_DIR", runtime_.str() + "/missing");
  NamedMutex mutex;
  EXPECT_EQ(mutex.Create("name"), CreateResult::kFailed);
  EXPECT_FALSE(NamedMutex::Exists("name"));
}

// Whatever another user plants under a lock's name is a failure to take it, never a holder: the
// lock is not taken, nothing is created beyond the name, and the call does not wait.
TEST_F(NamedObjectTest, PlantedObjectUnderTheNameIsAFailure) {
  const std::filesystem::path target = runtime_ / "target";
  const struct {
    const char* planted;
    std::function<void(const std::string&)> plant;
    int error;
    bool needs_root = false;
  } cases[] = {
      {"a dangling link",
       [&](const std::string& path) { std::filesystem::create_symlink(target, path); }, ELOOP},
      {"a folder", [](const std::string& path) { std::filesystem::create_directory(path); },
       EISDIR},
      {"a FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0); },
       EACCES},
      {"another user's file",
       [](const std::string& path) {
         WriteFile(path, "");
         ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
         ::chmod(path.c_str(), 0666);
       },
       EACCES, true},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.planted);
    if (c.needs_root && ::geteuid() != 0) continue;
    const std::string name = "planted " + std::to_string(index++);
    c.plant(NamedObjectPath(name, ".lock"));
    NamedMutex mutex;
    errno = 0;
    EXPECT_EQ(mutex.Create(name), CreateResult::kFailed);
    EXPECT_EQ(errno, c.error);
    EXPECT_FALSE(mutex.IsHeld());
    EXPECT_FALSE(NamedMutex::Exists(name));
  }
  EXPECT_FALSE(std::filesystem::exists(target));
}

// Another user who holds a lock file under the name in a folder that every user can write is no
// updater of this user.
TEST_F(NamedObjectTest, AnotherUsersHeldLockIsNoHolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  ASSERT_EQ(::chmod(runtime_.str().c_str(), 01777), 0);
  const std::string name = "Sarnol Soft Mutex: updater";
  ChildProcess other("hold_lock", {"mutex", name, "65534"});
  ASSERT_EQ(other.ReadLine(), "created");
  struct stat st;
  ASSERT_EQ(::stat(NamedObjectPath(name, ".lock").c_str(), &st), 0);
  ASSERT_EQ(st.st_uid, 65534u);

  NamedMutex mine;
  errno = 0;
  EXPECT_EQ(mine.Create(name), CreateResult::kFailed);
  EXPECT_EQ(errno, EACCES);
  EXPECT_FALSE(NamedMutex::Exists(name));
  EXPECT_EQ(other.Finish(), 0);
}

TEST_F(NamedObjectTest, ActivationMessageReachesTheListener) {
  const std::string name = "Sarnol Soft Mutex: ClientUpdater_";
  EXPECT_FALSE(SendActivationMessage(name));  // nobody listens
  ActivationListener listener;
  ASSERT_TRUE(listener.Listen(name));
  EXPECT_FALSE(listener.TakePending());
  EXPECT_TRUE(SendActivationMessage(name));
  EXPECT_TRUE(SendActivationMessage(name));
  // One call takes both messages sent above, which is why the next one finds nothing.
  EXPECT_TRUE(listener.TakePending());
  EXPECT_FALSE(listener.TakePending());

  ActivationListener second;  // the name is taken while its listener lives
  EXPECT_FALSE(second.Listen(name));
  // Read straight after the failed Listen, before another call can change errno.
  EXPECT_EQ(errno, EADDRINUSE);

  const std::string path = NamedObjectPath(name, ".sock");
  listener.Close();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(SendActivationMessage(name));
}

TEST_F(NamedObjectTest, ListenerReplacesTheSocketOfAListenerThatDied) {
  const std::string path = NamedObjectPath("stale", ".sock");
  {
    // A socket bound and closed without removing its file, as a crashed listener leaves it.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  ActivationListener listener;
  // A bind to a path that exists fails, so success here means the leftover file was removed first.
  // Only a socket with no live listener is replaced, as the previous test shows.
  ASSERT_TRUE(listener.Listen("stale"));
  EXPECT_TRUE(SendActivationMessage("stale"));
  EXPECT_TRUE(listener.TakePending());
}

}  // namespace
}  // namespace sarnol::platform
