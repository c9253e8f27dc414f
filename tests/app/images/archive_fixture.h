#pragma once

// Small image archives built in memory, laid out as the engines' save formats lay them out, so
// that the checks see every layout without an engine.

#include <openssl/evp.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/bundle/tar_gz.h"
#include "app/images/archive_check.h"
#include "app/images/archive_file.h"
#include "app/images/archive_manifest.h"
#include "app/images/tar_reader.h"
#include "app/images/tar_stream.h"

namespace kiv::images::testing {

inline std::string Sha256(const std::string &data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  std::string hex;
  char buf[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", digest[i]);
    hex += buf;
  }
  return hex;
}

/// The bytes compressed as an archive carried by hand would be, each compressor writing its own
/// integrity check (gzip's CRC, zstd's checksum).
inline std::string Compressed(const std::string &data, Compression compression) {
  if (compression == Compression::kGzip) {
    std::string why;
    return bundle::Gzip(data, &why).value_or("");
  }
  if (compression == Compression::kZstd) {
    ZSTD_CCtx *cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
    std::string out(ZSTD_compressBound(data.size()), '\0');
    size_t n = ZSTD_compress2(cctx, out.data(), out.size(), data.data(), data.size());
    ZSTD_freeCCtx(cctx);
    out.resize(ZSTD_isError(n) ? 0 : n);
    return out;
  }
  return data;
}

/// One raw tar member; the writer fills in the header's checksum.
struct RawMember {
  std::string name;
  std::string content;
  char type = '0';
  std::string link = "";
  std::string prefix = ""; // the header's name prefix field
  bool gnu = false;        // GNU magic instead of the POSIX one
};

/// Writes members as ustar headers and content, then `trailer` (normally the end marker).
inline std::string RawTar(const std::vector<RawMember> &members,
                          const std::string &trailer = std::string(1024, '\0')) {
  std::string out;
  for (const auto &m : members) {
    char h[512] = {};
    std::memcpy(h, m.name.data(), std::min<size_t>(m.name.size(), 100));
    std::snprintf(h + 100, 8, "%07o", 0644);
    std::snprintf(h + 108, 8, "%07o", 0);
    std::snprintf(h + 116, 8, "%07o", 0);
    std::snprintf(h + 124, 12, "%011lo", static_cast<unsigned long>(m.content.size()));
    std::snprintf(h + 136, 12, "%011o", 0);
    h[156] = m.type;
    std::memcpy(h + 157, m.link.data(), std::min<size_t>(m.link.size(), 100));
    std::memcpy(h + 257,
                m.gnu ? "ustar  "
                      : "ustar\0"
                        "00",
                8);
    std::memcpy(h + 345, m.prefix.data(), std::min<size_t>(m.prefix.size(), 155));
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) {
      sum += c;
    }
    std::snprintf(h + 148, 8, "%06o", sum);
    out.append(h, 512);
    out += m.content;
    out.append((512 - m.content.size() % 512) % 512, '\0');
  }
  return out + trailer;
}

/// Checks the archive at `path` as the install does, through one opened descriptor.
inline ArchiveCheck CheckFile(const std::string &path) {
  std::string why;
  auto file = ArchiveFile::Open(path, &why);
  if (!file) {
    ArchiveCheck refused;
    refused.faults.push_back(why);
    return refused;
  }
  return CheckArchive(*file);
}

/// Reads the tar index of the file at `path`.
inline std::optional<TarIndex> IndexFile(const std::string &path, std::string *why) {
  auto file = ArchiveFile::Open(path, why);
  return file ? ReadTarIndex(*file, why) : std::nullopt;
}

/// How an engine names the files of its save archive.
enum class Layout {
  Legacy, // Docker 20.10: "<id>.json", "<id>/layer.tar"
  Oci,    // Docker 25 and later: "blobs/sha256/<hex>" for configuration and layers
  Linked, // Podman: layers stored once as "<diffid>.tar", the manifest names links to them
};

/// One image of a fixture archive.
struct FixtureImage {
  std::string reference;
  std::vector<std::string> layers; // layer contents
};

/// An engine save archive of the images, optionally with the installer's manifest, as members
/// (so that tests can change them before writing).
struct FixtureArchive {
  std::vector<RawMember> members;
  ArchiveManifest manifest;

  std::string Bytes(const std::string &trailer = std::string(1024, '\0')) const {
    return RawTar(members, trailer);
  }
  RawMember *Member(const std::string &name) {
    for (auto &m : members) {
      if (m.name == name) {
        return &m;
      }
    }
    return nullptr;
  }
};

inline FixtureArchive MakeArchive(const std::vector<FixtureImage> &images, Layout layout,
                                  bool withManifest = true) {
  FixtureArchive a;
  a.manifest.installerVersion = "26.8.0";
  nlohmann::json engineManifest = nlohmann::json::array();
  std::vector<std::string> written;
  auto add = [&](const std::string &name, const std::string &content, char type = '0',
                 const std::string &link = "") {
    if (std::find(written.begin(), written.end(), name) == written.end()) {
      written.push_back(name);
      a.members.push_back({name, content, type, link});
    }
  };
  for (const auto &image : images) {
    nlohmann::json diffIds = nlohmann::json::array();
    for (const auto &layer : image.layers) {
      diffIds.push_back("sha256:" + Sha256(layer));
    }
    std::string config = nlohmann::json{{"architecture", "amd64"},
                                        {"config", {{"Labels", {{"ref", image.reference}}}}},
                                        {"rootfs", {{"type", "layers"}, {"diff_ids", diffIds}}}}
                             .dump();
    std::string id = Sha256(config);
    std::string configPath = layout == Layout::Oci ? "blobs/sha256/" + id : id + ".json";
    add(configPath, config);
    nlohmann::json layers = nlohmann::json::array();
    for (const auto &layer : image.layers) {
      std::string diff = Sha256(layer);
      switch (layout) {
      case Layout::Legacy:
        add(diff.substr(0, 12) + id.substr(0, 4) + "/layer.tar", layer);
        layers.push_back(diff.substr(0, 12) + id.substr(0, 4) + "/layer.tar");
        break;
      case Layout::Oci:
        add("blobs/sha256/" + diff, layer);
        layers.push_back("blobs/sha256/" + diff);
        break;
      case Layout::Linked:
        add(diff + ".tar", layer);
        add(diff.substr(0, 16) + "/layer.tar", "", '2', "../" + diff + ".tar");
        layers.push_back(diff.substr(0, 16) + "/layer.tar");
        break;
      }
    }
    engineManifest.push_back(
        {{"Config", configPath}, {"RepoTags", {image.reference}}, {"Layers", layers}});
    a.manifest.images.push_back({image.reference, "sha256:" + id});
  }
  add("manifest.json", engineManifest.dump());
  if (withManifest) {
    add(kManifestMember, ManifestJson(a.manifest));
  }
  return a;
}

/// Two images sharing their base layer, as a station's images do.
inline std::vector<FixtureImage> TwoImages() {
  return {{"127.0.0.2/kiv/redis:8", {"base layer", "redis layer"}},
          {"127.0.0.2/kiv/api:26.8.1", {"base layer", "api layer", "api config layer"}}};
}

} // namespace kiv::images::testing
