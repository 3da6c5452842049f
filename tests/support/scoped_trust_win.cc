#include <windows.h>
// After windows.h.
#include <wincrypt.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "tests/support/scoped_trust.h"

namespace sarnol::testing {

namespace {

HCERTSTORE OpenMachineRoot() {
  const HCERTSTORE store =
      ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  if (!store) throw std::runtime_error("the machine's root certificate store cannot be opened");
  return store;
}

}  // namespace

ScopedTrust::ScopedTrust(const std::string& ca_file) : cert_file_("SSL_CERT_FILE", ca_file) {
  std::ifstream in(ca_file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string pem = text.str();
  DWORD size = 0;
  if (!::CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                              nullptr, &size, nullptr, nullptr)) {
    throw std::runtime_error("no PEM certificate in " + ca_file);
  }
  std::vector<BYTE> der(size);
  ::CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                         der.data(), &size, nullptr, nullptr);
  const HCERTSTORE store = OpenMachineRoot();
  PCCERT_CONTEXT added = nullptr;
  const BOOL ok = ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                                     CERT_STORE_ADD_REPLACE_EXISTING, &added);
  ::CertCloseStore(store, 0);
  if (!ok) throw std::runtime_error("the test authority cannot be added to the root store");
  certificate_ = added;
}

ScopedTrust::~ScopedTrust() {
  // Deleting frees the context too.
  ::CertDeleteCertificateFromStore(static_cast<PCCERT_CONTEXT>(certificate_));
}

}  // namespace sarnol::testing
