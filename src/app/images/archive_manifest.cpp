/*
 * Converts the list of archived images to JSON text and back. ParseManifest accepts a list only
 * whole: one bad or repeated entry rejects the document.
 */
#include "app/images/archive_manifest.h"

#include <nlohmann/json.hpp>

#include "app/engine/rest/json.h"

namespace kiv::images {

using nlohmann::json;

std::string ManifestJson(const ArchiveManifest &manifest) {
  // Starts as an array so that an empty list is written as [], which ParseManifest accepts, and
  // not as null.
  json images = json::array();
  for (const auto &image : manifest.images) {
    images.push_back(json{{"reference", image.reference}, {"digest", image.digest}});
  }
  json doc{{"installerVersion", manifest.installerVersion}, {"images", images}};
  return doc.dump(2) + "\n";
}

std::optional<ArchiveManifest> ParseManifest(const std::string &text, std::string *why) {
  // With exceptions turned off, malformed text yields a discarded value, which the next check
  // turns into a reason.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    *why = "it is not a JSON object";
    return std::nullopt;
  }
  ArchiveManifest manifest;
  manifest.installerVersion = engine::StringMember(doc, "installerVersion");
  const json *images = engine::Member(doc, "images");
  if (images == nullptr || !images->is_array()) {
    *why = "it has no list of images";
    return std::nullopt;
  }
  for (const json &entry : *images) {
    ArchivedImage image{engine::StringMember(entry, "reference"),
                        engine::StringMember(entry, "digest")};
    // The length is 7 for "sha256:" plus 64 hex digits, 71 in all.
    if (image.reference.empty() || !image.digest.starts_with("sha256:") ||
        image.digest.size() != 7 + 64) {
      *why = "an image entry lacks its reference or its sha256 digest";
      return std::nullopt;
    }
    // References are compared as exact text, and the first repeat ends the parse.
    for (const auto &earlier : manifest.images) {
      if (earlier.reference == image.reference) {
        *why = "it lists " + image.reference + " twice";
        return std::nullopt;
      }
    }
    manifest.images.push_back(std::move(image));
  }
  return manifest;
}

} // namespace kiv::images
