#include "cmd/flag_types.h"

#include "app/config/config.h"
#include "app/text/text_util.h"

namespace kiv::cmd {

bool StagingFlag::Set(const std::string &text) {
  bool value = false;
  if (!text::ParseBool(text, &value)) {
    return false;
  }
  cfg_.type.staging = value;
  if (value) {
    // A failure has been logged as an error already; parsing goes on so that usage errors
    // are still reported.
    config::LoadStaging(cfg_);
  }
  return true;
}

std::string StagingFlag::String() const {
  return cfg_.type.staging ? "true" : "false";
}

bool StagingFlag::Get() const {
  return cfg_.type.staging;
}

bool HqFlag::Set(const std::string &text) {
  cfg_.type.hq = text;
  config::LoadHq(cfg_);
  return true;
}

std::string HqFlag::String() const {
  return cfg_.type.hq;
}

std::string HqFlag::Get() const {
  return cfg_.type.hq;
}

} // namespace kiv::cmd
