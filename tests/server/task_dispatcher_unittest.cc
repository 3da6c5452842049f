// The task dispatcher in process: calls and tasks go by the dispatcher's table to their handlers;
// what has no entry is refused with the same error document whatever front sent it, and the
// tasks that need a session ask for it before anything else, unknown actions of theirs too.
#include "server/dispatch/task_dispatcher.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "server/demo/demo_release.h"
#include "server/release/release_publisher.h"
#include "server/sessions/session_table.h"
#include "server/settings/server_settings.h"
#include "tests/support/temp_dir.h"

namespace sarnol::testing {
namespace {

constexpr char kNoSession[] = "Сессия не открыта или закрыта сервером. Войдите в систему заново.";
constexpr char kNoCertificates[] = "Вход по сертификату не поддерживается сервером.";

TEST(TaskDispatcherTest, CallsAndTasksGoByTheTableAndWhatHasNoEntryIsRefused) {
  TempDir dir;
  const DemoRelease demo = MakeDemoRelease(dir.str());
  const ServerSettings settings = ServerSettings::Load(demo.settings_file);
  ReleasePublisher releases(settings.release);
  SessionTable sessions(settings.session_timeout, {}, settings.sessions);
  TaskDispatcher dispatcher(releases, settings.users, sessions, settings.jobs);
  const std::int64_t session = sessions.Open("demo", 0, 0, false).id;

  const struct {
    std::string method;
    std::string task;
    bool in_session;
    std::string summary;
    std::string error;  // empty: answered with `text`
    std::string text;
  } cases[] = {
      {"job_nothing", "", true, "job_nothing", "Неизвестный вызов сервера: \"job_nothing\".", ""},
      {"job_process", "<HEART_BEAT action=\"touch\"/>", true, "HEART_BEAT touch", "",
       "<HEART_BEAT/>"},
      {"job_process", "<HEART_BEAT action=\"touch\"/>", false, "HEART_BEAT touch", kNoSession, ""},
      // An element without an entry for its action and none for any action.
      {"job_process", "<HEART_BEAT action=\"beat\"/>", false, "HEART_BEAT beat",
       "Задание не поддерживается сервером: HEART_BEAT action=\"beat\".", ""},
      {"job_process", "<SESSIONPROVIDER action=\"renew\"/>", false, "SESSIONPROVIDER renew",
       "Задание не поддерживается сервером: SESSIONPROVIDER action=\"renew\".", ""},
      {"job_process", "<NOSUCH/>", true, "NOSUCH ",
       "Задание не поддерживается сервером: NOSUCH action=\"\".", ""},
      // Elements whose every action needs a session ask for it before refusing an unknown one.
      {"job_process", "<CLIENTUPDATE action=\"get_all\"/>", false, "CLIENTUPDATE get_all",
       kNoSession, ""},
      {"job_process", "<CLIENTUPDATE action=\"get_all\"/>", true, "CLIENTUPDATE get_all",
       "Задание не поддерживается сервером: CLIENTUPDATE action=\"get_all\".", ""},
      {"job_process", "<STOREDATAONCLIENTINFILEPROCESSOR action=\"putPart\"/>", false,
       "STOREDATAONCLIENTINFILEPROCESSOR putPart", kNoSession, ""},
      {"job_process", "<STOREDATAONCLIENTINFILEPROCESSOR action=\"putPart\"/>", true,
       "STOREDATAONCLIENTINFILEPROCESSOR putPart",
       "Задание не поддерживается сервером: STOREDATAONCLIENTINFILEPROCESSOR action=\"putPart\".",
       ""},
      // Two elements share the handler that refuses logins by certificate, no session needed.
      {"job_process", "<PUBLIC action=\"verify_cert\"/>", false, "PUBLIC verify_cert",
       kNoCertificates, ""},
      {"job_process", "<SESSIONPROVIDER action=\"crtlogin\"/>", false, "SESSIONPROVIDER crtlogin",
       kNoCertificates, ""},
      // A compound task routes each of its sub-tasks through the same table.
      {"job_process", "<TASK action=\"any\"><HEART_BEAT action=\"touch\"/></TASK>", true,
       "TASK any", "", "<TASK><HEART_BEAT completed=\"true\"/></TASK>"},
      {"job_get_status", "", false, "job_get_status", kNoSession, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.task + (c.in_session ? " in a session" : " without one"));
    ServerCall call;
    call.method = c.method;
    call.task = c.task;
    call.session_id = c.in_session ? session : 0;
    const ServerReply reply = dispatcher.Dispatch(call);
    EXPECT_EQ(reply.summary, c.summary);
    EXPECT_EQ(reply.failed, !c.error.empty());
    EXPECT_EQ(reply.error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(reply.text, c.text);
    } else {
      EXPECT_EQ(reply.text.rfind("error: <ERROR code=\"-1\">", 0), 0u) << reply.text;
    }
  }
}

}  // namespace
}  // namespace sarnol::testing
