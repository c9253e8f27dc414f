#include "app/images/tar_reader.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

namespace kiv::images {

namespace {

constexpr size_t kBlock = 512;

// An open file read from start to end, remembering where it is.
class Reader {
public:
  explicit Reader(int fd) : fd_(fd) {}
  ~Reader() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Reader(const Reader &) = delete;
  Reader &operator=(const Reader &) = delete;

  // Reads up to `n` bytes; returns how many came (fewer only at the end of the file), or -1.
  ssize_t ReadFull(char *buf, size_t n) {
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(fd_, buf + got, n - got);
      if (r < 0 && errno == EINTR) {
        continue;
      }
      if (r < 0) {
        return -1;
      }
      if (r == 0) {
        break;
      }
      got += static_cast<size_t>(r);
    }
    offset_ += got;
    return static_cast<ssize_t>(got);
  }
  uint64_t Offset() const { return offset_; }

private:
  int fd_;
  uint64_t offset_ = 0;
};

std::string Hex(const unsigned char *data, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

// Text of a NUL-terminated or full-width header field.
std::string Field(const char *field, size_t width) {
  return std::string(field, strnlen(field, width));
}

// Numeric field: octal text, or the base-256 form (high bit set) for values octal cannot hold.
std::optional<uint64_t> Number(const char *field, size_t width) {
  const auto *bytes = reinterpret_cast<const unsigned char *>(field);
  if (bytes[0] & 0x80) {
    uint64_t value = bytes[0] & 0x7f;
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
  bool any = false;
  for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i) {
    value = value * 8 + static_cast<uint64_t>(field[i] - '0');
    any = true;
  }
  for (; i < width; ++i) {
    if (field[i] != ' ' && field[i] != '\0') {
      return std::nullopt;
    }
  }
  return any ? std::optional<uint64_t>(value) : std::optional<uint64_t>(0);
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

std::string Clean(std::string name) {
  while (name.starts_with("./")) {
    name.erase(0, 2);
  }
  while (name.size() > 1 && name.back() == '/') {
    name.pop_back();
  }
  return name;
}

// Values of a pax extended header: "LEN key=value\n" records.
void ReadPax(const std::string &data, std::string *path, std::string *link,
             std::optional<uint64_t> *size) {
  size_t at = 0;
  while (at < data.size()) {
    size_t space = data.find(' ', at);
    if (space == std::string::npos) {
      return;
    }
    size_t len = std::strtoull(data.c_str() + at, nullptr, 10);
    if (len == 0 || at + len > data.size()) {
      return;
    }
    std::string record = data.substr(space + 1, at + len - space - 2);
    size_t eq = record.find('=');
    if (eq != std::string::npos) {
      std::string key = record.substr(0, eq);
      std::string value = record.substr(eq + 1);
      if (key == "path") {
        *path = value;
      } else if (key == "linkpath") {
        *link = value;
      } else if (key == "size") {
        *size = std::strtoull(value.c_str(), nullptr, 10);
      }
    }
    at += len;
  }
}

std::string Normalize(const std::string &dir, const std::string &target) {
  std::string joined = target.starts_with('/') ? target.substr(1) : dir + target;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= joined.size()) {
    size_t end = joined.find('/', start);
    std::string part = joined.substr(start, end == std::string::npos ? end : end - start);
    if (part == "..") {
      if (!parts.empty()) {
        parts.pop_back();
      }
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
  return out;
}

} // namespace

const TarMember *TarIndex::Find(const std::string &path) const {
  std::string want = Clean(path);
  // A few hops at most: a loop of links names nothing.
  for (int hop = 0; hop < 8; ++hop) {
    const TarMember *found = nullptr;
    for (const auto &m : members) {
      if (m.name == want) {
        found = &m; // the last member of a name wins, as when the archive is unpacked
      }
    }
    if (found == nullptr) {
      return nullptr;
    }
    if (found->type == '0') {
      return found;
    }
    if (found->type == '2') {
      size_t slash = found->name.rfind('/');
      want = Normalize(slash == std::string::npos ? "" : found->name.substr(0, slash + 1),
                       found->linkTarget);
    } else if (found->type == '1') {
      want = Clean(found->linkTarget);
    } else {
      return nullptr;
    }
  }
  return nullptr;
}

std::optional<TarIndex> ReadTarIndex(const std::string &path, std::string *why) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *why = std::strerror(errno);
    return std::nullopt;
  }
  Reader in(fd);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md) {
    *why = "cannot start a digest";
    return std::nullopt;
  }
  TarIndex index;
  std::string longName, longLink, paxPath, paxLink;
  std::optional<uint64_t> paxSize;
  std::vector<char> buf(1 << 20);
  std::array<char, kBlock> header{};
  for (;;) {
    uint64_t at = in.Offset();
    ssize_t got = in.ReadFull(header.data(), kBlock);
    if (got < 0) {
      *why = std::strerror(errno);
      return std::nullopt;
    }
    if (got == 0) {
      *why = "it ends without the end-of-archive marker (cut short?)";
      return std::nullopt;
    }
    if (static_cast<size_t>(got) < kBlock) {
      *why = "it ends inside the header at byte " + std::to_string(at);
      return std::nullopt;
    }
    if (std::all_of(header.begin(), header.end(), [](char c) { return c == '\0'; })) {
      index.endOffset = at;
      return index;
    }
    if (!ChecksumMatches(header)) {
      *why = "the header at byte " + std::to_string(at) + " is damaged";
      return std::nullopt;
    }
    auto size = Number(header.data() + 124, 12);
    if (!size) {
      *why = "the header at byte " + std::to_string(at) + " has no readable size";
      return std::nullopt;
    }
    TarMember m;
    m.type = header[156] == '\0' ? '0' : header[156];
    std::string name = Field(header.data(), 100);
    if (std::memcmp(header.data() + 257, "ustar", 5) == 0 && header[345] != '\0') {
      name = Field(header.data() + 345, 155) + "/" + name;
    }
    m.linkTarget = Field(header.data() + 157, 100);
    m.size = paxSize.value_or(*size);
    m.dataOffset = in.Offset();
    const bool extension = m.type == 'x' || m.type == 'g' || m.type == 'L' || m.type == 'K';
    const bool regular = m.type == '0' || m.type == '7';
    // Links and directories carry no content whatever their size field says.
    uint64_t content = (regular || extension) ? m.size : 0;
    std::string extensionData;
    if (regular) {
      EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
    }
    uint64_t left = content;
    while (left > 0) {
      size_t chunk = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
      ssize_t r = in.ReadFull(buf.data(), chunk);
      if (r < 0) {
        *why = std::strerror(errno);
        return std::nullopt;
      }
      if (static_cast<size_t>(r) < chunk) {
        *why = "it ends inside the member " + (name.empty() ? longName : name) + " (cut short?)";
        return std::nullopt;
      }
      if (regular) {
        EVP_DigestUpdate(md.get(), buf.data(), chunk);
      } else if (extensionData.size() < (1 << 20)) {
        extensionData.append(buf.data(), chunk);
      }
      left -= chunk;
    }
    size_t padding = static_cast<size_t>((kBlock - content % kBlock) % kBlock);
    if (padding > 0 && in.ReadFull(buf.data(), padding) != static_cast<ssize_t>(padding)) {
      *why = "it ends inside the member " + name + " (cut short?)";
      return std::nullopt;
    }
    if (m.type == 'L') {
      longName = extensionData.substr(0, extensionData.find('\0'));
      continue;
    }
    if (m.type == 'K') {
      longLink = extensionData.substr(0, extensionData.find('\0'));
      continue;
    }
    if (m.type == 'x') {
      ReadPax(extensionData, &paxPath, &paxLink, &paxSize);
      continue;
    }
    if (m.type == 'g') {
      continue;
    }
    if (regular) {
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      EVP_DigestFinal_ex(md.get(), digest, &len);
      m.sha256 = Hex(digest, len);
      m.type = '0';
    }
    m.name = Clean(!paxPath.empty() ? paxPath : !longName.empty() ? longName : name);
    if (!paxLink.empty() || !longLink.empty()) {
      m.linkTarget = !paxLink.empty() ? paxLink : longLink;
    }
    longName.clear();
    longLink.clear();
    paxPath.clear();
    paxLink.clear();
    paxSize.reset();
    index.members.push_back(std::move(m));
  }
}

std::optional<std::string> ReadTarMember(const std::string &path, const TarMember &member,
                                         std::string *why) {
  constexpr uint64_t kLimit = 64 << 20;
  if (member.size > kLimit) {
    *why = member.name + " is too large to read";
    return std::nullopt;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *why = std::strerror(errno);
    return std::nullopt;
  }
  std::string out(static_cast<size_t>(member.size), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t r = ::pread(fd, out.data() + got, out.size() - got,
                        static_cast<off_t>(member.dataOffset + got));
    if (r < 0 && errno == EINTR) {
      continue;
    }
    if (r <= 0) {
      *why = r < 0 ? std::strerror(errno) : member.name + " is cut short";
      ::close(fd);
      return std::nullopt;
    }
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  return out;
}

} // namespace kiv::images
