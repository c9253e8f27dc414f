/*
 * Picks the CA certificate file: a path set in the environment wins, otherwise the first candidate
 * that is a regular file.
 */
#include "app/host/system_roots.h"

#include <sys/stat.h>

#include <cstdlib>

namespace kiv::host {

// The release binary's libcurl carries Debian's path; a Rocky host keeps its bundle elsewhere.
const std::vector<std::string> kSystemRootFiles = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/ssl/cert.pem",
};

std::string FindSystemRoots(const char *certFileVariable,
                            const std::vector<std::string> &candidates) {
  if (certFileVariable != nullptr && *certFileVariable != '\0') {
    // Returned without a look at the disk, so a wrong setting is not replaced by a candidate.
    return certFileVariable;
  }
  for (const auto &path : candidates) {
    struct stat st;
    // stat follows links, so a link to a regular file qualifies.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      return path;
    }
  }
  return "";
}

const std::string &SystemRoots() {
  // Looked up once, on first use; later changes to the environment or disk have no effect.
  static const std::string roots = FindSystemRoots(std::getenv("SSL_CERT_FILE"));
  return roots;
}

} // namespace kiv::host
