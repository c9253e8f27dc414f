/*
 * Gives the tar inside an image archive as one run of bytes and, the other way, writes a tar
 * compressed to a descriptor. OpenTarStream matches the file's first bytes, builds the stream for
 * them and, for gzip and zstd, calls Start() before handing it out, since Read needs the decoder
 * set up. Each stream pulls file bytes through a FileCursor of its own; the decompressing ones
 * keep unread input and decoder state between Read calls. CompressTar sends pieces through zlib or
 * zstd to the descriptor and asks `stop` after each read.
 */
#include "app/images/tar_stream.h"

#include <unistd.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "app/host/atomic_file.h"

namespace kiv::images {

namespace {

constexpr size_t kCompressedPiece = 1 << 17;

// The file's bytes in order, read by offset through the shared descriptor.
class FileCursor {
public:
  explicit FileCursor(const ArchiveFile &file) : file_(file) {}
  // Reads the next piece into `buf`; how many bytes came (0 at the end), or -1.
  ssize_t Next(char *buf, size_t n) {
    ssize_t got = file_.ReadAt(buf, n, offset_);
    if (got > 0) {
      offset_ += static_cast<uint64_t>(got);
    }
    return got;
  }

private:
  // Held by reference: the ArchiveFile must outlive the cursor and the stream around it.
  const ArchiveFile &file_;
  uint64_t offset_ = 0;
};

class PlainTarStream : public TarStream {
public:
  explicit PlainTarStream(const ArchiveFile &file) : in_(file) {}
  ssize_t Read(char *buf, size_t n) override {
    ssize_t got = in_.Next(buf, n);
    if (got < 0) {
      error_ = std::strerror(errno);
    }
    return got;
  }
  Compression Kind() const override { return Compression::kNone; }

private:
  FileCursor in_;
};

class GzipTarStream : public TarStream {
public:
  explicit GzipTarStream(const ArchiveFile &file) : in_(file), piece_(kCompressedPiece) {}
  ~GzipTarStream() override {
    if (started_) {
      inflateEnd(&zs_);
    }
  }
  bool Start() {
    // 16 above the window bits: the gzip wrapper only, whose window is 32 KiB at most.
    started_ = inflateInit2(&zs_, 15 + 16) == Z_OK;
    return started_;
  }
  Compression Kind() const override { return Compression::kGzip; }

  ssize_t Read(char *buf, size_t n) override {
    zs_.next_out = reinterpret_cast<Bytef *>(buf);
    // zlib counts in uInt, so the size is capped at 1 GiB before the cast can cut it.
    zs_.avail_out = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
    const uInt want = zs_.avail_out;
    while (zs_.avail_out > 0 && !ended_) {
      if (zs_.avail_in == 0 && !eof_) {
        ssize_t got = in_.Next(piece_.data(), piece_.size());
        if (got < 0) {
          error_ = std::strerror(errno);
          return -1;
        }
        // An empty read leaves avail_in at 0, yet inflate still runs: it may hold output to hand
        // over.
        eof_ = got == 0;
        zs_.next_in = reinterpret_cast<Bytef *>(piece_.data());
        zs_.avail_in = static_cast<uInt>(got);
      }
      // Checked after the refill: avail_in is then 0 only at the end of the file, not merely
      // between two pieces.
      if (memberEnded_) {
        // gzip allows members one after the other; the stream ends with the file.
        if (zs_.avail_in == 0) {
          ended_ = true;
          break;
        }
        // Readies zlib for the next member's header; next_in and avail_in stay, so it starts at
        // the byte after the last member.
        inflateReset(&zs_);
        memberEnded_ = false;
      }
      int rc = inflate(&zs_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        // Not the end yet: the next pass, or the next Read if `buf` is full, looks for another
        // member.
        memberEnded_ = true;
      } else if (rc == Z_BUF_ERROR && zs_.avail_in == 0 && eof_) {
        // Z_BUF_ERROR only says nothing could move; with the file used up and the member not
        // ended, the rest is not there.
        error_ = "the gzip stream is cut short";
        return -1;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        error_ = std::string("the gzip stream is damaged (") +
                 (zs_.msg != nullptr ? zs_.msg : "zlib error " + std::to_string(rc)) + ")";
        return -1;
      }
    }
    return static_cast<ssize_t>(want - zs_.avail_out);
  }

private:
  FileCursor in_;
  std::vector<char> piece_;
  z_stream zs_{};
  bool started_ = false, eof_ = false, memberEnded_ = false, ended_ = false;
};

class ZstdTarStream : public TarStream {
public:
  explicit ZstdTarStream(const ArchiveFile &file)
      : in_(file), piece_(ZSTD_DStreamInSize()), dctx_(ZSTD_createDCtx()) {}
  ~ZstdTarStream() override { ZSTD_freeDCtx(dctx_); }
  bool Start() {
    return dctx_ != nullptr &&
           !ZSTD_isError(ZSTD_DCtx_setParameter(dctx_, ZSTD_d_windowLogMax, kMaxZstdWindowLog));
  }
  Compression Kind() const override { return Compression::kZstd; }

