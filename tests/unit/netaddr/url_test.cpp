/*
 * Checks how URLs are split, rejected, assembled and cleaned of passwords. ParseUrl returns the
 * parts together with an error, and the other helpers go from text to text. BuildUrl expects a
 * base without a trailing slash, while ServiceRoot ends its result in exactly one, so
 * WithoutTrailingSlashes bridges the two forms.
 */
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
  // The scheme part is lowercased, yet String() gives the text back with its original capitals.
  EXPECT_EQ(u.String(), "HTTPS://user:pw@netbox.example.com:8443/netbox/api/?x=1#frag");

  auto [v6, err6] = ParseUrl("http://[::1]:8080/api/");
  ASSERT_FALSE(err6) << err6.Message();
  // The brackets stay part of an IPv6 host, so joining host, colon and port gives a valid
  // authority again.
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
    // The input goes into the message exactly as given, even the raw newline of the control
    // character row.
    EXPECT_EQ(err.Message(), std::string("parse \"") + c.in + "\": " + c.reason);
  }
}

TEST(Url, BuildUrl) {
  const std::string base = "http://nb/netbox/api";
  // A repeated key is kept once per value and in order. A space becomes %20 and the ampersand
  // inside a value %26, so it can't split the query.
  EXPECT_EQ(BuildUrl(base, "/dcim/devices/", {{"name", "a b"}, {"name", "c&d"}}),
            "http://nb/netbox/api/dcim/devices/?name=a%20b&name=c%26d");
  // An absolute URL, such as a link to the next page, replaces the base instead of being appended
  // to it.
  EXPECT_EQ(BuildUrl(base, "http://nb/netbox/api/dcim/devices/?limit=50&offset=50", {}),
            "http://nb/netbox/api/dcim/devices/?limit=50&offset=50");
  EXPECT_EQ(BuildUrl(base, "https://x/api/dcim/sites/1/", {{"a", "1"}}),
            "https://x/api/dcim/sites/1/?a=1");
}

TEST(Url, PasswordsInUrlsAreRedacted) {
  // The password counts as such just in the authority part; the similar a:b@c in the query stays
  // untouched.
  EXPECT_EQ(RedactUrl("https://bob:s3cret@nb/api/dcim/devices/?q=a:b@c"),
            "https://bob:xxxxx@nb/api/dcim/devices/?q=a:b@c");
  EXPECT_EQ(RedactUrl("https://bob@nb/api/"), "https://bob@nb/api/");
  EXPECT_EQ(RedactUrl("https://nb/api/?x=a:b@c"), "https://nb/api/?x=a:b@c");
}

// The suffix is added unless the path already ends with all of it, slash included: /myapi does not
// end with /api and becomes /myapi/api/, and /api is no partial match for /api/v1.
TEST(Url, ServiceRoot) {
  struct Case {
    const char *url, *suffix, *want;
  } cases[] = {
      {"https://nb.example.com/netbox", "/api", "https://nb.example.com/netbox/api/"},
      {"https://nb.example.com/netbox/api///", "/api", "https://nb.example.com/netbox/api/"},
      {"https://nb.example.com/myapi", "/api", "https://nb.example.com/myapi/api/"},
      {"https://lic.example.com/", "/api/v1", "https://lic.example.com/api/v1/"},
      {"https://lic.example.com/api/v1/", "/api/v1", "https://lic.example.com/api/v1/"},
      {"https://lic.example.com/api", "/api/v1", "https://lic.example.com/api/api/v1/"},
      {"", "/api", "/api/"},
  };
  for (const auto& c : cases) EXPECT_EQ(ServiceRoot(c.url, c.suffix), c.want) << c.url;
  EXPECT_EQ(WithoutTrailingSlashes("https://nb/api///"), "https://nb/api");
}

}  // namespace
}  // namespace pillarwell::base
