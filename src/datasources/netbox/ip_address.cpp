/*
 * Reads NetBox prefix and address JSON into records, derives network settings from custom fields
 * and renders the results. The FromJson overloads copy only what the JSON holds; parsed addresses,
 * ranges and network configurations are not filled by them, but come from steps such as GetNetConf
 * and IpAddressReference::Parse. GetNetConf first normalises the pool text inside the caller's
 * map, then reads the settings through a NetConfReader that keeps the first error. The writers
 * share helpers, so a BaseNetConf has the same keys alone and flattened into a NetConf.
 */
#include "datasources/netbox/ip_address.hpp"

#include "base/gojson.hpp"
#include "base/strings.hpp"
#include "errs/error.hpp"

namespace pillarwell::datasources::netbox {

using base::gojson::Writer;
using base::netaddr::ParseCIDR;
using jsonio::Reader;
using jsonio::WriteJson;

namespace {

// Reads the NetConf members out of a custom-field map.
class NetConfReader {
 public:
  // Keeps a reference, so the map must outlive the reader.
  explicit NetConfReader(const DynMap& m) : m_(m) {}
  const errs::Error& Err() const { return err_; }

  // Treats a null field like a missing one. The pointer leads into the map and is good only while
  // that entry stays in place.
  const Json* Get(const char* key) const {
    auto it = m_.find(key);
    if (it == m_.end() || it->second.is_null()) return nullptr;
    return &it->second;
  }
  // Unlike Get, this is true for a key whose value is null.
  bool Present(const char* key) const { return m_.count(key) != 0; }

  // Does nothing once an error is recorded. A missing or null field leaves `out` as it was, which
  // keeps "not set" distinct from false.
  void Bool(const char* key, std::optional<bool>& out) {
    const Json* v = Get(key);
    if (!v || err_) return;
    if (!v->is_boolean()) return Fail(jsonio::TypeError("NetConf", key, "boolean", *v));
    out = v->get<bool>();
  }
  void Str(const char* key, std::optional<std::string>& out) {
    const Json* v = Get(key);
    if (!v || err_) return;
    if (!v->is_string()) return Fail(jsonio::TypeError("NetConf", key, "string", *v));
    out = v->get<std::string>();
  }
  // An address text; "" leaves the address unset.
  void Addr(const char* key, IP& out) {
    std::optional<std::string> s;
    Str(key, s);
    // A wrong type has already been recorded by Str, which then leaves `s` unset, so this one test
    // covers missing, mistyped and empty text.
    if (!s || s->empty() || err_) return;
    auto [ip, err] = base::netaddr::ParseIP(*s);
    if (err) return Fail(errs::Error::Wrap(err, std::string(key) + ": " + err.Message()));
    out = ip;
  }
  void AddrList(const char* key, List<IP>& out) {
    const Json* v = Get(key);
    if (!v || err_) return;
    if (!v->is_array()) return Fail(jsonio::TypeError("NetConf", key, "array", *v));
    // Collected in a local list so that one bad entry leaves `out` untouched. An empty string is
    // not skipped here as it is in Addr; it goes to ParseIP like any other text.
    std::vector<IP> ips;
    for (const auto& e : *v) {
      if (!e.is_string()) return Fail(jsonio::TypeError("NetConf", key, "string", e));
      auto [ip, err] = base::netaddr::ParseIP(e.get<std::string>());
      if (err) return Fail(errs::Error::Wrap(err, std::string(key) + ": " + err.Message()));
      ips.push_back(ip);
    }
    out = std::move(ips);
  }
  void Pool(const char* key, std::optional<base::netaddr::Range>& out) {
    std::optional<std::string> s;
    Str(key, s);
    if (!s || s->empty() || err_) return;
    auto [r, err] = base::netaddr::ParseRange(*s);
    if (err) return Fail(errs::Error::Wrap(err, std::string(key) + ": " + err.Message()));
    out = r;
  }

