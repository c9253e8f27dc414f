#include "app/images/tar_reader.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

namespace kiv::images {

namespace {

constexpr size_t kBlock = 512;
// Go's reader refuses larger pax and long-name headers too.
constexpr uint64_t kMaxExtension = 1 << 20;
// GNU tar pads to a record of 10 KiB; the engines' writers not at all.
constexpr uint64_t kMaxTarTail = 1 << 20;

// The archive's tar read from start to end, remembering where it is.
class TarCursor {
public:
  explicit TarCursor(TarStream &stream) : stream_(stream) {}
  // Reads up to `n` bytes; returns how many came (fewer only at the end), or -1.
  ssize_t ReadFull(char *buf, size_t n) {
    ssize_t got = stream_.Read(buf, n);
    if (got > 0) {
      offset_ += static_cast<uint64_t>(got);
    }
    return got;
  }
  uint64_t Offset() const { return offset_; }
  const std::string &Error() const { return stream_.Error(); }

private:
  TarStream &stream_;
  uint64_t offset_ = 0;
};

// A JSON document, as far as its first byte tells: the only members the checks read whole.
bool LooksLikeDocument(const char *data, size_t n) {
  const char *end = data + n;
  const char *first =
      std::find_if(data, end, [](char c) { return !std::isspace(static_cast<unsigned char>(c)); });
  return first != end && (*first == '{' || *first == '[');
}

// Text of a NUL-terminated or full-width header field.
std::string Field(const char *field, size_t width) {
  return std::string(field, strnlen(field, width));
}

// Numeric field: octal text, or the base-256 form (high bit set) for values octal cannot hold.
std::optional<uint64_t> Number(const char *field, size_t width) {
  const auto *bytes = reinterpret_cast<const unsigned char *>(field);
  if (bytes[0] & 0x80) {
    if (bytes[0] & 0x40) {
      return std::nullopt; // negative
    }
    uint64_t value = bytes[0] & 0x3f;
    for (size_t i = 1; i < width; ++i) {
      if (value >> 56) {
        return std::nullopt;
      }
      value = (value << 8) | bytes[i];
    }
    return value;
  }
  uint64_t value = 0;
  size_t i = 0;
  while (i < width && field[i] == ' ') {
    ++i;
  }
  for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (value >> 60) {
      return std::nullopt;
    }
    value = value * 8 + static_cast<uint64_t>(field[i] - '0');
  }
  for (; i < width; ++i) {
    if (field[i] != ' ' && field[i] != '\0') {
      return std::nullopt;
    }
  }
  return value;
}

bool ChecksumMatches(const std::array<char, kBlock> &h) {
  auto stored = Number(h.data() + 148, 8);
  if (!stored) {
    return false;
  }
  uint64_t sum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
  }
  return sum == *stored;
}

bool AllZero(const std::array<char, kBlock> &h) {
  return std::all_of(h.begin(), h.end(), [](char c) { return c == '\0'; });
}

// The parts of a pax extended header that name or size the next member: "LEN key=value\n"
// records; false, with the reason, when a record is malformed or the member would be sparse.
struct Pax {
  std::optional<std::string> path, link;
  std::optional<uint64_t> size;
};

bool ReadPax(const std::string &data, Pax *pax, std::string *why) {
  size_t at = 0;
  while (at < data.size()) {
    size_t space = data.find(' ', at);
    size_t len = 0;
    auto [end, ec] = std::from_chars(data.data() + at, data.data() + data.size(), len);
    if (space == std::string::npos || ec != std::errc() || end != data.data() + space ||
        len <= space - at + 1 || at + len > data.size() || data[at + len - 1] != '\n') {
      *why = "a malformed pax record";
      return false;
    }
    std::string record = data.substr(space + 1, at + len - space - 2);
    size_t eq = record.find('=');
    if (eq == std::string::npos || eq == 0) {
      *why = "a malformed pax record";
      return false;
    }
    std::string key = record.substr(0, eq);
    std::string value = record.substr(eq + 1);
    if (key == "path") {
      pax->path = value;
    } else if (key == "linkpath") {
      pax->link = value;
    } else if (key == "size") {
      uint64_t size = 0;
      auto [e, c] = std::from_chars(value.data(), value.data() + value.size(), size);
      if (c != std::errc() || e != value.data() + value.size() || value.empty()) {
        *why = "a pax size that is no number";
        return false;
      }
      pax->size = size;
    } else if (key.starts_with("GNU.sparse.")) {
      *why = "a sparse member";
      return false;
    }
    at += len;
  }
  return true;
}

