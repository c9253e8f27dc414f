// The release link's stand-ins for arc4random and _dl_find_object, checked against the C library
// of the build host, which has both.
#include <dlfcn.h>
#include <link.h>

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>

#include <gtest/gtest.h>

extern "C" {
uint32_t __wrap_arc4random();
int __wrap__dl_find_object(void *pc, dl_find_object *result);
}

namespace {

int localFunction() {
  return 7;
}

struct Address {
  std::string name;
  void *pc;
};

// One address in each kind of object: the test program, the C library, a library it loads,
// and the middle of a function rather than its start.
std::vector<Address> addresses() {
  return {
      {"test program", reinterpret_cast<void *>(&localFunction)},
      {"C library", reinterpret_cast<void *>(&std::snprintf)},
      {"dynamic loader's export", dlsym(RTLD_DEFAULT, "dl_iterate_phdr")},
      {"inside a function", reinterpret_cast<char *>(&localFunction) + 1},
  };
}

TEST(GlibcFloorTest, FindsTheObjectAndUnwindTablesTheCLibraryFinds) {
  for (const Address &a : addresses()) {
    SCOPED_TRACE(a.name);
    ASSERT_NE(a.pc, nullptr);
    dl_find_object want{};
    dl_find_object got{};
    ASSERT_EQ(_dl_find_object(a.pc, &want), 0);
    ASSERT_EQ(__wrap__dl_find_object(a.pc, &got), 0);
    EXPECT_EQ(got.dlfo_eh_frame, want.dlfo_eh_frame);
    EXPECT_NE(got.dlfo_eh_frame, nullptr);
    // The loader's map is page-aligned; the stand-in's is the segments' own extent within it.
    EXPECT_LE(want.dlfo_map_start, got.dlfo_map_start);
    EXPECT_GE(want.dlfo_map_end, got.dlfo_map_end);
    EXPECT_LE(got.dlfo_map_start, a.pc);
    EXPECT_GT(got.dlfo_map_end, a.pc);
  }
}

TEST(GlibcFloorTest, AnAddressInNoObjectIsNotFound) {
  int onTheStack = 0;
  dl_find_object got{};
  EXPECT_EQ(__wrap__dl_find_object(nullptr, &got), -1);
  EXPECT_EQ(__wrap__dl_find_object(&onTheStack, &got), -1);
}

TEST(GlibcFloorTest, RandomWordsVary) {
  std::set<uint32_t> seen;
  for (int i = 0; i < 64; ++i) {
    seen.insert(__wrap_arc4random());
  }
  // 64 draws of 32 bits: a repeat is already unlikely, a handful would mean a broken source.
  EXPECT_GT(seen.size(), 60u);
}

} // namespace
