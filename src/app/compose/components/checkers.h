#pragma once

#include <string>

namespace kiv::compose {

/// Validates a value change before a component stores it.
class CheckValueInterface {
public:
  virtual ~CheckValueInterface() = default;
  /// Returns whether the raw value text may be stored under the value path; logs its refusal.
  virtual bool CheckValue(const std::string &path, const std::string &value) const = 0;
};

/// Common base of the component checkers.
class ComponentChecker : public CheckValueInterface {
public:
  /// Returns the path without its first segment ("redis.configuration.aof" gives
  /// "configuration.aof").
  static std::string getSubPath(const std::string &path);
};

/// Accepts only "no", "false", "yes" or "true" for `configuration.aof`.
class RedisChecker : public ComponentChecker {
public:
  bool CheckValue(const std::string &path, const std::string &value) const override;
};

/// Accepts only "0" or "1" for `replicas`: the browser agent cannot scale.
class WebdriverChecker : public ComponentChecker {
public:
  bool CheckValue(const std::string &path, const std::string &value) const override;
};

/// Accepts empty text or an IPv4/IPv6 prefix in CIDR notation for `subnet`, and only "true" or
/// "false" for `ipv6`.
class NetworksChecker : public ComponentChecker {
public:
  bool CheckValue(const std::string &path, const std::string &value) const override;
};

/// Checks CIDR notation (address "/" prefix length); false with the parser's reason otherwise.
bool ParseCidr(const std::string &text, std::string &error);

} // namespace kiv::compose
