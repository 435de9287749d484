#include "base/url.hpp"

#include <gtest/gtest.h>

namespace pillarwell::base {
namespace {

TEST(Url, Parts) {
  auto [u, err] = ParseUrl("HTTPS://user:pw@netbox.example.com:8443/netbox/api/?x=1#frag");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(u.scheme, "https");
  EXPECT_EQ(u.userinfo, "user:pw");
  EXPECT_EQ(u.host, "netbox.example.com");
  EXPECT_EQ(u.port, "8443");
  EXPECT_EQ(u.path, "/netbox/api/");
  EXPECT_EQ(u.query, "x=1");
  EXPECT_EQ(u.fragment, "frag");
  EXPECT_EQ(u.String(), "HTTPS://user:pw@netbox.example.com:8443/netbox/api/?x=1#frag");

  auto [v6, err6] = ParseUrl("http://[::1]:8080/api/");
  ASSERT_FALSE(err6) << err6.Message();
  EXPECT_EQ(v6.host, "[::1]");
  EXPECT_EQ(v6.port, "8080");
}

TEST(Url, Rejects) {
  struct Case {
    const char* in;
    const char* reason;
  } cases[] = {
      {"netbox.example.com/api/", "missing protocol scheme"},
      {"://x/api/", "missing protocol scheme"},
      {"http:/api/", "missing host"},
      {"http:///api/", "missing host"},
      {"http://host:port/api/", "invalid port \":port\" after host"},
      {"http://host/a%zzb/", "invalid URL escape \"%zz\""},
      {"http://host/a%4", "invalid URL escape \"%4\""},
      {"http://ho st/", "invalid character \" \" in URL"},
      {"http://host/\n", "net/url: invalid control character in URL"},
      {"http://[::1/api/", "missing ']' in host"},
  };
  for (const auto& c : cases) {
    auto [u, err] = ParseUrl(c.in);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.Message(), std::string("parse \"") + c.in + "\": " + c.reason);
  }
}

}  // namespace
}  // namespace pillarwell::base
