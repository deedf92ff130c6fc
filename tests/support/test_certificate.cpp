/*
 * Builds a self-signed P-256 certificate in memory and returns it with its key as PEM text.
 * makeTestCertificate fills in one X509 object, adds extensions through addExtension and signs
 * last, because the signature covers everything set before it; toPem then serialises both objects.
 * OpenSSL objects sit in owning pointers, so an exception raised by check through fail frees
 * whatever was built so far.
 */
#include "tests/support/test_certificate.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace nimbrel::test_support {
namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// Reports the oldest queued error, then empties the thread's queue so that leftovers cannot be
// blamed for a later failure.
[[noreturn]] void fail(const char* what) {
  char detail[256] = "no OpenSSL error queued";
  if (auto code = ERR_get_error()) ERR_error_string_n(code, detail, sizeof detail);
  ERR_clear_error();
  throw std::runtime_error(std::string("test certificate: ") + what + ": " + detail);
}

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

void addExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is its own issuer and subject here. The "hash" key identifier is computed from
  // the subject's public key, so that key must be set before the extension is added.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  check(ext != nullptr, "building an extension");
  // OpenSSL stores a copy, so `ext` still frees its own object; -1 appends.
  check(X509_add_ext(cert, ext.get(), -1) == 1, "adding an extension");
}

template <class Write>
std::string toPem(Write write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(bio != nullptr, "allocating a memory BIO");
  check(write(bio.get()) == 1, "writing PEM");
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the bytes are copied out before `bio` is freed on
  // return.
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

TestCertificate makeTestCertificate(const std::vector<std::string>& extraHostNames) {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "generating the key");

  CertPtr cert(X509_new());
  check(cert != nullptr, "allocating the certificate");
  check(X509_set_version(cert.get(), X509_VERSION_3) == 1, "setting the version");

  // Distinct serials keep clients that cache by issuer and serial from mixing
  // up certificates of two servers in one process.
  BnPtr serial(BN_new());
  // At most 63 bits keeps the serial positive and within eight bytes.
  check(serial && BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1,
        "drawing a serial");
  check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr,
        "setting the serial");

  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "setting notBefore");
  check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600) != nullptr, "setting notAfter");

  // This pointer belongs to the certificate: entries are added in place and it must not be freed.
  // The issuer is copied from it, so the common name has to be in first.
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                                   0) == 1,
        "setting the common name");
  check(X509_set_issuer_name(cert.get(), name) == 1, "setting the issuer");
  check(X509_set_pubkey(cert.get(), key.get()) == 1, "setting the public key");

  std::string altNames = "DNS:localhost,IP:127.0.0.1";
  for (const auto& host : extraHostNames) altNames += ",DNS:" + host;
  addExtension(cert.get(), NID_subject_alt_name, altNames);
  addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert.get(), NID_subject_key_identifier, "hash");
  addExtension(cert.get(), NID_ext_key_usage, "serverAuth");
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signing");

  TestCertificate out;
  out.certificatePem = toPem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); });
  out.privateKeyPem = toPem([&](BIO* bio) {
    // With no cipher given, the key is written unencrypted and needs no passphrase to load.
    return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return out;
}

}  // namespace nimbrel::test_support
