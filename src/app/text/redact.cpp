#include "app/text/redact.h"

#include <algorithm>
#include <cctype>

#include "app/text/text_util.h"
#include "app/text/url.h"

namespace kiv::text {

namespace {

// Splits a key into its words: at every character that is no letter or digit, and where a
// lower-case letter meets an upper-case one ("redisPass" is "redis" and "Pass").
std::vector<std::string> KeyWords(std::string_view key) {
  std::vector<std::string> words(1);
  for (size_t i = 0; i < key.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (std::isalnum(c) == 0) {
      words.emplace_back();
      continue;
    }
    if (i > 0 && std::isupper(c) != 0 &&
        std::islower(static_cast<unsigned char>(key[i - 1])) != 0) {
      words.emplace_back();
    }
    words.back() += static_cast<char>(std::tolower(c));
  }
  return words;
}

// Where the password of a URL's user information sits; false when it has none. A password
// holding an unencoded "/", "?" or "#" ends the authority early: it then runs to the last "@",
// since showing too little beats showing the password.
bool FindUrlPassword(std::string_view url, size_t *from, size_t *to) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) {
    return false;
  }
  size_t start = sep + 3;
  std::string_view rest = url.substr(start);
  size_t authorityEnd = rest.find_first_of("/?#");
  size_t at = rest.substr(0, authorityEnd).rfind('@');
  if (at == std::string_view::npos) {
    at = rest.rfind('@');
    if (at == std::string_view::npos) {
      return false;
    }
  }
  size_t colon = rest.substr(0, at).find(':');
  if (colon == std::string_view::npos) {
    return false;
  }
  *from = start + colon + 1;
  *to = start + at;
  return true;
}

} // namespace

bool IsCredentialPath(std::string_view path) {
  static const char *const kWords[] = {"token", "password",   "passwd", "passphrase", "secret",
                                       "key",   "credential", "auth",   "cookie"};
  std::string lower = ToLower(path);
  if (std::any_of(std::begin(kWords), std::end(kWords),
                  [&](const char *w) { return lower.find(w) != std::string::npos; })) {
    return true;
  }
  // Short forms only as whole words: "REDIS_PASS" and "dbPwd" are credentials, "bypass" is not.
  auto words = KeyWords(path);
  return std::any_of(words.begin(), words.end(),
                     [](const std::string &w) { return w == "pass" || w == "pwd"; });
}

std::string RedactSetValue(std::string_view element) {
  size_t eq = element.find('=');
  if (eq == std::string_view::npos || eq + 1 == element.size()) {
    return std::string(element);
  }
  if (!IsCredentialPath(element.substr(0, eq))) {
    // A URL value keeps its user but not the password: "popstats.url=https://u:pw@h".
    return std::string(element.substr(0, eq + 1)) + RedactUrl(element.substr(eq + 1));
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
  size_t from = 0;
  size_t to = 0;
  if (!FindUrlPassword(url, &from, &to)) {
    return std::string(url);
  }
  return std::string(url.substr(0, from)) + std::string(kRedacted) + std::string(url.substr(to));
}

std::string UrlPassword(std::string_view url) {
  size_t from = 0;
  size_t to = 0;
  return FindUrlPassword(url, &from, &to) ? std::string(url.substr(from, to - from)) : "";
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

} // namespace kiv::text
