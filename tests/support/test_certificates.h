// A certificate authority made for one test, and a server certificate it signs for 127.0.0.1 and
// localhost, written as PEM files into a folder.
#pragma once

#include <string>

namespace sarnol::testing {

class TestCertificateAuthority {
 public:
  // Writes "<prefix>ca.pem", "<prefix>server.pem" (the server's certificate followed by the
  // authority's) and "<prefix>server.key" into the folder (a POSIX path).
  TestCertificateAuthority(const std::string& folder, const std::string& prefix = {});

  const std::string& ca_file() const { return ca_file_; }
  const std::string& server_cert_file() const { return server_cert_file_; }
  const std::string& server_key_file() const { return server_key_file_; }

 private:
  std::string ca_file_;
  std::string server_cert_file_;
  std::string server_key_file_;
};

}  // namespace sarnol::testing
