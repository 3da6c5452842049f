/*
 * These tests drive TNServer, mostly through the process-wide object behind NServer(), against
 * scripted transports that log each call and play back prepared replies or failures. The first
 * group feeds Init a connection file or an IniFile and reads back the transport mode, flags and
 * limits it derived. The second group opens a session and follows closing, the reconnect question,
 * repeated requests, and job and metadata answers. Server state is shared by the whole process, so
 * the fixtures set it up and undo it around each test. A scripted reply has to be queued before
 * the call that consumes it.
 */
#include "client/kernel/session/n_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "client/kernel/base/en_error.h"
#include "client/kernel/base/ini_file.h"
#include "client/kernel/config/connection_file.h"
#include "client/kernel/session/task_protocol.h"
#include "tests/kernel/support/scripted_session.h"
#include "tests/support/expect_error.h"

namespace sarnol {
namespace {

using testing::ExpectError;
using testing::kReconnectQuestion;
using testing::ScriptedTransport;

// Replaces the factories of both modes before each test, so that Init creates a scripted transport
// and the test can see which factory ran and with which parameters.
class ServerInitTest : public testing::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    // Each mode answers with a transport of its own name.
    for (const char* mode : {"CORBA", "HTTP"}) {
      // The factory captures the fixture and outlives SetUp in a process-wide table, so TearDown
      // must register others in its place. Capturing mode by value is enough, because it points to
      // a string literal.
      RegisterTransport(mode, [this, mode](const IniFile* ini) {
        auto transport = MakeComObject<ScriptedTransport>();
        transport->mode = mode;
        seen_ini_ = ini;
        return ComPtr<IServIntf>(transport);
      });
    }
  }
  // The defaults come back first, since the registered factories still point into this fixture.
  // The base class is torn down last, mirroring SetUp.
  void TearDown() override {
    RegisterDefaultTransports();
    ResetClientIniParams();
    SessionTest::TearDown();
  }

  // Makes text the connection file of the process.
  void UseConnectionFile(const std::string& text) {
    const auto path = home_ / "Qel2Clnt.ini";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before anything reads it.
    std::ofstream(path, std::ios::binary) << text;
    IniFileName = path.string();
    // The parameters are reset only after the file and its name are in place. Tests call this
    // repeatedly with the same path, and each case must see its own text.
    ResetClientIniParams();
  }

  // The argument of the latest factory call, compared only by address. It is null when
  // Init(nullptr) takes its settings from the connection file.
  const IniFile* seen_ini_ = nullptr;
};

