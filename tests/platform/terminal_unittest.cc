/*
 * Checks the terminal, descriptor-reading and environment helpers against real pipes, a
 * pseudo-terminal and the process's own environment rather than fakes, each test making the
 * descriptors or variable it needs.
 */
#include "client/platform/os/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "client/platform/os/environment.h"
#include "client/platform/os/readable_descriptors.h"
#include "client/platform/os/unique_fd.h"
#include "tests/support/temp_dir.h"

namespace sarnol::platform {
namespace {

TEST(IsTerminal, ATerminalAndNotAPipeOrAFile) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  EXPECT_FALSE(IsTerminal(read_end.get()));
  EXPECT_FALSE(IsTerminal(-1));
  const UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY));
  // The terminal side can be opened only after grantpt and unlockpt; a system without
  // pseudo-terminals skips the rest, with the pipe and -1 already checked.
  if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0)
    GTEST_SKIP() << "no pseudo-terminal here";
  const UniqueFd terminal(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY));
  ASSERT_TRUE(terminal);
  EXPECT_TRUE(IsTerminal(terminal.get()));
}

TEST(ReadDescriptor, ReadsWhatIsThereThenTheEnd) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);
  ASSERT_EQ(::write(write_end.get(), "abc", 3), 3);
  char buffer[8] = {};
  EXPECT_EQ(ReadDescriptor(read_end.get(), buffer, 1), 1);
  EXPECT_EQ(buffer[0], 'a');
  // Room for eight bytes but two left in the pipe: the call returns 2 instead of waiting to fill
  // the buffer.
  EXPECT_EQ(ReadDescriptor(read_end.get(), buffer, sizeof buffer), 2);
  EXPECT_EQ(std::string(buffer, 2), "bc");
  // An empty pipe reads as ended (0) only once its last write end is closed; until then the next
  // read would block.
  write_end.reset();
  EXPECT_EQ(ReadDescriptor(read_end.get(), buffer, sizeof buffer), 0);
  errno = 0;
  EXPECT_EQ(ReadDescriptor(-1, buffer, sizeof buffer), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(EnvironmentVariable, SetEmptyAndUnset) {
  {
    const testing::ScopedEnv set("CU_TEST_VARIABLE", "Значение=1");
    EXPECT_EQ(EnvironmentVariable("CU_TEST_VARIABLE"), "Значение=1");
  }
  {
    const testing::ScopedEnv empty("CU_TEST_VARIABLE", "");
    // Set but empty stays distinct from unset, which gives nullopt below.
    EXPECT_EQ(EnvironmentVariable("CU_TEST_VARIABLE"), "");
  }
  const testing::ScopedEnv unset("CU_TEST_VARIABLE", std::nullopt);
  EXPECT_EQ(EnvironmentVariable("CU_TEST_VARIABLE"), std::nullopt);
}

}  // namespace
}  // namespace sarnol::platform
