// The application server: publishes a client release and answers the client's HTTP transport on
// one endpoint (every path takes POST), with a pool of threads, keep-alive connections and
// Nagle's algorithm off; HTTPS when the settings name a certificate. With a CORBA port in the
// settings, the same calls are served over CORBA as well (server/corba/corba_front.h) from Bind
// until the server ends. Each request gets one line in the request log. Bind, then Run on one
// thread; Stop from any thread ends Run.
#pragma once

#include <memory>
#include <string>

#include "server/dispatch/task_dispatcher.h"
#include "server/release/release_publisher.h"
#include "server/sessions/session_table.h"
#include "server/settings/server_settings.h"

namespace sarnol {

class AppServer {
 public:
  // Raises ENError for a release that cannot be published, FileOpenError for a log file that cannot
  // be opened, SettingsError for a certificate that cannot be loaded.
  explicit AppServer(ServerSettings settings);
  ~AppServer();
  AppServer(const AppServer&) = delete;
  AppServer& operator=(const AppServer&) = delete;

  // Binds the host and port of the settings (port 0: a free port) and returns the port. Raises
  // Exception when the address cannot be bound.
  int Bind();
  // Serves requests until Stop; false when the server could not listen.
  bool Run();
  // Ends Run after the requests in progress are answered. Safe from any thread, also before Run.
  void Stop();
  // What SIGHUP does: reopens the request log (after logrotate), reads the settings file again and
  // publishes its release to new updates, while the updates under way finish on the release they
  // began on (server/release/release_publisher.h). A settings file or release that cannot be used
  // leaves the current release published. Each step gets a line in the log. The other settings take
  // effect at the next start. Safe from any thread; never raises.
  void Reload(const std::string& settings_file);

  int Port() const;
  // The CORBA front's port, 0 when there is none; the corbaloc location of one of its objects
  // ("SessionProvider", "DataSetProvider", "TransactEngine").
  int CorbaPort() const;
  std::string CorbaLocation(const std::string& key) const;
  // The same for its SSL port ("corbaloc:ssliop:..."), 0 and "" when there is none.
  int CorbaSslPort() const;
  std::string CorbaSslLocation(const std::string& key) const;
  // The open sessions, for tools and benchmarks that look at or fill the table.
  SessionTable& Sessions();
  // The dispatcher with its jobs and transfers, for tests that look at what a session holds.
  TaskDispatcher& Dispatcher();
  // The published release and the sessions' own, for tests that watch what a release serves.
  ReleasePublisher& Releases();
  // "http://<host>:<port>/" (or https).
  std::string Url() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sarnol
