// The HTTP side of the server: data requests, compressed requests and replies, error replies,
// many clients at once, HTTPS (whose connections hold no worker while they wait for their request),
// and the program itself stopping on SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/kernel/codecs/base64.h"
#include "client/kernel/codecs/digests.h"
#include "tests/server/app_server_fixture.h"
#include "tests/server/server_pressure.h"
#include "tests/support/test_certificates.h"
#include "tests/support/write_file.h"

extern char** environ;

namespace sarnol::testing {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kDescriptionTask[] = "<CLIENTUPDATE action='get_resource_description' />";

std::string GetFileTask(const std::string& name, std::int64_t offset, const char* zip) {
  return "<CLIENTUPDATE action=\"get_file\" file_name=\"" + name +
         "\" max_size=\"100000\" offset = \"" + std::to_string(offset) + "\" zip_result=\"" + zip +
         "\"/>";
}

// A compare_files task padded with entries outside every mask, to the given length or more.
std::string LongCompareTask(std::size_t length) {
  std::string task = "<CLIENTUPDATE action=\"compare_files\"><FILE>";
  for (int i = 0; task.size() < length; ++i) {
    task += "<FILE NAME=\"Прочее\\Файл номер " + std::to_string(i) +
            ".txt\" SIZE=\"1\" TIME=\"2024-03-01\" CRC=\"1\"/>";
  }
  return task + "</FILE><RESOURCE><RESOURCE NAME=\"CLIENT\"/></RESOURCE></CLIENTUPDATE>";
}

using TransportTest = AppServerTest;

TEST_F(TransportTest, DataRequestsCarryTheTaskPlainOrPacked) {
  LoginNobody();
  // Plain: at most 8192 bytes go as they are.
  const XmlElement plain = ReplyRoot(PostData(kDescriptionTask, session_));
  EXPECT_EQ(plain.Attribute("client_update_type_default"), "2");

  // Packed: a longer task goes in the container; the reply is the same as for the form request
  // (which may be as long: a client with compression off sends every task as a form).
  std::string task = LongCompareTask(20000);
  const std::string by_form = Process(task);
  std::string packed = task;
  CompressData(packed);
  ASSERT_EQ(packed.substr(0, 6), "gzipv2");
  EXPECT_EQ(PostData(packed, session_), by_form);
  EXPECT_EQ(ReplyRoot(by_form).ChildElements().size(), 8u);  // the release's CLIENT files

  // A container that does not unpack is an error reply, not a failure of the connection.
  std::string broken = packed;
  broken[broken.size() - 5] = static_cast<char>(broken[broken.size() - 5] ^ 1);
  EXPECT_EQ(ErrorMessage(PostData(broken, session_)), "Запрос не распакован: data error");
  EXPECT_EQ(
      ErrorMessage(PostData(kDescriptionTask, session_, "job_start")),
      "Задание не выполняется сервером в фоне: CLIENTUPDATE action=\"get_resource_description\".");
}

TEST_F(TransportTest, RepliesArePackedWhenAskedAndLong) {
  LoginNobody();
  const auto raw_reply = [&](const std::string& task) {
    return PostForm("method=job_process&sessionid=" + std::to_string(session_) +
                    "&task=" + HttpEncode(task));
  };
  // A part of 100,000 bytes is a reply of some 133 KB: packed when zip_result asks for it.
  const std::string packed = raw_reply(GetFileTask("\\Data\\catalog.dat", 0, "1"));
  const std::string plain = raw_reply(GetFileTask("\\Data\\catalog.dat", 0, "0"));
  ASSERT_EQ(packed.substr(0, 16), std::string("gzipv2\x1f\x8b\x08\0\0\0\0\0\0\0", 16));
  EXPECT_LT(packed.size(), plain.size());
  EXPECT_EQ(plain.substr(0, 13), "<CLIENTUPDATE");
  EXPECT_EQ(ReplyText(packed), plain);
  // Short replies stay plain whatever is asked.
  const std::string short_reply =
      raw_reply("<CLIENTUPDATE action='get_resource_description' zip_result=\"1\"/>");
  EXPECT_EQ(short_reply.substr(0, 13), "<CLIENTUPDATE");
}

TEST_F(TransportTest, ErrorsAreAnsweredAsErrorDocuments) {
  LoginNobody();
  const std::string session = std::to_string(session_);
  const struct {
    std::string body;
    std::string message;
  } cases[] = {
      {"method=job_process&sessionid=" + session + "&task=" + HttpEncode("<CLIENTUPDATE"),
       "Неверное XML задание."},
      {"method=job_process&sessionid=" + session + "&task=", "Неверное XML задание."},
      {"method=job_process&sessionid=" + session + "&task=" + HttpEncode("<FOO action=\"bar\"/>"),
       "Задание не поддерживается сервером: FOO action=\"bar\"."},
      {"method=job_process&sessionid=" + session +
           "&task=" + HttpEncode("<CLIENTUPDATE action=\"upload\"/>"),
       "Задание не поддерживается сервером: CLIENTUPDATE action=\"upload\"."},
      {"method=job_process&sessionid=" + session + "&task=" +
           HttpEncode(
               "<HEART_BEAT action=\"touch\" TRUST_CODE=\"D55479CC4E68BF463EC5AC8B965AB03C\"/>"),
       "Неверный код подтверждения задания HEART_BEAT."},
      {"method=job_process&sessionid=" + session + "&task=" + HttpEncode("<TASK/>"),
       "Составное задание TASK без подзаданий."},
      {"method=job_start&sessionid=" + session + "&task=" + HttpEncode(kDescriptionTask),
       "Задание не выполняется сервером в фоне: CLIENTUPDATE action=\"get_resource_description\"."},
      {"method=job_cancel&sessionid=" + session + "&job_id=17", "Задание 17 не найдено."},
      {"method=get_metadata&sessionid=" + session + "&provider_name=x",
       "Поставщик данных \"x\" не найден."},
      {"method=drop_tables&sessionid=" + session, "Неизвестный вызов сервера: \"drop_tables\"."},
      {"sessionid=" + session + "&task=x", "В запросе нет поля method."},
      {"method=job_process&sessionid=4x&task=x", "Неверный номер сессии: \"4x\"."},
      {"method=job_process&sessionid=" + session + "&task=%3C%2",
       "Неверная кодировка поля запроса \"task\"."},
      {"method=job_process&sessionid=" + session + "&task=%3CA%GG",
       "Неверная кодировка поля запроса \"task\"."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string reply = ReplyText(PostForm(c.body));
    EXPECT_EQ(ErrorMessage(reply), c.message);
    // The error document as the client reads it: "error:", one blank, ERROR with its code.
    EXPECT_TRUE(reply.starts_with("error: <ERROR code=\"-1\"><MESSAGE><![CDATA[")) << reply;
  }
  // A task that fits its stamp passes.
  EXPECT_EQ(ReplyRoot(Process("<HEART_BEAT action=\"touch\" "
                              "TRUST_CODE=\"D55479CC4E68BF463EC5AC8B965AB03B\"/>"))
                .Name(),
            "HEART_BEAT");
}

TEST_F(TransportTest, FormFieldsAreDecodedAsTheClientEncodesThem) {
  LoginNobody();
  // Cyrillic letters travel as raw UTF-8 bytes, XML punctuation percent-encoded; a later repeat of
  // a field does not count.
  const std::string body = "method=job_process&sessionid=" + std::to_string(session_) +
                           "&task=%3CCLIENTUPDATE%20action%3D%22get%5Ffile%22%20file%5Fname%3D%22"
                           "%5CОтчёты%5CБаланс%2Efr3%22%20max%5Fsize%3D%2210%22%20offset%3D%220%22"
                           "%2F%3E&task=%3CFOO%2F%3E&method=job_start";
  const XmlElement root = ReplyRoot(ReplyText(PostForm(body)));
  EXPECT_EQ(root.Attribute("part_size"), "10");
}

class LimitedRequestTest : public AppServerTest {
 protected:
  void Adjust(ServerSettings& settings) override { settings.max_request_size = 65536; }
};

TEST_F(LimitedRequestTest, APackedRequestMayNotUnpackBeyondTheLimit) {
  LoginNobody();
  std::string bomb = "<HEART_BEAT action=\"touch\" pad=\"" + std::string(10 << 20, 'x') + "\"/>";
  CompressData(bomb);
  ASSERT_LT(bomb.size(), 65536u);
  EXPECT_EQ(ErrorMessage(PostData(bomb, session_)), "Запрос не распакован: insufficient memory");
  // Within the limit it passes.
  std::string fits = "<HEART_BEAT action=\"touch\" pad=\"" + std::string(60000, 'x') + "\"/>";
  CompressData(fits);
  EXPECT_EQ(ReplyRoot(PostData(fits, session_)).Name(), "HEART_BEAT");
  // A body over the limit is refused by the HTTP layer.
  const auto result = client_->Post("/", std::string(70000, 'x'), kFormType);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 413);
}

// Clients of one office share an address: here more of them than the server's default share.
class ManyClientsTest : public AppServerTest {
 protected:
  void Adjust(ServerSettings& settings) override { settings.max_connections_per_address = 16; }
};

TEST_F(ManyClientsTest, ManyClientsAtOnce) {
  constexpr int kClients = 12;
  constexpr int kRounds = 5;
  std::ifstream in(ReleasePath("Data/catalog.dat"), std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), {});
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&] {
      auto client = NewClient();
      const std::int64_t session = Login("nobody", "", client.get());
      for (int round = 0; round < kRounds; ++round) {
        std::string received;
        for (bool finished = false; !finished;) {
          const XmlElement root = ReplyRoot(Process(
              GetFileTask("\\Data\\catalog.dat", static_cast<std::int64_t>(received.size()), "1"),
              session, client.get()));
          if (!root) return;
          const std::vector<std::uint8_t> part =
              Base64ToBytes(FindChildElement(root, "FILE").Text());
          received.append(part.begin(), part.end());
          finished = root.Attribute("finished") == "1";
        }
        if (received == content) ++good;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(good.load(), kClients * kRounds);
}

class HttpsTest : public AppServerTest {
 protected:
  void Adjust(ServerSettings& settings) override {
    authority_ = std::make_unique<TestCertificateAuthority>(dir_.str() + "/");
    settings.certificate_file = authority_->server_cert_file();
    settings.key_file = authority_->server_key_file();
  }
  std::unique_ptr<TestCertificateAuthority> authority_;
};

TEST_F(HttpsTest, ServesTheSameProtocolOverTls) {
  EXPECT_EQ(server_->Url(), "https://127.0.0.1:" + std::to_string(port_) + "/");
  httplib::SSLClient client("127.0.0.1", port_);
  client.set_ca_cert_path(authority_->ca_file().c_str());
  client.enable_server_certificate_verification(true);
  const auto result = client.Post(
      "/",
      "method=job_process&sessionid=0&task=" +
          HttpEncode("<SESSIONPROVIDER action=\"check_sessions_count\" LOGIN=\"nobody\"/>"),
      kFormType);
  ASSERT_TRUE(result) << httplib::to_string(result.error());
  EXPECT_EQ(ReplyRoot(result->body).Attribute("session_already_exists"), "0");
}

// A TLS connection of the test's own to the HTTPS port, which sends what it is told when it is
// told; every read waits 30 seconds at most.
class TlsPeer {
 public:
  TlsPeer(int port, const std::string& authority_file)
      : ctx_(SSL_CTX_new(TLS_client_method())), fd_(ConnectFrom("127.0.0.1", port)) {
    const timeval wait{30, 0};
    if (!ctx_ || fd_ < 0 ||
        SSL_CTX_load_verify_locations(ctx_, authority_file.c_str(), nullptr) != 1 ||
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
      return;
    }
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ::signal(SIGPIPE, SIG_IGN);  // a write to a connection the server closed fails instead
    ssl_ = SSL_new(ctx_);
    ready_ = ssl_ && SSL_set_fd(ssl_, fd_) == 1 && SSL_connect(ssl_) == 1;
  }
  ~TlsPeer() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  TlsPeer(const TlsPeer&) = delete;
  TlsPeer& operator=(const TlsPeer&) = delete;

  bool Ready() const { return ready_; }
  bool Send(const std::string& bytes) {
    return ready_ && SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
                         static_cast<int>(bytes.size());
  }
  // The reply's body, once its head and Content-Length bytes have come; "" when they did not.
  std::string ReplyBody() {
    std::string text;
    char buffer[4096];
    for (;;) {
      const std::size_t head_end = text.find("\r\n\r\n");
      const std::size_t length_at = text.find("Content-Length: ");
      if (head_end != std::string::npos && length_at != std::string::npos) {
        const std::size_t length = std::strtoul(text.c_str() + length_at + 16, nullptr, 10);
        if (text.size() >= head_end + 4 + length) return text.substr(head_end + 4, length);
      }
      const int got = ready_ ? SSL_read(ssl_, buffer, sizeof buffer) : 0;
      if (got <= 0) return {};
      text.append(buffer, static_cast<std::size_t>(got));
    }
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool ready_ = false;
};

class HttpsWorkersTest : public HttpsTest {
 protected:
  void Adjust(ServerSettings& settings) override {
    HttpsTest::Adjust(settings);
    settings.threads = 2;
  }
};

// Connections that have sent half a request, or that have not made their handshake yet, wait in
// the gate, not on the two workers: a third client is answered while they wait, and their
// requests are answered once they have sent them whole; a failed handshake closes its connection.
TEST_F(HttpsWorkersTest, ConnectionsWaitingForTheirRequestHoldNoWorker) {
  const std::string check = "method=job_process&sessionid=0&task=" +
                            HttpEncode(
                                "<SESSIONPROVIDER action=\"check_sessions_count\" "
                                "LOGIN=\"nobody\"/>");
  const std::string head =
      PostHead("Content-Type: " + std::string(kFormType) + "\r\n", check.size());
  std::vector<std::unique_ptr<TlsPeer>> halves;
  for (int i = 0; i < 2; ++i) {
    halves.push_back(std::make_unique<TlsPeer>(port_, authority_->ca_file()));
    ASSERT_TRUE(halves.back()->Ready());
    ASSERT_TRUE(halves.back()->Send(head.substr(0, 20)));
  }
  const int no_handshake = ConnectFrom("127.0.0.1", port_);
  ASSERT_GE(no_handshake, 0);

  httplib::Client client("https://127.0.0.1:" + std::to_string(port_));
  client.set_ca_cert_path(authority_->ca_file().c_str());
  client.enable_server_certificate_verification(true);
  client.set_read_timeout(30, 0);
  const auto result = client.Post("/", check, kFormType);
  ASSERT_TRUE(result) << httplib::to_string(result.error());
  EXPECT_EQ(ReplyRoot(result->body).Attribute("session_already_exists"), "0");

  for (auto& half : halves) {
    ASSERT_TRUE(half->Send(head.substr(20) + check));
    EXPECT_EQ(ReplyRoot(half->ReplyBody()).Attribute("session_already_exists"), "0");
  }
  // Plain HTTP where the handshake belongs fails it: closed, with a line in the log.
  ASSERT_TRUE(SendAll(no_handshake, head + check));
  bool closed = false;
  ReadUntilClosed(no_handshake, 10s, &closed);
  EXPECT_TRUE(closed);
  ::close(no_handshake);
  EXPECT_NE(ReadAll(log_file_).find("127.0.0.1 connection closed: TLS handshake failed: "),
            std::string::npos)
      << ReadAll(log_file_);
}

// The program itself: started on a free port, it writes the port, answers, and ends with status 0
// on SIGTERM.
TEST(AppServerProgramTest, StopsCleanlyOnSigterm) {
  TempDir dir;
  const DemoRelease demo = MakeDemoRelease(dir.str());
  const std::string program = std::string(CU_BINARY_DIR) + "/server/appserver";
  const std::string port_file = dir.str() + "/port";
  const std::string log_file = dir.str() + "/requests.log";
  std::vector<std::string> args = {program,   "--settings", demo.settings_file,
                                   "--port",  "0",          "--port-file",
                                   port_file, "--log",      log_file};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  int port = 0;
  for (int i = 0; i < 500 && port == 0; ++i) {
    std::ifstream in(port_file);
    if (!(in >> port)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GT(port, 0) << "no port file";
  httplib::Client client("127.0.0.1", port);
  const auto result = client.Post(
      "/",
      "method=job_process&sessionid=0&task=" +
          HttpEncode("<SESSIONPROVIDER action=\"check_sessions_count\" LOGIN=\"nobody\"/>"),
      kFormType);
  ASSERT_TRUE(result);
  EXPECT_EQ(ReplyRoot(result->body).Attribute("session_already_exists"), "0");

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::ifstream in(log_file);
  const std::string log((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(log.find(" SESSIONPROVIDER check_sessions_count ok "), std::string::npos) << log;
  EXPECT_NE(log.find(" stopped\n"), std::string::npos) << log;
  EXPECT_FALSE(client.Post("/", "method=x", kFormType));
}

}  // namespace
}  // namespace sarnol::testing
