/*
 * Checks how RenderedPath moves a host path under another root: a path below the installation
 * directory loses that prefix, and a path elsewhere is kept whole under the root.
 */
#include "app/config/installation_paths.h"

#include <gtest/gtest.h>

#include <string>

namespace kiv::config {
namespace {

TEST(RenderedPathTest, PlacesHostFilesBelowTheDirectory) {
  struct Case {
    std::string installation;
    std::string hostPath;
    std::string want;
  };
  // Extra slashes collapse: "/opt/kiv/" with "/opt/kiv//kerberos/krb5.conf" gives
  // "/r/kerberos/krb5.conf". The directory itself maps to the bare root "/r", with no trailing
  // slash.
  for (const Case &c : {
           Case{"/opt/kiv", "/opt/kiv/docker-compose.yaml", "/r/docker-compose.yaml"},
           Case{"/opt/kiv", "/opt/kiv/seleniumProxy/browsers.json",
                "/r/seleniumProxy/browsers.json"},
           Case{"/opt/kiv/", "/opt/kiv//kerberos/krb5.conf", "/r/kerberos/krb5.conf"},
           Case{"/opt/kiv", "/opt/kiv", "/r"},
           // A sibling whose name merely starts like the installation directory is not below it.
           Case{"/opt/kiv", "/opt/kiv-nginx/certs/site.crt", "/r/opt/kiv-nginx/certs/site.crt"},
           Case{"/opt/kiv", "/etc/nginx", "/r/etc/nginx"},
           Case{"/", "/opt/kiv-nginx", "/r/opt/kiv-nginx"},
       }) {
    Configuration cfg;
    cfg.application.installationPath = c.installation;
    EXPECT_EQ(c.want, RenderedPath(cfg, "/r", c.hostPath)) << c.installation << " " << c.hostPath;
  }
}

} // namespace
} // namespace kiv::config
