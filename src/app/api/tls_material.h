#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace kiv::api {

/// Returns how many certificates can be taken from a PEM text (blocks that do not parse are
/// skipped).
int CountPemCertificates(std::string_view pem);

/// Returns the certificates that can be taken from a PEM text, as PEM, skipping every block that
/// is not a certificate or does not parse; empty when there is none.
std::string UsablePemCertificates(std::string_view pem);

/// Checks that a certificate (with its chain) and a private key, both PEM, form a key pair;
/// false with a reason.
bool CheckKeyPair(std::string_view certPem, std::string_view keyPem, std::string *why);

/// Reads the not-after time of the first certificate of a PEM text; false when it does not parse.
bool FirstCertificateNotAfter(std::string_view pem, std::time_t &notAfter);

/// Returns the time in RFC 3339 form in UTC ("2006-01-02T15:04:05Z").
std::string Rfc3339(std::time_t t);

} // namespace kiv::api
