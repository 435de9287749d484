// Arbitrary text as an answer of the license service, read the way the client reads it.
//
// A search answer either fails with an error or gives licenses; every license renders to
// JSON that reads back to a license rendering the same text, and a minion's licensing part
// does the same. Dates read from the service's forms print and read back to the same
// date: the text form, the 12-hour form and the JSON form. No exception escapes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "datasources/licenses/license.hpp"
#include "datasources/licenses/license_date.hpp"
#include "errs/error.hpp"

using namespace pillarwell;
using namespace pillarwell::datasources::licenses;

namespace {

#define Check(ok) CheckAt((ok), __LINE__)
void CheckAt(bool ok, int line) {
  if (ok) return;
  std::fprintf(stderr, "property at line %d failed\n", line);
  std::abort();
}

nlohmann::json CheckRendered(const std::string& text) {
  Check(text.find_first_of("<>&") == std::string::npos);
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  Check(!j.is_discarded());
  return j;
}

void CheckLicense(const License& lic) {
  const std::string first = ToJson(lic);
  License again;
  Check(!FromJson(CheckRendered(first), again));
  Check(ToJson(again) == first);
}

void CheckDate(const LicenseDate& d) {
  auto [p, err] = LicenseDate::Parse(d.String());
  Check(!err && p == d);
  LicenseDate m;
  Check(!m.UnmarshalJSON(d.MarshalJSON()) && m == d);
}

void CheckDateTime(const LicenseDateTime& t) {
  auto [p, err] = LicenseDateTime::Parse(t.String());
  Check(!err && p == t);
  LicenseDateTime m;
  Check(!m.UnmarshalJSON(t.MarshalJSON()) && m == t);
  // The 12-hour form has no seconds.
  auto [f, ferr] = LicenseDateTime::ParseFormatted(t.Formatted());
  Check(!ferr && f.Time == std::chrono::floor<std::chrono::minutes>(t.Time));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_discarded()) {
    LicenseSearch search;
    if (!FromJson(j, search)) {
      for (const auto& row : search.Results) {
        if (row) CheckLicense(*row);
      }
    }
    License lic;
    if (!FromJson(j, lic)) {
      CheckLicense(lic);
      if (lic.PurchaseDate) CheckDate(*lic.PurchaseDate);
      if (lic.Created) CheckDateTime(*lic.Created);
    }
    // A failed read leaves the record as it was.
    Minion m;
    m.ID = "unchanged";
    if (FromJson(j, m)) {
      Check(m.ID == "unchanged" && m.Licenses.empty());
    } else {
      const std::string first = ToJson(m);
      Minion again;
      Check(!FromJson(CheckRendered(first), again));
      Check(ToJson(again) == first);
    }
  }

  LicenseDate d;
  if (!d.UnmarshalJSON(text)) CheckDate(d);
  LicenseDateTime t;
  if (!t.UnmarshalJSON(text)) CheckDateTime(t);
  if (auto [pd, err] = LicenseDate::Parse(text); !err) CheckDate(pd);
  if (auto [pt, err] = LicenseDateTime::Parse(text); !err) CheckDateTime(pt);
  if (auto [pf, err] = LicenseDateTime::ParseFormatted(text); !err) CheckDateTime(pf);
  return 0;
}
