#include "app/images/image_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "app/host/atomic_file.h"
#include "app/images/archive_check.h"
#include "app/images/tar_reader.h"
#include "app/images/tar_stream.h"
#include "app/interrupt/interrupt.h"
#include "app/log/logger.h"

namespace kiv::images {

namespace {

// A file beside the target that takes the target's name only once it is complete, so that a
// failed save never leaves a half archive under the name an operator would carry away.
class PartFile {
public:
  explicit PartFile(const std::string &target) : path_(target + ".partXXXXXX") {
    fd_ = ::mkstemp(path_.data());
    if (fd_ < 0) {
      path_.clear();
    } else {
      interrupt::RemoveOnHardExit(path_);
    }
  }
  ~PartFile() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    if (!path_.empty()) {
      ::unlink(path_.c_str());
      interrupt::Release(path_);
    }
  }
  PartFile(const PartFile &) = delete;
  PartFile &operator=(const PartFile &) = delete;

  int Fd() const { return fd_; }
  const std::string &Path() const { return path_; }
  // Closes the file; false when the data did not reach it.
  bool Close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }
  // Gives the file the target's name; from then on it is no longer removed.
  bool Publish(const std::string &target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      return false;
    }
    interrupt::Release(path_);
    path_.clear();
    return true;
  }

private:
  std::string path_;
  int fd_ = -1;
};

} // namespace

bool SaveArchive(engine::EngineInterface &engine, const std::vector<std::string> &images,
                 const std::string &file, const std::string &installerVersion,
                 SavedArchive *saved) {
  auto &logger = log::Get();
  ArchiveManifest manifest;
  manifest.installerVersion = installerVersion;
  std::vector<std::string> unique;
  for (const auto &image : images) {
    if (std::find(unique.begin(), unique.end(), image) != unique.end()) {
      continue;
    }
    unique.push_back(image);
    std::string why;
    auto id = engine.ImageId(engine::Context::UntilInterrupted(), image, &why);
    if (!id) {
      logger.Error("cannot inspect image %s: %s", image, why);
      return false;
    }
    manifest.images.push_back({image, *id});
  }

  PartFile part(file);
  if (part.Fd() < 0) {
    logger.Error("cannot create the image archive %s: %s", file, std::strerror(errno));
    return false;
  }
  int fd = part.Fd();
  // An interrupt ends the transfer; the part file goes with it.
  auto ctx = engine::Context::UntilInterrupted();
  auto failure = engine.SaveImages(ctx, unique, [fd, &ctx](std::string_view piece) {
    return !ctx.Interrupted() && host::WriteAll(fd, piece);
  });
  if (ctx.Interrupted()) {
    failure = ctx.Reason();
  }
  if (failure) {
    logger.Error("cannot save the images to %s: %s", file, *failure);
    return false;
  }
  // Readable by whoever carries it: an archive of images holds no secret of the station.
  if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0 || !part.Close()) {
    logger.Error("cannot write the image archive %s: %s", file, std::strerror(errno));
    return false;
  }

  std::string why;
  auto written = ArchiveFile::Open(part.Path(), &why);
  auto index = written ? ReadTarIndex(*written, &why) : std::nullopt;
  if (!index) {
    logger.Error("the engine's archive of the images cannot be read: %s", why);
    return false;
  }
  auto faults = CheckImages(*index, manifest);
  for (const auto &fault : faults) {
    logger.Error("the engine's archive is not whole: %s", fault);
  }
  if (!faults.empty()) {
    return false;
  }
  if (!AppendMember(part.Path(), index->endOffset, kManifestMember, ManifestJson(manifest), &why)) {
    logger.Error("cannot add the manifest to the image archive %s: %s", file, why);
    return false;
  }
  auto whole = ArchiveFile::Open(part.Path(), &why);
  if (!whole) {
    logger.Error("cannot read the image archive %s back: %s", file, why);
    return false;
  }
  // The tar stays beside the target until its compressed form is whole; the target's name goes
  // to the compressed file, and both part files go if anything fails.
  const Compression compression = CompressionForName(file);
  std::optional<PartFile> packed;
  if (compression != Compression::kNone) {
    packed.emplace(file);
    if (packed->Fd() < 0) {
      logger.Error("cannot create the image archive %s: %s", file, std::strerror(errno));
      return false;
    }
    const uint64_t tarBytes = whole->Size();
    if (!CompressTar(
            *whole, compression, packed->Fd(), [&ctx] { return ctx.Interrupted(); }, &why)) {
      logger.Error("cannot compress the image archive %s: %s", file,
                   ctx.Interrupted() ? ctx.Reason() : why);
      return false;
    }
    if (::fchmod(packed->Fd(), 0644) != 0 || ::fsync(packed->Fd()) != 0 || !packed->Close()) {
      logger.Error("cannot write the image archive %s: %s", file, std::strerror(errno));
      return false;
    }
    // Read back as an install reads it, so that a fault of the compression shows here.
    whole = ArchiveFile::Open(packed->Path(), &why);
    auto reread = whole ? ReadTarIndex(*whole, &why) : std::nullopt;
    if (reread && reread->CheckedBytes() != tarBytes) {
      why = "its tar reads back with another length";
      reread.reset();
    }
    if (!reread) {
      logger.Error("the compressed image archive %s does not read back: %s", file, why);
      return false;
    }
  }
  auto sha = whole->Sha256(&why);
  if (!sha) {
    logger.Error("cannot read the image archive %s back: %s", file, why);
    return false;
  }
  // sha256sum's own format, so that `sha256sum -c FILE.sha256` checks it beside the archive.
  const std::string shaFile = file + ".sha256";
  PartFile shaPart(shaFile);
  const size_t slash = file.rfind('/');
  const std::string line =
      *sha + "  " + (slash == std::string::npos ? file : file.substr(slash + 1)) + "\n";
  if (shaPart.Fd() < 0 || !host::WriteAll(shaPart.Fd(), line) ||
      ::fchmod(shaPart.Fd(), 0644) != 0 || ::fsync(shaPart.Fd()) != 0 || !shaPart.Close()) {
    logger.Error("cannot write %s: %s", shaFile, std::strerror(errno));
    return false;
  }
  if (!(packed ? packed->Publish(file) : part.Publish(file)) || !shaPart.Publish(shaFile)) {
    logger.Error("cannot write the image archive %s: %s", file, std::strerror(errno));
    return false;
  }
  saved->bytes = whole->Size();
  saved->sha256 = *sha;
  saved->images = manifest.images.size();
  return true;
}