// The symbolic link's target as a path from the archive's root; nothing when it leaves it.
std::optional<std::string> ResolveLink(const std::string &linkName, const std::string &target) {
  if (target.empty() || target.starts_with('/')) {
    return std::nullopt;
  }
  size_t slash = linkName.rfind('/');
  std::string joined = slash == std::string::npos ? target : linkName.substr(0, slash + 1) + target;
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = joined.find('/', start);
    std::string part = joined.substr(start, end == std::string::npos ? end : end - start);
    if (part == "..") {
      if (parts.empty()) {
        return std::nullopt;
      }
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  std::string out;
  for (const auto &p : parts) {
    out += (out.empty() ? "" : "/") + p;
  }
  if (out.empty()) {
    return std::nullopt;
  }
  return out;
}

// What a member type is called in a refusal.
std::string TypeName(char type) {
  switch (type) {
  case '3':
    return "a character device";
  case '4':
    return "a block device";
  case '6':
    return "a FIFO";
  case 'S':
  case 'M':
    return "a GNU sparse or multi-volume member";
  case 'g':
    return "a global pax header";
  default:
    return "a member of the unknown type '" +
           (type >= 0x20 && type < 0x7f
                ? std::string(1, type)
                : "\\x" + LowerHex(reinterpret_cast<const unsigned char *>(&type), 1)) +
           "'";
  }
}

} // namespace

