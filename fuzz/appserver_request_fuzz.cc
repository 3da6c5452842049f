// Request bodies into the application server's request reader and task dispatch, in process and
// without a network: the first byte chooses a form or a data request and whether the call runs in
// an open session; the rest is the body. The demo release lives in a temporary folder. The calls
// reach the jobs, the transfers and the data fetches too (value lists, part positions, job
// numbers).
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "client/kernel/base/boot_log.h"
#include "client/kernel/base/en_error.h"
#include "server/demo/demo_release.h"
#include "server/dispatch/http_call.h"
#include "server/dispatch/task_dispatcher.h"
#include "server/settings/server_settings.h"

namespace {

using namespace sarnol;

std::string g_folder;

void RemoveFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(g_folder, ignored);
}

struct Server {
  Server() {
    g_folder = (std::filesystem::temp_directory_path() / "appserver-fuzz-XXXXXX").string();
    if (!::mkdtemp(g_folder.data())) std::abort();
    std::atexit(RemoveFolder);
    settings = ServerSettings::Load(MakeDemoRelease(g_folder).settings_file);
    release = std::make_unique<ReleasePublisher>(settings.release);
    // Demonstration jobs end at once and stay small, so that an input that starts one costs
    // little; the caps keep the running ones few.
    settings.jobs.demo.step = std::chrono::milliseconds(0);
    settings.jobs.limits.max_job_memory = 1 << 20;
    settings.jobs.inline_packet_size = 4096;
    dispatcher =
        std::make_unique<TaskDispatcher>(*release, settings.users, sessions, settings.jobs);
    session = sessions.Open("nobody", 0, 0, false).id;
  }
  ServerSettings settings;
  std::unique_ptr<ReleasePublisher> release;
  SessionTable sessions{std::chrono::seconds(0)};
  std::unique_ptr<TaskDispatcher> dispatcher;
  std::int64_t session = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Server* server = new Server();
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  HttpRequestParts request;
  request.content_type =
      (mode & 1) ? "application/octet-stream" : "application/x-www-form-urlencoded;charset=utf-8";
  if (mode & 2) request.method_header = "job_process";
  request.session_header = "0";
  request.body = body;
  try {
    ServerCall call = ParseHttpCall(request, 1 << 20);
    if (mode & 4) call.session_id = server->session;
    const ServerReply reply = server->dispatcher->Dispatch(call);
    if (reply.failed && reply.text.rfind("error: ", 0) != 0) std::abort();
    // Logging out would close the session that later inputs rely on.
    if (!server->sessions.Touch(server->session)) {
      server->session = server->sessions.Open("nobody", 0, 0, false).id;
    }
  } catch (const ENError&) {
    // An unreadable request is answered with its error; nothing else may escape.
  }
  return 0;
}