  ssize_t Read(char *buf, size_t n) override {
    ZSTD_outBuffer out{buf, n, 0};
    while (out.pos < out.size && !ended_) {
      // Called with no new input too: the decoder may hold output from the last call.
      const size_t inBefore = input_.pos, outBefore = out.pos;
      size_t rc = ZSTD_decompressStream(dctx_, &out, &input_);
      if (ZSTD_isError(rc)) {
        // The limit set in Start() shows as this error code; (1u << 27) >> 20 gives 128 in the
        // message.
        error_ = ZSTD_getErrorCode(rc) == ZSTD_error_frameParameter_windowTooLarge
                     ? "the zstd stream asks for a window larger than " +
                           std::to_string((1u << kMaxZstdWindowLog) >> 20) + " MiB"
                     : std::string("the zstd stream is damaged (") + ZSTD_getErrorName(rc) + ")";
        return -1;
      }
      // 0: the frame is whole; anything else: the decoder waits for more of it. A call that
      // moved nothing (after a whole frame it asks for the next one's header) does not count.
      if (input_.pos != inBefore || out.pos != outBefore) {
        inFrame_ = rc != 0;
      }
      // A full `out` ends the loop, and leftover input is decoded first. Past this test `out` has
      // room and the input is used up, so the decoder has nothing more to hand over and piece_ may
      // be overwritten.
      if (out.pos == out.size || input_.pos < input_.size) {
        continue;
      }
      if (eof_) {
        // Between frames the end of the file is a proper end; inside one it is a cut.
        if (inFrame_) {
          error_ = "the zstd stream is cut short";
          return -1;
        }
        ended_ = true;
        break;
      }
      ssize_t got = in_.Next(piece_.data(), piece_.size());
      if (got < 0) {
        error_ = std::strerror(errno);
        return -1;
      }
      eof_ = got == 0;
      input_ = ZSTD_inBuffer{piece_.data(), static_cast<size_t>(got), 0};
    }
    return static_cast<ssize_t>(out.pos);
  }

private:
  FileCursor in_;
  std::vector<char> piece_;
  ZSTD_DCtx *dctx_;
  // Points into piece_ and keeps its position between Read calls, so bytes left when `buf` filled
  // up are decoded next time.
  ZSTD_inBuffer input_{nullptr, 0, 0};
  bool eof_ = false, ended_ = false, inFrame_ = false;
};

// The length is tested first, so a 3-byte file never matches the 4-byte zstd magic.
bool StartsWith(const unsigned char *head, size_t got, std::initializer_list<unsigned char> magic) {
  return got >= magic.size() && std::equal(magic.begin(), magic.end(), head);
}

// One deflate stream over the whole tar. Failures leave the loops through `ok` rather than a
// return, so deflateEnd runs whenever deflateInit2 succeeded.
bool GzipInto(const ArchiveFile &tar, int fd, const std::function<bool()> &stop, std::string *why) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    *why = "cannot start the gzip compression";
    return false;
  }
  std::vector<char> in(kCompressedPiece), out(kCompressedPiece);
  FileCursor cursor(tar);
  bool ok = true;
  for (bool last = false; ok && !last;) {
    ssize_t got = cursor.Next(in.data(), in.size());
    if (got < 0 || stop()) {
      *why = got < 0 ? std::strerror(errno) : "interrupted";
      ok = false;
      break;
    }
    // The empty read at the end makes one more pass, with Z_FINISH, that writes out what zlib
    // still holds and the gzip trailer.
    last = got == 0;
    zs.next_in = reinterpret_cast<Bytef *>(in.data());
    zs.avail_in = static_cast<uInt>(got);
    do {
      // A full `out` may mean more is waiting, so the loop repeats until a call leaves room.
      zs.next_out = reinterpret_cast<Bytef *>(out.data());
      zs.avail_out = static_cast<uInt>(out.size());
      int rc = deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
      // Z_BUF_ERROR is let through: when the last call filled `out` exactly and nothing is
      // pending, the next one moves nothing and 0 bytes are written.
      if (rc == Z_STREAM_ERROR ||
          !host::WriteAll(fd, std::string_view(out.data(), out.size() - zs.avail_out))) {
        *why = rc == Z_STREAM_ERROR ? "the gzip compression failed" : std::strerror(errno);
        ok = false;
        break;
      }
    } while (zs.avail_out == 0);
  }
  deflateEnd(&zs);
  return ok;
}

