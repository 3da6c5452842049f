// The settings file of the server: an INI file with the sections RELEASE (what is published),
// SERVER (where and how it listens) and USERS (user names and stored password digests). Relative
// file names are taken from the settings file's folder. The keys are listed in server/README.md.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/platform/runtime/exceptions.h"
#include "server/demo/demo_tasks.h"
#include "server/jobs/job_engine.h"
#include "server/release/client_release.h"
#include "server/sessions/session_table.h"
#include "server/sessions/user_store.h"

namespace sarnol {

// A settings file that cannot be used; the message names the file, the section and the key.
class SettingsError : public Exception {
 public:
  using Exception::Exception;
  std::string ClassName() const override { return "ESettingsError"; }
};

// The jobs and the data packets of their replies.
struct JobSettings {
  JobLimits limits;
  std::size_t max_transfers_per_session = 16;  // part-by-part transfers open at once
  std::size_t inline_packet_size = 65536;  // larger packets go by transfer, smaller in the reply
  DemoTaskSettings demo;
};

struct ServerSettings {
  ReleaseSettings release;
  std::string host = "127.0.0.1";
  int port = 0;         // 0: any free port
  int corba_port = -1;  // the CORBA front's port: -1 none, 0 any free port
  // The CORBA front's SSL port (-1 none, 0 any free port), with the server's certificate and key
  // and the authority whose certificates the clients must show (PEM files; all three required).
  int corba_ssl_port = -1;
  std::string corba_certificate_file;
  std::string corba_key_file;
  std::string corba_authority_file;
  // The CORBA front's connections open at once from one address (0: no limit) and in all (0: a
  // quarter of the descriptors the process may open), and how long one may stay without a call.
  std::size_t corba_max_connections_per_address = 1024;
  std::size_t corba_max_connections = 0;
  std::chrono::seconds corba_idle_timeout{60};
  int threads = 32;  // requests served at once; an idle keep-alive connection holds one
  std::chrono::seconds session_timeout{3600};  // idle sessions close after it; 0: never
  // Sessions in all and per address, and the shorter idle timeout of anonymous ones.
  SessionLimits sessions{10000, 1000, std::chrono::seconds(600)};
  std::uint64_t max_request_size = 64 << 20;    // bytes of a request body, also once unpacked
  std::size_t max_connections_per_address = 0;  // open at once from one address; 0: no limit
  std::chrono::seconds request_timeout{30};     // from a request's first byte to its last
  std::string log_file;                         // empty: standard error
  std::string certificate_file;                 // both set: HTTPS
  std::string key_file;
  UserStore users;
  JobSettings jobs;

  // Reads the settings file (a POSIX path). Raises SettingsError for a missing file, a missing
  // or unreadable value (the resource description included), or a value out of range. The update
  // kind defaults to 2; the anonymous user exists with the empty password unless USERS gives it a
  // password of its own or SERVER RefuseAnonymousLogin is TRUE.
  static ServerSettings Load(const std::string& file_name);
};

}  // namespace sarnol
