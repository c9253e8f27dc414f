#pragma once

#include <string>
#include <vector>

namespace kiv::host {

/// Where distributions keep the system's CA bundle: Debian and Ubuntu, RHEL and its rebuilds
/// (two places), SUSE, Alpine.
extern const std::vector<std::string> kSystemRootFiles;

/// The system's CA bundle for TLS peers checked against the platform's roots: the file named by
/// `certFileVariable` (SSL_CERT_FILE, as OpenSSL and Go read it) when set, else the first of
/// `candidates` that is a regular file. Empty when none is found: the TLS library's own default
/// applies then.
std::string FindSystemRoots(const char *certFileVariable,
                            const std::vector<std::string> &candidates = kSystemRootFiles);

/// FindSystemRoots with SSL_CERT_FILE from the environment, looked up once per process.
const std::string &SystemRoots();

} // namespace kiv::host
