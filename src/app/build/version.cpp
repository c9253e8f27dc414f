#include "app/build/version.h"

#include <algorithm>
#include <cctype>

#include "app/build/build_settings.h"

namespace kiv::build {

Info GetInfo() {
  const auto &s = Settings();
  std::string type = s.build;
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return Info{s.version, s.commit, s.date, type == "public"};
}

std::pair<std::string, std::string> GetApmApiPopstatsConfig() {
  return {Settings().apmApiGateway, Settings().apmApiToken};
}

} // namespace kiv::build
