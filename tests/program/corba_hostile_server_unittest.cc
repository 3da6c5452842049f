// ClientUpdater against a hostile CORBA server, end to end: the verified SSL server that forwards
// the login to a plain address gets it refused, nothing reaching that address; a server that
// forwards every call back to itself ends the start-up at once with the reason, rather than being
// followed for ever; a part of a file far larger than a part may be is refused as it arrives, and
// the update is rolled back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/program/program_fixture.h"
#include "tests/support/hostile_giop_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"

namespace sarnol::testing {
namespace {

using ::testing::HasSubstr;

// The names beneath a client folder, sorted, without the fake client's record; a staged file
// must be empty and is left out.
std::vector<std::string> FolderListing(const stdfs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().lexically_relative(folder).string();
    if (name.ends_with(".~new")) {
      EXPECT_EQ(stdfs::file_size(entry.path()), 0u) << name;
    } else if (name != "record") {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(ProgramTest, SslServerForwardingToAPlainAddressIsRefused) {
  const std::string certificates = (dir_ / "certificates").string();
  stdfs::create_directories(certificates);
  const TestCertificateAuthority authority(certificates);
  authority.IssueClientCertificate("nobody", "");
  const ScopedEnv provider_folder("SARNOL_TEST_SSL_FOLDER", certificates);
  const HostileServer plain(Object(Octets("<SESSIONPROVIDER/>")));
  const HostileServer server(Object(Forward(Reference("127.0.0.1", plain.port(), false))),
                             &authority);
  WriteCorbaConnectionFile("127.0.0.1:" + std::to_string(server.port()),
                           "UseSSL=TRUE\r\nSSLProvider=SarnolTestSSL.CertificateProvider\r\n");
  stdfs::copy_file(std::string(CU_BINARY_DIR) + "/tests/ssl_test_provider.ocx",
                   client_folder_ / "ssl_test_provider.ocx");

  const ProgramRun run = Run({"/UPDATEMODE"});

  EXPECT_THAT(run.err, HasSubstr("Нет соединения с сервером приложений. Сервер перенаправил вызов "
                                 "на адрес без SSL или на другой узел."));
  EXPECT_THAT(BootLog(), HasSubstr("forward from SSL host 127.0.0.1 refused: giop:tcp:127.0.0.1:" +
                                   std::to_string(plain.port())));
  EXPECT_GE(server.requests(), 1);
  EXPECT_EQ(plain.connections(), 0);
}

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

// Every call reaches the real appserver through the hostile server but get_file, which it answers
// with 250 MiB in fragments.
TEST_F(ProgramTest, OversizedFilePartOverCorbaIsRefusedAsItArrives) {
  corba_ = true;
  StartServer("2");
  const int upstream = server_->CorbaPort();
  const HostileServer hostile([upstream](const Request& request, Connection& connection) {
    if (request.message.find("get_file") != std::string::npos) {
      Fragmented(250u << 20)(request, connection);
    } else {
      Relay(upstream)(request, connection);
    }
  });
  WriteCorbaConnectionFile("127.0.0.1:" + std::to_string(hostile.port()));
  const std::vector<std::string> before = FolderListing(client_folder_);

  const ProgramRun run = Run({"/UPDATEMODE"});

  EXPECT_THAT(run.err, HasSubstr("Ответ сервера больше допустимого: более "));
  rusage children{};
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &children), 0);
  // The largest resident size of ClientUpdater, in KiB, with its sixteen requests in flight each
  // answered so (sanitizers' shadow memory included): below one reply's 250 MiB, let alone sixteen.
  EXPECT_LT(children.ru_maxrss, 192 * 1024);
  // The client is started again, unchanged; its record, written beside it, is taken first.
  FakeClientRecord record;
  EXPECT_TRUE(fake_client_->Wait(record)) << "the client was not started";
  EXPECT_EQ(FolderListing(client_folder_), before);
}

}  // namespace
}  // namespace sarnol::testing
