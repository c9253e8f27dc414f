/*
 * Builds the form of the command line that may be logged, working on the raw arguments before the
 * parser has bound them. Each argument is looked up in a table of maskers, by its whole text when
 * the value follows as the next argument, or by its leading part when the value is attached. The
 * secrets found on the way are collected and masked once more across the joined line, followed by
 * those the configuration holds.
 */
#include "cmd/command_line.h"

#include <functional>
#include <map>

#include "app/config/secrets.h"
#include "app/config/set_values.h"
#include "app/text/redact.h"

namespace kiv::cmd {

namespace {

using ArgumentMasker = std::function<std::string(const std::string &)>;

// Ignores the value altogether, so that not even its length shows.
std::string MaskAll(const std::string &) {
  return std::string(text::kRedacted);
}

// Callers keep pointers to the maskers, which stay valid because the map is static and const. A
// flag with a secret value needs an entry for each of its spellings, short and long.
const std::map<std::string, ArgumentMasker> &ArgumentMaskers() {
  static const std::map<std::string, ArgumentMasker> maskers = {
      {"--token", [](const std::string &v) { return text::RedactToken(v); }},
      {"-t", [](const std::string &v) { return text::RedactToken(v); }},
      {"--one-time-token", MaskAll},
      {"-o", MaskAll},
      {"--proxy-password", MaskAll},
      {"--proxy", [](const std::string &v) { return text::RedactUrl(v); }},
      {"--set", [](const std::string &v) { return text::RedactSetValue(v); }},
  };
  return maskers;
}

// Finds the masker of an argument that carries its value itself: "--name=value" or "-tvalue".
const ArgumentMasker *AttachedMasker(const std::string &arg, std::string *name,
                                     std::string *value) {
  if (arg.rfind("--", 0) == 0) {
    size_t eq = arg.find('=');
    if (eq == std::string::npos) {
      return nullptr;
    }
    *name = arg.substr(0, eq + 1);
    *value = arg.substr(eq + 1);
    auto it = ArgumentMaskers().find(arg.substr(0, eq));
    return it == ArgumentMaskers().end() ? nullptr : &it->second;
  }
  // For "-tabc" the name is "-t" and the value "abc". A bare "-t" is too short to match here and
  // is found by the exact lookup in RedactedCommandLine.
  if (arg.size() > 2 && arg[0] == '-') {
    *name = arg.substr(0, 2);
    *value = arg.substr(2);
    auto it = ArgumentMaskers().find(*name);
    return it == ArgumentMaskers().end() ? nullptr : &it->second;
  }
  return nullptr;
}

// The secret a flag's value holds. The flags are not bound yet when the line is logged, so a
// stray word that repeats it is only known to be secret from here.
std::string SecretIn(const std::string &flag, const std::string &value) {
  // Prefixes are compared because an attached flag arrives with its "=", as in "--proxy=".
  // "--proxy-password" begins with "--proxy" too and has to be excluded, or its value would not be
  // collected.
  if (flag.rfind("--proxy", 0) == 0 && flag.rfind("--proxy-password", 0) != 0) {
    return ""; // the URL's password is masked in place
  }
  if (flag.rfind("--set", 0) == 0) {
    auto [path, setValue] = config::ValueFlagToPathValue(value);
    return text::IsCredentialPath(path) ? setValue : "";
  }
  return value;
}

} // namespace

std::string RedactedCommandLine(const config::Configuration &cfg,
                                const std::vector<std::string> &args) {
  std::vector<std::string> words;
  std::vector<std::string> secrets;
  const ArgumentMasker *pending = nullptr;
  std::string pendingFlag;
  for (const auto &arg : args) {
    std::string shown = arg;
    std::string name;
    std::string value;
    // Checked before the lookups, so the word after a secret flag is masked as its value even when
    // it looks like a flag itself.
    if (pending != nullptr) {
      shown = (*pending)(arg);
      secrets.push_back(SecretIn(pendingFlag, arg));
      pending = nullptr;
    } else if (auto it = ArgumentMaskers().find(arg); it != ArgumentMaskers().end()) {
      pending = &it->second;
      pendingFlag = arg;
    } else if (const ArgumentMasker *m = AttachedMasker(arg, &name, &value)) {
      shown = name + (*m)(value);
      secrets.push_back(SecretIn(name, value));
    }
    words.push_back(shown);
  }
  std::string line;
  for (const auto &word : words) {
    line += (line.empty() ? "" : " ") + word;
  }
  return config::RedactKnownSecrets(cfg, text::RedactSecrets(line, secrets));
}

} // namespace kiv::cmd
