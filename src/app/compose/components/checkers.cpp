/*
 * Decides whether a new value text may be stored under a component's path. Each checker strips the
 * component name from the path, tests the keys it knows and accepts all other paths unexamined.
 * Comparisons are on the exact text, before any conversion to a number.
 */
#include "app/compose/components/checkers.h"

#include <arpa/inet.h>

#include "app/log/logger.h"

namespace kiv::compose {

// A path without a dot gives empty text, which matches none of the checked keys.
std::string ComponentChecker::getSubPath(const std::string &path) {
  auto dot = path.find('.');
  return dot == std::string::npos ? std::string() : path.substr(dot + 1);
}

bool RedisChecker::CheckValue(const std::string &path, const std::string &value) const {
  if (getSubPath(path) != "configuration.aof") {
    return true;
  }
  if (value == "no" || value == "false" || value == "yes" || value == "true") {
    return true;
  }
  kiv::log::Get().Error("aof can only be true/false or yes/no");
  return false;
}

bool WebdriverChecker::CheckValue(const std::string &path, const std::string &value) const {
  if (getSubPath(path) != "replicas") {
    return true;
  }
  // As text is compared, "01" is refused although it would convert to 1.
  if (value == "0" || value == "1") {
    return true;
  }
  kiv::log::Get().Error("webdriver cannot scale, replicas can only be 0 or 1");
  return false;
}

bool NetworksChecker::CheckValue(const std::string &path, const std::string &value) const {
  const std::string sub = getSubPath(path);
  if (sub == "ipv6") {
    // Written unquoted as the network's enable_ipv6, which the compose tools read as a boolean.
    if (value == "true" || value == "false") {
      return true;
    }
    kiv::log::Get().Error("ipv6 can only be true or false, not \"%s\"", value);
    return false;
  }
  // An empty subnet is accepted here, whereas an empty ipv6 value was already refused above.
  if (sub != "subnet" || value.empty()) {
    return true;
  }
  std::string reason;
  if (ParseCidr(value, reason)) {
    return true;
  }
  kiv::log::Get().Error("invalid subnet: %s", reason);
  return false;
}

bool ParseCidr(const std::string &text, std::string &error) {
  // The reason is set up front so that every early return carries it; success clears it at the
  // end.
  error = "invalid CIDR address: " + text;
  auto slash = text.find('/');
  if (slash == std::string::npos) {
    return false;
  }
  std::string address = text.substr(0, slash);
  std::string length = text.substr(slash + 1);
  // At most three digits and nothing else means that std::stoi below can neither throw nor
  // overflow nor yield a negative number.
  if (length.empty() || length.size() > 3 ||
      length.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  int bits = std::stoi(length);
  unsigned char buf[16];
  bool v4 = address.find(':') == std::string::npos;
  if (inet_pton(v4 ? AF_INET : AF_INET6, address.c_str(), buf) != 1) {
    return false;
  }
  if (bits > (v4 ? 32 : 128)) {
    return false;
  }
  error.clear();
  return true;
}

} // namespace kiv::compose
