#include "app/bundle/mask.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "app/api/client_settings.h"
#include "app/config/secrets.h"
#include "app/engine/daemon/docker_conf.h"
#include "app/engine/rest/registry_auth.h"
#include "app/text/json.h"
#include "app/text/redact.h"
#include "app/text/url.h"

namespace kiv::bundle {

namespace {

using text::kRedacted;

std::string Base64(const std::string &in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                          reinterpret_cast<const unsigned char *>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// The installer's JSON files write "<", ">" and "&" as escapes; other JSON writers do not.
std::vector<std::string> JsonForms(const std::string &secret) {
  std::string plain = nlohmann::json(secret).dump();
  plain = plain.substr(1, plain.size() - 2);
  std::string installer = text::EscapeJsonMarkup(plain);
  return {plain, installer};
}

bool IsKeyChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
}

void MaskRange(std::string &line, size_t from, size_t to) {
  if (to > from) {
    line.replace(from, to - from, kRedacted);
  }
}

// Returns the end of a quoted string starting at `open` (the index of the closing quote, or the
// line's end when it is not closed).
size_t QuotedEnd(const std::string &line, size_t open) {
  char quote = line[open];
  for (size_t i = open + 1; i < line.size(); ++i) {
    if (line[i] == '\\') {
      ++i;
    } else if (line[i] == quote) {
      return i;
    }
  }
  return line.size();
}

// Masks the value starting at `at` of a line format (env, unit, TOML, YAML), where a secret's
// own quotes are not escaped: a quoted value runs to the last such quote of the line, an
// unquoted one to the last `closer` (the quote the whole assignment sits in), else to the end.
// Returns where scanning goes on.
size_t MaskValueAt(std::string &line, size_t at, char closer = '\0') {
  while (at < line.size() && line[at] == ' ') {
    ++at;
  }
  if (at >= line.size()) {
    return at;
  }
  // Structures and literals are no secret values: what they hold is masked on its own line.
  std::string_view word = std::string_view(line).substr(at, line.find_first_of(", ", at) - at);
  if (line[at] == '{' || line[at] == '[' || word == "null" || word == "true" || word == "false") {
    return at + word.size();
  }
  size_t from = at;
  size_t end = line.size();
  if (line[at] == '"' || line[at] == '\'') {
    from = at + 1;
    end = line.rfind(line[at]);
    if (end <= at) {
      end = line.size();
    }
  } else if (closer != '\0') {
    end = line.rfind(closer);
    if (end == std::string::npos || end < at) {
      end = line.size();
    }
  }
  if (end <= from) {
    return end + 1;
  }
  MaskRange(line, from, end);
  return from + kRedacted.size();
}

// KEY=value and KEY = value (env files, unit files, TOML, command lines).
void MaskAssignments(std::string &line) {
  for (size_t eq = line.find('='); eq != std::string::npos && eq < line.size();
       eq = line.find('=', eq + 1)) {
    size_t keyEnd = eq;
    while (keyEnd > 0 && line[keyEnd - 1] == ' ') {
      --keyEnd;
    }
    size_t keyStart = keyEnd;
    while (keyStart > 0 && IsKeyChar(line[keyStart - 1])) {
      --keyStart;
    }
    if (keyStart == keyEnd || eq + 1 >= line.size() || line[eq + 1] == '=') {
      continue;
    }
    if (text::IsCredentialPath(std::string_view(line).substr(keyStart, keyEnd - keyStart))) {
      char closer = keyStart > 0 && (line[keyStart - 1] == '"' || line[keyStart - 1] == '\'')
                        ? line[keyStart - 1]
                        : '\0';
      eq = MaskValueAt(line, eq + 1, closer);
      if (eq >= line.size()) {
        return;
      }
    }
  }
}

// "key": value anywhere in a line (JSON of any layout).
void MaskJsonMembers(std::string &line) {
  for (size_t open = line.find('"'); open != std::string::npos && open < line.size();) {
    size_t close = QuotedEnd(line, open);
    if (close >= line.size()) {
      return;
    }
    size_t colon = close + 1;
    while (colon < line.size() && line[colon] == ' ') {
      ++colon;
    }
    if (colon < line.size() && line[colon] == ':' &&
        text::IsCredentialPath(std::string_view(line).substr(open + 1, close - open - 1))) {
      size_t at = colon + 1;
      while (at < line.size() && line[at] == ' ') {
        ++at;
      }
      if (at < line.size() && line[at] == '"') {
        size_t end = QuotedEnd(line, at);
        if (end > at + 1) {
          MaskRange(line, at + 1, end);
          end = at + 1 + kRedacted.size();
        }
        open = line.find('"', end + 1);
        continue;
      }
      // A bare number is masked too; null, booleans, objects and lists are no secret values.
      size_t end = line.find_first_of(",}] ", at);
      std::string_view word = std::string_view(line).substr(
          at, end == std::string::npos ? std::string::npos : end - at);
      if (!word.empty() && (std::isdigit(static_cast<unsigned char>(word[0])) || word[0] == '-')) {
        MaskRange(line, at, at + word.size());
      }
    }
    open = line.find('"', close + 1);
  }
}

// key: value at the start of a line (YAML, HTTP headers), with an optional "- " and quotes.
void MaskLeadingKey(std::string &line) {
  size_t at = line.find_first_not_of(' ');
  if (at == std::string::npos) {
    return;
  }
  if (line.compare(at, 2, "- ") == 0) {
    at = line.find_first_not_of(' ', at + 2);
    if (at == std::string::npos) {
      return;
    }
  }
  bool quoted = line[at] == '"' || line[at] == '\'';
  size_t keyStart = quoted ? at + 1 : at;
  size_t keyEnd = keyStart;
  while (keyEnd < line.size() && IsKeyChar(line[keyEnd])) {
    ++keyEnd;
  }
  size_t colon = quoted && keyEnd < line.size() && line[keyEnd] == line[at] ? keyEnd + 1 : keyEnd;
  if (colon >= line.size() || line[colon] != ':' || keyEnd == keyStart ||
      (colon + 1 < line.size() && line[colon + 1] != ' ')) {
    return;
  }
  if (text::IsCredentialPath(std::string_view(line).substr(keyStart, keyEnd - keyStart))) {
    MaskValueAt(line, colon + 1);
  }
}

// The password of each scheme://user:password@host in the line, by the rule the logs use: the
// URL runs to the next blank or quote, and a password may hold a raw "/", "?" or "#".
void MaskUrlPasswords(std::string &line) {
  for (size_t sep = line.find("://"); sep != std::string::npos; sep = line.find("://", sep + 3)) {
    size_t start = line.find_last_of(" \t\"'<>`(=,", sep);
    start = start == std::string::npos ? 0 : start + 1;
    size_t end = line.find_first_of(" \t\"'<>`", sep + 3);
    if (end == std::string::npos) {
      end = line.size();
    }
    std::string url = line.substr(start, end - start);
    std::string masked = text::RedactUrl(url);
    if (masked != url) {
      line.replace(start, end - start, masked);
      sep = start + masked.find("://");
    }
  }
}

// "Bearer TOKEN" and "Basic LOGIN", as login headers and tools print them.
void MaskSchemes(std::string &line) {
  for (const char *scheme : {"Bearer ", "Basic ", "bearer ", "basic "}) {
    size_t len = std::char_traits<char>::length(scheme);
    for (size_t pos = line.find(scheme); pos != std::string::npos;
         pos = line.find(scheme, pos + 1)) {
      size_t from = pos + len;
      size_t to = line.find_first_of(" \t\"',;", from);
      if (to == std::string::npos) {
        to = line.size();
      }
      if (to > from && line.compare(from, to - from, kRedacted) != 0) {
        MaskRange(line, from, to);
      }
    }
  }
}

std::string MaskLine(std::string line) {
  MaskUrlPasswords(line);
  MaskSchemes(line);
  MaskJsonMembers(line);
  MaskLeadingKey(line);
  MaskAssignments(line);
  return line;
}

std::string MaskJsonValue(nlohmann::ordered_json &value, const std::string &name,
                          const std::vector<std::string> &secrets);

void MaskJsonTree(nlohmann::ordered_json &value, const std::string &name,
                  const std::vector<std::string> &secrets) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      MaskJsonTree(it.value(), it.key(), secrets);
    }
  } else if (value.is_array()) {
    for (auto &element : value) {
      MaskJsonTree(element, name, secrets);
    }
  } else if (value.is_string()) {
    value = MaskJsonValue(value, name, secrets);
  }
}