// Only "http", in any letter case, selects HTTP. An empty mode, an unknown one such as IIOP and a
// missing [SERVER] section all fall back to CORBA.
TEST_F(ServerInitTest, ServerModeChoosesTheTransport) {
  struct Case {
    const char* file;
    const char* mode;
  } cases[] = {
      {"[SERVER]\nServerMode=http\n[HTTP]\nURL=http://h/\n", "HTTP"},
      {"[SERVER]\nServerMode=Http\n", "HTTP"},
      {"[SERVER]\nServerMode=\n", "CORBA"},
      {"[SERVER]\nServerMode=IIOP\n", "CORBA"},
      {"[COMMON]\nLibPath=x\n", "CORBA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    UseConnectionFile(c.file);
    NServer()->Init(nullptr);
    EXPECT_EQ(NServer()->ConnectionMode(), c.mode);
    EXPECT_EQ(seen_ini_, nullptr);
  }
  // An explicit object takes the place of the connection file, which at this point holds only
  // [COMMON]. The mode is normalised, so hTTp is reported as HTTP.
  const IniFile ini = IniFile::FromText("[SERVER]\nServerMode=hTTp\n");
  EXPECT_EQ(TNServer::GetServerMode(&ini), "HTTP");
  NServer()->Init(&ini);
  EXPECT_EQ(NServer()->ConnectionMode(), "HTTP");
  // Equal addresses show that the factory gets the caller's own object and not a copy.
  EXPECT_EQ(seen_ini_, &ini);
}

// A flag is on when its key is absent, empty or "true" in any letter case. Any other text in the
// table turns it off, and that includes "yes".
TEST_F(ServerInitTest, FlagsAreTrueUnlessSetToAnotherText) {
  struct Case {
    const char* value;  // nullptr: the key is absent
    bool flag;
  } cases[] = {{nullptr, true}, {"", true},       {"TRUE", true}, {"true", true},
               {"True", true},  {"false", false}, {"0", false},   {"yes", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(absent)");
    std::string text = "[SERVER]\n";
    // For the absent case the text stays a bare [SERVER] header, which tells a missing key apart
    // from the empty value in the second row.
    if (c.value) {
      for (const char* key : {"ClientCompression", "ServerCompression", "Interactive"}) {
        text += std::string(key) + "=" + c.value + "\n";
      }
    }
    // Both sources: the connection file and an explicit parameter object.
    UseConnectionFile(text);
    NServer()->Init(nullptr);
    EXPECT_EQ(NServer()->ClientCompression(), c.flag);
    EXPECT_EQ(NServer()->ServerCompression(), c.flag);
    EXPECT_EQ(NServer()->Interactive(), c.flag);
    const IniFile ini = IniFile::FromText(text);
    NServer()->Init(&ini);
    EXPECT_EQ(NServer()->ClientCompression(), c.flag);
    EXPECT_EQ(NServer()->ServerCompression(), c.flag);
    EXPECT_EQ(NServer()->Interactive(), c.flag);
  }
  // Each flag is read from its own key.
  const IniFile ini =
      IniFile::FromText("[SERVER]\nClientCompression=no\nServerCompression=TRUE\nInteractive=0\n");
  NServer()->Init(&ini);
  EXPECT_FALSE(NServer()->ClientCompression());
  EXPECT_TRUE(NServer()->ServerCompression());
  EXPECT_FALSE(NServer()->Interactive());
}

// Tasks and the update have separate timeouts but share MaxReplySize, which is given in megabytes:
// 3 becomes 3 * 1048576 = 3145728 bytes. Without settings a task has timeout 0, the update 120
// seconds, and both a bound of 256 MB.
TEST_F(ServerInitTest, LimitsOfTasksAndOfTheUpdateComeFromSectionServer) {
  constexpr std::uint64_t kMB = 1 << 20;
  const struct {
    const char* text;
    RequestLimits task;
    RequestLimits update;
    // Rows that leave this out expect the default number. That covers the missing key as well as
    // the rejected values 17, 0 and 4.5, while " 1" with its leading space is accepted.
    int parallel = kDefaultParallelRequests;
  } cases[] = {
      {"", {0, 256 * kMB}, {120, 256 * kMB}},
      {"TaskTimeout=30\nUpdateTimeout=2\nMaxReplySize=3\nParallelRequests=5\n",
       {30, 3 * kMB},
       {2, 3 * kMB},
       5},
      {"UpdateTimeout=0\nMaxReplySize=0\nParallelRequests= 1\n", {0, 0}, {0, 0}, 1},
      // Anything but a count is the default, and so is a number of requests out of its range.
      {"TaskTimeout=-5\nUpdateTimeout=soon\nMaxReplySize=1.5\nParallelRequests=17\n",
       {0, 256 * kMB},
       {120, 256 * kMB}},
      {"ParallelRequests=0\n", {0, 256 * kMB}, {120, 256 * kMB}},
      {"ParallelRequests=4.5\n", {0, 256 * kMB}, {120, 256 * kMB}},
  };
  // Each row goes through the connection file and then through an explicit object, and both
  // sources must give the same limits.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = std::string("[SERVER]\n") + c.text;
    UseConnectionFile(text);
    NServer()->Init(nullptr);
    EXPECT_EQ(NServer()->TaskLimits(), c.task);
    EXPECT_EQ(NServer()->UpdateLimits(), c.update);
    EXPECT_EQ(NServer()->ParallelRequests(), c.parallel);
    const IniFile ini = IniFile::FromText(text);
    NServer()->Init(&ini);
    EXPECT_EQ(NServer()->TaskLimits(), c.task);
    EXPECT_EQ(NServer()->UpdateLimits(), c.update);
    EXPECT_EQ(NServer()->ParallelRequests(), c.parallel);
  }
  // The transport starts with the limits of every task; a scope sets others for its calls.
  ComPtr<ScriptedTransport> transport;
  // Takes the place of the fixture's CORBA factory so that the test can hold the transport itself.
  // The factory refers to a local variable and must not run after this test body; TearDown
  // registers the defaults again.
  RegisterTransport("CORBA", [&transport](const IniFile*) {
    transport = MakeComObject<ScriptedTransport>();
    return ComPtr<IServIntf>(transport);
  });
  const IniFile ini = IniFile::FromText("[SERVER]\nTaskTimeout=9\nMaxReplySize=4\n");
  // No ServerMode is given, so Init picks CORBA and runs the factory above.
  NServer()->Init(&ini);
  ASSERT_TRUE(transport);
  EXPECT_EQ(transport->limits, (RequestLimits{9, 4 * kMB}));
  {
    // The argument lowers the size bound to 1000 bytes, while the time stays at the default 120
    // seconds because UpdateTimeout is not set.
    const RequestLimitScope scope(NServer()->UpdateLimits(1000));
    EXPECT_EQ(transport->limits, (RequestLimits{120, 1000}));
    // A bound above MaxReplySize does not raise it.
    const RequestLimitScope inner(NServer()->UpdateLimits(5 * kMB));
    // The inner bound is the smaller of 5 MB and the configured 4 MB. It is worked out from the
    // settings and not from the enclosing scope, so it may exceed the outer 1000 bytes.
    EXPECT_EQ(transport->limits, (RequestLimits{120, 4 * kMB}));
  }
  // Both scopes have ended, innermost first, and each put back the limits it found, which leads
  // back to those of ordinary tasks.
  EXPECT_EQ(transport->limits, (RequestLimits{9, 4 * kMB}));
}

// Init must find out that the mode has no factory before it touches the current session. Otherwise
// a bad setting would cost the user a working connection.
TEST_F(ServerInitTest, ModeWithoutTransportIsAClearErrorAndKeepsTheSession) {
  RegisterTransport("HTTP", nullptr);
  OpenAnonymous();
  const IniFile ini = IniFile::FromText("[SERVER]\nServerMode=HTTP\n");
  testing::ExpectError<Exception>(
      [&] { NServer()->Init(&ini); },
      "Подключение к серверу приложения через \"HTTP\" в этой сборке программы недоступно");
  EXPECT_TRUE(NServer()->Active());
  // Not even a logout was sent, so the failure came before any attempt to close.
  EXPECT_TRUE(transport_->calls.empty());
}

TEST_F(ServerInitTest, ReinitialisingClosesTheOpenSession) {
  OpenAnonymous();
  // Init closes the open session first, and that logout asks the server for a reply, so one has to
  // be queued here.
  transport_->Reply("<SESSIONPROVIDER/>");
  const IniFile ini;
  NServer()->Init(&ini);
  EXPECT_FALSE(NServer()->Active());
  // The fixture still holds the old transport, so its log can be read after Init has replaced it.
  // Disconnect must be the last thing the old transport saw.
  EXPECT_EQ(transport_->calls.back(), "Disconnect");
  EXPECT_EQ(NServer()->ConnectionMode(), "CORBA");
}

using ServerSessionTest = testing::SessionTest;

// The first four calls use a local server that was never initialised, the last two the
// process-wide one with an open session. CheckActive has its own message and does not report the
// missing initialisation.
TEST_F(ServerSessionTest, StateChecks) {
  TNServer server;
  EXPECT_FALSE(server.Initialized());
  EXPECT_EQ(server.ConnectionMode(), "");
  EXPECT_FALSE(server.Interactive());
  EXPECT_TRUE(server.ClientCompression());
  EXPECT_TRUE(server.ServerCompression());
  struct Case {
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[&] { server.CheckInit(); }, "Server connection is not initialized"},
      {[&] { server.CheckActive(); }, "Server connection not active"},
      {[&] { server.CancelJob(1); }, "Server connection is not initialized"},
      {[&] {
         std::string data;
         server.ProcessJob("<A/>", data);
       },
       "Server connection is not initialized"},
      {[&] { NServer()->CheckInactive(); }, "Server connection already active"},
      {[&] { NServer()->Open("nobody", "", 0, 0); }, "Server connection already active"},
  };
  // The lambdas in the table run only in the loop below, so the session they need may be opened
  // after the table is built.
  OpenAnonymous();
  for (const Case& c : cases) {
    testing::ExpectError<Exception>(c.call, c.message);
  }
  // The failed login left the open session as it was.
  EXPECT_TRUE(NServer()->Active());
  EXPECT_EQ(NServer()->SessionID(), 42);
  // The second Open was refused before any request went out.
  EXPECT_TRUE(transport_->calls.empty());
}

