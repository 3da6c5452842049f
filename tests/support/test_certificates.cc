/*
 * Builds X.509 certificates with OpenSSL and writes them and their keys as PEM files. The
 * constructor makes a self-signed authority and a server certificate signed by it, then keeps
 * copies of the authority's key and certificate. Issue signs further certificates with those
 * copies, and NewCertificate does the building for both. A failed Check throws, which may leave
 * some files already written.
 */
#include "tests/support/test_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace sarnol::testing {

namespace {

// These deleters let unique_ptr release the OpenSSL objects and files on every way out, including
// when Check throws.
struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what + " failed");
}

Key NewKey() {
  // EVP_EC_gen returns null on failure, which Check turns into an exception.
  Key key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "key generation");
  return key;
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  // The context supplies the certificates that "hash" and "keyid:always" are computed from: the
  // subject's public key for the first, the issuer's key identifier for the second.
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  Check(extension != nullptr, "certificate extension");
  // X509_add_ext appends a copy (-1 means at the end), so the extension made here still has to be
  // freed.
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// A certificate of `key` named `common_name`, signed by the issuer (itself when none is given),
// for the extended key usage and the alternative names given.
Cert NewCertificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                    const char* usage = "serverAuth",
                    const char* alt_names = "IP:127.0.0.1,DNS:localhost") {
  Cert cert(X509_new());
  Check(cert != nullptr, "X509_new");
  // The field counts from zero, so 2 means version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  Check(RAND_bytes(serial, sizeof serial) == 1, "serial number");
  // Clearing the top bit keeps the encoded serial number within 16 bytes; a first byte of 0xFF
  // becomes 0x7F, where DER would otherwise put a zero byte in front.
  serial[0] &= 0x7F;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
  BN_free(number);
  // Valid from an hour ago, so a clock slightly behind still accepts it, until seven days (604800
  // seconds) from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // A self-signed certificate is its own signer, so its subject name must be filled in before it
  // is copied as the issuer name.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  X509_set_pubkey(cert.get(), key);
  // The identifier is a hash of the public key, so the key must be set first. The authority gets
  // one too, which the certificates it signs refer to below.
  AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (!issuer) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    AddExtension(cert.get(), signer, NID_ext_key_usage, usage);
    // Null leaves the extension out, as for client certificates.
    if (alt_names) AddExtension(cert.get(), signer, NID_subject_alt_name, alt_names);
  }
  // Signing comes last because the signature covers all the fields and extensions above. X509_sign
  // returns the signature's size, or 0 on failure.
  Check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing");
  return cert;
}

std::unique_ptr<FILE, FileCloser> OpenForWriting(const std::string& path) {
  std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
  Check(file != nullptr, "writing a PEM file");
  return file;
}

}  // namespace

TestCertificateAuthority::TestCertificateAuthority(const std::string& folder,
                                                   const std::string& prefix)
    : folder_(folder),
      prefix_(prefix),
      ca_file_(folder + "/" + prefix + "ca.pem"),
      server_cert_file_(folder + "/" + prefix + "server.pem"),
      server_key_file_(folder + "/" + prefix + "server.key") {
  const Key ca_key = NewKey();
  const Cert ca = NewCertificate(ca_key.get(), "Loopback Test Authority", nullptr, nullptr);
  const Key server_key = NewKey();
  const Cert server = NewCertificate(server_key.get(), "127.0.0.1", ca.get(), ca_key.get());

  // The temporary file is closed at the end of the statement, which flushes it to disk.
  Check(PEM_write_X509(OpenForWriting(ca_file_).get(), ca.get()) == 1, "PEM_write_X509");
  {
    // The server's own certificate goes first and its issuer after it, the order in which TLS
    // presents a chain.
    const auto chain = OpenForWriting(server_cert_file_);
    Check(PEM_write_X509(chain.get(), server.get()) == 1 && PEM_write_X509(chain.get(), ca.get()),
          "PEM_write_X509");
  }
  // No cipher is passed, so this key is stored unencrypted.
  Check(PEM_write_PrivateKey(OpenForWriting(server_key_file_).get(), server_key.get(), nullptr,
                             nullptr, 0, nullptr, nullptr) == 1,
        "PEM_write_PrivateKey");
  // The local key and certificate are freed when the constructor ends, so the members hold
  // duplicates. A failed duplication leaves a null pointer, which the Check below catches.
  ca_key_ = std::shared_ptr<EVP_PKEY>(EVP_PKEY_dup(ca_key.get()), EVP_PKEY_free);
  ca_ = std::shared_ptr<X509>(X509_dup(ca.get()), X509_free);
  Check(ca_key_ && ca_, "keeping the authority");
}

void TestCertificateAuthority::IssueClientCertificate(const std::string& name,
                                                      const std::string& password) const {
  Issue(name, "clientAuth", nullptr, password);
}

void TestCertificateAuthority::IssueServerCertificate(const std::string& name,
                                                      const std::string& alt_names) const {
  // The empty password leaves the key unencrypted; the name becomes the common name, and the hosts
  // come from alt_names.
  Issue(name, "serverAuth", alt_names.c_str(), {});
}

void TestCertificateAuthority::Issue(const std::string& name, const char* usage,
                                     const char* alt_names, const std::string& password) const {
  // Each call makes a new key, and issuing the same name again overwrites both files.
  const Key key = NewKey();
  const Cert cert =
      NewCertificate(key.get(), name.c_str(), ca_.get(), ca_key_.get(), usage, alt_names);
  {
    const auto chain = OpenForWriting(folder_ + "/" + prefix_ + name + ".pem");
    Check(PEM_write_X509(chain.get(), cert.get()) == 1 && PEM_write_X509(chain.get(), ca_.get()),
          "PEM_write_X509");
  }
  const auto key_file = OpenForWriting(folder_ + "/" + prefix_ + name + ".key");
  // A null cipher makes OpenSSL write the key in the clear and ignore the password arguments.
  const EVP_CIPHER* cipher = password.empty() ? nullptr : EVP_aes_256_cbc();
  Check(PEM_write_PrivateKey(key_file.get(), key.get(), cipher,
                             reinterpret_cast<const unsigned char*>(password.data()),
                             static_cast<int>(password.size()), nullptr, nullptr) == 1,
        "PEM_write_PrivateKey");
}

}  // namespace sarnol::testing
