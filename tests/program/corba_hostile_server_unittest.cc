// ClientUpdater against a hostile CORBA server, end to end: a server that forwards every call
// back to itself ends the start-up at once with the reason, rather than being followed for ever.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "tests/program/program_fixture.h"
#include "tests/support/hostile_giop_server.h"

namespace sarnol::testing {
namespace {

using ::testing::HasSubstr;

TEST_F(ProgramTest, ForwardLoopEndsTheStartUpWithItsReason) {
  int port = 0;
  const auto server =
      std::make_unique<HostileServer>([&port](const Request& request, Connection& connection) {
        Forward(Reference("127.0.0.1", port, false))(request, connection);
      });
  port = server->port();
  WriteText(client_folder_ / "Qel2Clnt.ini",
            "[COMMON]\r\nLibPath=\r\n[SERVER]\r\nInteractive=FALSE\r\nUpdateTimeout=60\r\n"
            "[CORBA]\r\nServer=127.0.0.1:" +
                std::to_string(port) + "\r\n");
  stdfs::copy_file(std::string(CU_BINARY_DIR) + "/servintf.dll", client_folder_ / "servintf.dll",
                   stdfs::copy_options::overwrite_existing);

  const auto start = std::chrono::steady_clock::now();
  const ProgramRun run = Run({"/UPDATEMODE"});
  // Well within the call's own limit: the forwards were not followed until it ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << run.err;
  EXPECT_THAT(run.err, HasSubstr("Нет соединения с сервером приложений."));
  EXPECT_THAT(run.err, HasSubstr("Сервер перенаправил вызов более 8 раз."));
  EXPECT_THAT(BootLog(), HasSubstr("forwarded more than 8 times"));
  // The call and the 8 forwards it followed.
  EXPECT_LE(server->requests(), 10);
}

}  // namespace
}  // namespace sarnol::testing
