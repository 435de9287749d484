// Arbitrary text as a NetBox answer body, read the way the client reads it: every record
// reader and every list envelope gets the same document.
//
// A reader either fails with an error or gives a record. A record renders to JSON that
// nlohmann reads back, with <, > and & escaped; reading the rendering again succeeds and
// renders to the same text. The custom-field readers that run after a device, a virtual
// machine or a prefix was read (Salt roles, Salt fields, network settings) either fail
// with their error or give values that render to valid JSON; roles come out sorted,
// de-duplicated and with their parents. No exception escapes any of them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "base/gojson.hpp"
#include "datasources/netbox/base_item.hpp"
#include "datasources/netbox/iface.hpp"
#include "datasources/netbox/ip_address.hpp"
#include "datasources/netbox/json_io.hpp"
#include "datasources/netbox/salt_role.hpp"
#include "datasources/netbox/server.hpp"
#include "datasources/netbox/site.hpp"
#include "errs/error.hpp"

using namespace pillarwell;
using namespace pillarwell::datasources::netbox;

namespace {

#define Check(ok) CheckAt((ok), __LINE__)
void CheckAt(bool ok, int line) {
  if (ok) return;
  std::fprintf(stderr, "property at line %d failed\n", line);
  std::abort();
}

// The rendering is JSON that nlohmann reads, with the HTML characters escaped.
nlohmann::json CheckRendered(const std::string& text) {
  Check(text.find_first_of("<>&") == std::string::npos);
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  Check(!j.is_discarded());
  return j;
}

template <class T>
std::string Render(const T& rec) {
  base::gojson::Writer w;
  WriteJson(w, rec);
  return w.Take();
}

// Reads `j` as a T; on success the rendering reads back and renders the same.
template <class T>
void ReadRender(const Json& j) {
  T rec;
  if (FromJson(j, rec)) return;
  const std::string first = Render(rec);
  const Json back = CheckRendered(first);
  T again;
  Check(!FromJson(back, again));
  Check(Render(again) == first);
}

// Reads a list envelope of T: its items render as above.
template <class T>
void ReadList(const Json& j) {
  SearchResult<T> page;
  if (FromJson(j, page)) return;
  if (!page.Results) return;
  for (const auto& item : *page.Results) {
    const std::string first = Render(item);
    const Json back = CheckRendered(first);
    T again;
    Check(!FromJson(back, again));
    Check(Render(again) == first);
  }
}

// The Salt settings of a device or virtual machine, as the queries apply them.
template <class T>
void SaltSettings(const Json& j) {
  T rec;
  if (FromJson(j, rec)) return;
  const bool had_roles = rec.CustomFields && rec.CustomFields->count("salt_roles") != 0;
  errs::Error err = rec.SetRolesRaw(rec.CustomFields);
  if (err) {
    Check(errs::Is(err, errs::ErrInvalidNetBoxValue) && !rec.SaltRoles);
  } else if (had_roles && rec.SaltRoles && !rec.SaltRoles->empty()) {
    const auto& roles = *rec.SaltRoles;
    Check(std::is_sorted(roles.begin(), roles.end()));
    Check(std::adjacent_find(roles.begin(), roles.end()) == roles.end());
    const std::set<std::string> all(roles.begin(), roles.end());
    for (const auto& r : roles) {
      // Every dotted prefix of a role is a role too.
      for (size_t dot = r.find('.'); dot != std::string::npos; dot = r.find('.', dot + 1)) {
        if (dot > 0) Check(all.count(r.substr(0, dot)) != 0);
      }
    }
    Check(rec.CustomFields->count("salt_roles") == 0);
  }
  err = rec.SetSaltFields(rec.CustomFields);
  if (err) Check(errs::Is(err, errs::ErrInvalidNetBoxValue));
  CheckRendered(Render(rec));
}

// A prefix's network settings and an address reference's parsed form.
void NetSettings(const Json& j) {
  IpAddressPrefix prefix;
  if (!FromJson(j, prefix)) {
    auto [conf, err] = GetNetConf(prefix.CustomFields);
    if (!err && conf) CheckRendered(Render(*conf));
  }
  IpAddressReference ref;
  if (!FromJson(j, ref)) {
    const std::string before = Render(ref);
    if (ref.Parse(std::nullopt)) {
      Check(Render(ref) == before);  // a failed parse changes nothing
    } else {
      CheckRendered(Render(ref));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [j, err] = jsonio::Parse(text);
  if (err) return 0;

  ReadRender<BaseItem>(j);
  ReadRender<LabeledString>(j);
  ReadRender<NumberedValue>(j);
  ReadRender<VlanId>(j);
  ReadRender<CondensedItem>(j);
  ReadRender<CustomFieldItem>(j);
  ReadRender<ServerDeviceType>(j);
  ReadRender<Server>(j);
  ReadRender<VM>(j);
  ReadRender<ServerNIC>(j);
  ReadRender<VmNIC>(j);
  ReadRender<IpAddressReference>(j);
  ReadRender<IpAddressPrefix>(j);
  ReadRender<IpAddress>(j);
  ReadRender<Region>(j);
  ReadRender<Site>(j);
  ReadRender<Tenant>(j);
  ReadRender<Facility>(j);

  ReadList<Server>(j);
  ReadList<VM>(j);
  ReadList<ServerNIC>(j);
  ReadList<VmNIC>(j);
  ReadList<IpAddress>(j);
  ReadList<IpAddressPrefix>(j);
  ReadList<CondensedItem>(j);
  ReadList<CustomFieldItem>(j);

  // Read only, never rendered.
  RoleSearchResult roles;
  (void)FromJson(j, roles);
  SearchResult<ChoiceSet> sets;
  (void)FromJson(j, sets);
  ChoiceSet set;
  (void)FromJson(j, set);

  SaltSettings<Server>(j);
  SaltSettings<VM>(j);
  NetSettings(j);
  return 0;
}
