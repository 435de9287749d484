// Vault client parts that need no server: configuration clean-up, reply parsing, error
// texts, token timing, realm derivation and path building.
#include <gtest/gtest.h>

#include "base/async.hpp"
#include "base/crypto.hpp"
#include "test_util.hpp"
#include "vaultapp/client.hpp"
#include "vaultapp/errors.hpp"
#include "vaultapp/go_time.hpp"
#include "vaultapp/handler.hpp"
#include "vaultapp/kv_v2.hpp"
#include "vaultapp/realm.hpp"
#include "vaultapp/response_error.hpp"
#include "vaultapp/secret.hpp"
#include "vaultapp/token_timing.hpp"

namespace pillarwell::vaultapp {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ReadFixture;
using testing::RecordingLogger;

TimePoint At(std::string_view rfc3339) {
  auto [t, err] = ParseRfc3339(rfc3339);
  EXPECT_FALSE(err) << err.Message();
  return t;
}

std::optional<Secret> Lookup(json data) {
  Secret s;
  s.Data = std::move(data);
  return s;
}

TEST(Cleanup, NormalisesBaseUrl) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"http://vault:8200", "http://vault:8200/"},
      {"http://vault:8200/api/", "http://vault:8200/api/"},
      {"http://vault:8200///", "http://vault:8200/"},
      {"https://vault/prefix/", "https://vault/prefix/"},
      {"", "https://127.0.0.1:8200/"},
  };
  for (const auto& c : cases) {
    Client cl;
    cl.AddLogger({std::make_shared<RecordingLogger>()});
    cl.BaseURL = c.in;
    EXPECT_FALSE(cl.Cleanup()) << c.in;
    EXPECT_EQ(cl.BaseURL, c.want) << c.in;
  }
  for (std::string bad : {"ftp://vault/", "vault:8200", "http:///nohost"}) {
    Client cl;
    auto log = std::make_shared<RecordingLogger>();
    cl.AddLogger({log});
    cl.BaseURL = bad;
    EXPECT_TRUE(cl.Cleanup()) << bad;
    EXPECT_TRUE(
        log->Has("vaultapp.Client.Cleanup: Received error when parsing "
                 "vaultapp.Client.BaseURL to vaultapp.Client.realUrl: "))
        << log->Dump();
  }
}

TEST(Cleanup, FillsDefaultsAndKeepsGivenValues) {
  Client absent;
  absent.AddLogger({std::make_shared<RecordingLogger>()});
  absent.BaseURL = "http://v";
  absent.AppRole.emplace();
  ASSERT_FALSE(absent.Cleanup());
  EXPECT_EQ(absent.AppRole->Mount, std::optional<std::string>("approle"));
  EXPECT_EQ(absent.AppRole->RenewPeriod, std::optional<double>(0.25));

  Client given;
  given.AddLogger({std::make_shared<RecordingLogger>()});
  given.BaseURL = "http://v";
  given.AppRole = AppRoleCreds{"other", "r", "s", 0.5};
  ASSERT_FALSE(given.Cleanup());
  EXPECT_EQ(given.AppRole->Mount, std::optional<std::string>("other"));
  EXPECT_EQ(given.AppRole->RenewPeriod, std::optional<double>(0.5));
}

TEST(Errors, TextsAndNotFoundPattern) {
  EXPECT_EQ(ErrInvalidExpiry.Message(), "missing expiry from token info");
  EXPECT_EQ(ErrSealed.Message(), "specified Vault is sealed");
  EXPECT_EQ(ErrNoPath.Message(), "specified path does not exist");
  EXPECT_EQ(ErrNilVals.Message(), "a nil RecursedSecret pointer was passed");
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"secret not found: at secret/data/x", true},
      {"secret \t not\nfound", true},
      {"no secret found at secret/x", true},
      {"no  secret found at\tx", true},
      {"no secret found atx", false},
      {"error: secret not found", false},
      {"Secret not found", false},
      {"secretnot found", false},
      {"no secret found at", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isNotFoundErr(errs::Error::New(c.text)), c.want) << c.text;
  EXPECT_FALSE(isNotFoundErr(nullptr));
}

