/*
 * Reads devices and virtual machines from JSON, derives their Salt settings and primary addresses,
 * and renders them back. FromJson fills the NetBox fields only: the Salt settings come from
 * SetRolesRaw, SetRoles and SetSaltFields, and Ifaces has to be filled separately before the
 * address fallback or "net_ifaces" can use it. SetRolesRaw also changes the custom fields that are
 * rendered later, so it belongs before WriteJson. Helper templates keep the parts common to Server
 * and VM in one place.
 */
#include "datasources/netbox/server.hpp"

#include <set>

#include "base/gojson.hpp"
#include "datasources/netbox/roles.hpp"
#include "errs/error.hpp"

namespace pillarwell::datasources::netbox {

using base::gojson::Writer;
using jsonio::Reader;

// ---- BaseServer -------------------------------------------------------------------------

errs::Error BaseServer::SetRolesRaw(std::optional<DynMap>& custom_fields,
                                    const QueryLimits& limits) {
  if (!custom_fields) return nullptr;
  auto it = custom_fields->find("salt_roles");
  if (it == custom_fields->end()) return nullptr;
  if (it->second.is_null()) {
    SaltRoles = std::vector<std::string>{};
    return nullptr;
  }
  auto invalid = [](const std::string& why) {
    return errs::Error::Wrap(errs::ErrInvalidNetBoxValue,
                             errs::ErrInvalidNetBoxValue.Message() + ": \"salt_roles\" " + why);
  };
  if (!it->second.is_array()) return invalid("is not a list of strings");
  // The names with their parents, bounded as in role queries: a name of n bytes has up
  // to n/2 parents, so an unbounded name would cost memory quadratic in its length.
  std::set<std::string> all;
  for (const auto& r : it->second) {
    if (!r.is_string()) return invalid("is not a list of strings");
    const auto& name = r.get_ref<const std::string&>();
    // The length is checked before splitParentRoles runs, because the split is what would allocate
    // all the prefixes.
    if (name.size() > limits.max_role_length) {
      return invalid("holds a role name of " + std::to_string(name.size()) + " bytes (limit " +
                     std::to_string(limits.max_role_length) + ")");
    }
    for (auto& p : splitParentRoles(name)) {
      all.insert(std::move(p));
      // The limit counts distinct names, parents included: a.b and a.c make three (a, a.b, a.c),
      // which passes a limit of 3, and adding b would fail. Checking after each insert keeps the
      // set at most one over the limit.
      if (all.size() > limits.max_roles) {
        return invalid("holds more than " + std::to_string(limits.max_roles) +
                       " roles with their parents");
      }
    }
  }
  SaltRoles = std::vector<std::string>(all.begin(), all.end());
  // Comes last because the loop holds references into this value. Without the erase, the roles
  // would be rendered twice, under "roles" and inside "custom_fields".
  custom_fields->erase(it);
  return nullptr;
}

// Replaces whatever SaltRoles held. An empty input gives a present but empty list, not an unset
// one; web.db and web.app give web, web.app, web.db.
void BaseServer::SetRoles(const std::vector<std::string>& roles) {
  std::vector<std::string> all;
  for (const auto& r : roles) {
    for (auto& p : splitParentRoles(r)) all.push_back(std::move(p));
  }
  SaltRoles = dedupeSortRoles(std::move(all));
}

errs::Error BaseServer::SetSaltFields(const std::optional<DynMap>& custom_fields) {
  if (!custom_fields) return nullptr;
  std::vector<std::string> bad;
  // Finds the value to apply, or null when there is nothing to do. A field that is already set is
  // skipped before its type is looked at, so with several calls the first map that supplies a
  // value wins. The pointer refers into custom_fields and is valid only as long as that map is
  // unchanged.
  auto value = [&](const char* name, bool already_set) -> const Json* {
    std::string_view n(name);
    if (n.empty() || n == "-" || already_set) return nullptr;
    auto it = custom_fields->find(name);
    if (it == custom_fields->end() || it->second.is_null()) return nullptr;
    return &it->second;
  };
  auto text = [&](const char* name, std::optional<std::string>& field) {
    const Json* v = value(name, field.has_value());
    if (!v) return;
    if (!v->is_string()) {
      // Noted instead of returned at once, so that the remaining fields are still applied and one
      // error names every bad field.
      bad.emplace_back(name);
      return;
    }
    const auto& s = v->get_ref<const std::string&>();
    // A blank text leaves the field unset and is no error. Otherwise the text is stored as it
    // came, with any surrounding spaces.
    if (s.find_first_not_of(" \t\r\n\v\f") != std::string::npos) field = s;
  };
  text("access_ad_domain", AdDomain);
  text("access_ad_ou", AdOU);
  text("salt_master", SaltMaster);
  if (const Json* v = value("salt_enable_ssh", EnableSaltSSH.has_value())) {
    if (v->is_boolean()) {
      EnableSaltSSH = v->get<bool>();
    } else {
      bad.emplace_back("salt_enable_ssh");
    }
  }
  if (bad.empty()) return nullptr;
  std::string names;
  // The separator depends on whether names already has text, giving "access_ad_ou", "salt_master"
  // for two bad fields.
  for (const auto& b : bad) names += (names.empty() ? "\"" : ", \"") + b + "\"";
  return errs::Error::Wrap(errs::ErrInvalidNetBoxValue,
                           errs::ErrInvalidNetBoxValue.Message() + ": " + names);
}

// ---- interfaces and primary addresses -----------------------------------------------------

namespace {

// An empty or unparsable text counts as no address, not as an error, which lets PrimaryOf move on
// to its next source.
std::optional<IP> AddressPart(const std::string& cidr) {
  if (cidr.empty()) return std::nullopt;
  auto [res, err] = base::netaddr::ParseCIDR(cidr);
  if (err) return std::nullopt;
  return res.first;
}

template <class Item>
std::optional<IP> PrimaryOf(const Item& item, uint64_t family,
                            const std::optional<IpAddressReference>& specific) {
  // Sources are tried in order: the general primary address if its family matches, then the
  // family's own reference, then the interfaces. For family 6 and an IPv4 "primary_ip", the first
  // step is skipped and "primary_ip6" decides. The family of `specific` is not compared, so the
  // caller must pass the reference that belongs to `family`.
  if (item.PrimaryIP && item.PrimaryIP->AddressFamily == family) {
    if (auto ip = AddressPart(item.PrimaryIP->Address)) return ip;
  }
  if (specific) {
    if (auto ip = AddressPart(specific->Address)) return ip;
  }
  if (item.Ifaces) {
    for (const auto& nic : *item.Ifaces) {
      if (!nic.Addresses) continue;
      for (const auto& a : *nic.Addresses) {
        // An address without a family is skipped. The first match that parses wins, so the order
        // of Ifaces and of their Addresses decides the result.
        if (!a.Family || a.Family->Value != family) continue;
        if (auto ip = AddressPart(a.Address)) return ip;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

template <class Self>
std::optional<IP> ItemView<Self>::GetPrimaryIP4() const {
  return PrimaryOf(self(), 4, self().PrimaryIP4);
}
template <class Self>
std::optional<IP> ItemView<Self>::GetPrimaryIP6() const {
  return PrimaryOf(self(), 6, self().PrimaryIP6);
}
template <class Self>
void ItemView<Self>::WriteJson(Writer& w) const {
  // The qualifier is needed: inside the class, a plain WriteJson would find this member and hide
  // the free functions. The type of self() then picks the Server or VM overload.
  netbox::WriteJson(w, self());
}

// The member templates are defined in this source file and the header declares these
// instantiations extern, so other sources link against the ones made here. A further Self type
// needs a line in both places.
template class ItemView<Server>;
template class ItemView<VM>;

// ---- reading ------------------------------------------------------------------------------

namespace {

// Fields a device and a virtual machine share under the same keys.
template <class Item>
void ReadPrimaries(Reader& r, Item& out) {
  r.Rec("primary_ip", out.PrimaryIP);
  r.Rec("primary_ip4", out.PrimaryIP4);
  r.Rec("primary_ip6", out.PrimaryIP6);
}
template <class Item>
void ReadContexts(Reader& r, Item& out) {
  r.Map("local_context_data", out.LocalContext);
  r.Vec("tags", out.Tags);
  r.Map("custom_fields", out.CustomFields);
  r.Map("config_context", out.ConfigContext);
}

}  // namespace

errs::Error FromJson(const Json& j, ServerDeviceType& out) {
  Reader r(j, "ServerDeviceType");
  ReadFields(r, out);
  r.Rec("manufacturer", out.Manufacturer);
  r.OptStr("model", out.Model);
  return r.Err();
}

errs::Error FromJson(const Json& j, Server& out) {
  Reader r(j, "Server");
  ReadFields(r, static_cast<BaseItem&>(out));
  r.Rec("device_type", out.DeviceType);
  r.Rec("device_role", out.DeviceRole);
  if (!r.Present("device_role")) r.Rec("role", out.DeviceRole);
  r.Rec("tenant", out.Tenant);
  r.Rec("platform", out.Platform);
  r.Str("serial", out.Serial);
  r.OptStr("asset_tag", out.AssetTag);
  r.Rec("site", out.Facility);
  r.Rec("location", out.Cage);
  r.Rec("rack", out.Rack);
  // Read by hand to keep fractions: 12.5 stays 12.5. A value of another type leaves RackSlot unset
  // and is recorded in r, so the final r.Err() reports it like any other failed field.
  if (const Json* p = r.Get("position")) {
    if (p->is_number()) {
      out.RackSlot = p->get<double>();
    } else {
      r.SetErr(jsonio::TypeError("Server", "position", "number", *p));
    }
  }
  r.Rec("parent_device", out.Parent);
  r.Rec("status", out.Status);
  ReadPrimaries(r, out);
  r.Rec("cluster", out.Cluster);
  ReadContexts(r, out);
  // Only whether the member is found counts; its content is not read.
  out.InVirtualChassis = r.Get("virtual_chassis") != nullptr;
  return r.Err();
}

errs::Error FromJson(const Json& j, VM& out) {
  Reader r(j, "VM");
  ReadFields(r, static_cast<BaseItem&>(out));
  r.Rec("status", out.Status);
  r.Rec("site", out.Facility);
  r.Rec("tenant", out.Tenant);
  r.Rec("cluster", out.Cluster);
  r.Rec("role", out.VmRole);
  r.Rec("platform", out.Platform);
  ReadPrimaries(r, out);
  // A JSON number such as 2.5 is turned into its text, while any other type is left to OptStr to
  // accept or reject.
  if (const Json* c = r.Get("vcpus")) {
    if (c->is_number()) {
      out.CPUCount = base::gojson::Dump(*c);
    } else {
      r.OptStr("vcpus", out.CPUCount);
    }
  }
  r.OptUint("memory", out.RamMb);
  r.OptUint("disk", out.DiskGb);
  ReadContexts(r, out);
  return r.Err();
}

// ---- rendering ----------------------------------------------------------------------------

namespace {

template <class Item>
void WritePrimaries(Writer& w, const Item& v) {
  jsonio::OptRec(w, "primary_ip", v.PrimaryIP);
  jsonio::OptRec(w, "primary_ip4", v.PrimaryIP4);
  jsonio::OptRec(w, "primary_ip6", v.PrimaryIP6);
}
// The last fields of both records, interfaces included.
template <class Item>
void WriteContexts(Writer& w, const Item& v) {
  // The calls here, as in the other writers, fix the order of the keys in the output. The true
  // passed for "net_ifaces" is what omits an empty list; "tags" passes false.
  jsonio::MapOmit(w, "local_context_data", v.LocalContext);
  jsonio::VecOf(w, "tags", v.Tags, false);
  jsonio::MapOmit(w, "custom_fields", v.CustomFields);
  jsonio::MapOmit(w, "config_context", v.ConfigContext);
  jsonio::VecOf(w, "net_ifaces", v.Ifaces, true);
}

// Writes members only, without opening an object, so it must run between the caller's BeginObject
// and EndObject.
void WriteBaseServer(Writer& w, const BaseServer& v) {
  jsonio::VecOf(w, "roles", v.SaltRoles, false);
  jsonio::OptStr(w, "ad_domain", v.AdDomain);
  jsonio::OptStr(w, "ad_ou", v.AdOU);
  jsonio::OptStr(w, "saltmaster", v.SaltMaster);
  jsonio::OptBool(w, "enable_salt_ssh", v.EnableSaltSSH);
}

}  // namespace

void WriteJson(Writer& w, const ServerDeviceType& v) {
  w.BeginObject();
  WriteFields(w, v);
  jsonio::OptRec(w, "manufacturer", v.Manufacturer);
  jsonio::OptStr(w, "model", v.Model);
  w.EndObject();
}

void WriteJson(Writer& w, const Server& v) {
  w.BeginObject();
  WriteFields(w, static_cast<const BaseItem&>(v));
  WriteBaseServer(w, v);
  jsonio::OptRec(w, "device_type", v.DeviceType);
  // A role that was read from "role" is also rendered under "device_role", so the output key does
  // not depend on which one the input used.
  jsonio::OptRec(w, "device_role", v.DeviceRole);
  jsonio::OptRecOmit(w, "tenant", v.Tenant);
  jsonio::OptRecOmit(w, "platform", v.Platform);
  w.Key("serial").String(v.Serial);
  jsonio::OptStrOmit(w, "asset_tag", v.AssetTag);
  jsonio::OptRec(w, "site", v.Facility);
  jsonio::OptRecOmit(w, "location", v.Cage);
  jsonio::OptRecOmit(w, "rack", v.Rack);
  // Tests for presence, not for the value, so a position of 0 is still written.
  if (v.RackSlot) w.Key("position").Double(*v.RackSlot);
  jsonio::OptRec(w, "parent_device", v.Parent);
  jsonio::OptRec(w, "status", v.Status);
  WritePrimaries(w, v);
  jsonio::OptRecOmit(w, "cluster", v.Cluster);
  WriteContexts(w, v);
  w.EndObject();
}

void WriteJson(Writer& w, const VM& v) {
  w.BeginObject();
  WriteFields(w, static_cast<const BaseItem&>(v));
  WriteBaseServer(w, v);
  jsonio::OptRec(w, "status", v.Status);
  jsonio::OptRec(w, "site", v.Facility);
  jsonio::OptRecOmit(w, "tenant", v.Tenant);
  jsonio::OptRecOmit(w, "cluster", v.Cluster);
  jsonio::OptRec(w, "role", v.VmRole);
  jsonio::OptRecOmit(w, "platform", v.Platform);
  WritePrimaries(w, v);
  // Rendered as a string even when the input was a number; FromJson takes that form back through
  // its OptStr branch.
  jsonio::OptStrOmit(w, "vcpus", v.CPUCount);
  // As with "position", a stored 0 is written and only an unset value is left out; the same goes
  // for "disk".
  if (v.RamMb) w.Key("memory").Uint(*v.RamMb);
  if (v.DiskGb) w.Key("disk").Uint(*v.DiskGb);
  WriteContexts(w, v);
  w.EndObject();
}

}  // namespace pillarwell::datasources::netbox
