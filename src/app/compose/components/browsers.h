#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/compose/components/config_source.h"

namespace kiv::compose {

/// One browser version the selenium proxy may start.
struct Browser {
  nlohmann::ordered_json Image; // expected to be the image reference text
  std::string Port;
  std::string Path;
  std::map<std::string, std::string> Tmpfs; // container path -> mount options
  int64_t ShmSize = 0;
  std::string Mem;
  std::string Cpu;
};

/// The versions of one browser and the one used by default.
struct BrowserFamily {
  std::string Default;
  std::map<std::string, Browser> Versions;
};

/// The catalogue content: Firefox and Chrome.
struct BrowserCatalogue {
  BrowserFamily Firefox;
  BrowserFamily Chrome;
};

/// Reads catalogue JSON, matching member names without regard to case and ignoring unknown
/// members; false with a reason when the text is not JSON or a member has the wrong type.
bool ParseBrowserCatalogue(std::string_view text, BrowserCatalogue &out, std::string &error);

/// Writes the catalogue as two-space indented JSON without a final line end; false on failure.
bool WriteBrowserCatalogue(const BrowserCatalogue &catalogue, std::string &out, std::string &error);

/// The browser catalogue built once from its carried template and the configuration.
class Browsers {
public:
  explicit Browsers(std::shared_ptr<const ConfigSource> config) : config_(std::move(config)) {}

  /// Builds the catalogue on first use; a failure is logged and retried by the next call.
  bool loadBrowsers();
  /// Returns the browsers file content; empty on any failure.
  std::string AsJson();
  /// Returns the image of every Firefox version, then of every Chrome version.
  std::vector<std::string> GetAllImages();
  /// Returns whether the catalogue has been built.
  bool Loaded() const { return loaded_; }
  /// Returns the catalogue content (empty until built).
  const BrowserCatalogue &Catalogue() const { return catalogue_; }

private:
  std::shared_ptr<const ConfigSource> config_;
  BrowserCatalogue catalogue_;
  bool loaded_ = false;
};

} // namespace kiv::compose