TEST(Time, ParsesRfc3339) {
  EXPECT_EQ(At("2017-08-29T03:01:59.630922845Z").time_since_epoch().count(), 1503975719630922845LL);
  // A numeric offset, with and without a fraction, names the same instant as its UTC form.
  EXPECT_EQ(At("2018-05-19T11:35:54.466476215-04:00"), At("2018-05-19T15:35:54.466476215Z"));
  EXPECT_EQ(At("2018-05-19T17:35:54+02:00"), At("2018-05-19T15:35:54Z"));
  EXPECT_EQ(At("2018-05-19T15:35:54.5Z") - At("2018-05-19T15:35:54Z"), 500ms);
  // Digits past the ninth are dropped.
  EXPECT_EQ(At("2018-05-19T15:35:54.1234567891Z") - At("2018-05-19T15:35:54Z"), 123456789ns);
  for (std::string bad :
       {"", "2018-05-19", "2018-05-19T15:35:54", "2018-13-01T00:00:00Z", "2019-02-29T00:00:00Z",
        "2018-05-19T24:00:00Z", "2018-05-19T15:35:54.Z", "2018-05-19T15:35:54Zjunk",
        "2018-05-19 15:35:54Z", "2018-05-19T15:35:54+0200", "\"2018-05-19T15:35:54Z\""}) {
    EXPECT_TRUE(ParseRfc3339(bad).err) << bad;
  }
  EXPECT_EQ(FormatRfc3339Nano(At("2018-05-19T11:35:54.4664-04:00")), "2018-05-19T15:35:54.4664Z");
  EXPECT_EQ(FormatTime(At("2018-05-19T15:35:54Z")), "2018-05-19 15:35:54 +0000 UTC");
}

TEST(Time, FormatsDurations) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {{0ns, "0s"},      {15s, "15s"},         {16s, "16s"},     {3600s, "1h0m0s"},
               {1500ms, "1.5s"}, {120500ms, "2m0.5s"}, {250ms, "250ms"}, {1us, "1\xC2\xB5s"},
               {-90s, "-1m30s"}, {27h, "27h0m0s"},     {999ns, "999ns"}};
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(TokenTiming, ReadsTheLookupFixture) {
  auto [s, perr] = ParseSecret(ReadFixture("token_lookup_self.json"));
  ASSERT_FALSE(perr);
  auto [t, err] = getExpires(s, 0.25);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(*t.expires, At("2017-08-29T03:01:59.630922845Z"));
  EXPECT_EQ(t.ttl, 21600s);
  EXPECT_EQ(*t.renewAfter, *t.expires - 5400s);
  EXPECT_EQ(RenewIncrement(t), 21600);
  // The data flag counts, not the envelope's.
  auto [renewable, rerr] = TokenIsRenewable(s);
  EXPECT_TRUE(renewable);
  EXPECT_FALSE(rerr);
}

TEST(TokenTiming, ErrorsAndZeroValues) {
  struct Case {
    std::string name;
    std::optional<Secret> lookup;
    errs::Error want;  // null: some other (parse) error
  } cases[] = {
      {"no reply", std::nullopt, ErrInvalidExpiry},
      {"no expire_time", Lookup({{"creation_ttl", 3600}}), ErrInvalidExpiry},
      {"null expire_time", Lookup({{"expire_time", nullptr}, {"creation_ttl", 0}}),
       ErrInvalidExpiry},
      {"numeric expire_time", Lookup({{"expire_time", 5}, {"creation_ttl", 3600}}),
       ErrInvalidExpiry},
      {"two lines", Lookup({{"expire_time", "2030-01-01T00:00:00Z\nx"}, {"creation_ttl", 1}}),
       ErrInvalidExpiry},
      {"no creation_ttl", Lookup({{"expire_time", "2030-01-01T00:00:00Z"}}), ErrInvalidTtl},
      {"bad expire_time", Lookup({{"expire_time", "tomorrow"}, {"creation_ttl", 1}}), nullptr},
      {"bad creation_ttl", Lookup({{"expire_time", "2030-01-01T00:00:00Z"}, {"creation_ttl", "x"}}),
       nullptr},
  };
  for (const auto& c : cases) {
    auto [t, err] = getExpires(c.lookup, 0.25);
    ASSERT_TRUE(err) << c.name;
    if (c.want) {
      EXPECT_TRUE(errs::Is(err, c.want)) << c.name << ": " << err.Message();
    } else {
      EXPECT_FALSE(errs::Is(err, ErrInvalidExpiry) || errs::Is(err, ErrInvalidTtl)) << c.name;
    }
    EXPECT_FALSE(t.renewAfter) << c.name;
    EXPECT_TRUE(RenewDue(t, At("1980-01-01T00:00:00Z"))) << c.name;
    EXPECT_EQ(RenewIncrement(t), 0) << c.name;
  }
}

