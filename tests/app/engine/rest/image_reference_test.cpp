/*
 * Splits a table of image references and checks the name, the tag or digest, and the repository
 * that come out.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/engine/rest/image_reference.h"

namespace kiv::engine {
namespace {

TEST(ImageReferenceTest, SplitsNameAndTag) {
  struct Case {
    std::string ref, name, tag, repository;
  };
  const Case cases[] = {
      {"127.0.0.2/kiv/api:26.8.1", "127.0.0.2/kiv/api", "26.8.1", "127.0.0.2/kiv/api"},
      {"127.0.0.1:5000/kiv/api:1", "127.0.0.1:5000/kiv/api", "1", "127.0.0.1:5000/kiv/api"},
      {"127.0.0.1:5000/kiv/api", "127.0.0.1:5000/kiv/api", "latest", "127.0.0.1:5000/kiv/api"},
      {"busybox", "busybox", "latest", "busybox"},
      {"redis:7", "redis", "7", "redis"},
      {"reg:443/a/b@sha256:abcd", "reg:443/a/b", "sha256:abcd", "reg:443/a/b"},
      {"reg:443/a/b:1@sha256:abcd", "reg:443/a/b", "sha256:abcd", "reg:443/a/b"},
  };
  for (const auto &c : cases) {
    auto r = SplitImageReference(c.ref);
    EXPECT_EQ(r.name, c.name) << c.ref;
    EXPECT_EQ(r.tag, c.tag) << c.ref;
    EXPECT_EQ(ImageRepository(c.ref), c.repository) << c.ref;
  }
}

} // namespace
} // namespace kiv::engine
