// Trust in one test certificate authority for as long as the object lives: its file is the only
// one SSL_CERT_FILE names (which the OpenSSL clients read), and on Windows its certificate is in
// the machine's root store too, where WinHTTP looks, until the object goes.
#pragma once

#include <string>

#include "tests/support/temp_dir.h"

namespace sarnol::testing {

// Wine's WinHTTP does not trust a root added to the store while the process runs: the chain of
// the test server ends in an untrusted root, and the failure reads as one of the secure channel.
inline constexpr const char* kWineRootStoreReason =
    "Wine's WinHTTP trusts no root added to the certificate store at run time";

class ScopedTrust {
 public:
  explicit ScopedTrust(const std::string& ca_file);
  ~ScopedTrust();
  ScopedTrust(const ScopedTrust&) = delete;
  ScopedTrust& operator=(const ScopedTrust&) = delete;

 private:
  ScopedEnv cert_file_;
#ifdef _WIN32
  const void* certificate_ = nullptr;  // the root store's entry
#endif
};

#ifndef _WIN32
inline ScopedTrust::ScopedTrust(const std::string& ca_file)
    : cert_file_("SSL_CERT_FILE", ca_file) {}
inline ScopedTrust::~ScopedTrust() = default;
#endif

}  // namespace sarnol::testing
