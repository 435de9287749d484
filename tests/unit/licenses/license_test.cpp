// License records and the service's two date types.
#include "datasources/licenses/license.hpp"

#include <gtest/gtest.h>

#include "../netbox/test_util.hpp"
#include "datasources/licenses/license_date.hpp"

namespace pillarwell::datasources::licenses {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::sys_days;
using std::chrono::year;

constexpr auto kMarch9 = sys_days{year(2024) / 3 / 9};

TEST(LicenseDate, TextForm) {
  auto [d, err] = LicenseDate::Parse("2024-03-09");
  ASSERT_FALSE(err);
  EXPECT_EQ(d.Time, kMarch9);
  EXPECT_EQ(d.String(), "2024-03-09");
  for (const char* bad : {"2024-3-09", "2024-13-01", "2024-02-30", "24-03-09", "2024-03-09 ",
                          "Sat Apr 26, 2025", ""}) {
    EXPECT_TRUE(LicenseDate::Parse(bad).err) << bad;
  }
  EXPECT_EQ(LicenseDate::Parse("2023-02-29").err.Message(),
            "parsing time \"2023-02-29\" as \"2006-01-02\": day out of range");
}

TEST(LicenseDate, JsonForms) {
  struct Case {
    const char* in;
    sys_days want;
  } cases[] = {
      {R"({"formatted":"2024-03-09"})", kMarch9},
      {R"({"datetime":"2024-03-09","formatted":"whatever"})", kMarch9},
      // The service's own form: "date", with "formatted" in the server's display style.
      {R"({"date":"2024-03-09","formatted":"Sat Mar 09, 2024"})", kMarch9},
      {R"({"datetime":"2024-03-09 14:05:00","formatted":"x"})", kMarch9},
      {R"("2024-03-09")", kMarch9},
  };
  for (const auto& c : cases) {
    LicenseDate d;
    auto err = d.UnmarshalJSON(c.in);
    ASSERT_FALSE(err) << c.in << ": " << err.Message();
    EXPECT_EQ(d.Time, c.want) << c.in;
    EXPECT_EQ(d.MarshalJSON(), R"({"datetime":"2024-03-09","formatted":"2024-03-09"})");
  }
  LicenseDate d{kMarch9};
  EXPECT_FALSE(d.UnmarshalJSON(""));  // no bytes: unchanged
  EXPECT_EQ(d.Time, kMarch9);
  EXPECT_EQ(d.UnmarshalJSON(R"({"other":"2024-03-09"})"), errs::ErrInvalidLicenseTime);
  EXPECT_EQ(errs::ErrInvalidLicenseTime.Message(), "invalid license time format");
  EXPECT_TRUE(d.UnmarshalJSON(R"({"formatted":"Sat Apr 26, 2025"})"));
  EXPECT_TRUE(d.UnmarshalJSON(R"({"date":5})"));
  // Answers are parsed with the shared depth bound and never throw.
  EXPECT_EQ(d.UnmarshalJSON(std::string(600, '[') + std::string(600, ']')).Message(),
            "invalid JSON: nested deeper than 512 levels");
  EXPECT_EQ(d.UnmarshalJSON("{").Message().rfind("invalid JSON: ", 0), 0u);
  EXPECT_EQ(d.Time, kMarch9);
}

TEST(LicenseDateTime, Forms) {
  auto [dt, err] = LicenseDateTime::Parse("2024-03-09 14:05:00");
  ASSERT_FALSE(err);
  EXPECT_EQ(dt.Time, kMarch9 + hours(14) + minutes(5));
  EXPECT_EQ(dt.MarshalJSON(),
            R"({"datetime":"2024-03-09 14:05:00","formatted":"2024-03-09 02:05 PM"})");

  struct Case {
    const char* in;
    std::chrono::sys_seconds want;
    const char* formatted;
  } cases[] = {
      {R"({"datetime":"2024-03-09 00:30:09","formatted":"Sat Mar 09, 2024 12:30AM"})",
       kMarch9 + minutes(30) + std::chrono::seconds(9), "2024-03-09 12:30 AM"},
      {R"({"formatted":"2024-03-09 12:05 PM"})", kMarch9 + hours(12) + minutes(5),
       "2024-03-09 12:05 PM"},
      {R"({"formatted":"2024-03-09 12:05 AM"})", kMarch9 + minutes(5), "2024-03-09 12:05 AM"},
      {R"({"date":"2024-03-09","formatted":"x"})", kMarch9, "2024-03-09 12:00 AM"},
  };
  for (const auto& c : cases) {
    LicenseDateTime v;
    auto e = v.UnmarshalJSON(c.in);
    ASSERT_FALSE(e) << c.in << ": " << e.Message();
    EXPECT_EQ(v.Time, c.want) << c.in;
    EXPECT_EQ(v.Formatted(), c.formatted) << c.in;
  }
  LicenseDateTime v;
  EXPECT_EQ(v.UnmarshalJSON("{}"), errs::ErrInvalidLicenseTime);
  for (const char* bad :
       {R"({"datetime":"2024-03-09 24:00:00"})", R"({"formatted":"2024-03-09 13:05 PM"})",
        R"({"formatted":"Sat Aug 02, 2025 2:43PM"})"}) {
    EXPECT_TRUE(v.UnmarshalJSON(bad)) << bad;
  }
}

TEST(License, FixtureRowsParseAndRender) {
  auto j = testutil::ParseJson(testutil::Fixture("licenses/licenses_list.json"));
  LicenseSearch s;
  ASSERT_FALSE(FromJson(j, s));
  EXPECT_EQ(s.Count, 4);
  ASSERT_EQ(s.Results.size(), 4u);
  const License& ps = *s.Results[0];
  EXPECT_EQ(ps.Name, "Photoshop");
  ASSERT_TRUE(ps.PurchaseDate);
  EXPECT_EQ(ps.PurchaseDate->String(), "2017-07-04");
  EXPECT_FALSE(ps.ExpirationDate);
  EXPECT_EQ(
      ToJson(ps),
      R"({"id":1,"name":"Photoshop","company":null,"manufacturer":{"id":9,"name":"Adobe"},)"
      R"("product_key":"0d5254fb-b9f9-342c-a210-5feba9ea08b0","order_number":"27709963",)"
      R"("purchase_order":"","purchase_date":{"datetime":"2017-07-04","formatted":"2017-07-04"},)"
      R"("termination_date":null,"depreciation":null,"purchase_cost":"299.99",)"
      R"("purchase_cost_numeric":null,"notes":"Created by DB seeder","expiration_date":null,)"
      R"("seats":10,"free_seats_count":10,"license_name":"Prof. Alba Sawayn",)"
      R"("license_email":"merlin50@example.org","reassignable":false,"maintained":false,)"
      R"("supplier":null,"category":null,)"
      R"("created_at":{"datetime":"2017-11-11 18:18:03","formatted":"2017-11-11 06:18 PM"},)"
      R"("updated_at":{"datetime":"2017-11-11 18:18:03","formatted":"2017-11-11 06:18 PM"},)"
      R"("user_can_checkout":true,"available_actions":{"checkout":true,"checkin":true,)"
      R"("clone":true,"update":true,"delete":true}})");
}

TEST(License, NewerAndLooserShapes) {
  License l;
  ASSERT_FALSE(FromJson(
      testutil::ParseJson(R"({"id":"7","name":"X","seats":"5","purchase_cost_numeric":12.5,)"
                          R"("order_number":123,"notes":null,"termination_date":null,)"
                          R"("category":{"id":2,"name":"Misc"}})"),
      l));
  EXPECT_EQ(l.ID, 7u);
  EXPECT_EQ(l.Seats, 5u);
  EXPECT_EQ(l.PurchaseCostNum, "12.5");
  EXPECT_EQ(l.OrderID, "123");
  EXPECT_FALSE(l.TerminationDate);
  ASSERT_TRUE(l.Category);
  struct Bad {
    const char* in;
    const char* part;
  } bad[] = {
      {R"({"seats":-1})", R"("seats" of License: expected unsigned integer)"},
      {R"({"maintained":"no"})", R"("maintained" of License: expected boolean)"},
      {R"({"purchase_date":{"formatted":"Sat Apr 26, 2025"}})",
       "License.purchase_date: parsing time"},
      {R"({"created_at":{}})", "License.created_at: invalid license time format"},
  };
  for (const auto& b : bad) {
    License x;
    auto err = FromJson(testutil::ParseJson(b.in), x);
    ASSERT_TRUE(err) << b.in;
    EXPECT_NE(err.Message().find(b.part), std::string::npos) << err.Message();
  }
  auto err = FromJson(testutil::ParseJson(R"({"created_at":{}})"), l);
  EXPECT_TRUE(errs::Is(err, errs::ErrInvalidLicenseTime));
}

// Signed counts refuse unsigned numbers above INT64_MAX (they were read as negative).
TEST(License, SearchTotalOutsideInt64IsAnError) {
  struct Case {
    const char* total;
    bool ok;
    int64_t want;
  } cases[] = {
      {"3", true, 3},
      {"9223372036854775807", true, INT64_MAX},
      {"\"-2\"", true, -2},
      {"9223372036854775808", false, 0},
      {"18446744073709551615", false, 0},
  };
  for (const auto& c : cases) {
    LicenseSearch s;
    auto err =
        FromJson(testutil::ParseJson(std::string(R"({"total":)") + c.total + R"(,"rows":[]})"), s);
    if (!c.ok) {
      ASSERT_TRUE(err) << c.total << " read as " << s.Count;
      EXPECT_NE(err.Message().find(R"("total" of LicenseSearch: expected integer)"),
                std::string::npos)
          << err.Message();
      continue;
    }
    ASSERT_FALSE(err) << c.total << ": " << err.Message();
    EXPECT_EQ(s.Count, c.want);
  }
}

TEST(License, ErrorBodyIsNotASearch) {
  LicenseSearch s;
  ASSERT_FALSE(
      FromJson(testutil::ParseJson(testutil::Fixture("licenses/error_401_unauthorized.json")), s));
  EXPECT_EQ(s.Count, 0);
  EXPECT_TRUE(s.Results.empty());
}

TEST(Minion, Rendering) {
  Minion m;
  m.ID = "web01";
  EXPECT_EQ(ToJson(m), R"({"mid":"web01","licenses":{}})");
}

}  // namespace
}  // namespace pillarwell::datasources::licenses
