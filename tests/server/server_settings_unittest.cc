// The settings file: the demo settings read, unusable settings named by their key, a minimal file
// that serves the anonymous login, and SSL files of the CORBA front that cannot be used.
#include "server/settings/server_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/kernel/base/xml.h"
#include "client/kernel/codecs/digests.h"
#include "server/demo/demo_release.h"
#include "server/dispatch/task_dispatcher.h"
#include "server/http/app_server.h"
#include "server/release/release_publisher.h"
#include "server/sessions/session_table.h"
#include "server/sessions/user_store.h"
#include "tests/support/expect_error.h"
#include "tests/support/temp_dir.h"
#include "tests/support/write_file.h"

namespace sarnol::testing {
namespace {

namespace stdfs = std::filesystem;

// Loads the settings file that MakeDemoRelease wrote into the temporary folder. The expected
// release folder is built from that same folder, so the test depends on no fixed path.
TEST(ServerSettingsTest, ReadsTheDemoSettings) {
  TempDir dir;
  const DemoRelease demo = MakeDemoRelease(dir.str());
  const ServerSettings settings = ServerSettings::Load(demo.settings_file);
  EXPECT_EQ(settings.release.folder, dir.str() + "/release");
  EXPECT_EQ(settings.release.update_kind, "2");
  // Each backslash is doubled by the C++ literal: the value itself reads
  // \\fileserver\ClientUpdater;\\backup\ClientUpdater, two network folders separated by a
  // semicolon.
  EXPECT_EQ(settings.release.path_list, "\\\\fileserver\\ClientUpdater;\\\\backup\\ClientUpdater");
  EXPECT_EQ(settings.host, "127.0.0.1");
  EXPECT_EQ(settings.port, 0);
  // Verify takes the digest of a password, the same form that a login request carries in its
  // PASSWORD attribute, not the password as typed.
  EXPECT_TRUE(settings.users.Verify("nobody", PasswordDigest("")));
  EXPECT_TRUE(settings.users.Verify("demo", PasswordDigest("demo")));
}

// An SSL port whose files cannot be used keeps the server from starting, with the file named;
// the process can serve CORBA afterwards all the same.
TEST(ServerSettingsTest, CorbaSslFilesThatCannotBeReadStopTheStart) {
  TempDir dir;
  const DemoRelease demo = MakeDemoRelease(dir.str());
  ServerSettings settings = ServerSettings::Load(demo.settings_file);
  settings.log_file = dir.str() + "/requests.log";
  // Zero still switches the SSL front on, so Bind has to read the three files below; only -1
  // leaves it off.
  settings.corba_ssl_port = 0;
  // None of the three files exists. The error expected below names the certificate, so that is the
  // one reported when all are missing.
  settings.corba_certificate_file = dir.str() + "/none.pem";
  settings.corba_key_file = dir.str() + "/none.key";
  settings.corba_authority_file = dir.str() + "/none-ca.pem";
  // Copied before the move into the first server, because settings must not be relied on after it.
  // The copy still names the three missing files.
  ServerSettings plain = settings;
  {
    // The inner block destroys this server before the second one is created. It is constructed
    // outside ExpectError, so the error has to come from Bind and not from the constructor.
    AppServer server(std::move(settings));
    ExpectError<Exception>(
        [&] { server.Bind(); },
        "Cannot serve CORBA over SSL: cannot read the certificate " + dir.str() + "/none.pem");
  }
  // With the SSL front off, the missing files that this copy still names do no harm. Port 0 for
  // plain CORBA leaves the choice of a port to Bind, which is why the test can only check that
  // CorbaPort() is no longer 0.
  plain.corba_ssl_port = -1;
  plain.corba_port = 0;
  AppServer server(std::move(plain));
  server.Bind();
  EXPECT_NE(server.CorbaPort(), 0);
  // Zero here means that there is no SSL port, unlike the 0 in the settings above, which asked for
  // one.
  EXPECT_EQ(server.CorbaSslPort(), 0);
}

// Each case overwrites one settings file and expects Load to throw a SettingsError with the file's
// path, then the section and key, then the reason. The second half loads usable files to check
// inline texts, defaults and explicit limits.
TEST(ServerSettingsTest, UnusableSettingsNameTheirKey) {
  TempDir dir;
  // The folder must exist, or the cases about the description would stop at the Folder check.
  stdfs::create_directory(dir / "release");
  WriteFile(dir / "description.xml", "<RESOURCELIST/>");
  // Blanks and a line break alone count as an empty description, which has a message of its own,
  // apart from the one for text that is not XML.
  WriteFile(dir / "empty.xml", " \r\n");
  // The inner RESOURCE element is never closed, so the closing tag does not match and parsing
  // fails.
  WriteFile(dir / "broken.xml", "<RESOURCELIST><RESOURCE></RESOURCELIST>");
  const std::string file = (dir / "server.ini").string();
  // A valid beginning, to which a case adds its unusable setting, so that the error can come from
  // nothing else. It ends inside [RELEASE]: UpdateKind=3 can follow directly, while keys of other
  // sections bring their own header. The relative names are looked up beside the settings file, as
  // the message for Folder=nowhere shows.
  const std::string good = "[RELEASE]\nFolder=release\nResourceDescriptionFile=description.xml\n";
  // Some cases pin down which key is blamed. KeyFile alone is reported under CertificateFile, the
  // missing half of the pair; CorbaSSLPort with a certificate and a key is reported under
  // CorbaAuthorityFile. A broken ResourceDescriptionFile is an error even when a valid inline
  // ResourceDescription stands next to it.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"[RELEASE]\n", "[RELEASE] Folder: no release folder is named"},
      {"[RELEASE]\nFolder=nowhere\n", "[RELEASE] Folder: no folder " + dir.str() + "/nowhere"},
      {"[RELEASE]\nFolder=release\nResourceDescription=<RESOURCELIST\n",
       "[RELEASE] ResourceDescription: the resource description is not XML"},
      {"[RELEASE]\nFolder=release\nResourceDescriptionFile=none.xml\n",
       "[RELEASE] ResourceDescriptionFile: no file " + dir.str() + "/none.xml"},
      {"[RELEASE]\nFolder=release\n",
       "[RELEASE] ResourceDescription: no resource description is given (ResourceDescriptionFile "
       "names its file, ResourceDescription holds it inline)"},
      {"[RELEASE]\nFolder=release\nResourceDescriptionFile=empty.xml\n",
       "[RELEASE] ResourceDescriptionFile: the resource description " + dir.str() +
           "/empty.xml is empty"},
      {"[RELEASE]\nFolder=release\nResourceDescriptionFile=broken.xml\n"
       "ResourceDescription=<RESOURCELIST/>\n",
       "[RELEASE] ResourceDescriptionFile: the resource description " + dir.str() +
           "/broken.xml is not XML"},
      {good + "UpdateKind=3\n", "[RELEASE] UpdateKind: \"3\" is not 1, 2 or 4"},
      {good + "[SERVER]\nPort=70000\n", "[SERVER] Port: \"70000\" is not a number from 0 to 65535"},
      {good + "[SERVER]\nThreads=many\n",
       "[SERVER] Threads: \"many\" is not a number from 1 to 1024"},
      {good + "[SERVER]\nKeyFile=key.pem\n",
       "[SERVER] CertificateFile: HTTPS needs both CertificateFile and KeyFile"},
      {good + "[SERVER]\nCorbaSSLPort=2002\nCorbaCertificateFile=c.pem\nCorbaKeyFile=k.pem\n",
       "[SERVER] CorbaAuthorityFile: CorbaSSLPort needs it"},
      {good + "[SERVER]\nCorbaSSLPort=-2\n",
       "[SERVER] CorbaSSLPort: \"-2\" is not a number from -1 to 65535"},
      {good + "[JOBS]\nMaxJobsPerSession=0\n",
       "[JOBS] MaxJobsPerSession: \"0\" is not a number from 1 to 4096"},
      {good + "[JOBS]\nMaxJobsPerUser=0\n",
       "[JOBS] MaxJobsPerUser: \"0\" is not a number from 1 to 4096"},
      {good + "[SERVER]\nMaxSessionsPerAddress=-1\n",
       "[SERVER] MaxSessionsPerAddress: \"-1\" is not a number from 0 to 16777216"},
      {good + "[JOBS]\nDemoStepMilliseconds=-5\n",
       "[JOBS] DemoStepMilliseconds: \"-5\" is not a number from 0 to 60000"},
      {good + "[SERVER]\nRefuseAnonymousLogin=sometimes\n",
       "[SERVER] RefuseAnonymousLogin: \"sometimes\" is not TRUE or FALSE"},
      {good + "[USERS]\nnobody\n", "[USERS] nobody: no stored password digest"},
      {good + "[USERS]\nnobody=ver3:D41D8CD98F00B204E9800998ECF8427E\n",
       "[USERS] nobody: The stored password of user \"nobody\" is not of the form "
       "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>"},
  };
  for (const auto& c : cases) {
    // Shows the settings text of the failing case, since all cases share the same assertion.
    SCOPED_TRACE(c.text);
    WriteFile(file, c.text);
    ExpectError<SettingsError>([&] { ServerSettings::Load(file); },
                               "Settings file " + file + ": " + c.message);
  }
  // A missing file has no section or key to name, so the message ends with the reason alone.
  ExpectError<SettingsError>([&] { ServerSettings::Load(file + ".missing"); },
                             "Settings file " + file + ".missing: the file does not exist");
  // Inline texts and defaults.
  WriteFile(file, "[RELEASE]\nFolder=" + (dir / "release").string() +
                      "\nResourceDescription=<RESOURCELIST/>\nUpdateServerIni=[A]\n"
                      "[SERVER]\nPort=8080\nSessionTimeout=0\n; a comment\n[USERS]\n; none\n"
                      "[JOBS]\nMaxJobs=3\nMaxJobMemory=1000\nInlinePacketSize=0\n");
  // This file gives Folder as a full path, where the cases above used a relative one. Lines that
  // begin with a semicolon are skipped, so the "; none" under [USERS] is not taken for a user
  // without a digest.
  const ServerSettings settings = ServerSettings::Load(file);
  EXPECT_EQ(settings.release.resource_description, "<RESOURCELIST/>");
  EXPECT_EQ(settings.release.update_server_ini, "[A]");
  EXPECT_EQ(settings.release.update_kind, "2");  // the server update when none is named
  EXPECT_EQ(settings.port, 8080);
  // An explicit 0 is kept and not replaced by a default; the same holds for InlinePacketSize
  // below.
  EXPECT_EQ(settings.session_timeout.count(), 0);
  // The file has no Threads key, so this is the default. Other values checked below without a key
  // in the file are defaults as well.
  EXPECT_EQ(settings.threads, 32);
  EXPECT_EQ(settings.jobs.limits.max_jobs, 3u);
  EXPECT_EQ(settings.jobs.limits.max_job_memory, 1000u);
  EXPECT_EQ(settings.jobs.inline_packet_size, 0u);
  EXPECT_EQ(settings.jobs.limits.max_jobs_per_session, 4u);
  EXPECT_EQ(settings.jobs.max_transfers_per_session, 16u);
  EXPECT_EQ(settings.jobs.demo.step.count(), 500);
  // One user or address runs half of the jobs at most; the budgets' defaults.
  EXPECT_EQ(settings.jobs.limits.max_jobs_per_user, 1u);
  // Derived from MaxJobs=3 in the file: half of 3, rounded down, is 1.
  EXPECT_EQ(settings.jobs.limits.max_jobs_per_address, 1u);
  // 256 shifted left by 20 bits is 268,435,456.
  EXPECT_EQ(settings.jobs.limits.max_result_memory, 256u << 20);
  EXPECT_EQ(settings.sessions.max_sessions, 10000u);
  EXPECT_EQ(settings.sessions.max_per_address, 1000u);
  EXPECT_EQ(settings.sessions.anonymous_timeout.count(), 600);
  // Fifty updaters of a terminal server, each with its requests in flight, fit under one address.
  EXPECT_EQ(settings.corba_max_connections_per_address, 1024u);