// The argument of Close decides only whether the caller sees the error. In both modes the session
// ends, the lock count returns to zero and the transport is disconnected.
TEST_F(ServerSessionTest, CloseWhileTheServerCannotBeReached) {
  for (bool raise_mode : {false, true}) {
    SCOPED_TRACE(raise_mode);
    OpenAnonymous();
    transport_->FailConnectionLost();
    if (raise_mode) {
      // The matcher accepts any text, and code and message are checked on the returned error. The
      // leading colons are needed because plain testing means sarnol::testing here.
      if (const auto e = ExpectError<ENError>([&] { NServer()->Close(true); }, ::testing::_)) {
        EXPECT_EQ(e->Code(), E_ABORT);
        EXPECT_EQ(e->Msg(), "Connection lost");
      }
    } else {
      NServer()->Close(false);
    }
    EXPECT_FALSE(NServer()->Active());
    EXPECT_EQ(NServer()->InteractiveLockCount(), 0);
    // The log must have three entries in both rounds, so it has to be empty again after each
    // OpenAnonymous. The size is asserted because the lines below index into it.
    ASSERT_EQ(transport_->calls.size(), 3u);
    EXPECT_EQ(transport_->calls[0], "PrepareClose");
    EXPECT_EQ(transport_->calls[2], "Disconnect");
    // Closing asks no reconnect question.
    EXPECT_TRUE(ui_.shown.empty());
  }
}

