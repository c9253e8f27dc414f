/*
 * Inspects PEM text in memory with OpenSSL: it counts or filters certificates, checks that a key
 * belongs to a certificate and reads a certificate's end date. The bundle functions walk through
 * all blocks, while the others look at the first certificate only. OpenSSL objects are held in
 * owning pointers, and the thread's error queue is cleared after failed reads so that old entries
 * do not confuse later TLS calls.
 */
#include "app/api/tls_material.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <memory>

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

// The BIO reads the caller's buffer without copying it, so the text must outlive the returned
// pointer.
BioPtr MemoryBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

X509Ptr FirstCertificate(std::string_view pem) {
  auto bio = MemoryBio(pem);
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  return cert;
}

} // namespace

namespace {

// Calls `use` with each "CERTIFICATE" block without headers that parses, in order; a block with
// bad content is passed over and the reading goes on with the next one.
template <typename Use> void EachCertificate(std::string_view pem, Use use) {
  auto bio = MemoryBio(pem);
  for (;;) {
    // Remembered to detect a turn that consumed nothing.
    size_t before = BIO_ctrl_pending(bio.get());
    char *name = nullptr;
    char *header = nullptr;
    unsigned char *data = nullptr;
    long len = 0;
    int read = PEM_read_bio(bio.get(), &name, &header, &data, &len);
    if (read == 1 && std::strcmp(name, "CERTIFICATE") == 0 && header[0] == '\0') {
      const unsigned char *p = data;
      X509Ptr cert(d2i_X509(nullptr, &p, len));
      // d2i_X509 moves p past what it decoded, so this rejects a block with extra bytes after the
      // certificate: 900 bytes with a certificate ending at 896 is dropped.
      if (cert && p == data + len) {
        // The certificate is freed right after the call, so use must not keep the pointer.
        use(cert.get());
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    // Has to be read before the queue is cleared. "No start line" means the text holds no further
    // block, whereas other errors concern one bad block and let the loop go on.
    bool noMoreBlocks = read != 1 && ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE;
    ERR_clear_error();
    if (noMoreBlocks || BIO_ctrl_pending(bio.get()) == 0 || BIO_ctrl_pending(bio.get()) == before) {
      return;
    }
  }
}

} // namespace

int CountPemCertificates(std::string_view pem) {
  int n = 0;
  EachCertificate(pem, [&](X509 *) { ++n; });
  return n;
}

// Writes each accepted certificate anew, which drops comments, other block types and broken
// blocks. The result is empty when none parses.
std::string UsablePemCertificates(std::string_view pem) {
  std::string out;
  EachCertificate(pem, [&](X509 *cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (bio && PEM_write_bio_X509(bio.get(), cert) == 1) {
      char *text = nullptr;
      long len = BIO_get_mem_data(bio.get(), &text);
      // The text belongs to the BIO and is copied before the BIO is freed.
      out.append(text, static_cast<size_t>(len));
    }
  });
  ERR_clear_error();
  return out;
}

bool CheckKeyPair(std::string_view certPem, std::string_view keyPem, std::string *why) {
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
  // timegm reads the fields as UTC, as certificate times are; mktime would shift them by the local
  // zone.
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
