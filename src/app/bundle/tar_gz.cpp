#include "app/bundle/tar_gz.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace kiv::bundle {

namespace {

constexpr size_t kBlock = 512;
constexpr size_t kNameField = 100;
constexpr size_t kPrefixField = 155;

// Writes an octal number right-aligned in a field, NUL-terminated, as tar readers expect.
bool PutOctal(char *field, size_t width, uint64_t value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + (value & 7)));
    value >>= 3;
  } while (value != 0);
  if (digits.size() > width - 1) {
    return false;
  }
  std::memset(field, '0', width - 1);
  std::memcpy(field + (width - 1 - digits.size()), digits.data(), digits.size());
  field[width - 1] = '\0';
  return true;
}

bool SafeName(const std::string &name) {
  if (name.empty() || name.front() == '/') {
    return false;
  }
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    std::string_view part(name.data() + start,
                          (end == std::string::npos ? name.size() : end) - start);
    if (part.empty() || part == "..") {
      return false;
    }
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  return true;
}

// Splits a long name at a "/" so that the head fits the prefix field and the tail the name field.
bool SplitName(const std::string &name, std::string *prefix, std::string *tail) {
  if (name.size() <= kNameField) {
    prefix->clear();
    *tail = name;
    return true;
  }
  for (size_t slash = name.find('/'); slash != std::string::npos;
       slash = name.find('/', slash + 1)) {
    if (slash <= kPrefixField && name.size() - slash - 1 <= kNameField) {
      *prefix = name.substr(0, slash);
      *tail = name.substr(slash + 1);
      return true;
    }
  }
  return false;
}

} // namespace

std::optional<std::string> TarArchive(const std::vector<TarEntry> &entries, std::string *why) {
  std::string out;
  for (const auto &e : entries) {
    std::string prefix;
    std::string tail;
    if (!SafeName(e.name) || !SplitName(e.name, &prefix, &tail)) {
      *why = "cannot store the name \"" + e.name + "\" in a tar archive";
      return std::nullopt;
    }
    std::array<char, kBlock> h{};
    std::memcpy(h.data(), tail.data(), tail.size());
    bool fits = PutOctal(&h[100], 8, e.mode & 07777) && PutOctal(&h[108], 8, 0) &&
                PutOctal(&h[116], 8, 0) && PutOctal(&h[124], 12, e.content.size()) &&
                PutOctal(&h[136], 12, static_cast<uint64_t>(e.mtime < 0 ? 0 : e.mtime));
    if (!fits) {
      *why = "cannot store the size or time of \"" + e.name + "\" in a tar archive";
      return std::nullopt;
    }
    h[156] = '0'; // regular file
    std::memcpy(&h[257], "ustar", 6);
    std::memcpy(&h[263], "00", 2);
    std::memcpy(&h[265], "root", 4);
    std::memcpy(&h[297], "root", 4);
    std::memcpy(&h[345], prefix.data(), prefix.size());
    // The checksum is taken with its own field read as blanks.
    std::memset(&h[148], ' ', 8);
    unsigned sum = 0;
    for (char c : h) {
      sum += static_cast<unsigned char>(c);
    }
    std::snprintf(&h[148], 8, "%06o", sum);
    h[155] = ' ';
    out.append(h.data(), h.size());
    out += e.content;
    out.append((kBlock - e.content.size() % kBlock) % kBlock, '\0');
  }
  // Two zero blocks end the archive.
  out.append(2 * kBlock, '\0');
  return out;
}

std::optional<std::string> Gzip(std::string_view data, std::string *why) {
  z_stream zs{};
  // 16 above the window bits asks zlib for the gzip wrapper instead of the zlib one.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    *why = "cannot start the compression";
    return std::nullopt;
  }
  // zlib counts in 32 bits: the input goes in and the output comes out in pieces below that.
  constexpr size_t kPiece = size_t{1} << 30;
  std::string out;
  std::string buffer(size_t{1} << 20, '\0');
  size_t at = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (zs.avail_in == 0 && at < data.size()) {
      size_t n = std::min(kPiece, data.size() - at);
      zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data() + at));
      zs.avail_in = static_cast<uInt>(n);
      at += n;
    }
    zs.next_out = reinterpret_cast<Bytef *>(buffer.data());
    zs.avail_out = static_cast<uInt>(buffer.size());
    rc = deflate(&zs, at == data.size() ? Z_FINISH : Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      break;
    }
    out.append(buffer.data(), buffer.size() - zs.avail_out);
  }
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) {
    *why = "cannot compress the archive";
    return std::nullopt;
  }
  return out;
}

} // namespace kiv::bundle
