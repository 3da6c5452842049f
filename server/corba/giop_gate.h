// The CORBA front's ports as the clients see them. The ORB listens only on a socket file of the
// server's own; one thread here accepts the clients' connections, checks them and relays each to
// a connection of its own to the ORB. A request (a GIOP message and its fragments) is held here
// until it has arrived whole, so that a slow or stalled sender holds none of the ORB's threads;
// it must arrive within its deadline from its first byte. A reply the client does not take within
// the same time closes the connection. Connections are capped per address and in all, and one
// with no call under way for a while is closed (with GIOP's CloseConnection, so that the client
// opens a new one). On an SSL port the TLS handshake is made here, within the same deadline, and
// the ORB gets the plain messages.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace sarnol {

// The ORB sees every connection come from the gate. So that it knows the client behind one, the
// gate's first message on each connection to the ORB is a oneway request (to the object key
// kGatePeerObjectKey, operation kGatePeerOperation, no body) whose service context of this id
// holds the client's address as text. A client's own messages follow it and cannot precede it.
inline constexpr std::uint32_t kGatePeerContextId = 0x53524E50;
inline constexpr char kGatePeerObjectKey[] = "TransactEngine";
inline constexpr char kGatePeerOperation[] = "gatePeer";

struct GiopGateLimits {
  std::size_t max_per_address = 256;   // connections open at once from one address; 0: no limit
  std::size_t max_connections = 1024;  // connections open at once in all
  std::chrono::milliseconds request_deadline{30000};  // a request's first byte to its last
  std::chrono::milliseconds idle_timeout{60000};      // a connection with no request under way
  std::size_t max_message = 65 << 20;                 // the largest GIOP message
  std::size_t max_held = 1 << 20;  // a request up to this size is held here until whole
};

// The files of an SSL port: the server's certificate (PEM, with its chain) and key, and the
// authority whose certificates the clients must show (a client without one is refused).
struct GiopGateTls {
  std::string certificate_file;
  std::string key_file;
  std::string authority_file;
};

class GiopGate {
 public:
  // Receives one line for the log: a connection refused or closed for a limit.
  using Notice = std::function<void(const std::string&)>;

  // Relays to the ORB's socket file.
  GiopGate(GiopGateLimits limits, std::string orb_socket_file, Notice notice);
  ~GiopGate();
  GiopGate(const GiopGate&) = delete;
  GiopGate& operator=(const GiopGate&) = delete;

  // Listens on host:port (0: a free port), over TLS with `tls`; the port listened on. Raises
  // Exception when it cannot listen there or use the files. Call before Start.
  int Listen(const std::string& host, int port, const GiopGateTls* tls = nullptr);
  // Starts accepting and relaying on the ports listened on.
  void Start();
  // Closes every connection and stops; no connection is accepted after it.
  void Shutdown();

  // How many client connections are open.
  std::size_t OpenConnections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Raises the process's soft limit of open descriptors to its hard limit; the soft limit now.
std::size_t RaiseDescriptorLimit();

}  // namespace sarnol
