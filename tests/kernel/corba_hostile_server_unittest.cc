// A hostile server of the CORBA transport (tests/support/hostile_giop_server.h, plain or over
// TLS) answers the built servintf.dll's calls with forwards elsewhere, forwards in a
// loop, or a reply far larger than the call's limit, sent in fragments. Each test runs in a
// process of its own, so that the peak memory it reads is its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "client/kernel/base/ini_file.h"
#include "client/kernel/config/com_registry.h"
#include "client/kernel/transports/corba/corba_intf.h"
#include "client/platform/runtime/exceptions.h"
#include "tests/support/hostile_giop_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"

namespace sarnol::testing {
namespace {

using ::testing::HasSubstr;

const std::string kLibrary = std::string(CU_BINARY_DIR) + "/servintf.dll";
const std::string kProviderLibrary = std::string(CU_BINARY_DIR) + "/tests/ssl_test_provider.ocx";
constexpr char kProviderClass[] = "SarnolTestSSL.CertificateProvider";
constexpr char kTask[] = "<SESSIONPROVIDER action=\"check_sessions_count\"/>";

// The peak resident memory of this process, in KiB.
long PeakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// The test authority (whose "ca.pem" the client trusts), its server certificate for 127.0.0.1
// and localhost, and the client "nobody", made once for the process.
struct Certificates {
  TempDir folder;
  TestCertificateAuthority authority{folder.str()};
  Certificates() { authority.IssueClientCertificate("nobody", ""); }
};
const Certificates& TestCertificates() {
  static const Certificates certificates;
  return certificates;
}
const TestCertificateAuthority& Authority() {
  return TestCertificates().authority;
}

class CorbaHostileServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ClearComRegistry();
    RegisterComLibrary(kLibrary);
    RegisterComLibrary(kProviderLibrary);
  }

  static ComPtr<TCorbaIntf> Transport(bool use_ssl, const std::string& host, int port) {
    const IniFile ini = IniFile::FromText("[CORBA]\nServer=" + host + ":" + std::to_string(port) +
                                          "\nUseSSL=" + (use_ssl ? "TRUE" : "FALSE") +
                                          "\nSSLProvider=" + kProviderClass + "\n");
    auto intf = MakeComObject<TCorbaIntf>(&ini);
    intf->SetRequestLimits({60, 0});
    return intf;
  }

  // The reply of one task, or the error it raised.
  struct Outcome {
    std::string reply;
    std::string error;
    std::string detail;
    HRESULT code = S_OK;
  };
  static Outcome Run(TCorbaIntf& intf) {
    Outcome out;
    try {
      intf.Connect("nobody", false);
      intf.ProcessJob(kTask, false, out.reply);
    } catch (const OleSysError& e) {
      out.error = e.Message();
      out.detail = e.LogDetail();
      out.code = e.ErrorCode();
    }
    intf.Disconnect();
    return out;
  }

  ScopedEnv provider_folder_{"SARNOL_TEST_SSL_FOLDER", TestCertificates().folder.str()};
};

struct ForwardCase {
  const char* name;
  const char* host;  // where the forward points
  bool ssl;          // an SSL profile
  bool followed;
};

class CorbaSslForwardTest : public CorbaHostileServerTest,
                            public ::testing::WithParamInterface<ForwardCase> {};

