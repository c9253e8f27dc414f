#include "app/config/redact.h"

#include <algorithm>

#include "app/config/text_util.h"
#include "app/config/url.h"

namespace kiv::config {

bool IsCredentialPath(std::string_view path) {
  static const char *const kWords[] = {"token", "password",   "passwd", "passphrase", "secret",
                                       "key",   "credential", "auth",   "cookie"};
  std::string lower = ToLower(path);
  return std::any_of(std::begin(kWords), std::end(kWords),
                     [&](const char *w) { return lower.find(w) != std::string::npos; });
}

std::string RedactSetValue(std::string_view element) {
  size_t eq = element.find('=');
  if (eq == std::string_view::npos || eq + 1 == element.size()) {
    return std::string(element);
  }
  if (!IsCredentialPath(element.substr(0, eq))) {
    return std::string(element);
  }
  return std::string(element.substr(0, eq + 1)) + std::string(kRedacted);
}

std::vector<std::string> RedactSetValues(const std::vector<std::string> &elements) {
  std::vector<std::string> out;
  out.reserve(elements.size());
  for (const auto &e : elements) {
    out.push_back(RedactSetValue(e));
  }
  return out;
}

std::string RedactUrl(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) {
    return std::string(url);
  }
  size_t start = sep + 3;
  std::string_view rest = url.substr(start);
  size_t authorityEnd = rest.find_first_of("/?#");
  size_t at = rest.substr(0, authorityEnd).rfind('@');
  if (at == std::string_view::npos) {
    // A password holding an unencoded "/", "?" or "#" ends the authority early; mask up to
    // the last "@" then, since showing too little beats showing the password.
    at = rest.rfind('@');
    if (at == std::string_view::npos) {
      return std::string(url);
    }
  }
  std::string_view info = rest.substr(0, at);
  size_t colon = info.find(':');
  if (colon == std::string_view::npos) {
    return std::string(url);
  }
  return std::string(url.substr(0, start)) + std::string(info.substr(0, colon + 1)) +
         std::string(kRedacted) + std::string(rest.substr(at));
}

std::string RedactToken(std::string_view token) {
  if (token.empty()) {
    return {};
  }
  size_t last = token.rfind('-');
  if (std::count(token.begin(), token.end(), '-') != 3 || last + 1 == token.size()) {
    return std::string(kRedacted);
  }
  return std::string(token.substr(0, last + 1)) + std::string(kRedacted);
}

std::string RedactSecrets(std::string text, const std::vector<std::string> &secrets) {
  for (const auto &secret : secrets) {
    if (secret.empty()) {
      continue;
    }
    for (const std::string &form : {secret, EscapeUserinfo(secret)}) {
      size_t pos = 0;
      while ((pos = text.find(form, pos)) != std::string::npos) {
        text.replace(pos, form.size(), kRedacted);
        pos += kRedacted.size();
      }
    }
  }
  return text;
}

std::string RedactKnownSecrets(const Configuration &cfg, std::string text) {
  return RedactSecrets(std::move(text), {cfg.station.token, cfg.station.oneTimeToken,
                                         cfg.network.proxy.password, cfg.kiv.registryPassword});
}

} // namespace kiv::config
