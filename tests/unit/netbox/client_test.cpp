// The NetBox client's life cycle, addressing and error texts (no server needed).
#include "datasources/netbox/client.hpp"

#include <gtest/gtest.h>

#include "base/async.hpp"
#include "datasources/netbox/api.hpp"
#include "test_util.hpp"

namespace pillarwell::datasources::netbox {
namespace {

// Cleanup writes the normalised address back to BaseURL, so a repeated call works on its own
// output. That must not add a second /api, and surplus slashes shrink to one.
TEST(Cleanup, NormalisesTheBaseUrl) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://nb.example.com/netbox", "https://nb.example.com/netbox/api/"},
      {"https://nb.example.com/netbox/api///", "https://nb.example.com/netbox/api/"},
      {"https://nb.example.com/netbox///", "https://nb.example.com/netbox/api/"},
      {"https://nb.example.com/netbox/api", "https://nb.example.com/netbox/api/"},
      {"https://nb.example.com", "https://nb.example.com/api/"},
      {"https://nb.example.com/", "https://nb.example.com/api/"},
      {"https://nb.example.com/myapi", "https://nb.example.com/myapi/api/"},
  };
  for (const auto& c : cases) {
    Client cl;
    cl.BaseURL = c.in;
    ASSERT_FALSE(cl.Cleanup()) << c.in;
    EXPECT_EQ(cl.BaseURL, c.out);
    EXPECT_EQ(cl.realUrl.String(), c.out);
    ASSERT_FALSE(cl.Cleanup()) << c.in;  // idempotent
    EXPECT_EQ(cl.BaseURL, c.out);
  }
}

// An address without a scheme can't be parsed. The test follows that error from Cleanup through
// Setup, then shows that the same client recovers once BaseURL is corrected.
TEST(Cleanup, ParseFailureIsLoggedAndReturned) {
  auto log = std::make_shared<testutil::CaptureLogger>();
  base::EventLoop loop;  // outlives the client's HTTP client
  Client cl;
  // The null entry is skipped, so the capturing logger behind it receives the messages.
  cl.AddLogger({nullptr, log});
  cl.BaseURL = "nb.example.com";
  auto err = cl.Cleanup();
  ASSERT_TRUE(err);
  // BaseURL is rewritten before it is parsed, so it carries the /api/ suffix even though Cleanup
  // failed.
  EXPECT_EQ(cl.BaseURL, "nb.example.com/api/");
  EXPECT_TRUE(
      log->Has("DEBUG: datasources.netbox.Client.Cleanup: Cleaning up NetBox.BaseURL: "
               "nb.example.com"));
  EXPECT_TRUE(
      log->Has("ERR: datasources.netbox.Client.Cleanup: Received error when parsing "
               "NetBox.BaseURL to NetBox.realUrl: " +
               err.Message()));

  // Setup runs Cleanup itself and stops at its error, leaving isSetup false and no handler behind.
  auto serr = cl.Setup(loop.executor());
  ASSERT_TRUE(serr);
  EXPECT_FALSE(cl.isSetup);
  EXPECT_EQ(cl.Handler(), nullptr);
  EXPECT_TRUE(
      log->Has("ERR: datasources.netbox.Client.Setup: Received error when performing "
               "cleanup on NetBox data source: "));
  // The next Setup retries from Cleanup.
  cl.BaseURL = "http://127.0.0.1:1";
  // No server is started for this address, so a successful Setup doesn't prove that NetBox can be
  // reached.
  ASSERT_FALSE(cl.Setup(loop.executor()));
  EXPECT_TRUE(cl.isSetup);
}

// Once set up, a client ignores later changes to BaseURL: the second Setup succeeds at once and
// keeps the same handler object.
TEST(Setup, SecondCallDoesNothing) {
  auto log = std::make_shared<testutil::CaptureLogger>();
  base::EventLoop loop;
  Client cl;
  cl.AddLogger({log});
  cl.BaseURL = "http://127.0.0.1:1/netbox";
  ASSERT_FALSE(cl.Setup(loop.executor()));
  auto first = cl.Handler();
  ASSERT_NE(first, nullptr);
  // The handler's base has no trailing slash because endpoint paths such as /dcim/devices/ bring
  // their own.
  EXPECT_EQ(first->options().base_url, "http://127.0.0.1:1/netbox/api");
  cl.BaseURL = "http://other.invalid";
  ASSERT_FALSE(cl.Setup(loop.executor()));
  EXPECT_EQ(cl.Handler(), first);
  EXPECT_EQ(cl.BaseURL, "http://other.invalid");  // not even cleaned up again
  EXPECT_TRUE(
      log->Has("INFO: datasources.netbox.Client.Setup: Successfully set up NetBox data "
               "source."));
  EXPECT_TRUE(cl.Start() == nullptr);
}