// The SSL server forwards the service's call; only a forward to SSL on the host it was reached
// at is followed, and the target of a refused one sees no connection.
TEST_P(CorbaSslForwardTest, ForwardIsFollowedOnlyToSslOnTheSameHost) {
  const ForwardCase& c = GetParam();
  // The target speaks the protocol the forward names and answers the call.
  const HostileServer target(Object(Octets("answered")), c.ssl ? &Authority() : nullptr);
  const HostileServer server(Object(Forward(Reference(c.host, target.port(), c.ssl))),
                             &Authority());
  const auto intf = Transport(true, "127.0.0.1", server.port());
  const Outcome out = Run(*intf);
  EXPECT_GE(server.requests(), 1);
  if (c.followed) {
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.reply, "answered");
    return;
  }
  EXPECT_EQ(out.code, E_ABORT);
  EXPECT_EQ(out.error,
            "Нет соединения с сервером приложений.\r\rСервер перенаправил вызов на адрес без SSL "
            "или на другой узел.");
  EXPECT_THAT(out.detail, HasSubstr(std::string(c.host) + ":" + std::to_string(target.port())));
  EXPECT_EQ(target.connections(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, CorbaSslForwardTest,
    ::testing::Values(ForwardCase{"PlainOnSameHost", "127.0.0.1", false, false},
                      ForwardCase{"SslOnAnotherHost", "localhost", true, false},
                      ForwardCase{"SslOnSameHost", "127.0.0.1", true, true}),
    [](const auto& test) { return std::string(test.param.name); });

// A server that forwards every call, the ORB's own included, back to itself: the call fails after
// a few forwards, at once, rather than follow them for ever.
TEST_F(CorbaHostileServerTest, ForwardLoopEndsTheCallAfterABoundedNumberOfHops) {
  int port = 0;
  std::unique_ptr<HostileServer> server;
  server = std::make_unique<HostileServer>([&](const Request& request, Connection& connection) {
    Forward(Reference("127.0.0.1", port, false))(request, connection);
  });
  port = server->port();
  const auto intf = Transport(false, "127.0.0.1", port);
  const auto start = std::chrono::steady_clock::now();
  const Outcome out = Run(*intf);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(out.code, E_ABORT);
  EXPECT_EQ(out.error,
            "Нет соединения с сервером приложений.\r\rСервер перенаправил вызов более 8 раз.");
  EXPECT_THAT(out.detail, HasSubstr("forwarded more than 8 times"));
  EXPECT_LE(server->requests(), 10);
}

// A server that has no room for a call says so with NO_RESOURCES: the user reads that it is
// overloaded, not the exception's name.
TEST_F(CorbaHostileServerTest, ACallTheServerHasNoRoomForIsToldInTheUsersWords) {
  const HostileServer server(Object([](const Request& request, Connection& connection) {
    Cdr reply = ReplyStart(request.id, 2 /* SYSTEM_EXCEPTION */);
    reply.String("IDL:omg.org/CORBA/NO_RESOURCES:1.0").ULong(0).ULong(1 /* COMPLETED_NO */);
    connection.Write(Message(1, reply.str()));
  }));
  const Outcome out = Run(*Transport(false, "127.0.0.1", server.port()));
  EXPECT_EQ(out.code, E_FAIL);
  EXPECT_EQ(out.error, "Сервер приложений перегружен и не принял вызов; повторите попытку позже.");
  EXPECT_THAT(out.detail, HasSubstr("NO_RESOURCES"));
}

// A reply of 250 MiB in fragments to a call allowed 200 KB, after the ORB started with calls
// allowed any size: refused as it arrives, the memory of the process staying far below the
// reply's size.
TEST_F(CorbaHostileServerTest, FragmentedReplyOverTheCallsLimitIsRefusedAsItArrives) {
  const HostileServer small(Object(Fragmented(150 * 1024)));
  const Outcome unlimited = Run(*Transport(false, "127.0.0.1", small.port()));
  EXPECT_EQ(unlimited.error, "");
  EXPECT_EQ(unlimited.reply, std::string(150 * 1024, 'x'));

  const HostileServer server(Object(Fragmented(250u << 20)));
  const auto intf = Transport(false, "127.0.0.1", server.port());
  intf->SetRequestLimits({60, 200 * 1024});
  const long before = PeakResidentKiB();
  const Outcome out = Run(*intf);
  const long growth = PeakResidentKiB() - before;
  EXPECT_EQ(out.code, E_FAIL);
  EXPECT_EQ(out.error, "Ответ сервера больше допустимого: более 204800 байт");
  EXPECT_LT(growth, 32 * 1024) << "peak memory grew by " << growth << " KiB";
}

}  // namespace
}  // namespace sarnol::testing
