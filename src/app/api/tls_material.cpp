#include "app/api/tls_material.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace kiv::api {

namespace {

struct BioFree {
  void operator()(BIO *b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509 *x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

BioPtr MemoryBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

X509Ptr FirstCertificate(std::string_view pem) {
  auto bio = MemoryBio(pem);
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  return cert;
}

bool ReadFile(const std::string &path, std::string &out, std::string *why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *why = "open " + path + ": " + std::strerror(errno);
    return false;
  }
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

} // namespace

int CountPemCertificates(std::string_view pem) {
  auto bio = MemoryBio(pem);
  int n = 0;
  for (;;) {
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) {
      break;
    }
    ++n;
  }
  ERR_clear_error();
  return n;
}

bool LoadKeyPair(const std::string &certPath, const std::string &keyPath, std::string &certPem,
                 std::string &keyPem, std::string *why) {
  if (!ReadFile(certPath, certPem, why) || !ReadFile(keyPath, keyPem, why)) {
    return false;
  }
  X509Ptr cert = FirstCertificate(certPem);
  if (!cert) {
    *why = "failed to find any PEM data in certificate input";
    return false;
  }
  auto bio = MemoryBio(keyPem);
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!key) {
    *why = "failed to find any PEM data in key input";
    return false;
  }
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    *why = "private key does not match public key";
    return false;
  }
  return true;
}

bool FirstCertificateNotAfter(std::string_view pem, std::time_t &notAfter) {
  X509Ptr cert = FirstCertificate(pem);
  if (!cert) {
    return false;
  }
  struct tm tm {};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm) != 1) {
    return false;
  }
  notAfter = timegm(&tm);
  return true;
}

std::string Rfc3339(std::time_t t) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

} // namespace kiv::api
