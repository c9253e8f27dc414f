/*
 * Opens an image archive under strict conditions and reads it through the one descriptor it then
 * holds. Open looks at the name first, opens it, and applies the same Refusal rules to the
 * descriptor, so the verdict holds for the file actually opened. ReadAt does the reading by
 * offset, and Sha256 builds on it and on LowerHex.
 */
#include "app/images/archive_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kiv::images {

namespace {

// The invoking user: the one sudo ran the installer for, else whoever runs it.
bool InvokingUser(uid_t uid) {
  if (uid == 0 || uid == ::getuid() || uid == ::geteuid()) {
    return true;
  }
  // sudo leaves the caller's user ID here as decimal text. The whole text must be a number: "1000"
  // matches user 1000, "1000x" matches nobody.
  const char *sudo = std::getenv("SUDO_UID");
  if (sudo == nullptr || *sudo == '\0') {
    return false;
  }
  char *end = nullptr;
  unsigned long value = std::strtoul(sudo, &end, 10);
  return *end == '\0' && static_cast<uid_t>(value) == uid;
}

// Judges the result of lstat as well as fstat. The file type comes first, so that a link or a
// device is named as such before its owner or mode is considered.
std::optional<std::string> Refusal(const struct stat &st) {
  if (S_ISLNK(st.st_mode)) {
    return "it is a symbolic link; give the file it points to";
  }
  if (S_ISFIFO(st.st_mode)) {
    return "it is a FIFO, not a regular file";
  }
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    return "it is a device, not a regular file";
  }
  if (S_ISDIR(st.st_mode)) {
    return "it is a directory, not a regular file";
  }
  if (!S_ISREG(st.st_mode)) {
    return "it is not a regular file";
  }
  if (!InvokingUser(st.st_uid)) {
    return "it belongs to user " + std::to_string(st.st_uid) +
           ", neither root nor the user who runs the installer";
  }
  // Mode 0644 has neither bit and passes; 0664 has the group's write bit and is refused.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "it can be written by its group or by others (chmod go-w)";
  }
  return std::nullopt;
}

} // namespace

// lstat describes a link itself, where stat would describe its target and hide the link from
// Refusal.
std::optional<std::string> ArchivePathRefusal(const std::string &path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return std::string(std::strerror(errno));
  }
  return Refusal(st);
}

std::unique_ptr<ArchiveFile> ArchiveFile::Open(const std::string &path, std::string *why) {
  if (auto refusal = ArchivePathRefusal(path)) {
    *why = *refusal;
    return nullptr;
  }
  // Non-blocking, so that a FIFO or a device put in the file's place meanwhile does not hold
  // the run; the checks below refuse it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *why =
        errno == ELOOP ? "it is a symbolic link; give the file it points to" : std::strerror(errno);
    return nullptr;
  }
  struct stat st {};
  std::optional<std::string> refusal;
  if (::fstat(fd, &st) != 0) {
    refusal = std::strerror(errno);
  } else {
    refusal = Refusal(st);
  }
  // Reads should block normally from here on, so only O_NONBLOCK is removed and the other flags
  // stay. An earlier refusal skips both calls and keeps its reason.
  int flags = refusal ? 0 : ::fcntl(fd, F_GETFL);
  if (!refusal && (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)) {
    refusal = std::strerror(errno);
  }
  if (refusal) {
    *why = *refusal;
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<ArchiveFile>(new ArchiveFile(path, fd, static_cast<uint64_t>(st.st_size)));
}

ArchiveFile::~ArchiveFile() {
  ::close(fd_);
}

// Hashes the size recorded at opening, in pieces of up to 1 MiB: a file of 2.5 MiB takes two full
// reads and one of half a MiB. Bytes appended since are left out, and an early end is an error.
std::optional<std::string> ArchiveFile::Sha256(std::string *why) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    *why = "cannot start a digest";
    return std::nullopt;
  }
  std::string buf(1 << 20, '\0');
  for (uint64_t at = 0; at < size_;) {
    ssize_t got =
        ReadAt(buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), size_ - at)), at);
    if (got <= 0) {
      *why = got < 0 ? std::strerror(errno) : "it shrank while it was read";
      return std::nullopt;
    }
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(got));
    at += static_cast<uint64_t>(got);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  return LowerHex(digest, len);
}

// The high four bits come first: 0xAF gives 10 and 15, written "af".
std::string LowerHex(const unsigned char *data, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

bool IsSha256Hex(const std::string &text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// pread leaves the descriptor's position alone, so reads at different offsets do not disturb each
// other. Short reads are continued until `n` bytes or the end; an error returns -1 even when some
// bytes had already arrived.
ssize_t ArchiveFile::ReadAt(char *buf, size_t n, uint64_t offset) const {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd_, buf + got, n - got, static_cast<off_t>(offset + got));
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
  return static_cast<ssize_t>(got);
}

} // namespace kiv::images
