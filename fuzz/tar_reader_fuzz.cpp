// The image archive's tar reader, plain or behind gzip or zstd (the first bytes choose): whatever
// the bytes, it either refuses them with a reason or gives an index that keeps its promises
// (normalised, distinct, bounded names; content inside the tar; links that stay inside the
// archive; only whole small documents kept).

#include <string>

#include "app/images/archive_file.h"
#include "app/images/tar_reader.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  kiv::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using kiv::fuzz::Require;
  using namespace kiv::images;
  const std::string path = kiv::fuzz::ScratchDir() + "/images.tar";
  kiv::fuzz::WriteFile(path, kiv::fuzz::Input(data, size));
  std::string why;
  auto file = ArchiveFile::Open(path, &why);
  Require(file != nullptr, "a regular file of this user's opens");
  auto index = ReadTarIndex(*file, &why);
  if (!index) {
    Require(!why.empty(), "a refused archive names its reason");
    return 0;
  }
  if (index->compression == Compression::kNone) {
    Require(index->CheckedBytes() <= size, "the end marker lies inside the file");
  }
  Require(index->members.size() <= kMaxTarMembers, "the member count is bounded");
  Require(index->byName.size() == index->members.size(), "no name is indexed twice");
  for (const auto &m : index->members) {
    Require(m.name.size() <= kMaxTarName, "names are bounded");
    auto normal = NormalTarName(m.name);
    Require(normal && *normal == m.name, "names are normalised");
    if (m.type == '0') {
      Require(m.dataOffset + m.size <= index->endOffset, "content lies before the end marker");
      Require(m.sha256.size() == 64, "regular members are hashed");
      if (m.kept) {
        auto read = ReadTarMember(m, &why);
        Require(read && read->size() == m.size, "a kept document is whole");
      } else {
        Require(m.content.empty(), "only documents are kept");
      }
    } else {
      Require(m.type == '5' || m.type == '1' || m.type == '2', "only known types are indexed");
      Require(m.size == 0, "only regular members have content");
    }
    if (m.type == '1' || m.type == '2') {
      auto target = NormalTarName(m.linkTarget);
      Require(target && *target == m.linkTarget, "links name a normalised path in the archive");
    }
    index->Find(m.name);
  }
  return 0;
}