  // Explicit limits take the place of the defaults, including those otherwise derived from
  // MaxJobs. The values 5, 6 and 7 differ so that a mix-up between the per-user and per-address
  // keys would show. MaxSessions and MaxResultMemory accept 0, whereas MaxJobsPerSession and
  // MaxJobsPerUser start at 1.
  WriteFile(file, "[RELEASE]\nFolder=" + (dir / "release").string() +
                      "\nResourceDescription=<RESOURCELIST/>\n[SERVER]\nMaxSessions=0\n"
                      "MaxSessionsPerAddress=7\nAnonymousSessionTimeout=30\n[JOBS]\n"
                      "MaxJobsPerUser=5\nMaxJobsPerAddress=6\nMaxResultMemory=0\n");
  const ServerSettings budgets = ServerSettings::Load(file);
  EXPECT_EQ(budgets.sessions.max_sessions, 0u);
  EXPECT_EQ(budgets.sessions.max_per_address, 7u);
  EXPECT_EQ(budgets.sessions.anonymous_timeout.count(), 30);
  EXPECT_EQ(budgets.jobs.limits.max_jobs_per_user, 5u);
  EXPECT_EQ(budgets.jobs.limits.max_jobs_per_address, 6u);
  EXPECT_EQ(budgets.jobs.limits.max_result_memory, 0u);
}

// A settings file with a release and its description alone serves the updater's anonymous login
// and proposes the server update; USERS may give the anonymous user a password, and
// RefuseAnonymousLogin turns it away whatever USERS says.
TEST(ServerSettingsTest, AnonymousLoginWorksFromAMinimalFileUnlessRefused) {
  TempDir dir;
  stdfs::create_directory(dir / "release");
  WriteFile(dir / "description.xml", "<RESOURCELIST/>");
  const std::string file = (dir / "server.ini").string();
  const std::string minimal =
      "[RELEASE]\nFolder=release\nResourceDescriptionFile=description.xml\n";
  // [USERS] holds stored digests and not passwords, so the line is built with MakeStoredDigest.
  // The newline at its end lets it be appended to a section as it is.
  const std::string secret = "nobody=" + UserStore::MakeStoredDigest("secret", 10) + "\n";
  const std::string demo = "Demo=" + UserStore::MakeStoredDigest("demo", 10) + "\n";
  constexpr char kRefused[] = "Анонимный вход запрещён настройками сервера.";
  constexpr char kBadLogin[] = "Неверное имя пользователя или пароль.";
  // The two cases with the password "secret" differ only in RefuseAnonymousLogin: the right
  // password logs in without it and is turned away with it. The setting is tried in both lower and
  // upper case.
  const struct {
    std::string settings;
    std::string password;
    std::string error;  // empty: the login succeeds
  } cases[] = {
      {minimal, "", ""},
      {minimal + "[USERS]\n" + demo, "", ""},  // other users leave the anonymous one in place
      {minimal + "[USERS]\n" + secret, "", kBadLogin},
      {minimal + "[USERS]\n" + secret, "secret", ""},
      {minimal + "[SERVER]\nRefuseAnonymousLogin=true\n", "", kRefused},
      {minimal + "[SERVER]\nRefuseAnonymousLogin=TRUE\n[USERS]\n" + secret, "secret", kRefused},
      {minimal + "[SERVER]\nRefuseAnonymousLogin=FALSE\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings + " password " + c.password);
    WriteFile(file, c.settings);
    ServerSettings settings = ServerSettings::Load(file);
    // The publisher, session table and dispatcher are built anew for each case, so no session or
    // release state passes from one to the next.
    ReleasePublisher releases(settings.release);
    SessionTable sessions(std::chrono::seconds(60));
    // Requests go straight to the dispatcher, with no HTTP server or port involved. Being declared
    // last, it is destroyed before the objects it was given.
    TaskDispatcher dispatcher(releases, settings.users, sessions, settings.jobs);
    ServerCall call;
    call.method = "job_process";
    call.task = "<SESSIONPROVIDER action=\"login\" LOGIN=\"nobody\" PASSWORD=\"" +
                PasswordDigest(c.password) + "\" BUDGET_ID=\"0\" CURDATE=\"2024-03-01\"/>";
    const ServerReply login = dispatcher.Dispatch(call);
    // A refused login yields no session, so the case ends once the exact text has been compared.
    if (!c.error.empty()) {
      EXPECT_TRUE(login.failed);
      EXPECT_EQ(login.error, c.error);
      continue;
    }
    // ASSERT and not EXPECT: without a successful login there is no session number to read from
    // the reply. It leaves the whole test, so later cases are not run.
    ASSERT_FALSE(login.failed) << login.text;
    // The same call object is used again with the session number from the login reply; only the
    // task changes. A reply without SESSION_ID gives 0 here instead of an exception from stoll.
    call.session_id =
        std::stoll(ElementFromText(login.text, true).Attribute("SESSION_ID").value_or("0"));
    call.task = "<CLIENTUPDATE action='get_resource_description' />";
    const ServerReply description = dispatcher.Dispatch(call);
    // The settings name no UpdateKind, so the "2" is the default of Load carried through the
    // publisher into the reply that the updater reads.
    EXPECT_EQ(ElementFromText(description.text, true).Attribute("client_update_type_default"), "2");
  }
}

}  // namespace
}  // namespace sarnol::testing