TEST(TokenTiming, DueOnlyInTheLastShareOfTheLifetime) {
  TimePoint issued = At("2030-01-01T12:00:00Z");
  auto [t, err] = getExpires(
      Lookup(
          {{"expire_time", "2030-01-01T13:00:00Z"}, {"creation_ttl", 3600}, {"renewable", true}}),
      0.25);
  ASSERT_FALSE(err);
  EXPECT_FALSE(RenewDue(t, issued + 15s));
  EXPECT_FALSE(RenewDue(t, issued + 44min + 59s));
  EXPECT_FALSE(RenewDue(t, issued + 45min));  // strictly after
  EXPECT_TRUE(RenewDue(t, issued + 45min + 1ns));
  EXPECT_EQ(RenewIncrement(t), 3600);
  // The share is cut to whole seconds: 100 s * 0.255 = 25.5 -> 25 s.
  auto [t2, err2] =
      getExpires(Lookup({{"expire_time", "2030-01-01T13:00:00Z"}, {"creation_ttl", 100}}), 0.255);
  ASSERT_FALSE(err2);
  EXPECT_EQ(*t2.renewAfter, At("2030-01-01T12:59:35Z"));
}

TEST(Secret, ParsesVaultReplies) {
  auto [login, e1] = ParseSecret(ReadFixture("approle_login.json"));
  ASSERT_FALSE(e1);
  ASSERT_TRUE(login && login->Auth);
  EXPECT_FALSE(login->Auth->ClientToken.empty());
  EXPECT_EQ(login->Auth->LeaseDuration, 1200);
  EXPECT_TRUE(login->Data.is_null());

  auto [kv, e2] = ParseSecret(ReadFixture("kv2_read.json"));
  ASSERT_FALSE(e2);
  EXPECT_EQ(kv->Get("data")->at("foo"), "fooAgain");

  auto [empty404, e3] = ParseSecret(ReadFixture("error_404_empty_errors.json"));
  ASSERT_FALSE(e3);
  EXPECT_TRUE(empty404->Data.is_null() && empty404->Warnings.empty());

  auto [issue, e4] = ParseSecret(ReadFixture("pki_issue_docs.json"));
  ASSERT_FALSE(e4) << e4.Message();  // "warnings": "" is tolerated
  EXPECT_TRUE(issue->Get("serial_number"));

  auto [warn, e5] = ParseSecret(ReadFixture("kv2_unversioned_path_warning.json"));
  ASSERT_FALSE(e5);
  EXPECT_EQ(warn->Warnings.size(), 1u);

  EXPECT_FALSE(ParseSecret("").value);
  EXPECT_FALSE(ParseSecret(" \n").err);
  for (std::string bad :
       {"[1]", "{", "{\"data\": [1]}", "{\"warnings\": 3}", "{\"auth\": {\"client_token\": 1}}"}) {
    EXPECT_TRUE(ParseSecret(bad).err) << bad;
  }
}

// Durations are truncated like a Go conversion; one outside int64 is an error (its cast
// was undefined behaviour).
TEST(Secret, DurationsOutsideInt64AreErrors) {
  struct Case {
    const char* body;
    int64_t want;  // -1: an error
  } cases[] = {
      {R"({"lease_duration":1.9})", 1},
      {R"({"lease_duration":-9.2e18})", -9200000000000000000},
      {R"({"lease_duration":9223372036854775807})", INT64_MAX},
      {R"({"lease_duration":1e300})", -1},
      {R"({"lease_duration":-1e19})", -1},
      {R"({"lease_duration":9223372036854775808})", -1},
      {R"({"auth":{"lease_duration":18446744073709551615}})", -1},
  };
  for (const auto& c : cases) {
    auto [s, err] = ParseSecret(c.body);
    if (c.want == -1) {
      ASSERT_TRUE(err) << c.body;
      EXPECT_NE(err.Message().find("is not a number in the range of int64"), std::string::npos)
          << err.Message();
      continue;
    }
    ASSERT_FALSE(err) << c.body << ": " << err.Message();
    EXPECT_EQ(s->LeaseDuration, c.want) << c.body;
  }
}