std::optional<VerifiedArchive> VerifyArchive(const ArchiveFile &file,
                                             const std::string &pinnedSha256) {
  if (!pinnedSha256.empty()) {
    // Before the tar reader sees a byte: an archive rebuilt to agree with itself passes every
    // other check. Over the file as it was saved, compressed or not.
    std::string why;
    auto sha = file.Sha256(&why);
    if (!sha) {
      log::Get().Error("the image archive %s cannot be read: %s", file.Path(), why);
      return std::nullopt;
    }
    std::string want = pinnedSha256;
    std::transform(want.begin(), want.end(), want.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (*sha != want) {
      log::Get().Error("the image archive %s has the SHA-256 %s, not the %s given with "
                       "--images-sha256: it is not the archive that was saved",
                       file.Path(), *sha, want);
      return std::nullopt;
    }
  }
  auto check = CheckArchive(file);
  for (const auto &fault : check.faults) {
    log::Get().Error("%s", fault);
  }
  if (!check.Ok()) {
    return std::nullopt;
  }
  return VerifiedArchive{*check.manifest, check.tarBytes};
}

bool LoadArchive(engine::EngineInterface &engine, const ArchiveFile &file,
                 const VerifiedArchive &archive) {
  auto &logger = log::Get();
  std::string readError;
  // Through the descriptor that was checked, decompressed again: whatever took the file's name
  // since is not read, and the engine gets the checked tar and nothing after it.
  auto stream = OpenTarStream(file, &readError);
  if (!stream) {
    logger.Error("cannot load the image archive %s: %s", file.Path(), readError);
    return false;
  }
  uint64_t left = archive.tarBytes;
  engine::BodyReader body = [&](char *buf, size_t n) -> long {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(n, left));
    ssize_t got = want == 0 ? 0 : stream->Read(buf, want);
    if (got < 0 || static_cast<size_t>(got) < want) {
      readError = got < 0 ? stream->Error() : "it is shorter than when it was checked";
      return -1;
    }
    left -= static_cast<uint64_t>(got);
    return got;
  };
  auto failure = engine.LoadImages(engine::Context::Background(), body, archive.tarBytes);
  if (!readError.empty()) {
    failure = "reading it failed: " + readError;
  }
  if (failure) {
    logger.Error("cannot load the image archive %s: %s", file.Path(), *failure);
    return false;
  }
  bool ok = true;
  for (const auto &image : archive.manifest.images) {
    std::string why;
    auto id = engine.ImageId(engine::Context::Background(), image.reference, &why);
    if (!id) {
      logger.Error("image %s is not in the engine after the archive's load: %s", image.reference,
                   why);
      ok = false;
    } else if (*id != image.digest) {
      logger.Error("image %s was loaded as %s, not as the archive's manifest says (%s)",
                   image.reference, *id, image.digest);
      ok = false;
    }
  }
  return ok;
}

void SplitByArchive(const std::vector<std::string> &images,
                    const std::vector<std::string> &archived, std::vector<std::string> *held,
                    std::vector<std::string> *missing) {
  for (const auto &image : images) {
    bool in = std::any_of(archived.begin(), archived.end(), [&](const std::string &a) {
      return ComparableReference(a) == ComparableReference(image);
    });
    (in ? held : missing)->push_back(image);
  }
}

std::string HumanSize(uint64_t bytes) {
  static const char *units[] = {"KB", "MB", "GB", "TB"};
  if (bytes < 1024) {
    return std::to_string(bytes) + " B";
  }
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", value, units[unit]);
  return buf;
}

} // namespace kiv::images
