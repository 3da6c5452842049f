// The server's CORBA front: the objects SessionProvider, DataSetProvider and TransactEngine of
// idl/appserver.idl, published under those keys on a port of their own (IIOP through omniORB), so
// that clients reach them by "corbaloc:iiop:1.2@host:port/<key>", and with an SSL port on that
// one too, by "corbaloc:ssliop:1.2@host:port/<key>": there the server shows its certificate and
// takes only clients whose certificate comes from the authority it is given. Calls go to the same
// dispatcher and session table as the HTTP front: a session opened over one front is the same
// session on the other. The front's limits are the server's: the largest request, the time a
// request may take to arrive, the number of calls served at once; the connections are capped per
// address and in all, and closed when idle (server/corba/giop_gate.h). The ORB is the process's, so
// one front at a time per process.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "server/base/request_log.h"
#include "server/dispatch/task_dispatcher.h"
#include "server/sessions/session_table.h"

namespace sarnol {

struct CorbaFrontSettings {
  std::string host = "127.0.0.1";
  int port = 0;                                   // 0: a free port, -1: no plain IIOP port
  int ssl_port = -1;                              // 0: a free port, -1: no SSL port
  std::string certificate_file;                   // the server's certificate (PEM, with its chain)
  std::string key_file;                           // its private key (PEM, not encrypted)
  std::string authority_file;                     // the authority of the clients' certificates
  int threads = 32;                               // calls served at once
  std::uint64_t max_request_size = 64 << 20;      // bytes of a request, also once unpacked
  std::chrono::seconds request_timeout{30};       // from a request's first byte to its last
  std::size_t max_connections_per_address = 256;  // open at once from one address; 0: no limit
  std::size_t max_connections = 1024;             // open at once in all
  std::chrono::seconds idle_timeout{60};          // a connection with no call under way
};

class CorbaFront {
 public:
  // Starts serving at once. Raises Exception when the ORB cannot listen there, or while another
  // front of the process is serving.
  CorbaFront(const CorbaFrontSettings& settings, TaskDispatcher& dispatcher, SessionTable& sessions,
             RequestLog& log);
  // Stops serving; calls in progress are answered first.
  ~CorbaFront();
  CorbaFront(const CorbaFront&) = delete;
  CorbaFront& operator=(const CorbaFront&) = delete;

  int Port() const;     // 0 when there is no plain port
  int SslPort() const;  // 0 when there is no SSL port
  // "corbaloc:iiop:1.2@host:port/" followed by the key of an object ("" without a plain port).
  std::string Location(const std::string& key) const;
  // "corbaloc:ssliop:1.2@host:port/" followed by the key of an object ("" without an SSL port).
  std::string SslLocation(const std::string& key) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sarnol
