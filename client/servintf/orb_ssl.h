// SSL for the ORB of servintf.dll. omniORB takes one SSL context per process, installed before the
// ORB starts and deleted by the ORB when it ends; the library installs its own, empty, whenever it
// starts the ORB, so that SSL can be switched on later in the process. The first SSL connection
// fixes the files of that context for as long as the ORB runs: a later connection that asks for
// other files is refused rather than sent with another certificate (the updater connects once; a
// program that must change them starts again). Texts are UTF-8; the key's password is never put
// in a text the library hands out.
#pragma once

#include <memory>
#include <string>

#include "client/platform/runtime/secret_text.h"

namespace sarnol::servintf {

// The four texts of the ORB provider's SSL settings, as the services created after them use them.
struct SslRequest {
  std::string certificate_file;  // the client's certificate (PEM, may hold its chain); "" for none
  std::string key_file;          // its private key (PEM)
  SecretText key_password;       // the key's password; "" for an unencrypted key
  std::string authority_file;    // the certificate authority the server's certificate comes from

  SslRequest() = default;
  // A changed setting makes a new request from the current one: the password is copied on purpose.
  SslRequest(const SslRequest& other)
      : certificate_file(other.certificate_file),
        key_file(other.key_file),
        key_password(other.key_password.Copy()),
        authority_file(other.authority_file) {}
  SslRequest& operator=(const SslRequest&) = delete;
};

// Installs the library's SSL context as omniORB's; called once, before the ORB starts. False when
// the process had installed another one (SSL then fails with a clear text).
bool InstallSslContext();

// Makes the settings those of the process's SSL connections: the first call loads the files into
// the context, later ones check that they ask for the same. Returns "" or the reason it failed
// (naming the file, never the password).
std::string UseSslSettings(const SslRequest& request);

// The host the next connections of this thread are made to: the server's certificate must name
// it (DNS name or IP address). Empty: every server certificate is refused.
void ExpectServerHost(const std::string& host);

// Why the last server certificate checked on this thread was refused ("" when none was), and
// forgets it.
std::string TakeCertificateFailure();

}  // namespace sarnol::servintf
