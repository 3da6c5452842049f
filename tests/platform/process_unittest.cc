/*
 * Checks the start of a detached program and the conversion of signals into notes that a thread
 * collects through a descriptor. The start is judged by a fake client, which records the process,
 * session, folder, descriptors and arguments it was given. The signal tests raise real signals in
 * the test process, so they first set them to be ignored. That keeps the process alive if a
 * handler is absent, and gives a known disposition to look for once the signal object is
 * destroyed.
 */
#include "client/platform/os/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "client/platform/os/file_system.h"
#include "client/platform/os/readable_descriptors.h"
#include "tests/support/fake_client.h"
#include "tests/support/temp_dir.h"

namespace sarnol::platform {
namespace {

using sarnol::testing::FakeClient;
using sarnol::testing::FakeClientRecord;
using sarnol::testing::TempDir;

TEST(StartDetachedTest, StartsTheFileWithTheArgumentsInASessionOfItsOwn) {
  TempDir dir;
  std::filesystem::create_directory(dir / "Клиент 1");
  FakeClient client(dir / "Клиент 1" / "MainController.exe");
  // A descriptor this process leaves open across exec must not reach the client.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);

  // The folder and file names differ in case from those on disk, so the start has to find the file
  // without regard to case, Cyrillic letters included.
  const std::string file = fs::WindowsPath((dir / "клиент 1" / "maincontroller.EXE").string());
  // The leading space yields no argument, quotes group the path with its space and are dropped,
  // backslashes stay as they are, and the empty pair of quotes yields an empty argument.
  const int pid = StartDetached(file, R"( /PREFIX:X "/INI:C:\My Files\q.ini" "" /AFTERUPDATE)");
  ::close(leaked);
  ASSERT_GT(pid, 0);
  FakeClientRecord record;
  ASSERT_TRUE(client.Wait(record));
  EXPECT_EQ(record.pid, pid);
  // A session id equal to the process id means the client leads a session of its own, detached
  // from that of the test.
  EXPECT_EQ(record.sid, pid);
  EXPECT_EQ(record.cwd, std::filesystem::current_path().string());
  EXPECT_EQ(record.extra_fds, "");
  EXPECT_EQ(record.arguments, (std::vector<std::string>{"/PREFIX:X", R"(/INI:C:\My Files\q.ini)",
                                                        "", "/AFTERUPDATE"}));
}

TEST(StartDetachedTest, MissingFileIsNotStarted) {
  TempDir dir;
  // Cleared so that an ENOENT left by an earlier call cannot satisfy the check below.
  errno = 0;
  EXPECT_EQ(StartDetached(fs::WindowsPath((dir / "MainController.exe").string()), ""), -1);
  EXPECT_EQ(errno, ENOENT);
}

// Compares the whole returned list, so an empty answer counts as not readable.
bool Readable(int fd) {
  return ReadableDescriptors({fd}, 0) == std::vector<int>{fd};
}

TEST(EndSessionSignalTest, SignalsWaitForTheUserInterfaceThread) {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved_term, saved_hup;
  ASSERT_EQ(::sigaction(SIGTERM, &ignore, &saved_term), 0);
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &saved_hup), 0);
  {
    EndSessionSignal signal;
    ASSERT_TRUE(signal.Install());
    // Only one object can be installed at a time; the refused one must leave the first working,
    // which the raises below confirm.
    EndSessionSignal second;
    EXPECT_FALSE(second.Install());

    EXPECT_FALSE(Readable(signal.Descriptor()));
    EXPECT_FALSE(signal.TakePending());
    for (int number : {SIGTERM, SIGHUP}) {
      SCOPED_TRACE(number);
      ASSERT_EQ(::raise(number), 0);  // the process goes on
      // Checked before TakePending, because taking the note also drains the descriptor.
      EXPECT_TRUE(Readable(signal.Descriptor()));
      EXPECT_TRUE(signal.TakePending());
      EXPECT_FALSE(signal.TakePending());
    }
    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_EQ(::raise(SIGTERM), 0);
    EXPECT_TRUE(signal.TakePending());  // two signals, one note to take
    EXPECT_FALSE(Readable(signal.Descriptor()));

    ASSERT_EQ(::raise(SIGHUP), 0);
    // The SIGHUP note is deliberately left untaken here, to see whether it survives into the next
    // installation.
    signal.Uninstall();
    ASSERT_TRUE(signal.Install());
    EXPECT_FALSE(signal.TakePending());  // a note from before the installation is dropped
  }
  struct sigaction now;
  // A null new action only queries. The signal object was destroyed at the end of the block above,
  // so its destructor must have put SIG_IGN back.
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  ASSERT_EQ(::sigaction(SIGHUP, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  ::sigaction(SIGTERM, &saved_term, nullptr);
  ::sigaction(SIGHUP, &saved_hup, nullptr);
}

TEST(InterruptSignalTest, CountsCtrlCForTheUserInterfaceThreadAndRestoresWhatWasThere) {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved;
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &saved), 0);
  {
    InterruptSignal signal;
    ASSERT_TRUE(signal.Install());
    InterruptSignal second;
    EXPECT_FALSE(second.Install());
    // Here TakePending returns a count, unlike the yes or no of EndSessionSignal.
    EXPECT_EQ(signal.TakePending(), 0);
    ASSERT_EQ(::raise(SIGINT), 0);  // the process goes on
    ASSERT_EQ(::raise(SIGINT), 0);
    EXPECT_TRUE(Readable(signal.Descriptor()));
    EXPECT_EQ(signal.TakePending(), 2);  // each press counts: the second may mean more
    EXPECT_FALSE(Readable(signal.Descriptor()));
    ASSERT_EQ(::raise(SIGINT), 0);
    signal.Uninstall();
    ASSERT_TRUE(signal.Install());
    EXPECT_EQ(signal.TakePending(), 0);  // a note from before the installation is dropped
  }
  struct sigaction now;
  ASSERT_EQ(::sigaction(SIGINT, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  ::sigaction(SIGINT, &saved, nullptr);
}

}  // namespace
}  // namespace sarnol::platform