std::string MaskJsonValue(nlohmann::ordered_json &value, const std::string &name,
                          const std::vector<std::string> &secrets) {
  std::string text = value.get<std::string>();
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "token") {
    text = text::RedactToken(text);
  } else if (lower == "values") {
    text = text::RedactSetValue(text);
  } else if (text::IsCredentialPath(lower) && !text.empty()) {
    text = std::string(kRedacted);
  }
  return MaskText(text::RedactUrl(text), secrets);
}

} // namespace

std::vector<std::string> KnownSecretForms(const config::Configuration &cfg) {
  std::vector<std::string> secrets = {cfg.station.token, cfg.station.oneTimeToken,
                                      cfg.network.proxy.password, cfg.kiv.registryPassword};
  for (auto &secret : config::SetValueSecrets(cfg)) {
    secrets.push_back(std::move(secret));
  }
  std::vector<std::string> forms;
  for (const auto &s : secrets) {
    if (s.empty()) {
      continue;
    }
    for (const std::string &encoded : {text::EscapeUserinfo(s), api::PercentEncode(s)}) {
      forms.push_back(encoded);
      forms.push_back(engine::EscapeSystemdSpecifiers(encoded));
    }
    for (auto &json : JsonForms(s)) {
      forms.push_back(std::move(json));
    }
    // The compose file doubles "$" so that the tool does not read a variable.
    if (s.find('$') != std::string::npos) {
      std::string doubled;
      for (char c : s) {
        doubled += c == '$' ? "$$" : std::string(1, c);
      }
      forms.push_back(doubled);
    }
    forms.push_back(s);
  }
  const auto &proxy = cfg.network.proxy;
  if (!proxy.password.empty()) {
    forms.push_back(Base64(proxy.username + ":" + proxy.password));
  }
  if (!cfg.kiv.registryPassword.empty()) {
    forms.push_back(Base64(cfg.kiv.registryUsername + ":" + cfg.kiv.registryPassword));
    forms.push_back(engine::RegistryAuthHeader(cfg.kiv.registryUsername, cfg.kiv.registryPassword));
  }
  // The longest first: a secret inside another must not break the longer one's match.
  std::sort(forms.begin(), forms.end(),
            [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  return forms;
}

namespace {

// Where a private key's BEGIN marker ends in the line, searching from `from`; npos when none.
size_t PrivateKeyBegin(const std::string &line, size_t from) {
  for (size_t begin = line.find("-----BEGIN", from); begin != std::string::npos;
       begin = line.find("-----BEGIN", begin + 1)) {
    size_t close = line.find("-----", begin + 10);
    if (close == std::string::npos) {
      return std::string::npos;
    }
    // "-----BEGIN EC PRIVATE KEY-----": the marker's own words end in "PRIVATE KEY".
    if (std::string_view(line).substr(begin, close - begin).ends_with("PRIVATE KEY")) {
      return close + 5;
    }
  }
  return std::string::npos;
}

} // namespace

std::string MaskText(std::string_view text, const std::vector<std::string> &secrets) {
  std::string known = text::RedactSecrets(std::string(text), secrets);
  std::string out;
  out.reserve(known.size());
  bool inKey = false;
  size_t start = 0;
  while (start < known.size()) {
    size_t end = known.find('\n', start);
    bool hasEnd = end != std::string::npos;
    std::string line = known.substr(start, (hasEnd ? end : known.size()) - start);
    start = hasEnd ? end + 1 : known.size();
    if (inKey) {
      size_t keyEnd = line.find("-----END");
      if (keyEnd == std::string::npos) {
        continue;
      }
      line.erase(0, keyEnd);
      inKey = false;
    }
    // A key block may sit whole in one line (one-line PEM, or JSON with "\n" escapes): its body
    // goes there; a block that goes on past the line is cut until its END line.
    for (size_t body = PrivateKeyBegin(line, 0); body != std::string::npos;
         body = PrivateKeyBegin(line, body)) {
      size_t keyEnd = line.find("-----END", body);
      if (keyEnd == std::string::npos) {
        line.replace(body, std::string::npos, "\n" + std::string(kRedacted));
        inKey = true;
        break;
      }
      line.replace(body, keyEnd - body, kRedacted);
      body += kRedacted.size();
    }
    out += inKey ? MaskLine(line.substr(0, line.rfind('\n'))) + line.substr(line.rfind('\n'))
                 : MaskLine(std::move(line));
    if (hasEnd) {
      out += '\n';
    }
  }
  return out;
}

std::string MaskSavedInstallation(std::string_view text, const std::vector<std::string> &secrets) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(text, nullptr, false);
  if (doc.is_discarded()) {
    return MaskText(text, secrets);
  }
  MaskJsonTree(doc, "", secrets);
  return doc.dump(2) + "\n";
}

} // namespace kiv::bundle
