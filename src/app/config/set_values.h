#pragma once

#include <string>
#include <utility>
#include <vector>

#include "app/config/configuration.h"

namespace kiv::config {

/// Splits a `--set` element at its first "=" into path and value; two empty texts when the
/// element has no "=" or starts with one.
std::pair<std::string, std::string> ValueFlagToPathValue(const std::string &element);

/// Returns true when any `--set` element contains the key followed by "=".
bool HasSetValue(const Configuration &cfg, const std::string &key);

/// Reads `--set` elements from a file, one a line (blank lines skipped), so that credential
/// values never stand on a command line that every user can read. The file must be a regular
/// root-owned file with one name, not a link, that neither group nor others can read.
bool ReadSetFile(const std::string &path, std::vector<std::string> *values, std::string *why);

} // namespace kiv::config
