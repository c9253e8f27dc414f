#include "app/images/archive_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>

#include "app/bundle/tar_gz.h"
#include "app/engine/rest/json.h"

namespace kiv::images {

namespace {

using nlohmann::json;

constexpr const char *kEngineManifest = "manifest.json";

// The digest a layer file must hash to: an OCI blob is named by its own digest, while the older
// layouts name layers freely and the image configuration lists their digests in order.
std::string ExpectedLayerDigest(const std::string &path, const json &config, size_t position) {
  constexpr std::string_view blob = "blobs/sha256/";
  if (path.starts_with(blob)) {
    return "sha256:" + path.substr(blob.size());
  }
  const json *rootfs = engine::Member(config, "rootfs");
  const json *diffIds = rootfs ? engine::Member(*rootfs, "diff_ids") : nullptr;
  if (diffIds == nullptr || !diffIds->is_array() || position >= diffIds->size() ||
      !(*diffIds)[position].is_string()) {
    return "";
  }
  return (*diffIds)[position].get<std::string>();
}

// The engine's manifest entry that tags the image, nullptr when none does.
const json *EntryFor(const json &engineManifest, const std::string &reference) {
  std::string want = ComparableReference(reference);
  for (const json &entry : engineManifest) {
    const json *tags = engine::Member(entry, "RepoTags");
    if (tags == nullptr || !tags->is_array()) {
      continue;
    }
    for (const json &tag : *tags) {
      if (tag.is_string() && ComparableReference(tag.get<std::string>()) == want) {
        return &entry;
      }
    }
  }
  return nullptr;
}

// An engine loads every image its manifest or an OCI index names, tagged as they say, whatever
// the installer's manifest lists: an image or a tag beyond it would reach the engine unchecked.
void CheckTags(const json &engineManifest, const std::set<std::string> &listed,
               std::vector<std::string> *faults) {
  std::set<std::string> seen;
  for (const json &entry : engineManifest) {
    const json *tags = engine::Member(entry, "RepoTags");
    if (tags == nullptr || !tags->is_array() || tags->empty()) {
      faults->push_back("the archive holds an untagged image (" +
                        engine::StringMember(entry, "Config") + ") its manifest does not list");
      continue;
    }
    for (const json &tag : *tags) {
      std::string name = tag.is_string() ? ComparableReference(tag.get<std::string>()) : "";
      if (!listed.contains(name)) {
        faults->push_back("the archive tags " + (tag.is_string() ? tag.get<std::string>() : "?") +
                          ", which its manifest does not list");
      } else if (!seen.insert(name).second) {
        faults->push_back("the archive tags " + tag.get<std::string>() + " twice");
      }
    }
  }
}

// A name made of 64 lowercase hex digits, as the engines name layers, configurations and blobs
// by their digests.
bool IsDigestHex(std::string_view name) {
  return name.size() == 64 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The members an engine writes for its own bookkeeping, whatever images the archive holds:
// Docker's and Podman's legacy layer directories ("<id>/VERSION", "<id>/json", "<id>/layer.tar"),
// OCI blobs (image manifests, indexes and configurations that manifest.json does not name), and
// the layout's own files.
bool EngineBookkeeping(const std::string &name) {
  static const std::set<std::string> fixed = {kEngineManifest, "repositories",  "index.json",
                                              "oci-layout",    kManifestMember, "blobs",
                                              "blobs/sha256"};
  if (fixed.contains(name)) {
    return true;
  }
  constexpr std::string_view blob = "blobs/sha256/";
  if (name.starts_with(blob)) {
    return IsDigestHex(std::string_view(name).substr(blob.size()));
  }
  const size_t slash = name.find('/');
  if (!IsDigestHex(std::string_view(name).substr(0, slash))) {
    return false;
  }
  const std::string rest = slash == std::string::npos ? "" : name.substr(slash + 1);
  return rest.empty() || rest == "VERSION" || rest == "json" || rest == "layer.tar";
}

// The members a reference reaches: the named one and every link on the way to its content.
void MarkReached(const TarIndex &index, const std::string &path, std::set<std::string> *reached) {
  auto name = NormalTarName(path);
  for (int hop = 0; name && hop < 8; ++hop) {
    reached->insert(*name);
    const TarMember *member = index.Member(*name);
    if (member == nullptr || (member->type != '1' && member->type != '2')) {
      return;
    }
    name = member->linkTarget;
  }
}

// A member that is neither the engine's bookkeeping nor reached from an image of the engine's
// manifest has no business in the archive: the engine ignores it, but another reader of the file
// may not.
void CheckForeignMembers(const TarIndex &index, const json &engineManifest,
                         std::vector<std::string> *faults) {
  std::set<std::string> reached;
  for (const json &entry : engineManifest) {
    MarkReached(index, engine::StringMember(entry, "Config"), &reached);
    const json *layers = engine::Member(entry, "Layers");
    for (const json &layer : layers && layers->is_array() ? *layers : json::array()) {
      if (layer.is_string()) {
        MarkReached(index, layer.get<std::string>(), &reached);
      }
    }
  }
  for (const auto &member : index.members) {
    if (!reached.contains(member.name) && !EngineBookkeeping(member.name)) {
      faults->push_back("the archive holds " + member.name +
                        ", which no image of its manifest needs");
    }
  }
}

void CheckOciIndex(const TarIndex &index, const std::set<std::string> &listed,
                   std::vector<std::string> *faults) {
  const TarMember *member = index.Find("index.json");
  if (member == nullptr) {
    return;
  }
  std::string why;
  auto text = ReadTarMember(*member, &why);
  json doc = text ? json::parse(*text, nullptr, false) : json();
  const json *manifests = doc.is_object() ? engine::Member(doc, "manifests") : nullptr;
  if (manifests == nullptr || !manifests->is_array()) {
    faults->push_back("the archive's index.json cannot be read");
    return;
  }
  std::set<std::string> seen;
  for (const json &entry : *manifests) {
    const json *annotations = engine::Member(entry, "annotations");
    std::string name =
        annotations ? engine::StringMember(*annotations, "io.containerd.image.name") : "";
    if (name.empty()) {
      faults->push_back("the archive's index.json names an image without a reference");
    } else if (!listed.contains(ComparableReference(name))) {
      faults->push_back("the archive's index.json names " + name +
                        ", which its manifest does not list");
    } else if (!seen.insert(ComparableReference(name)).second) {
      faults->push_back("the archive's index.json names " + name + " twice");
    }
  }
}

// Why one image is not whole in the archive; empty when it is.
std::string ImageFault(const TarIndex &index, const json &entry, const ArchivedImage &image) {
  std::string configPath = engine::StringMember(entry, "Config");
  const TarMember *configMember = index.Find(configPath);
  if (configMember == nullptr) {
    return "its configuration " + configPath + " is missing";
  }
  if ("sha256:" + configMember->sha256 != image.digest) {
    return "its configuration does not match the digest " + image.digest;
  }
  std::string why;
  auto configText = ReadTarMember(*configMember, &why);
  json config = configText ? json::parse(*configText, nullptr, false) : json();
  if (!config.is_object()) {
    return "its configuration cannot be read" + (why.empty() ? "" : ": " + why);
  }
  const json *layers = engine::Member(entry, "Layers");
  if (layers == nullptr || !layers->is_array()) {
    return "its list of layers is missing";
  }
  for (size_t i = 0; i < layers->size(); ++i) {
    std::string layerPath = (*layers)[i].is_string() ? (*layers)[i].get<std::string>() : "";
    const TarMember *layer = index.Find(layerPath);
    if (layer == nullptr) {
      return "its layer " + layerPath + " is missing";
    }
    if ("sha256:" + layer->sha256 != ExpectedLayerDigest(layerPath, config, i)) {
      return "its layer " + layerPath + " does not match its digest";
    }
  }
  return "";
}

} // namespace

std::string ComparableReference(const std::string &reference) {
  std::string ref = reference;
  for (std::string_view prefix : {"docker.io/", "index.docker.io/"}) {
    if (ref.starts_with(prefix)) {
      ref.erase(0, prefix.size());
      break;
    }
  }
  if (ref.starts_with("library/")) {
    ref.erase(0, 8);
  }
  return ref;
}

std::vector<std::string> CheckImages(const TarIndex &index, const ArchiveManifest &manifest) {
  std::vector<std::string> faults;
  const TarMember *member = index.Find(kEngineManifest);
  std::string why;
  auto text = member ? ReadTarMember(*member, &why) : std::nullopt;
  json engineManifest = text ? json::parse(*text, nullptr, false) : json();
  if (!engineManifest.is_array()) {
    faults.push_back("the archive holds no readable " + std::string(kEngineManifest) +
                     " of the engine: it is no image archive");
    return faults;
  }
  std::set<std::string> listed;
  for (const auto &image : manifest.images) {
    listed.insert(ComparableReference(image.reference));
  }
  CheckTags(engineManifest, listed, &faults);
  CheckOciIndex(index, listed, &faults);
  CheckForeignMembers(index, engineManifest, &faults);
  for (const auto &image : manifest.images) {
    const json *entry = EntryFor(engineManifest, image.reference);
    if (entry == nullptr) {
      faults.push_back("image " + image.reference + " is not in the archive");
      continue;
    }
    if (std::string fault = ImageFault(index, *entry, image); !fault.empty()) {
      faults.push_back("image " + image.reference + " is damaged in the archive: " + fault);
    }
  }
  return faults;
}

ArchiveCheck CheckArchive(const ArchiveFile &file) {
  ArchiveCheck check;
  const std::string &path = file.Path();
  std::string why;
  auto index = ReadTarIndex(file, &why);
  if (!index) {
    check.faults.push_back("the image archive " + path + " cannot be read: " + why);
    return check;
  }
  const TarMember *member = index->Find(kManifestMember);
  auto text = member ? ReadTarMember(*member, &why) : std::nullopt;
  if (!text) {
    check.faults.push_back("the image archive " + path + " has no " + kManifestMember +
                           ": it was not written by images save");
    return check;
  }
  check.manifest = ParseManifest(*text, &why);
  if (!check.manifest) {
    check.faults.push_back("the image archive's " + std::string(kManifestMember) +
                           " cannot be read: " + why);
    return check;
  }
  check.faults = CheckImages(*index, *check.manifest);
  check.tarBytes = index->CheckedBytes();
  return check;
}

bool AppendMember(const std::string &path, uint64_t endOffset, const std::string &name,
                  const std::string &content, std::string *why) {
  auto tail = bundle::TarArchive({bundle::TarEntry{name, content, 0644, 0}}, why);
  if (!tail) {
    return false;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    *why = std::strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < tail->size()) {
    ssize_t w = ::pwrite(fd, tail->data() + done, tail->size() - done,
                         static_cast<off_t>(endOffset + done));
    if (w < 0 && errno == EINTR) {
      continue;
    }
    if (w <= 0) {
      *why = std::strerror(errno);
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(w);
  }
  // Whatever followed the old marker (a writer's padding) is no longer part of the archive.
  bool ok = ::ftruncate(fd, static_cast<off_t>(endOffset + tail->size())) == 0;
  if (!ok) {
    *why = std::strerror(errno);
  }
  if (::close(fd) != 0 && ok) {
    *why = std::strerror(errno);
    ok = false;
  }
  return ok;
}

} // namespace kiv::images
