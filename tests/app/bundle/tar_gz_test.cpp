#include "app/bundle/tar_gz.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kiv::bundle {
namespace {

std::string Shell(const std::string &command, int *status) {
  std::string out;
  FILE *p = ::popen(command.c_str(), "r");
  if (p == nullptr) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
    out.append(buf, n);
  }
  *status = ::pclose(p);
  return out;
}

std::string WriteArchive(const kiv::testing::TempDir &dir, const std::vector<TarEntry> &entries) {
  std::string why;
  auto tar = TarArchive(entries, &why);
  EXPECT_TRUE(tar.has_value()) << why;
  auto gz = Gzip(tar.value_or(""), &why);
  EXPECT_TRUE(gz.has_value()) << why;
  std::string path = (dir / "bundle.tar.gz").string();
  kiv::testing::WriteFile(path, gz.value_or(""));
  return path;
}

// The host's own tar reads back every entry byte for byte: the sizes that fall on, just before
// and after a block border, empty and binary content, a name that needs the ustar prefix field.
TEST(TarGzTest, HostTarReadsBackEveryEntry) {
  std::string longDir(120, 'd');
  std::string binary("a\0b\xff\n", 5);
  // Bytes that do not compress: the gzip output outgrows the compressor's output buffer.
  std::string noise(3u << 20, '\0');
  uint32_t x = 2463534242u;
  for (char &c : noise) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  std::vector<TarEntry> entries = {
      {"top/MANIFEST.txt", "manifest\n", 0600, 1700000000},
      {"top/empty", "", 0600, 1700000000},
      {"top/block", std::string(512, 'x'), 0644, 1700000000},
      {"top/block-1", std::string(511, 'y'), 0600, 1700000000},
      {"top/block+1", std::string(513, 'z'), 0600, 1700000000},
      {"top/binary", binary, 0600, 1700000000},
      {"top/noise", noise, 0600, 1700000000},
      {"top/" + longDir + "/host/.env", "KEY=*****\n", 0600, 1700000000},
  };
  kiv::testing::TempDir dir;
  std::string archive = WriteArchive(dir, entries);

  int status = 0;
  std::string listing = Shell("tar -tzf " + archive + " 2>&1", &status);
  ASSERT_EQ(status, 0) << listing;
  std::string want;
  for (const auto &e : entries) {
    want += e.name + "\n";
  }
  EXPECT_EQ(listing, want);

  std::string out = (dir / "out").string();
  std::string extracted =
      Shell("mkdir " + out + " && tar -xzf " + archive + " -C " + out + " 2>&1", &status);
  ASSERT_EQ(status, 0) << extracted;
  for (const auto &e : entries) {
    SCOPED_TRACE(e.name);
    std::string path = out + "/" + e.name;
    EXPECT_EQ(kiv::testing::ReadFile(path), e.content);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1700000000);
  }
  // Modes as stored, read without the extracting process's mask.
  std::string verbose = Shell("tar -tvzf " + archive + " top/block top/empty 2>&1", &status);
  EXPECT_NE(verbose.find("-rw-r--r-- root/root       512 "), std::string::npos) << verbose;
  EXPECT_NE(verbose.find("-rw------- root/root         0 "), std::string::npos) << verbose;
}

TEST(TarGzTest, EmptyArchiveIsValid) {
  kiv::testing::TempDir dir;
  std::string archive = WriteArchive(dir, {});
  int status = 0;
  std::string listing = Shell("tar -tzf " + archive + " 2>&1", &status);
  EXPECT_EQ(status, 0) << listing;
  EXPECT_EQ(listing, "");
}

// A name that could land outside the extraction directory, or that ustar cannot hold, fails the
// archive instead of being stored cut or as given.
TEST(TarGzTest, RefusesNamesItCannotStoreSafely) {
  const std::vector<std::string> names = {
      "",
      "/etc/passwd",
      "top/../../etc/passwd",
      "..",
      "top//twice",
      "top/",
      std::string(101, 'n'),           // no "/" to split at
      std::string(156, 'p') + "/name", // prefix too long
      "top/" + std::string(101, 'n'),  // tail too long
  };
  for (const auto &name : names) {
    SCOPED_TRACE(name);
    std::string why;
    EXPECT_FALSE(TarArchive({{name, "x", 0600, 0}}, &why).has_value());
    EXPECT_NE(why.find("cannot store the name"), std::string::npos) << why;
  }
}

} // namespace
} // namespace kiv::bundle