 private:
  // Keeps the first error and drops later ones, so the caller learns of the earliest field that
  // failed.
  void Fail(errs::Error e) {
    if (!err_) err_ = std::move(e);
  }
  const DynMap& m_;
  errs::Error err_;
};

// Writes the members without opening an object, so the caller chooses whether they stand alone or
// join the keys of an enclosing NetConf.
void WriteBaseNetConfFields(Writer& w, const BaseNetConf& v) {
  w.Key("default_route");
  WriteJson(w, v.Route);
  if (v.LanRoute.IsValid()) {
    w.Key("lan_route");
    WriteJson(w, v.LanRoute);
  }
  jsonio::VecOf(w, "dns_resolvers", v.Resolvers, false);
}

// The cast passes on only the BaseItem part. The reference's family, address and net_conf stay
// out, which lets IpAddress write its own values under those keys without duplicates.
void WriteReferenceIdentity(Writer& w, const IpAddressReference& v) {
  WriteFields(w, static_cast<const BaseItem&>(v));
}

// Writes the key even when there is no value, with null in its place. T needs a String() method.
template <class T>
void OptValue(Writer& w, std::string_view key, const std::optional<T>& v) {
  w.Key(key);
  if (v) {
    w.String(v->String());
  } else {
    w.Null();
  }
}

}  // namespace

errs::Result<std::optional<NetConf>> GetNetConf(std::optional<DynMap>& custom_fields) {
  if (!custom_fields) return {std::nullopt, nullptr};
  DynMap& m = *custom_fields;
  if (auto it = m.find("dynpool"); it != m.end() && !it->second.is_null()) {
    if (!it->second.is_string()) {
      return {std::nullopt, jsonio::TypeError("NetConf", "dynpool", "string", it->second)};
    }
    std::string pool(base::TrimSpace(it->second.get<std::string>()));
    for (auto& c : pool) {
      if (c == ' ') c = '-';
    }
    // Must happen before the reads below, since `r` looks at this same map. The caller's map keeps
    // the new text even if a later field makes the call fail.
    it->second = pool;
  }
  NetConf nc;
  NetConfReader r(m);
  // Presence is enough: {"lan_route": null} creates a Base whose addresses are unset, while a map
  // with none of the three keys leaves Base empty.
  if (r.Present("default_route") || r.Present("lan_route") || r.Present("dns_resolvers")) {
    BaseNetConf b;
    r.Addr("default_route", b.Route);
    r.Addr("lan_route", b.LanRoute);
    r.AddrList("dns_resolvers", b.Resolvers);
    nc.Base = std::move(b);
  }
  r.Bool("bootp_enable", nc.HasBootp);
  r.Str("routedness", nc.Routing);
  r.Bool("gendhcp", nc.HasDhcp);
  r.Bool("gennat", nc.HasNat);
  r.Bool("genrdns", nc.HasRdns);
  r.Addr("gw", nc.DefaultGateway);
  r.Addr("gw_nat", nc.NatGateway);
  r.Str("bootp_file", nc.BootpFile);
  r.Addr("bootp_server", nc.BootpServer);
  r.Pool("dynpool", nc.DynamicPool);
  r.Str("dns_override", nc.DnsOverride);
  // One check suffices for all the reads above, because they turn into no-ops after the first
  // error.
  if (r.Err()) return {std::nullopt, r.Err()};
  // Copied after the pool was rewritten, so raw holds the normalised "dynpool" text.
  nc.raw = m;
  return {std::move(nc), nullptr};
}

// Uses the Address declared in IpAddressReference, not the member of the same name in IpAddress.
// An empty Address counts as success, but `dflt` is then dropped and NetConf stays as it was.
errs::Error IpAddressReference::Parse(std::optional<BaseNetConf> dflt) {
  if (Address.empty()) return nullptr;
  auto [res, err] = ParseCIDR(Address);
  if (err) return err;
  IPAddress = res.first;
  NetConf = std::move(dflt);
  return nullptr;
}

errs::Error FromJson(const Json& j, IpAddressReference& out) {
  Reader r(j, "IpAddressReference");
  ReadFields(r, out);
  // "family" is accepted both as an object, whose Value is taken, and as a bare number such as 4.
  // A missing or null family leaves AddressFamily unchanged.
  if (const Json* f = r.Get("family"); f && f->is_object()) {
    NumberedValue nv;
    if (auto e = FromJson(*f, nv)) return e;
    out.AddressFamily = nv.Value;
  } else {
    r.Uint("family", out.AddressFamily);
  }
  r.Str("address", out.Address);
  return r.Err();
}

errs::Error FromJson(const Json& j, IpAddressPrefix& out) {
  Reader r(j, "IpAddressPrefix");
  ReadFields(r, out);
  r.Rec("family", out.Family);
  r.Str("prefix", out.Prefix);
  r.Rec("vlan", out.Vlan);
  r.Rec("status", out.Status);
  r.Bool("is_pool", out.IsPool);
  r.Rec("site", out.Facility);
  // The fallback needs "site" to be absent altogether: an explicit null means no site and stops
  // the search. A scope of another type is ignored, so that, say, a region is not taken for a
  // site.
  if (!out.Facility && !r.Present("site")) {
    if (const Json* st = r.Get("scope_type"); st && st->is_string() && *st == "dcim.site") {
      r.Rec("scope", out.Facility);
    }
  }
  r.Map("custom_fields", out.CustomFields);
  r.Rec("vrf", out.VRF);
  return r.Err();
}

errs::Error FromJson(const Json& j, IpAddress& out) {
  Reader r(j, "IpAddress");
  ReadFields(r, out);
  r.Rec("family", out.Family);
  r.Rec("vrf", out.VRF);
  r.Str("dns_name", out.FQDN);
  r.Str("address", out.Address);
  // The assignment fields are read leniently: a null or a value of another type is skipped without
  // an error and the member keeps its default.
  if (const Json* t = r.Get("assigned_object_type"); t && t->is_string()) {
    out.AssignedType = t->get<std::string>();
  }
  if (const Json* id = r.Get("assigned_object_id"); id && id->is_number_unsigned()) {
    out.AssignedID = id->get<uint64_t>();
  }
  if (const Json* obj = r.Get("assigned_object"); obj && obj->is_object()) {
    Reader assigned(*obj, "IpAddress.assigned_object");
    out.HostID = jsonio::NestedId(assigned, "device");
    // The device wins, and the virtual machine is tried only when no device id was found. HostID
    // stays 0 when neither gives one.
    if (out.HostID == 0) out.HostID = jsonio::NestedId(assigned, "virtual_machine");
  }
  return r.Err();
}

void WriteJson(Writer& w, const BaseNetConf& v) {
  w.BeginObject();
  WriteBaseNetConfFields(w, v);
  w.EndObject();
}

void WriteJson(Writer& w, const NetConf& v) {
  w.BeginObject();
  // No nested key is written: default_route, lan_route and dns_resolvers land beside
  // "bootp_enable" and the rest.
  if (v.Base) WriteBaseNetConfFields(w, *v.Base);
  jsonio::OptBool(w, "bootp_enable", v.HasBootp);
  jsonio::OptStr(w, "routedness", v.Routing);
  jsonio::OptBool(w, "gendhcp", v.HasDhcp);
  jsonio::OptBool(w, "gennat", v.HasNat);
  jsonio::OptBool(w, "genrdns", v.HasRdns);
  w.Key("gw");
  WriteJson(w, v.DefaultGateway);
  w.Key("gw_nat");
  WriteJson(w, v.NatGateway);
  jsonio::OptStr(w, "bootp_file", v.BootpFile);
  w.Key("bootp_server");
  WriteJson(w, v.BootpServer);
  OptValue(w, "dynpool", v.DynamicPool);
  jsonio::OptStr(w, "dns_override", v.DnsOverride);
  w.EndObject();
}

void WriteJson(Writer& w, const IpAddressReference& v) {
  w.BeginObject();
  WriteReferenceIdentity(w, v);
  w.Key("family").Uint(v.AddressFamily);
  w.Key("address").String(v.Address);
  w.Key("ip_address");
  WriteJson(w, v.IPAddress);
  jsonio::OptRec(w, "net_conf", v.NetConf);
  w.EndObject();
}

void WriteJson(Writer& w, const IpAddressPrefix& v) {
  w.BeginObject();
  WriteFields(w, v);
  jsonio::OptRec(w, "family", v.Family);
  w.Key("prefix").String(v.Prefix);
  jsonio::OptRecOmit(w, "vlan", v.Vlan);
  jsonio::OptRec(w, "status", v.Status);
  w.Key("is_pool").Bool(v.IsPool);
  jsonio::OptRec(w, "site", v.Facility);
  jsonio::MapOmit(w, "custom_fields", v.CustomFields);
  OptValue(w, "ip_prefix", v.IPPrefix);
  OptValue(w, "ip_range", v.IPRange);
  w.EndObject();
}

void WriteJson(Writer& w, const IpAddress& v) {
  w.BeginObject();
  // Only the identity comes from the included reference; "family", "address" and "net_conf" below
  // use the members IpAddress declares itself.
  WriteReferenceIdentity(w, v);
  w.Key("ip_address");
  WriteJson(w, v.IPAddress);
  jsonio::OptRec(w, "family", v.Family);
  jsonio::OptRec(w, "vrf", v.VRF);
  w.Key("dns_name").String(v.FQDN);
  w.Key("address").String(v.Address);
  jsonio::OptRecOmit(w, "address_prefix_config", v.Prefix);
  jsonio::OptRec(w, "net_conf", v.NetConf);
  jsonio::OptRec(w, "dflt_net_conf", v.DefaultNetConf);
  w.EndObject();
}

}  // namespace pillarwell::datasources::netbox
