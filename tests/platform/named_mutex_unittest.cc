/*
 * Checks that named locks and activation sockets, both kept as files in the runtime folder, act as
 * names shared between processes. The fixture points XDG_RUNTIME_DIR at a temporary folder before
 * a test body runs, so the names used here stay apart from those of a running client. Ownership is
 * observed from outside through helper processes that print one line about their attempt, and from
 * inside through second handles on the same name. A name becomes free again when its owner calls
 * Close or its process ends.
 */
#include "client/platform/os/named_mutex.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace sarnol::platform {
namespace {

using sarnol::testing::ChildProcess;
using sarnol::testing::ScopedEnv;
using sarnol::testing::TempDir;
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
    // Each unsafe character becomes one underscore, so ": " gives two. In the last case the two
    // slashes and the three Cyrillic letters give one each, although such a letter takes two bytes
    // in UTF-8, while the dots between the slashes stay.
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
  // With the variable unset the files go to /tmp.
  ScopedEnv no_runtime("XDG_RUNTIME_DIR", std::nullopt);
  EXPECT_EQ(NamedObjectPath("x y", ".lock"), "/tmp/sarnol-x_y.lock");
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

TEST_F(NamedObjectTest, MutexWithoutItsFolderFails) {
  // The folder is not created on demand, and its absence is told apart from a name that is taken.
  ScopedEnv missing("XDG_RUNTIME_DIR", runtime_.str() + "/missing");
  NamedMutex mutex;
  EXPECT_EQ(mutex.Create("name"), CreateResult::kFailed);
  EXPECT_FALSE(NamedMutex::Exists("name"));
}

TEST_F(NamedObjectTest, MutexDoesNotFollowALinkInTheSharedFolder) {
  // The target does not exist, so an open that followed the link would create it. The last check
  // rules that out.
  const std::filesystem::path target = runtime_ / "target";
  std::filesystem::create_symlink(target, NamedObjectPath("linked", ".lock"));
  NamedMutex mutex;
  EXPECT_EQ(mutex.Create("linked"), CreateResult::kFailed);
  EXPECT_FALSE(std::filesystem::exists(target));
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
