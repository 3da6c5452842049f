#include "client/platform/os/display.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/loopback_port.h"
#include "tests/support/temp_dir.h"

namespace sarnol {
namespace {

using testing::ScopedEnv;

// A Unix stream socket listening at the path for as long as the object lives.
class UnixListener {
 public:
  explicit UnixListener(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
  }
  ~UnixListener() { ::close(fd_); }
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

 private:
  int fd_;
};

// Only a display that answers counts: a Wayland socket by name in the runtime folder or by path,
// an X display over TCP (port 6000 + n), with the X display tried when the Wayland one is gone.
TEST(DisplayCanBeOpened, OnlyADisplayThatListens) {
  const testing::TempDir runtime;
  const UnixListener wayland(runtime.str() + "/wayland-live");
  int port = 0;
  const int x_server = testing::BindLoopbackListener(port);
  ASSERT_EQ(::listen(x_server, 4), 0);
  const std::string live_x = "127.0.0.1:" + std::to_string(port - 6000);
  const std::string dead_x = "127.0.0.1:" + std::to_string(testing::UnusedLoopbackPort() - 6000);
  // A local display number with no socket of the X server's folder.
  int unused = 90;
  while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(unused))) ++unused;
  const std::string dead_local = ":" + std::to_string(unused);

  struct Case {
    std::optional<std::string> wayland;
    std::optional<std::string> display;
    bool opens;
  } cases[] = {
      {"wayland-live", std::nullopt, true},
      {runtime.str() + "/wayland-live", std::nullopt, true},
      {"wayland-gone", std::nullopt, false},
      {std::nullopt, live_x, true},
      {std::nullopt, live_x + ".0", true},  // a screen number
      {"wayland-gone", live_x, true},
      {std::nullopt, dead_x, false},
      {std::nullopt, dead_local, false},  // a terminal session's leftover
      {std::nullopt, dead_local + ".0", false},
      {std::nullopt, "127.0.0.1:abc", false},
      {std::nullopt, "no colon", false},
      {"", "", false},
      {std::nullopt, std::nullopt, false},
  };
  const ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.str());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wayland.value_or("<unset>") + " / " + c.display.value_or("<unset>"));
    const ScopedEnv wayland_env("WAYLAND_DISPLAY", c.wayland);
    const ScopedEnv display_env("DISPLAY", c.display);
    EXPECT_EQ(platform::DisplayCanBeOpened(), c.opens);
  }
  ::close(x_server);
}

}  // namespace
}  // namespace sarnol
