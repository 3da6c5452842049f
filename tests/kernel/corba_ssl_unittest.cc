// SSL over the CORBA transport: a password login with UseSSL=TRUE takes its certificate, key,
// password and authority from the test certificate provider (tests/com_test_library) and reaches
// the built appserver's SSL port through the built servintf.dll; a server whose certificate the
// authority did not issue, or issued for another host, is refused as a lost connection. The
// certificates are made at run time in a temporary folder.
//
// The SSL context is the process's: the first SSL connection fixes its files, so every test here
// uses the same client settings unless it tests exactly that.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "client/kernel/base/ini_file.h"
#include "client/kernel/base/xml.h"
#include "client/kernel/codecs/digests.h"
#include "client/kernel/config/com_registry.h"
#include "client/kernel/transports/corba/corba_intf.h"
#include "client/platform/runtime/exceptions.h"
#include "tests/support/app_server_process.h"
#include "tests/support/loopback_port.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"

namespace sarnol::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kLibrary = std::string(CU_BINARY_DIR) + "/servintf.dll";
const std::string kProviderLibrary = std::string(CU_BINARY_DIR) + "/tests/ssl_test_provider.ocx";
constexpr char kProviderClass[] = "SarnolTestSSL.CertificateProvider";
// The password of the test user's key; made here, never stored anywhere but the test folder.
const std::string kKeyPassword = "ключ-" + std::to_string(::getpid());

std::string LoginTask(const std::string& user) {
  return "<SESSIONPROVIDER action=\"login\" LOGIN=\"" + user + "\" PASSWORD=\"" +
         PasswordDigest("") + "\" BUDGET_ID=\"0\" CURDATE=\"2024-03-01\"/>";
}

void WriteText(const std::string& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// The authority and the certificates of every test, made once for the process (whose SSL files
// the first SSL connection fixes): the server's (from the authority, for 127.0.0.1), one for
// another host, the client "nobody" (its key under a password), a client "other", a client
// "locked" whose password file is wrong, and a server and a client certificate ("stranger") of
// another authority.
const TempDir& Certificates() {
  static const TempDir folder;
  static const bool made = [](const std::string& dir) {
    const TestCertificateAuthority authority(dir);
    authority.IssueServerCertificate("elsewhere", "DNS:elsewhere.example");
    authority.IssueClientCertificate("nobody", kKeyPassword);
    WriteText(dir + "/nobody.password", kKeyPassword);
    authority.IssueClientCertificate("other", "");
    authority.IssueClientCertificate("locked", "the right one");
    WriteText(dir + "/locked.password", "a wrong one");
    const TestCertificateAuthority another(dir, "another-");
    another.IssueClientCertificate("stranger", "");
    return true;
  }(folder.str());
  EXPECT_TRUE(made);
  return folder;
}

class CorbaSslTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ClearComRegistry();
    RegisterComLibrary(kLibrary);
    RegisterComLibrary(kProviderLibrary);
  }

  // A server whose SSL port shows the certificate "<name>.pem" of the test folder and takes
  // clients of the test authority.
  std::unique_ptr<AppServerProcess> Server(const std::string& certificate) {
    const std::string dir = Certificates().str();
    ssl_port_ = UnusedLoopbackPort();
    auto server = std::make_unique<AppServerProcess>(
        server_dir_.str(), nullptr,
        "CorbaSSLPort=" + std::to_string(ssl_port_) + "\nCorbaCertificateFile=" + dir + "/" +
            certificate + ".pem\nCorbaKeyFile=" + dir + "/" + certificate +
            ".key\nCorbaAuthorityFile=" + dir + "/ca.pem\n");
    EXPECT_TRUE(server->Started()) << "appserver did not start";
    return server;
  }

  ComPtr<TCorbaIntf> Transport(bool use_ssl, int port) const {
    const IniFile ini = IniFile::FromText("[CORBA]\nServer=127.0.0.1:" + std::to_string(port) +
                                          "\nUseSSL=" + (use_ssl ? "TRUE" : "FALSE") +
                                          "\nSSLProvider=" + kProviderClass + "\n");
    return MakeComObject<TCorbaIntf>(&ini);
  }

  // The error a first task of the user raises, or "" when it is answered.
  static std::string FirstTaskError(TCorbaIntf& intf, const std::string& user,
                                    HRESULT* code = nullptr) {
    try {
      intf.Connect(user, false);
      std::string reply;
      intf.ProcessJob(LoginTask(user), false, reply);
      intf.Disconnect();
      return "";
    } catch (const OleSysError& e) {
      if (code) *code = e.ErrorCode();
      intf.Disconnect();
      return e.Message();
    }
  }

  ScopedEnv provider_folder_{"SARNOL_TEST_SSL_FOLDER", Certificates().str()};
  TempDir server_dir_;
  int ssl_port_ = 0;
};

// Declared first: a refused key must not fix the process's SSL files.
TEST_F(CorbaSslTest, KeyThatCannotBeReadStopsTheLoginWithoutShowingThePassword) {
  const auto server = Server("server");
  const auto intf = Transport(true, ssl_port_);
  HRESULT code = S_OK;
  const std::string error = FirstTaskError(*intf, "locked", &code);
  EXPECT_EQ(code, E_FAIL);
  EXPECT_EQ(error, "SSL-соединение невозможно: не удалось прочитать закрытый ключ из \"" +
                       Certificates().str() + "/locked.key\" (нет файла или неверный пароль)");
  EXPECT_THAT(error, Not(HasSubstr("wrong one")));
  EXPECT_THAT(server->RequestLog(), Not(HasSubstr("corba SESSIONPROVIDER")));
}

