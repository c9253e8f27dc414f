#include "app/config/secrets.h"

#include "app/text/redact.h"

namespace kiv::config {

std::vector<std::string> SetValueSecrets(const Configuration &cfg) {
  std::vector<std::string> secrets;
  for (const auto *values : {&cfg.Values, &cfg.InstallationValues}) {
    for (const auto &element : *values) {
      size_t eq = element.find('=');
      if (eq == std::string::npos) {
        continue;
      }
      std::string value = element.substr(eq + 1);
      if (text::IsCredentialPath(element.substr(0, eq))) {
        secrets.push_back(value);
      } else if (std::string password = text::UrlPassword(value); !password.empty()) {
        secrets.push_back(password);
      }
    }
  }
  return secrets;
}

std::string RedactKnownSecrets(const Configuration &cfg, std::string text) {
  return text::RedactSecrets(std::move(text),
                             {cfg.station.token, cfg.station.oneTimeToken,
                              cfg.network.proxy.password, cfg.kiv.registryPassword});
}

} // namespace kiv::config