// When logout and Disconnect both fail, the caller gets the first error. The later one must not
// replace it, as it would hide why closing went wrong.
TEST_F(ServerSessionTest, CloseKeepsTheLogoutErrorWhenDisconnectFailsToo) {
  OpenAnonymous();
  transport_->fail_disconnect = true;
  transport_->FailConnectionLost();
  ExpectError<ENError>([&] { NServer()->Close(true); }, "Connection lost");
  EXPECT_EQ(transport_->calls.back(), "Disconnect");
  EXPECT_FALSE(NServer()->Active());
}

// The question appears only when all conditions hold together: an ENError, the code E_ABORT, an
// active session and interactive mode. Each row after the first breaks exactly one of them.
TEST_F(ServerSessionTest, AskReconnect) {
  const ENError lost = ENError::Create("lost", E_ABORT);
  const ENError other = ENError::Create("other", -1);
  const OleSysError com_error("lost", E_ABORT);
  struct Case {
    const char* name;
    // Held as the base class, so AskReconnect has to tell the errors apart by their dynamic type.
    // The OleSysError has the same text and code as the lost connection and still must not lead to
    // a question.
    const std::exception& error;
    bool active;
    bool interactive;
    bool asked;
  } cases[] = {
      {"lost connection", lost, true, true, true},
      {"other code", other, true, true, false},
      {"not an ENError", com_error, true, true, false},
      {"inactive session", lost, false, true, false},
      {"not interactive", lost, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The inactive row relies on the rows before it having closed their sessions at the end of the
    // loop body.
    if (c.active) OpenAnonymous();
    NServer()->SetInteractive(c.interactive);
    for (int answer : {IDYES, IDNO}) {
      ui_.shown.clear();
      // An answer is queued only where a question is expected, so none is left over for a later
      // row.
      if (c.asked) ui_.answers.push_back(answer);
      EXPECT_EQ(AskReconnect(c.error), c.asked && answer == IDYES);
      EXPECT_EQ(ui_.shown, c.asked ? std::vector<std::string>{kReconnectQuestion}
                                   : std::vector<std::string>{});
      EXPECT_EQ(NServer()->InteractiveLockCount(), 0);
    }
    if (c.active) {
      transport_->Reply("<SESSIONPROVIDER/>");
      NServer()->Close(false);
    }
  }
}

// The second call arrives while the first question is still on screen. It must return false at
// once, without a second question, and the outer call still gets its own answer.
TEST_F(ServerSessionTest, AskReconnectWhileAQuestionIsOpenDoesNotAskAgain) {
  OpenAnonymous();
  const ENError lost = ENError::Create("lost", E_ABORT);
  // Starts as true so that false afterwards proves the nested call really ran.
  bool nested_answer = true;
  ui_.during_question = [&] { nested_answer = AskReconnect(lost); };
  ui_.answers.push_back(IDYES);
  EXPECT_TRUE(AskReconnect(lost));
  EXPECT_FALSE(nested_answer);
  EXPECT_EQ(ui_.shown.size(), 1u);
  EXPECT_EQ(NServer()->InteractiveLockCount(), 0);
}

// A call from another thread tries again as the limits allow, after a pause of an eighth of its
// time limit, and keeps the lines of its failed tries for its caller instead of the boot log.
TEST_F(ServerSessionTest, AConcurrentCallTriesAgainAfterAPauseWithItsNotesOutOfTheBootLog) {
  OpenAnonymous();
  // Emptied so that the entries checked below are exactly the tries of this request.
  transport_->task_limits.clear();
  transport_->Fail([] { throw NoReplyError<OleSysError>(OleSysError("Refused", E_ABORT)); });
  transport_->Reply("<R/>");
  // Four seconds, 1000 bytes and at most three tries. An eighth of four seconds is the 500 ms
  // pause expected below.
  const RequestLimits limits{4, 1000, 3};
  std::string data;
  std::vector<std::string> notes;
  const auto start = std::chrono::steady_clock::now();
  // The thread is joined in the same statement, so the locals it refers to stay alive and can be
  // read afterwards without a lock. An exception leaving the thread function would end the
  // process, hence the check inside it.
  std::thread([&] {
    EXPECT_NO_THROW(NServer()->ProcessJobConcurrently("<T/>", data, limits, notes));
  }).join();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(data, "<R/>");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(notes[0].starts_with("No reply to the request (try 1 of 3), sending it again: "))
      << notes[0];
  EXPECT_EQ(BootLog().find("No reply"), std::string::npos);
  // The second try within what is left of the four seconds.
  ASSERT_EQ(transport_->task_limits.size(), 2u);
  EXPECT_EQ(transport_->task_limits[0], limits);
  // The pause has already used about half a second of the four, so the second try may not get more
  // than the original time. The size bound is passed on unchanged.
  EXPECT_LE(transport_->task_limits[1].idle_timeout_sec, 4);
  EXPECT_EQ(transport_->task_limits[1].max_reply_size, 1000u);
  // The session's own limits are untouched.
  EXPECT_EQ(NServer()->CurrentRequestLimits(), NServer()->TaskLimits());
}

TEST_F(ServerSessionTest, ProcessWideSession) {
  EXPECT_FALSE(IsServerActive());
  OpenAnonymous();
  EXPECT_TRUE(IsServerActive());
  EXPECT_EQ(NServer()->UserName(), "nobody");
  EXPECT_EQ(NServer()->Budget_ID(), 0);
  EXPECT_EQ(NServer()->WorkDate(), Date());
}

// No session is opened here: job calls need an initialised server, but not an active login.
TEST_F(ServerSessionTest, JobCallsForwardToTheTransport) {
  EXPECT_EQ(NServer()->StartJob("<A/>"), 7);
  // Any nonzero answer counts as success, including -1, the COM value for true.
  for (std::int16_t answer : {0, 1, -1}) {
    transport_->cancel_answer = answer;
    EXPECT_EQ(NServer()->CancelJob(5), answer != 0);
  }
  // The old contents show that a reply replaces the buffer and is not appended to it.
  std::string data = "stale";
  NServer()->FetchJob(5, data);
  EXPECT_EQ(data, "<R/>");
  data = "stale";
  transport_->Reply("reply");
  NServer()->ProcessJob("<A/>", data);
  EXPECT_EQ(data, "reply");
  EXPECT_EQ(transport_->calls,
            (std::vector<std::string>{"StartJob <A/>", "CancelJob 5", "CancelJob 5", "CancelJob 5",
                                      "FetchJob 5", "ProcessJob+ <A/>"}));
}

// The server may describe the status as XML or as an array with the same six values in fixed
// order: the global amount, state and name, then the local ones. Both must fill the structure
// alike.
TEST_F(ServerSessionTest, JobStatusInBothForms) {
  const TNServerJobStatus expected{10, 3, "Расчёт", 4, 1, "шаг"};
  const Variant forms[] = {
      Variant("<job><status global_work_amount=\"10\" global_completion_status=\"3\" "
              "global_task_name=\"Расчёт\" local_work_amount=\"4\" local_completion_status=\"1\" "
              "local_task_name=\"шаг\"/></job>"),
      Variant(std::vector<Variant>{10, 3, "Расчёт", 4, 1, "шаг"}),
  };
  for (const Variant& form : forms) {
    SCOPED_TRACE(form.IsString());
    transport_->job_status = form;
    TNServerJobStatus status;
    NServer()->GetJobStatus(3, status);
    EXPECT_EQ(status.globalWorkAmount, expected.globalWorkAmount);
    EXPECT_EQ(status.globalCompletionStatus, expected.globalCompletionStatus);
    EXPECT_EQ(status.globalTaskName, expected.globalTaskName);
    EXPECT_EQ(status.localWorkAmount, expected.localWorkAmount);
    EXPECT_EQ(status.localCompletionStatus, expected.localCompletionStatus);
    EXPECT_EQ(status.localTaskName, expected.localTaskName);
  }
  // Malformed answers must raise an error and not leave a half-read status unnoticed. The array
  // has only indexes 0 to 2, so reading the local values runs out of bounds.
  struct Bad {
    Variant answer;
    const char* message;
  } bad[] = {
      {Variant("<job/>"), "Exception: XML format error: child node with name \"status\" not found"},
      {Variant("<job><status global_work_amount=\"x\"/></job>"),
       "EConvertError: \"x\" не является целым числом"},
      {Variant("<job><status/></job>"),
       "EConvertError: Could not convert variant of type (Null) into type (Integer)"},
      {Variant(std::vector<Variant>{1, 2, "a"}),
       "Exception: Variant or safe array index out of bounds"},
  };
  for (const Bad& b : bad) {
    transport_->job_status = b.answer;
    TNServerJobStatus status;
    // Raised puts the class name before the message, so the exception type is checked too.
    EXPECT_EQ(testing::Raised([&] { NServer()->GetJobStatus(3, status); }), b.message);
  }
}

// The XML form lists one element per field, while the array form holds four parallel columns per
// section: types, names, lengths and scales. SUM is therefore the second entry of each column: 3,
// "SUM", 18 and 2.
TEST_F(ServerSessionTest, MetadataInBothForms) {
  const Variant forms[] = {
      Variant("<metadata>"
              "<fields><f type=\"0\" name=\"NAME\" len=\"40\" scale=\"0\"/>"
              "<f type=\"3\" name=\"SUM\" len=\"18\" scale=\"2\"/></fields>"
              "<header/>"
              "<params><p type=\"1\" name=\"D\" len=\"0\" scale=\"0\"/></params>"
              "</metadata>"),
      Variant(std::vector<Variant>{
          Variant(std::vector<Variant>{
              Variant(std::vector<Variant>{0, 3}), Variant(std::vector<Variant>{"NAME", "SUM"}),
              Variant(std::vector<Variant>{40, 18}), Variant(std::vector<Variant>{0, 2})}),
          Variant(std::vector<Variant>{
              Variant(std::vector<Variant>{}), Variant(std::vector<Variant>{}),
              Variant(std::vector<Variant>{}), Variant(std::vector<Variant>{})}),
          Variant(std::vector<Variant>{
              Variant(std::vector<Variant>{1}), Variant(std::vector<Variant>{"D"}),
              Variant(std::vector<Variant>{0}), Variant(std::vector<Variant>{0})}),
      }),
  };
  for (const Variant& form : forms) {
    SCOPED_TRACE(form.IsString());
    transport_->metadata = form;
    TNServerMetadata data;
    NServer()->GetMetadata("PROV", data);
    ASSERT_EQ(data.Fields.size(), 2u);
    EXPECT_EQ(data.Fields[0].Name, "NAME");
    EXPECT_EQ(data.Fields[0].DataType, dtString);
    EXPECT_EQ(data.Fields[0].Length, 40);
    EXPECT_EQ(data.Fields[1].Name, "SUM");
    EXPECT_EQ(data.Fields[1].DataType, dtCurrency);
    EXPECT_EQ(data.Fields[1].Scale, 2);
    EXPECT_FALSE(data.Fields[1].unused);
    EXPECT_TRUE(data.Header.empty());
    ASSERT_EQ(data.Params.size(), 1u);
    EXPECT_EQ(data.Params[0].DataType, dtDateTime);
  }
  EXPECT_EQ(transport_->calls.back(), "GetMetadata PROV");

  // An empty header element is accepted above, but a missing one is an error.
  transport_->metadata = Variant("<metadata><fields/><params/></metadata>");
  TNServerMetadata data;
  testing::ExpectError<Exception>([&] { NServer()->GetMetadata("PROV", data); },
                                  "XML format error: child node with name \"header\" not found");
  // The header is missing here as well, yet the type is reported, so fields are converted before
  // the header is looked up.
  transport_->metadata =
      Variant("<m><fields><f type=\"6\" name=\"X\" len=\"1\" scale=\"0\"/></fields></m>");
  testing::ExpectError<ConvertError>([&] { NServer()->GetMetadata("PROV", data); },
                                     "Unknown field data type 6");
}

}  // namespace
}  // namespace sarnol