// A version above INT64_MAX is refused instead of read as a negative number.
TEST(Secret, VersionMetadataReadsVersionsInInt64) {
  struct Case {
    const char* version;
    bool ok;
    int64_t want;
  } cases[] = {
      {"3", true, 3},
      {"\"4\"", true, 4},
      {"9223372036854775807", true, INT64_MAX},
      {"9223372036854775808", false, 0},
      {"18446744073709551615", false, 0},
      {"true", false, 0},
  };
  for (const auto& c : cases) {
    auto [m, err] = ParseVersionMetadata(
        nlohmann::json::parse(std::string(R"({"destroyed":false,"version":)") + c.version + "}"));
    EXPECT_EQ(!err, c.ok) << c.version;
    if (!c.ok) {
      EXPECT_FALSE(m) << c.version;
      continue;
    }
    ASSERT_TRUE(m) << c.version;
    EXPECT_EQ(m->Version, c.want);
  }
}

std::string NestedArrays(int n) { return std::string(n, '[') + std::string(n, ']'); }

// Copying or dumping a document recurses per level: a reply nested deeper than 512 levels
// is refused unparsed instead of overflowing the stack.
TEST(Secret, RepliesNestedTooDeepAreErrors) {
  auto [ok, e1] = ParseSecret(R"({"data":{"x":)" + NestedArrays(510) + "}}");
  ASSERT_FALSE(e1) << e1.Message();
  EXPECT_TRUE(ok->Get("x")->is_array());
  for (int n : {511, 200000}) {
    auto [s, err] = ParseSecret(R"({"data":{"x":)" + NestedArrays(n) + "}}");
    ASSERT_TRUE(err) << n;
    EXPECT_FALSE(s);
    EXPECT_EQ(err.Message(), "vault reply: invalid JSON: nested deeper than 512 levels");
  }
}

TEST(ResponseError, BodyNestedTooDeepIsShownRaw) {
  const std::string body = R"({"errors":[)" + NestedArrays(200000) + "]}";
  auto err = ResponseError::FromReply("GET", "http://v/v1/x", 500, body);
  const auto* re = errs::As<ResponseError>(err);
  ASSERT_NE(re, nullptr);
  EXPECT_TRUE(re->RawError);
  EXPECT_EQ(err.Message(),
            "Error making API request.\n\nURL: GET http://v/v1/x\nCode: 500. Raw "
            "Message:\n\n" +
                body.substr(0, 4096) + " ... (" + std::to_string(body.size() - 4096) +
                " more bytes)");
  // Within the limit the messages are read (a non-text one as its JSON text).
  auto read = ResponseError::FromReply("GET", "http://v/v1/x", 500,
                                       R"({"errors":["a",)" + NestedArrays(3) + "]}");
  EXPECT_EQ(read.Message(),
            "Error making API request.\n\nURL: GET http://v/v1/x\nCode: 500. "
            "Errors:\n\n* a\n* [[[]]]");
}

TEST(ResponseError, ReadsLikeVaultClients) {
  std::string url = "http://127.0.0.1:8200/v1/secret/data/x";
  auto denied =
      ResponseError::FromReply("GET", url, 403, ReadFixture("error_403_permission_denied.json"));
  EXPECT_EQ(denied.Message(), "Error making API request.\n\nURL: GET " + url +
                                  "\nCode: 403. Errors:\n\n* permission denied");
  EXPECT_EQ(errs::As<ResponseError>(denied)->StatusCode, 403);
  auto two = ResponseError::FromReply("PUT", url, 400, R"({"errors":["a","b"]})");
  EXPECT_EQ(two.Message(),
            "Error making API request.\n\nURL: PUT " + url + "\nCode: 400. Errors:\n\n* a\n* b");
  auto raw = ResponseError::FromReply("LIST", url, 502, "<html>bad gateway</html>");
  EXPECT_EQ(raw.Message(), "Error making API request.\n\nURL: LIST " + url +
                               "\nCode: 502. Raw Message:\n\n<html>bad gateway</html>");
  EXPECT_FALSE(isNotFoundErr(denied));
}