std::optional<std::string> NormalTarName(const std::string &name) {
  if (name.empty() || name.starts_with('/') || name.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t end = name.find('/', start);
    std::string part = name.substr(start, end == std::string::npos ? end : end - start);
    if (part == "..") {
      return std::nullopt;
    }
    if (!part.empty() && part != ".") {
      out += (out.empty() ? "" : "/") + part;
    }
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  if (out.empty()) {
    return std::nullopt;
  }
  return out;
}

const TarMember *TarIndex::Member(const std::string &path) const {
  auto it = byName.find(path);
  return it == byName.end() ? nullptr : &members[it->second];
}

const TarMember *TarIndex::Find(const std::string &path) const {
  auto want = NormalTarName(path);
  if (!want) {
    return nullptr;
  }
  // A few hops at most: a loop of links names nothing.
  for (int hop = 0; hop < 8; ++hop) {
    const TarMember *found = Member(*want);
    if (found == nullptr) {
      return nullptr;
    }
    if (found->type == '0') {
      return found;
    }
    if (found->type != '1' && found->type != '2') {
      return nullptr;
    }
    *want = found->linkTarget;
  }
  return nullptr;
}

std::optional<TarIndex> ReadTarIndex(const ArchiveFile &file, std::string *why) {
  auto stream = OpenTarStream(file, why);
  if (!stream) {
    return std::nullopt;
  }
  TarCursor in(*stream);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md) {
    *why = "cannot start a digest";
    return std::nullopt;
  }
  TarIndex index;
  index.compression = stream->Kind();
  uint64_t kept = 0;
  std::optional<std::string> longName, longLink;
  Pax pax;
  std::vector<char> buf(1 << 20);
  std::array<char, kBlock> header{};
  for (;;) {
    const uint64_t at = in.Offset();
    const std::string where = " at byte " + std::to_string(at);
    ssize_t got = in.ReadFull(header.data(), kBlock);
    if (got < 0) {
      *why = in.Error();
      return std::nullopt;
    }
    if (got == 0) {
      *why = "it ends without the end-of-archive marker (cut short?)";
      return std::nullopt;
    }
    if (static_cast<size_t>(got) < kBlock) {
      *why = "it ends inside the header" + where;
      return std::nullopt;
    }
    if (AllZero(header)) {
      // The marker is two empty blocks; one followed by a header is read differently by
      // different readers.
      got = in.ReadFull(header.data(), kBlock);
      if (got < 0) {
        *why = in.Error();
        return std::nullopt;
      }
      if (got != static_cast<ssize_t>(kBlock) || !AllZero(header)) {
        *why = "its end-of-archive marker" + where + " is incomplete";
        return std::nullopt;
      }
      if (longName || longLink || pax.path || pax.link || pax.size) {
        *why = "it ends with an extension header that names no member";
        return std::nullopt;
      }
      index.endOffset = at;
      // The engine never gets what follows the marker, but it is read to the end: a compressed
      // stream's own check (gzip's CRC, zstd's checksum) comes last, and no writer leaves more
      // than a record's padding there.
      uint64_t tail = 0;
      for (ssize_t r; (r = in.ReadFull(buf.data(), buf.size())) != 0;) {
        if (r < 0) {
          *why = in.Error();
          return std::nullopt;
        }
        tail += static_cast<uint64_t>(r);
        if (tail > kMaxTarTail) {
          *why = "more than " + std::to_string(kMaxTarTail >> 10) +
                 " KiB follow its end-of-archive marker";
          return std::nullopt;
        }
      }
      return index;
    }
    if (!ChecksumMatches(header)) {
      *why = "the header" + where + " is damaged";
      return std::nullopt;
    }
    auto headerSize = Number(header.data() + 124, 12);
    if (!headerSize) {
      *why = "the header" + where + " has no readable size";
      return std::nullopt;
    }
    const char type = header[156] == '\0' ? '0' : header[156];
    // Only the POSIX magic has a name prefix; GNU headers keep other fields there.
    const bool posix = std::memcmp(header.data() + 257,
                                   "ustar\0"
                                   "00",
                                   8) == 0;
    if (posix && std::memcmp(header.data() + 508, "tar\0", 4) == 0) {
      *why = "the header" + where + " is in the star format";
      return std::nullopt;
    }
    std::string rawName = Field(header.data(), 100);
    if (posix && header[345] != '\0') {
      rawName = Field(header.data() + 345, 155) + "/" + rawName;
    }
    const bool extension = type == 'x' || type == 'L' || type == 'K';
    const bool regular = type == '0' || type == '7';
    std::string shown = longName ? *longName : pax.path ? *pax.path : rawName;
    if (!extension && !regular && type != '5' && type != '1' && type != '2') {
      *why = "the member " + shown + " is " + TypeName(type) + ", which no image archive holds";
      return std::nullopt;
    }
    uint64_t size = (!extension && pax.size) ? *pax.size : *headerSize;
    if (!regular && !extension && size != 0) {
      *why = "the member " + shown + " has content although it is no regular file";
      return std::nullopt;
    }
    if (extension && size > kMaxExtension) {
      *why = "the extension header" + where + " is too large";
      return std::nullopt;
    }

    TarMember m;
    m.type = regular ? '0' : type;
    m.size = size;
    m.dataOffset = in.Offset();
    std::string extensionData;
    // Kept in memory for the checks: small JSON documents, up to a total, so that a compressed
    // archive, read once from start to end, needs no second look at them.
    bool keep = regular && size <= kMaxTarDocument && kept + size <= kMaxTarDocuments;
    if (regular) {
      EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
    }
    uint64_t left = size;
    while (left > 0) {
      size_t chunk = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
      ssize_t r = in.ReadFull(buf.data(), chunk);
      if (r < 0) {
        *why = in.Error();
        return std::nullopt;
      }
      if (static_cast<size_t>(r) < chunk) {
        *why = "it ends inside the member " + shown + " (cut short?)";
        return std::nullopt;
      }
      if (regular) {
        EVP_DigestUpdate(md.get(), buf.data(), chunk);
        keep = keep && (left < size || LooksLikeDocument(buf.data(), chunk));
        if (keep) {
          m.content.append(buf.data(), chunk);
        }
      } else {
        extensionData.append(buf.data(), chunk);
      }
      left -= chunk;
    }
    size_t padding = static_cast<size_t>((kBlock - size % kBlock) % kBlock);
    if (padding > 0) {
      ssize_t r = in.ReadFull(buf.data(), padding);
      if (r != static_cast<ssize_t>(padding)) {
        *why = r < 0 ? in.Error() : "it ends inside the member " + shown + " (cut short?)";
        return std::nullopt;
      }
    }
    if (keep) {
      m.kept = true;
      kept += size;
    } else {
      m.content.clear();
    }
    if (type == 'L') {
      longName = extensionData.substr(0, extensionData.find('\0'));
      continue;
    }
    if (type == 'K') {
      longLink = extensionData.substr(0, extensionData.find('\0'));
      continue;
    }
    if (type == 'x') {
      std::string fault;
      if (!ReadPax(extensionData, &pax, &fault)) {
        *why = "the pax header" + where + " holds " + fault;
        return std::nullopt;
      }
      continue;
    }

    // As Go's reader: a pax value wins over a GNU long name, which wins over the header.
    std::string name = pax.path ? *pax.path : longName ? *longName : rawName;
    std::string link = pax.link   ? *pax.link
                       : longLink ? *longLink
                                  : Field(header.data() + 157, 100);
    longName.reset();
    longLink.reset();
    pax = Pax{};
    if (type == '0' && name.ends_with('/')) {
      // Old readers take this for a directory and its content for the next headers.
      *why = "the member " + name + " is a regular file named like a directory";
      return std::nullopt;
    }
    if (name.size() > kMaxTarName) {
      *why = "the member " + name.substr(0, 64) + "... has a name longer than " +
             std::to_string(kMaxTarName) + " bytes";
      return std::nullopt;
    }
    auto normal = NormalTarName(name);
    if (!normal) {
      *why = "the member " + name + " has an absolute name or a \"..\" part";
      return std::nullopt;
    }
    m.name = *normal;
    if (m.type == '2') {
      auto target = link.size() <= kMaxTarName ? ResolveLink(m.name, link) : std::nullopt;
      if (!target) {
        *why = "the member " + m.name + " links outside the archive";
        return std::nullopt;
      }
      m.linkTarget = *target;
    } else if (m.type == '1') {
      auto target = link.size() <= kMaxTarName ? NormalTarName(link) : std::nullopt;
      if (!target || index.Member(*target) == nullptr) {
        *why = "the member " + m.name + " is a hard link to no earlier member";
        return std::nullopt;
      }
      m.linkTarget = *target;
    }
    if (regular) {
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      EVP_DigestFinal_ex(md.get(), digest, &len);
      m.sha256 = LowerHex(digest, len);
    }
    if (index.byName.contains(m.name)) {
      *why = "the member " + m.name + " comes twice";
      return std::nullopt;
    }
    if (index.members.size() >= kMaxTarMembers) {
      *why = "it has more than " + std::to_string(kMaxTarMembers) + " members";
      return std::nullopt;
    }
    index.byName.emplace(m.name, index.members.size());
    index.members.push_back(std::move(m));
  }
}

std::optional<std::string> ReadTarMember(const TarMember &member, std::string *why) {
  if (!member.kept) {
    *why = member.name + " is no JSON document of at most " +
           std::to_string(kMaxTarDocument >> 20) + " MiB (or beyond the " +
           std::to_string(kMaxTarDocuments >> 20) + " MiB of them that are read)";
    return std::nullopt;
  }
  return member.content;
}

} // namespace kiv::images
