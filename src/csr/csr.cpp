/*
 * Builds a PEM certificate signing request with OpenSSL from a private key, a common name and a
 * list of URIs. Generate checks its input first, then fills the request, signs it and writes it
 * out, returning at the first failure with an error kind and cause. The PEM text is set at the
 * very end, so a failed result carries none.
 */
#include "csr/csr.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace kiv::csr {

namespace {

const char *kDefaultCommonName = "synthetics-workload";

std::string OpenSslReason() {
  // Takes the oldest queued error and drops the rest, so that a later failure is not explained by
  // a stale one.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) {
    return "unknown OpenSSL failure";
  }
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

bool ParseUri(const std::string &text, std::string *why) {
  CURLU *url = curl_url();
  CURLUcode rc = curl_url_set(url, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  curl_url_cleanup(url);
  if (rc != CURLUE_OK) {
    *why = "parse \"" + text + "\": " + curl_url_strerror(rc);
    return false;
  }
  return true;
}

const EVP_MD *Digest(SignatureAlgorithm a) {
  switch (a) {
  case SignatureAlgorithm::ECDSAWithSHA384:
    return EVP_sha384();
  case SignatureAlgorithm::ECDSAWithSHA512:
    return EVP_sha512();
  default:
    return EVP_sha256();
  }
}

Error Fail(Error::Kind kind, std::string text, std::string cause) {
  // The cause appears twice: at the end of the full text and alone in its own field.
  return Error{kind, std::move(text) + cause, cause};
}

} // namespace

Result Generate(EVP_PKEY *privateKey, const Options &options) {
  Result r;
  if (privateKey == nullptr) {
    r.error = Error{Error::Kind::NoKey, "private key cannot be nil", ""};
    return r;
  }
  std::string why;
  for (const auto &u : options.URIs) {
    if (!ParseUri(u, &why)) {
      r.error = Fail(Error::Kind::InvalidUri, "failed to parse URI " + u + ": ", why);
      return r;
    }
  }
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
  // Call this right after the failing step, because the reason is read from OpenSSL's error queue.
  auto failCreate = [&] {
    r.error = Fail(Error::Kind::CreateFailed, "failed to create CSR: ", OpenSslReason());
    return r;
  };
  // Version 1 of a signing request is encoded as 0.
  if (!req || X509_REQ_set_version(req.get(), 0) != 1) {
    return failCreate();
  }
  // The two branches differ in type, so the result is a temporary string, which the reference
  // keeps alive to the end of the function.
  const std::string &cn = options.CommonName.empty() ? kDefaultCommonName : options.CommonName;
  X509_NAME *name = X509_REQ_get_subject_name(req.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1,
                                 0) != 1 ||
      X509_REQ_set_pubkey(req.get(), privateKey) != 1) {
    return failCreate();
  }
  if (!options.URIs.empty()) {
    // Built as names, not as configuration text, so a URI can never add other entries.
    GENERAL_NAMES *names = sk_GENERAL_NAME_new_null();
    bool ok = names != nullptr;
    for (const auto &u : options.URIs) {
      GENERAL_NAME *gn = ok ? GENERAL_NAME_new() : nullptr;
      ASN1_IA5STRING *text = ok ? ASN1_IA5STRING_new() : nullptr;
      // Once ok is false, later rounds allocate nothing, and the frees below accept null.
      ok = gn != nullptr && text != nullptr &&
           ASN1_STRING_set(text, u.data(), static_cast<int>(u.size())) == 1;
      if (ok) {
        // The name now owns the text, so freeing the name frees both; a successful push then hands
        // the name to the list.
        GENERAL_NAME_set0_value(gn, GEN_URI, text);
        ok = sk_GENERAL_NAME_push(names, gn) > 0;
        if (!ok) {
          GENERAL_NAME_free(gn);
        }
      } else {
        GENERAL_NAME_free(gn);
        ASN1_IA5STRING_free(text);
      }
    }
    STACK_OF(X509_EXTENSION) *exts = ok ? sk_X509_EXTENSION_new_null() : nullptr;
    X509_EXTENSION *ext =
        exts != nullptr ? X509V3_EXT_i2d(NID_subject_alt_name, 0, names) : nullptr;
    ok = ext != nullptr && sk_X509_EXTENSION_push(exts, ext) > 0;
    // A failed push leaves the extension outside the stack, so freeing the stack would miss it.
    if (!ok) {
      X509_EXTENSION_free(ext);
    }
    // The request takes an encoded copy, so the stack and the names are freed on success and
    // failure alike.
    ok = ok && X509_REQ_add_extensions(req.get(), exts) == 1;
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    GENERAL_NAMES_free(names);
    if (!ok) {
      return failCreate();
    }
  }
  // Signing follows all other changes because the signature covers the subject, key and
  // extensions. Success returns the signature's length, hence the test against 0.
  if (X509_REQ_sign(req.get(), privateKey, Digest(options.Algorithm)) <= 0) {
    return failCreate();
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_X509_REQ(bio.get(), req.get()) != 1) {
    return failCreate();
  }
  char *data = nullptr;
  // The pointer refers to memory owned by the BIO, so the text is copied before the BIO is freed
  // on return.
  long len = BIO_get_mem_data(bio.get(), &data);
  r.pem.assign(data, static_cast<size_t>(len));
  return r;
}

} // namespace kiv::csr
