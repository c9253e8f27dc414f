/*
 * Splits image references into a name and a tag or digest by text position alone, without checking
 * that either part is well formed. Both public functions share one rule for telling a tag's colon
 * from a registry port's.
 */
#include "app/engine/rest/image_reference.h"

namespace kiv::engine {
namespace {

// Position of the tag's ":" or npos; a ":" before the last "/" belongs to a registry port.
size_t TagColon(const std::string &name) {
  // For "host:5000/app" the last colon is at 4 and the last slash at 9, so there is no tag.
  auto colon = name.rfind(':');
  if (colon == std::string::npos) {
    return colon;
  }
  auto slash = name.rfind('/');
  if (slash != std::string::npos && slash > colon) {
    return std::string::npos;
  }
  return colon;
}

} // namespace

ImageReference SplitImageReference(const std::string &reference) {
  ImageReference r;
  // The digest is cut off first because it holds a colon itself. "host:5000/app:1@sha256:ab" gives
  // the tag "sha256:ab" and the name "host:5000/app"; the tag "1" is dropped.
  auto at = reference.find('@');
  if (at != std::string::npos) {
    r.tag = reference.substr(at + 1);
    r.name = ImageRepository(reference.substr(0, at));
    return r;
  }
  auto colon = TagColon(reference);
  if (colon == std::string::npos) {
    r.name = reference;
    r.tag = "latest";
  } else {
    r.name = reference.substr(0, colon);
    r.tag = reference.substr(colon + 1);
  }
  return r;
}

std::string ImageRepository(const std::string &reference) {
  std::string name = reference.substr(0, reference.find('@'));
  auto colon = TagColon(name);
  return colon == std::string::npos ? name : name.substr(0, colon);
}

} // namespace kiv::engine
