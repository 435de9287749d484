/*
 * Checks the address, CIDR and range parsers, mostly with tables of inputs and the canonical text
 * expected back. Parsing yields value objects whose String() is the basis of nearly every
 * comparison, so a change in formatting shows up in the arithmetic and network tests as well.
 * Single addresses report failure through an empty optional, while ParseCIDR and ParseRange return
 * an error whose text repeats the whole input. The cases share no state and can run in any order.
 */
#include "base/netaddr.hpp"

#include <gtest/gtest.h>

namespace pillarwell::base::netaddr {
namespace {

TEST(IP, ParseAndCanonicalText) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: not an address
    int family;
  } cases[] = {
      {"10.1.2.3", "10.1.2.3", 4},
      {"0.0.0.0", "0.0.0.0", 4},
      {"255.255.255.255", "255.255.255.255", 4},
      {"2001:DB8:0:0:0:0:0:5", "2001:db8::5", 6},
      {"2001:db8::5", "2001:db8::5", 6},
      {"::", "::", 6},
      {"::1", "::1", 6},
      {"1::", "1::", 6},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1", 6},       // the longer zero run is compressed
      {"2001:0:0:1:0:0:1:1", "2001::1:0:0:1:1", 6},         // first run on a tie
      {"2001:db8:1:1:1:1:0:1", "2001:db8:1:1:1:1:0:1", 6},  // a single zero group stays
      {"::ffff:192.0.2.1", "::ffff:c000:201", 6},
      {"256.1.1.1", nullptr, 0},
      {"10.01.1.1", nullptr, 0},
      {"10.1.1", nullptr, 0},
      {"10.1.1.1.", nullptr, 0},
      {"1:2:3:4:5:6:7:8:9", nullptr, 0},
      {"1:2:3:4:5:6:7::8", nullptr, 0},  // "::" must stand for at least one group
      {"1::2::3", nullptr, 0},
      {"12345::", nullptr, 0},
      {"fe80::1%eth0", nullptr, 0},
      {":1", nullptr, 0},
      {"1:", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const auto& c : cases) {
    auto ip = IP::Parse(c.in);
    // A null expected text means Parse has to refuse the input, so the loop moves on before
    // anything dereferences the empty optional.
    if (c.out == nullptr) {
      EXPECT_FALSE(ip.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(ip.has_value()) << c.in;
    EXPECT_EQ(ip->String(), c.out) << c.in;
    EXPECT_EQ(ip->Family(), c.family) << c.in;
  }
  // A default-constructed IP holds no address and prints as empty text, unlike the parsed address
  // 0.0.0.0.
  EXPECT_EQ(IP().String(), "");
}

TEST(IP, PrivateUse) {
  struct Case {
    const char* ip;
    bool priv;
  } cases[] = {{"10.0.0.1", true},    {"172.16.0.1", true},  {"172.31.255.255", true},
               {"172.32.0.1", false}, {"192.168.1.1", true}, {"192.169.1.1", false},
               {"192.0.2.1", false},  {"fc00::1", true},     {"fdff::1", true},
               {"fe00::1", false},    {"2001:db8::1", false}};
  for (const auto& c : cases) EXPECT_EQ(IP::Parse(c.ip)->IsPrivate(), c.priv) << c.ip;
}

// Carries and borrows cross group borders, but leaving the family's range gives no result instead
// of wrapping. INT64_MIN has no positive counterpart in int64_t, so it checks the subtraction:
// ::1:0:0:0:0 is 2^64, and taking 2^63 away leaves 2^63, which is ::8000:0:0:0.
TEST(IP, AddDetectsOverflow) {
  struct Case {
    const char* ip;
    int64_t delta;
    const char* want;  // nullptr: out of range
  } cases[] = {
      {"10.1.2.0", 1, "10.1.2.1"},
      {"10.1.2.255", -5, "10.1.2.250"},
      {"10.1.2.255", 1, "10.1.3.0"},
      {"255.255.255.255", 1, nullptr},
      {"0.0.0.3", -5, nullptr},
      {"0.0.0.0", INT64_MIN, nullptr},
      {"2001:db8::ffff", 1, "2001:db8::1:0"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 1, nullptr},
      {"::", -1, nullptr},
      {"::1:0:0:0:0", INT64_MIN, "::8000:0:0:0"},
  };
  for (const auto& c : cases) {
    auto r = IP::Parse(c.ip)->Add(c.delta);
    if (c.want == nullptr) {
      EXPECT_FALSE(r.has_value()) << c.ip << " + " << c.delta;
    } else {
      ASSERT_TRUE(r.has_value()) << c.ip << " + " << c.delta;
      EXPECT_EQ(r->String(), c.want);
    }
  }
  EXPECT_FALSE(IP().Add(1).has_value());
}

TEST(CIDR, ParseMasksTheNetwork) {
  struct Case {
    const char* in;
    const char* addr;
    const char* prefix;
    const char* first;
    const char* last;
  } cases[] = {
      {"10.1.2.3/24", "10.1.2.3", "10.1.2.0/24", "10.1.2.0", "10.1.2.255"},
      {"10.1.2.3/32", "10.1.2.3", "10.1.2.3/32", "10.1.2.3", "10.1.2.3"},
      {"10.1.2.3/0", "10.1.2.3", "0.0.0.0/0", "0.0.0.0", "255.255.255.255"},
      {"172.16.5.9/12", "172.16.5.9", "172.16.0.0/12", "172.16.0.0", "172.31.255.255"},
      {"2001:db8::5/64", "2001:db8::5", "2001:db8::/64",
       "2001:db8::", "2001:db8::ffff:ffff:ffff:ffff"},
  };
  for (const auto& c : cases) {
    auto [res, err] = ParseCIDR(c.in);
    ASSERT_FALSE(err) << c.in;
    EXPECT_EQ(res.first.String(), c.addr);
    EXPECT_EQ(res.second.String(), c.prefix);
    EXPECT_EQ(res.second.First().String(), c.first);
    EXPECT_EQ(res.second.Last().String(), c.last);
    EXPECT_TRUE(res.second.Contains(res.first));
  }
  // Prefix lengths are bounded by family (32 or 128) and must be plain digits without a leading
  // zero.
  for (const char* bad : {"10.1.2.3", "10.1.2.3/33", "10.1.2.3/", "10.1.2.3/024", "x/24",
                          "2001:db8::/129", "10.1.2.3/-1", "10.1.2.3/2a"}) {
    auto [res, err] = ParseCIDR(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.Message(), std::string("invalid CIDR address: ") + bad);
  }
}

TEST(Range, Parse) {
  auto [r, err] = ParseRange("10.1.2.100-10.1.2.200");
  ASSERT_FALSE(err);
  EXPECT_EQ(r.String(), "10.1.2.100-10.1.2.200");
  EXPECT_FALSE(ParseRange("2001:db8::10-2001:db8::20").err);
  // Both ends must be present, of one family and in ascending order.
  for (const char* bad : {"10.1.2.100--10.1.2.200", "10.1.2.200-10.1.2.100", "10.1.2.100",
                          "10.1.2.100-2001:db8::1", "10.1.2.100-", "-10.1.2.1", ""}) {
    auto [rr, e] = ParseRange(bad);
    ASSERT_TRUE(e) << bad;
    EXPECT_EQ(e.Message(), std::string("invalid IP range: ") + bad);
  }
}

}  // namespace
}  // namespace pillarwell::base::netaddr