TEST(Realm, DerivesCandidates) {
  using K = RealmCandidate::Kind;
  struct Case {
    std::string fqdn, suffix;
    K kind;
    std::string realm;
  } cases[] = {
      {"web1.dc1.example.com", "example.com", K::kCandidate, "dc1"},
      {" Web1.DC1.Example.COM ", "EXAMPLE.com", K::kCandidate, "dc1"},
      {"web1.a.b.example.com", "example.com", K::kCandidate, "a.b"},
      {"example.com", "example.com", K::kNoHostLabel, ""},
      {"web1.example.com", "example.com", K::kNoRealm, ""},
      {"web1.dc1.other.org", "example.com", K::kNoHostLabel, ""},
      {"web1.dc1.", "", K::kCandidate, "dc1"},
      {"web1.dc1", "", K::kNoHostLabel, ""},
  };
  for (const auto& c : cases) {
    auto got = DeriveRealmCandidate(c.fqdn, c.suffix);
    EXPECT_EQ(got.kind, c.kind) << c.fqdn;
    EXPECT_EQ(got.realm, c.realm) << c.fqdn;
  }
}

TEST(Paths, JoinAndRequestUrls) {
  EXPECT_EQ(JoinPath("metadata", "a/b"), "metadata/a/b");
  EXPECT_EQ(JoinPath("metadata", ""), "metadata");
  EXPECT_EQ(JoinPath("a//", "/b/"), "a/b");
  EXPECT_EQ(JoinPath("/root", "x"), "/root/x");
  EXPECT_EQ(JoinPath("", "x"), "x");

  base::EventLoop loop;
  Handler h(loop.executor(), "http://127.0.0.1:8200/pre/", base::http::ClientOptions{});
  struct Case {
    std::string path, want;
  } cases[] = {
      {"secret/data/a", "http://127.0.0.1:8200/pre/v1/secret/data/a"},
      {"//secret//metadata/", "http://127.0.0.1:8200/pre/v1/secret/metadata"},
      {"kv/a b?c#d%", "http://127.0.0.1:8200/pre/v1/kv/a%20b%3Fc%23d%25"},
      {"kv/web1.dc1.example.com", "http://127.0.0.1:8200/pre/v1/kv/web1.dc1.example.com"},
  };
  for (const auto& c : cases) {
    auto [url, err] = h.UrlOf(c.path);
    EXPECT_FALSE(err) << c.path;
    EXPECT_EQ(url, c.want);
  }
  for (std::string bad : {"kv/../sys/raw", "kv/./x", ".."}) {
    EXPECT_TRUE(h.UrlOf(bad).err) << bad;
  }
}

TEST(OneSlot, NeverBlocksAndDrainsAfterClose) {
  base::EventLoop loop;
  OneSlot<bool> q(loop.executor());
  EXPECT_TRUE(q.TrySend(true));
  EXPECT_FALSE(q.TrySend(false));  // full: dropped
  q.Close();
  EXPECT_FALSE(q.TrySend(false));
  std::vector<std::optional<bool>> got;
  EXPECT_FALSE(loop.RunTask([&]() -> base::ErrTask {
    got.push_back(co_await q.Receive());
    got.push_back(co_await q.Receive());
    co_return nullptr;
  }()));
  EXPECT_EQ(got, (std::vector<std::optional<bool>>{true, std::nullopt}));
}

TEST(Crypto, DecodesFirstPemBlockOnly) {
  EXPECT_FALSE(base::crypto::DecodePem("no pem here"));
  // The documented samples are shortened with "..." and do not decode.
  auto [issue, err] = ParseSecret(ReadFixture("pki_issue_docs.json"));
  ASSERT_FALSE(err);
  EXPECT_FALSE(base::crypto::DecodePem(issue->Get("certificate")->get<std::string>()));
  std::string rest;
  auto block = base::crypto::DecodePem(
      "junk\n-----BEGIN FOO-----\naGVsbG8=\n-----END FOO-----\n-----BEGIN BAR-----\nYQ==\n"
      "-----END BAR-----\n",
      &rest);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->type, "FOO");
  EXPECT_EQ(block->bytes, "hello");
  EXPECT_EQ(rest.substr(0, 17), "-----BEGIN BAR---");
  EXPECT_TRUE(base::crypto::ParseCertificate(block->bytes).err);
  EXPECT_TRUE(base::crypto::ParsePkcs1PrivateKey(block->bytes).err);
}

}  // namespace
}  // namespace pillarwell::vaultapp
