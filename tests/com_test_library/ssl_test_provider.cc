// A library module for the tests of SSL over the CORBA transport: library "SarnolTestSSL" with the
// class CertificateProvider ("SarnolTestSSL.CertificateProvider" in a connection file's
// SSLProvider), an SSL certificate provider that answers from the folder named by the environment
// variable SARNOL_TEST_SSL_FOLDER:
//   1 the certificate "<folder>/<user>.pem", 2 its key "<folder>/<user>.key",
//   3 the key's password, the content of "<folder>/<user>.password" ("" when there is none),
//   4 the certificate authority "<folder>/ca.pem".
// The tests write those files at run time. A user name that could leave the folder is refused.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "client/kernel/transports/corba/servintf.h"

namespace {

using namespace sarnol;

// {7B2D4E61-93A0-4C5E-8F17-0A6B3C9D2E01}
constexpr GUID kCertificateProviderClass = {
    0x7B2D4E61, 0x93A0, 0x4C5E, {0x8F, 0x17, 0x0A, 0x6B, 0x3C, 0x9D, 0x2E, 0x01}};

HRESULT TextOut(const std::string& text, char** out) {
  if (!out) return E_POINTER;
  *out = static_cast<char*>(CoTaskMemAlloc(text.size() + 1));
  if (!*out) return E_OUTOFMEMORY;
  std::memcpy(*out, text.c_str(), text.size() + 1);
  return S_OK;
}

std::string Folder() {
  const char* folder = std::getenv("SARNOL_TEST_SSL_FOLDER");
  return folder ? folder : "";
}

bool SafeName(const char* user) {
  return user && *user && *user != '.' && !std::strchr(user, '/');
}

class CertificateProvider final : public ComObject<ISSLCertificateProvider> {
 public:
  HRESULT GetCertificateFile(const char* user_name, char** file) override {
    if (!SafeName(user_name)) return E_INVALIDARG;
    return TextOut(Folder() + "/" + user_name + ".pem", file);
  }
  HRESULT GetKeyFile(const char* user_name, char** file) override {
    if (!SafeName(user_name)) return E_INVALIDARG;
    return TextOut(Folder() + "/" + user_name + ".key", file);
  }
  HRESULT GetKeyPassword(const char* user_name, char** password) override {
    if (!SafeName(user_name)) return E_INVALIDARG;
    std::ifstream in(Folder() + "/" + user_name + ".password", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return TextOut(text, password);
  }
  HRESULT GetAuthorityFile(char** file) override { return TextOut(Folder() + "/ca.pem", file); }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(const GUID* clsid,
                                                                            const GUID* iid,
                                                                            void** out) {
  if (!clsid || !iid || !out) return E_POINTER;
  *out = nullptr;
  if (*clsid != kCertificateProviderClass) return CLASS_E_CLASSNOTAVAILABLE;
  return GetComClassFactory<CertificateProvider>(*iid, out);
}

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassList(char** list) {
  return NewComClassList("SarnolTestSSL", {{"CertificateProvider", kCertificateProviderClass}},
                         list);
}
