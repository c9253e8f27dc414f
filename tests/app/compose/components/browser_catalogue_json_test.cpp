#include <gtest/gtest.h>

#include "app/compose/components/browsers.h"

namespace kiv::compose {
namespace {

BrowserCatalogue OneFirefox() {
  BrowserCatalogue c;
  c.Firefox.Default = "156.0";
  Browser b;
  b.Image = "reg/firefox:1";
  b.Port = "4444";
  b.Path = "/wd/hub";
  b.Tmpfs = {{"/tmp", "size=512m"}, {"/run", "size=1m"}};
  b.ShmSize = 2147483648;
  c.Firefox.Versions["156.0"] = b;
  c.Firefox.Versions["10.0"] = Browser{};
  c.Firefox.Versions["10.0"].Image = "reg/firefox:0";
  return c;
}

TEST(BrowserCatalogueJsonTest, WritesRecordOrderSortedMapsAndNoFinalLineEnd) {
  std::string out, error;
  ASSERT_TRUE(WriteBrowserCatalogue(OneFirefox(), out, error)) << error;
  const std::string want = R"({
  "firefox": {
    "default": "156.0",
    "versions": {
      "10.0": {
        "image": "reg/firefox:0",
        "port": "",
        "path": ""
      },
      "156.0": {
        "image": "reg/firefox:1",
        "port": "4444",
        "path": "/wd/hub",
        "tmpfs": {
          "/run": "size=1m",
          "/tmp": "size=512m"
        },
        "shmSize": 2147483648
      }
    }
  },
  "chrome": {
    "default": "",
    "versions": {}
  }
})";
  EXPECT_EQ(out, want);
}

TEST(BrowserCatalogueJsonTest, EscapesMarkupAndWritesOptionalMembers) {
  BrowserCatalogue c;
  c.Chrome.Default = "a<b>&c";
  Browser b;
  b.Image = "x";
  b.Mem = "1g";
  b.Cpu = "0.5";
  c.Chrome.Versions["1"] = b;
  std::string out, error;
  ASSERT_TRUE(WriteBrowserCatalogue(c, out, error)) << error;
  EXPECT_NE(out.find(R"("default": "a\u003cb\u003e\u0026c")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("mem": "1g",)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("cpu": "0.5")"), std::string::npos) << out;
  EXPECT_EQ(out.find("tmpfs"), std::string::npos);
  EXPECT_EQ(out.find("shmSize"), std::string::npos);
}

TEST(BrowserCatalogueJsonTest, ReadsWithoutRegardToCaseAndIgnoresUnknownMembers) {
  const std::string text = R"({
    "FireFox": {"Default": "1", "extra": [1, 2],
      "VERSIONS": {"1": {"Image": "img", "PORT": "4444", "path": "/", "shmsize": 5,
                         "tmpfs": {"/tmp": "size=1m"}, "unknown": {"x": 1}}}},
    "chrome": null,
    "opera": {"default": "9"}
  })";
  BrowserCatalogue c;
  std::string error;
  ASSERT_TRUE(ParseBrowserCatalogue(text, c, error)) << error;
  EXPECT_EQ(c.Firefox.Default, "1");
  ASSERT_EQ(c.Firefox.Versions.count("1"), 1u);
  const Browser &b = c.Firefox.Versions.at("1");
  EXPECT_EQ(b.Image, "img");
  EXPECT_EQ(b.Port, "4444");
  EXPECT_EQ(b.Path, "/");
  EXPECT_EQ(b.ShmSize, 5);
  EXPECT_EQ(b.Tmpfs.at("/tmp"), "size=1m");
  EXPECT_TRUE(c.Chrome.Versions.empty());
}

TEST(BrowserCatalogueJsonTest, RefusesMalformedOrMistypedContent) {
  const char *cases[] = {
      R"({"firefox": {"default": "1",)",                                      // not JSON
      R"([1, 2])",                                                            // not an object
      R"({"firefox": {"default": 1}})",                                       // default not text
      R"({"firefox": {"versions": {"1": {"port": 4444}}}})",                  // port not text
      R"({"chrome": {"versions": {"1": {"shmSize": 1.5}}}})",                 // fraction
      R"({"chrome": {"versions": {"1": {"shmSize": 9223372036854775808}}}})", // too large
      R"({"chrome": {"versions": {"1": {"tmpfs": {"/tmp": 1}}}}})",           // option not text
      R"({"chrome": {"versions": ["1"]}})",                                   // versions not a map
  };
  for (const char *text : cases) {
    BrowserCatalogue c;
    std::string error;
    EXPECT_FALSE(ParseBrowserCatalogue(text, c, error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

TEST(BrowserCatalogueJsonTest, WrittenCatalogueReadsBackTheSame) {
  std::string out, error;
  ASSERT_TRUE(WriteBrowserCatalogue(OneFirefox(), out, error));
  BrowserCatalogue back;
  ASSERT_TRUE(ParseBrowserCatalogue(out, back, error)) << error;
  std::string again;
  ASSERT_TRUE(WriteBrowserCatalogue(back, again, error));
  EXPECT_EQ(again, out);
}

} // namespace
} // namespace kiv::compose
