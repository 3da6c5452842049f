#include "client/servintf/orb_ssl.h"

#include <omniORB4/CORBA.h>
#include <omniORB4/sslContext.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <mutex>
#include <optional>
#include <utility>

namespace sarnol::servintf {
namespace {

// The settings the context holds once the first SSL connection fixed them; the password only as
// its digest, to tell whether a later request asks for the same.
struct FixedSettings {
  std::string certificate_file;
  std::string key_file;
  std::array<unsigned char, EVP_MAX_MD_SIZE> password_digest{};
  std::string authority_file;
  bool operator==(const FixedSettings&) const = default;
};

std::mutex g_mutex;
std::optional<FixedSettings> g_fixed;  // guarded by g_mutex

thread_local std::string t_expected_host;
thread_local std::string t_certificate_failure;

// The library's context: created empty (no certificate, no authority, so that no server is
// trusted) and filled by UseSslSettings. The server's certificate is always verified; TLS 1.2 is
// the oldest protocol spoken.
class LibrarySslContext final : public sslContext {
 public:
  LibrarySslContext() = default;

 protected:
  void set_supported_versions() override {
    SSL_CTX_set_min_proto_version(get_SSL_CTX(), TLS1_2_VERSION);
  }
  void set_CA() override {}
  void set_certificate() override {}
  void set_privatekey() override {}
  int set_verify_mode() override { return SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT; }
};

// The context installed for the running ORB, which deletes it when it ends (and clears
// sslContext::singleton): a later ORB gets a new one, with its files not fixed yet.
LibrarySslContext* g_context = nullptr;

std::string OpenSslError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return {};
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return std::string(": ") + text;
}

bool IsIpAddress(const std::string& host) {
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host.c_str());
  if (!ip) return false;
  ASN1_OCTET_STRING_free(ip);
  return true;
}

// OpenSSL's verdict on each certificate of the server's chain, and the server's own certificate
// held to the host it was reached at.
int VerifyServer(int ok, X509_STORE_CTX* store) {
  if (!ok) {
    const int error = X509_STORE_CTX_get_error(store);
    if (t_certificate_failure.empty()) {
      t_certificate_failure = X509_verify_cert_error_string(error);
    }
    return 0;
  }
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  X509* certificate = X509_STORE_CTX_get_current_cert(store);
  const std::string& host = t_expected_host;
  const bool matches =
      !host.empty() && certificate &&
      (IsIpAddress(host) ? X509_check_ip_asc(certificate, host.c_str(), 0) == 1
                         : X509_check_host(certificate, host.data(), host.size(), 0, nullptr) == 1);
  if (!matches) {
    t_certificate_failure = "сертификат выдан не для адреса \"" + host + "\"";
    X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
    return 0;
  }
  return 1;
}

std::array<unsigned char, EVP_MAX_MD_SIZE> Digest(const std::string& text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &size, EVP_sha256(), nullptr);
  return out;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Loads the files into the context; "" or why it could not.
std::string Load(SSL_CTX* ctx, const SslRequest& request) {
  ERR_clear_error();
  if (request.authority_file.empty()) {
    return "не задан файл центра сертификации, которым подписан сертификат сервера";
  }
  X509_STORE* store = X509_STORE_new();
  if (!store || X509_STORE_load_file(store, request.authority_file.c_str()) != 1) {
    X509_STORE_free(store);
    return "не удалось прочитать сертификаты центра сертификации из \"" + request.authority_file +
           "\"" + OpenSslError();
  }
  SSL_CTX_set_cert_store(ctx, store);  // the context takes the store over
  if (request.certificate_file.empty() != request.key_file.empty()) {
    return "сертификат клиента и его закрытый ключ задаются вместе";
  }
  if (request.certificate_file.empty()) return {};
  if (SSL_CTX_use_certificate_chain_file(ctx, request.certificate_file.c_str()) != 1) {
    return "не удалось прочитать сертификат клиента из \"" + request.certificate_file + "\"" +
           OpenSslError();
  }
  const std::unique_ptr<BIO, BioFree> file(BIO_new_file(request.key_file.c_str(), "r"));
  // Without a callback, OpenSSL takes the last argument as the password of an encrypted key.
  const std::unique_ptr<EVP_PKEY, KeyFree> key(
      file ? PEM_read_bio_PrivateKey(file.get(), nullptr, nullptr,
                                     const_cast<char*>(request.key_password.c_str()))
           : nullptr);
  if (!key) {
    ERR_clear_error();
    return "не удалось прочитать закрытый ключ из \"" + request.key_file +
           "\" (нет файла или неверный пароль)";
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return "закрытый ключ \"" + request.key_file + "\" не подходит к сертификату \"" +
           request.certificate_file + "\"" + OpenSslError();
  }
  return {};
}

}  // namespace

bool InstallSslContext() {
  std::lock_guard lock(g_mutex);
  if (!sslContext::singleton) {
    // Handed over to the ORB, which deletes it when it ends; g_context only tells it apart.
    auto context = std::make_unique<LibrarySslContext>();
    g_context = context.get();
    g_fixed.reset();
    sslContext::singleton = context.release();
    sslContext::verify_callback = VerifyServer;
  }
  return sslContext::singleton == g_context;
}

std::string UseSslSettings(const SslRequest& request) {
  std::lock_guard lock(g_mutex);
  if (!g_context || sslContext::singleton != g_context || !g_context->get_SSL_CTX()) {
    return "SSL недоступен: контекст SSL процесса задан не этой библиотекой";
  }
  FixedSettings wanted{request.certificate_file, request.key_file,
                       Digest(request.key_password.Text()), request.authority_file};
  if (g_fixed) {
    if (*g_fixed == wanted) return {};
    return "в этом процессе SSL-соединения уже установлены с другими сертификатами; "
           "для новых нужен перезапуск программы";
  }
  std::string failure = Load(g_context->get_SSL_CTX(), request);
  if (failure.empty()) g_fixed = std::move(wanted);
  return failure;
}

void ExpectServerHost(const std::string& host) {
  t_expected_host = host;
}

std::string TakeCertificateFailure() {
  return std::exchange(t_certificate_failure, std::string());
}

}  // namespace sarnol::servintf
