#pragma once

#include <string>

#include "app/config/configuration.h"

namespace kiv::config {

/// Returns every serialized member of the record, and what a shared record points to, packed
/// into one text: equal texts mean equal serialized records. Far cheaper than encoding the record
/// as JSON, for telling whether something built from the record is still current.
std::string RecordFingerprint(const Configuration &cfg);

} // namespace kiv::config