bool ZstdInto(const ArchiveFile &tar, int fd, const std::function<bool()> &stop, std::string *why) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!cctx ||
      ZSTD_isError(
          ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, ZSTD_CLEVEL_DEFAULT)) ||
      ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1))) {
    *why = "cannot start the zstd compression";
    return false;
  }
  std::vector<char> in(ZSTD_CStreamInSize()), out(ZSTD_CStreamOutSize());
  FileCursor cursor(tar);
  for (bool last = false; !last;) {
    ssize_t got = cursor.Next(in.data(), in.size());
    if (got < 0 || stop()) {
      *why = got < 0 ? std::strerror(errno) : "interrupted";
      return false;
    }
    last = got == 0;
    ZSTD_inBuffer input{in.data(), static_cast<size_t>(got), 0};
    for (bool done = false; !done;) {
      ZSTD_outBuffer output{out.data(), out.size(), 0};
      size_t left =
          ZSTD_compressStream2(cctx.get(), &output, &input, last ? ZSTD_e_end : ZSTD_e_continue);
      if (ZSTD_isError(left)) {
        *why = std::string("the zstd compression failed: ") + ZSTD_getErrorName(left);
        return false;
      }
      if (!host::WriteAll(fd, std::string_view(out.data(), output.pos))) {
        *why = std::strerror(errno);
        return false;
      }
      // While pieces come, a pass is done when the input is consumed, though zstd may keep output
      // for later; at the end only 0 left to flush means the frame is complete.
      done = last ? left == 0 : input.pos == input.size;
    }
  }
  return true;
}

} // namespace

const char *CompressionName(Compression compression) {
  switch (compression) {
  case Compression::kGzip:
    return "gzip";
  case Compression::kZstd:
    return "zstd";
  case Compression::kNone:
    break;
  }
  return "tar";
}

Compression CompressionForName(const std::string &path) {
  if (path.ends_with(".gz") || path.ends_with(".tgz")) {
    return Compression::kGzip;
  }
  if (path.ends_with(".zst") || path.ends_with(".tzst")) {
    return Compression::kZstd;
  }
  return Compression::kNone;
}

std::unique_ptr<TarStream> OpenTarStream(const ArchiveFile &file, std::string *why) {
  // Six bytes hold the longest magic tested, that of xz.
  unsigned char head[6] = {};
  ssize_t got = file.ReadAt(reinterpret_cast<char *>(head), sizeof head, 0);
  if (got < 0) {
    *why = std::strerror(errno);
    return nullptr;
  }
  // May be under six, or 0 for an empty file, which then matches nothing and opens as a plain tar.
  const size_t n = static_cast<size_t>(got);
  if (StartsWith(head, n, {0x1f, 0x8b})) {
    auto stream = std::make_unique<GzipTarStream>(file);
    if (!stream->Start()) {
      *why = "cannot start the gzip decompression";
      return nullptr;
    }
    return stream;
  }
  if (StartsWith(head, n, {0x28, 0xb5, 0x2f, 0xfd})) {
    auto stream = std::make_unique<ZstdTarStream>(file);
    if (!stream->Start()) {
      *why = "cannot start the zstd decompression";
      return nullptr;
    }
    return stream;
  }
  // Formats a site might reach for; named, so that the refusal says what to do.
  if (StartsWith(head, n, {0xfd, '7', 'z', 'X', 'Z', 0x00}) ||
      StartsWith(head, n, {'B', 'Z', 'h'})) {
    *why = std::string("it is compressed with ") + (head[0] == 0xfd ? "xz" : "bzip2") +
           ", which the installer does not read (gzip and zstd it does)";
    return nullptr;
  }
  return std::make_unique<PlainTarStream>(file);
}

bool CompressTar(const ArchiveFile &tar, Compression compression, int fd,
                 const std::function<bool()> &stop, std::string *why) {
  switch (compression) {
  case Compression::kGzip:
    return GzipInto(tar, fd, stop, why);
  case Compression::kZstd:
    return ZstdInto(tar, fd, stop, why);
  case Compression::kNone:
    break;
  }
  *why = "no compression asked for";
  // Reached for kNone: a plain tar is refused before anything is written to `fd`.
  return false;
}

} // namespace kiv::images
