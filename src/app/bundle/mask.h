#pragma once

// Masks what a support bundle carries off the host: the bundle goes to people who must see how
// the station is set up, never its credentials.

#include <string>
#include <string_view>
#include <vector>

#include "app/config/configuration.h"

namespace kiv::bundle {

/// Every form in which the configuration's secrets can show up in a file or a log: as written,
/// percent-encoded (also with "%" doubled, as a systemd unit holds it), JSON-escaped, and the
/// proxy's and the registry's logins as the Base64 of their login headers. The secrets are the
/// tokens, the passwords and the values of credential `--set` paths, saved or given.
std::vector<std::string> KnownSecretForms(const config::Configuration &cfg);

/// Masks free text (a log, an env or compose file, a daemon configuration): every known secret
/// form, the value of every key that names a credential (`KEY=value`, `key: value`,
/// `"key": "value"`), the password of every URL, Bearer and Basic credentials, and the body of
/// every private key block.
std::string MaskText(std::string_view text, const std::vector<std::string> &secrets);

/// Masks the saved installation as the installer shows it elsewhere: the installation token
/// keeps its station id, proxy URLs keep their user, credential `--set` values are hidden, and
/// everything else passes through `MaskText`. Text that is not JSON is masked as free text.
std::string MaskSavedInstallation(std::string_view text, const std::vector<std::string> &secrets);

} // namespace kiv::bundle
