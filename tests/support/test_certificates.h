// A certificate authority made for one test, and a server certificate it signs for 127.0.0.1 and
// localhost, written as PEM files into a folder; further client and server certificates on demand.
#pragma once

#include <openssl/types.h>

#include <memory>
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

  // Writes "<prefix><name>.pem" (a client certificate for `name`, followed by the authority's)
  // and "<prefix><name>.key", encrypted with the password when one is given.
  void IssueClientCertificate(const std::string& name, const std::string& password) const;
  // Writes "<prefix><name>.pem" and "<prefix><name>.key": a server certificate for the
  // subjectAltName text given (such as "DNS:elsewhere.example").
  void IssueServerCertificate(const std::string& name, const std::string& alt_names) const;

 private:
  void Issue(const std::string& name, const char* usage, const char* alt_names,
             const std::string& password) const;

  std::string folder_;
  std::string prefix_;
  std::shared_ptr<EVP_PKEY> ca_key_;
  std::shared_ptr<X509> ca_;
  std::string ca_file_;
  std::string server_cert_file_;
  std::string server_key_file_;
};

}  // namespace sarnol::testing