TEST_F(CorbaSslTest, PasswordLoginTravelsOverSsl) {
  const auto server = Server("server");
  const auto intf = Transport(true, ssl_port_);
  intf->Connect("nobody", false);
  std::string reply;
  intf->ProcessJob(LoginTask("nobody"), true, reply);
  const XmlElement root = ElementFromText(reply, false);
  ASSERT_TRUE(root) << reply;
  const std::int64_t session = std::stoll(root.Attribute("SESSION_ID").value_or("0"));
  ASSERT_NE(session, 0);
  intf->SetSessionID(session);
  intf->ProcessJob("<CLIENTUPDATE action=\"get_resource_description\" zip_result=\"1\"/>", true,
                   reply);
  EXPECT_THAT(reply, HasSubstr("client_resource_description="));
  // A job started and fetched over the same connections.
  const int job = intf->StartJob("<DEMO action=\"fail\"/>");
  EXPECT_GT(job, 0);
  intf->Disconnect();
  EXPECT_THAT(server->RequestLog(), HasSubstr("corba CLIENTUPDATE get_resource_description ok"));

  // The same port does not answer a client that speaks plain IIOP.
  const auto plain = Transport(false, ssl_port_);
  HRESULT code = S_OK;
  EXPECT_THAT(FirstTaskError(*plain, "nobody", &code),
              StartsWith("Нет соединения с сервером приложений."));
  EXPECT_EQ(code, E_ABORT);
}

struct RefusedServer {
  const char* name;
  const char* certificate;  // in the test folder
  const char* reason;
};

class CorbaSslRefusalTest : public CorbaSslTest,
                            public ::testing::WithParamInterface<RefusedServer> {};

TEST_P(CorbaSslRefusalTest, ServerCertificateIsRefusedAsALostConnection) {
  const RefusedServer& c = GetParam();
  const auto server = Server(c.certificate);
  const auto intf = Transport(true, ssl_port_);
  HRESULT code = S_OK;
  const std::string error = FirstTaskError(*intf, "nobody", &code);
  EXPECT_EQ(code, E_ABORT);
  EXPECT_THAT(error, StartsWith("Нет соединения с сервером приложений."));
  EXPECT_THAT(error, HasSubstr(std::string("\rСертификат сервера не принят: ") + c.reason));
  EXPECT_THAT(server->RequestLog(), Not(HasSubstr("corba SESSIONPROVIDER")));
}

INSTANTIATE_TEST_SUITE_P(Servers, CorbaSslRefusalTest,
                         ::testing::Values(RefusedServer{"AnotherAuthority", "another-server",
                                                         "self-signed certificate"},
                                           RefusedServer{
                                               "AnotherHost", "elsewhere",
                                               "сертификат выдан не для адреса \"127.0.0.1\""}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(CorbaSslTest, OtherCertificatesAfterTheFirstSslConnectionAreRefused) {
  const auto server = Server("server");
  EXPECT_EQ(FirstTaskError(*Transport(true, ssl_port_), "nobody"), "");
  HRESULT code = S_OK;
  EXPECT_EQ(FirstTaskError(*Transport(true, ssl_port_), "other", &code),
            "SSL-соединение невозможно: в этом процессе SSL-соединения уже установлены с другими "
            "сертификатами; для новых нужен перезапуск программы");
  EXPECT_EQ(code, E_FAIL);
  // The first user's settings still serve.
  EXPECT_EQ(FirstTaskError(*Transport(true, ssl_port_), "nobody"), "");
}

// Whether the server at the loopback port answers a GIOP LocateRequest for "SessionProvider" over
// TLS from a client that shows the certificate "<name>.pem" of the test folder ("" for none).
bool ServerAnswersOverTls(int port, const std::string& name) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return false;
  const std::string dir = Certificates().str();
  SSL_CTX_load_verify_locations(ctx, (dir + "/ca.pem").c_str(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (!name.empty()) {
    SSL_CTX_use_certificate_chain_file(ctx, (dir + "/" + name + ".pem").c_str());
    SSL_CTX_use_PrivateKey_file(ctx, (dir + "/" + name + ".key").c_str(), SSL_FILETYPE_PEM);
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool answered = false;
  SSL* ssl = SSL_new(ctx);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ssl &&
      SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1) {
    // GIOP 1.2 LocateRequest, big-endian: request 1, target by key.
    const std::string key = "SessionProvider";
    std::string body = std::string("\0\0\0\1", 4) + std::string("\0\0\0\0", 4);
    body += std::string("\0\0\0", 3) + static_cast<char>(key.size()) + key;
    std::string message = std::string("GIOP\1\2\0\3", 8) + std::string("\0\0\0", 3) +
                          static_cast<char>(body.size()) + body;
    char reply[12];
    answered = SSL_write(ssl, message.data(), static_cast<int>(message.size())) > 0 &&
               SSL_read(ssl, reply, sizeof reply) == sizeof reply &&
               std::string(reply, 4) == "GIOP" && reply[7] == 4;  // LocateReply
  }
  ERR_clear_error();
  SSL_free(ssl);
  ::close(fd);
  SSL_CTX_free(ctx);
  return answered;
}

TEST_F(CorbaSslTest, ServerTakesOnlyClientsOfItsAuthority) {
  const auto server = Server("server");
  EXPECT_TRUE(ServerAnswersOverTls(ssl_port_, "other"));
  EXPECT_FALSE(ServerAnswersOverTls(ssl_port_, ""));
  EXPECT_FALSE(ServerAnswersOverTls(ssl_port_, "another-stranger"));
}

}  // namespace
}  // namespace sarnol::testing
