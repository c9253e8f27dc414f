#pragma once

#include <openssl/evp.h>

#include <string>
#include <vector>

namespace kiv::csr {

/// The signature algorithm of a request; Default lets the key decide (ECDSA with SHA-256 for
/// P-256).
enum class SignatureAlgorithm { Default = 0, ECDSAWithSHA256, ECDSAWithSHA384, ECDSAWithSHA512 };

/// What goes into a certificate signing request.
struct Options {
  std::string CommonName;        // "synthetics-workload" when empty
  std::vector<std::string> URIs; // each becomes a URI subject alternative name
  SignatureAlgorithm Algorithm = SignatureAlgorithm::Default;
};

/// Why a request could not be made; `cause` is the wrapped error's text.
struct Error {
  enum class Kind { None, NoKey, InvalidUri, CreateFailed };
  Kind kind = Kind::None;
  std::string text;
  std::string cause;
  /// Returns true when this holds an error.
  explicit operator bool() const { return kind != Kind::None; }
};

/// A request in PEM, or the error.
struct Result {
  std::string pem;
  Error error;
};

/// Makes a PKCS #10 request signed with the key, in one "CERTIFICATE REQUEST" PEM block.
Result Generate(EVP_PKEY *privateKey, const Options &options);

} // namespace kiv::csr
