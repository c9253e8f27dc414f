#pragma once

#include <string>

namespace kiv::engine {

/// An image reference split into the name and the tag (or digest) it asks for.
struct ImageReference {
  std::string name; // everything before the tag or digest
  std::string tag;  // the tag, the digest ("sha256:...") or "latest" when none is given
};

/// Splits a reference: a digest follows "@", a tag follows the last ":" after the last "/".
ImageReference SplitImageReference(const std::string &reference);

/// Returns the reference without its tag, keeping a registry port such as "host:5000".
std::string ImageRepository(const std::string &reference);

} // namespace kiv::engine