TEST(Client, QueriesBeforeSetupFail) {
  base::EventLoop loop;
  Client cl;
  // The client is passed as a parameter rather than captured: a coroutine copies its parameters
  // into its frame, while captures stay in the lambda object.
  auto err = loop.RunTask([](Client c) -> base::ErrTask {
    auto [s, e] = co_await c.GetServerByName("web01");
    co_return e;
  }(cl));
  // A query on a client without Setup returns this error through its normal result, so callers
  // need no separate check beforehand.
  EXPECT_EQ(err, ErrNotSetUp);
}

TEST(AddLogger, FirstPresentLoggerWins) {
  auto a = std::make_shared<testutil::CaptureLogger>();
  auto b = std::make_shared<testutil::CaptureLogger>();
  Client cl;
  // With no usable logger in the list, a fresh client still gets a logger object, so log is not
  // null afterwards.
  cl.AddLogger({});
  ASSERT_NE(cl.log, nullptr);  // a discarding logger
  // A real logger replaces the discarding one. The null entry is passed over and b is ignored
  // because a comes first.
  cl.AddLogger({nullptr, a, b});
  EXPECT_EQ(cl.log, a);
  cl.AddLogger({});
  EXPECT_EQ(cl.log, a);  // kept
}

TEST(Api, EndpointTable) {
  struct Case {
    const char* key;
    const char* path;
  } cases[] = {{"servers", "/dcim/devices/"},
               {"servers_ifaces", "/dcim/interfaces/"},
               {"ip", "/ipam/ip-addresses/"},
               {"ip_prefix", "/ipam/prefixes/"},
               {"vms", "/virtualization/virtual-machines/"},
               {"vms_ifaces", "/virtualization/interfaces/"},
               {"cf", "/extras/custom-fields/"},
               {"nope", ""}};
  // An unknown key gives an empty path rather than an error.
  for (const auto& c : cases) EXPECT_EQ(EndpointPath(c.key), c.path) << c.key;
}

TEST(Api, NonSuccessErrorText) {
  base::http::Response r;
  r.status = 403;
  r.status_text = "403 Forbidden";
  r.body = testutil::Fixture("netbox/error_403_no_credentials_docs.json");
  const std::string url = "http://nb/api/dcim/devices/?name=web01";
  auto err = nonSuccessErr("GET", url, r);
  // The code 403 appears twice because status_text already starts with it. The response body
  // follows unshortened after the colon.
  EXPECT_EQ(err.Message(),
            "an API call returned a non-successful result (403: 403 Forbidden) for "
            "'GET http://nb/api/dcim/devices/?name=web01': " +
                r.body);
  // The error carries its own text, so comparing it directly with ErrApiNoSuccess does not match.
  EXPECT_NE(err, errs::ErrApiNoSuccess);
  // Without a body the colon and space after the quoted request are dropped too.
  r.body.clear();
  EXPECT_EQ(nonSuccessErr("GET", url, r).Message(),
            "an API call returned a non-successful result (403: 403 Forbidden) for "
            "'GET http://nb/api/dcim/devices/?name=web01'");
}

TEST(Resolvers, DefaultTable) {
  auto t = ResolverTable::Default();
  EXPECT_EQ(t.Lookup(1, true, 4), (std::vector<std::string>{"192.0.2.10", "192.0.2.11"}));
  EXPECT_EQ(t.Lookup(3, false, 4), (std::vector<std::string>{"9.9.9.9", "149.112.112.112"}));
  EXPECT_EQ(t.Lookup(3, true, 6), t.Lookup(1, false, 6));
  // A combination without an entry gives an empty list, as does 5, which is no IP family.
  EXPECT_TRUE(t.Lookup(2, true, 4).empty());
  EXPECT_TRUE(t.Lookup(1, true, 5).empty());
}

}  // namespace
}  // namespace pillarwell::datasources::netbox
