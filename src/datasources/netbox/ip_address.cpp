#include "datasources/netbox/ip_address.hpp"

#include "base/gojson.hpp"
#include "base/strings.hpp"
#include "datasources/netbox/api.hpp"
#include "datasources/netbox/site.hpp"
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
  explicit NetConfReader(const DynMap& m) : m_(m) {}
  const errs::Error& Err() const { return err_; }

  const Json* Get(const char* key) const {
    auto it = m_.find(key);
    if (it == m_.end() || it->second.is_null()) return nullptr;
    return &it->second;
  }
  bool Present(const char* key) const { return m_.count(key) != 0; }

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
    if (!s || s->empty() || err_) return;
    auto [ip, err] = base::netaddr::ParseIP(*s);
    if (err) return Fail(errs::Error::Wrap(err, std::string(key) + ": " + err.Message()));
    out = ip;
  }
  void AddrList(const char* key, List<IP>& out) {
    const Json* v = Get(key);
    if (!v || err_) return;
    if (!v->is_array()) return Fail(jsonio::TypeError("NetConf", key, "array", *v));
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
  void Fail(errs::Error e) {
    if (!err_) err_ = std::move(e);
  }
  const DynMap& m_;
  errs::Error err_;
};

void WriteBaseNetConfFields(Writer& w, const BaseNetConf& v) {
  w.Key("default_route");
  WriteJson(w, v.Route);
  if (v.LanRoute.IsValid()) {
    w.Key("lan_route");
    WriteJson(w, v.LanRoute);
  }
  jsonio::VecOf(w, "dns_resolvers", v.Resolvers, false);
}

void WriteReferenceIdentity(Writer& w, const IpAddressReference& v) {
  WriteFields(w, static_cast<const BaseItem&>(v));
}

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
    it->second = pool;
  }
  NetConf nc;
  NetConfReader r(m);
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
  if (r.Err()) return {std::nullopt, r.Err()};
  nc.raw = m;
  return {std::move(nc), nullptr};
}

errs::Error IpAddressReference::Parse(std::optional<BaseNetConf> dflt) {
  if (Address.empty()) return nullptr;
  auto [res, err] = ParseCIDR(Address);
  if (err) return err;
  IPAddress = res.first;
  NetConf = std::move(dflt);
  return nullptr;
}

base::Task<errs::Error> IpAddress::GetPrefix() {
  ApiPtr api = handler;
  Query query;
  query.emplace_back("contains", Address);
  if (VRF) {
    auto [res, err] = ParseCIDR(Address);
    if (err) co_return err;
    query.emplace_back("prefix", res.second.String());
    query.emplace_back("vrf_id", std::to_string(VRF->NetBoxID));
  } else {
    // The global table only: a prefix of another VRF (another customer's network that
    // happens to hold the same numbers) must not lend its gateway, site and resolvers.
    query.emplace_back("vrf_id", "null");
  }
  auto list = co_await PageList<IpAddressPrefix>(api, EndpointPath("ip_prefix"), std::move(query),
                                                 "GetPrefix", true);
  if (list.err) co_return list.err;
  // The same check on what came back, should a server not apply the VRF filter.
  std::vector<IpAddressPrefix> own;
  for (auto& p : list.items) {
    const bool same = VRF ? (p.VRF && p.VRF->NetBoxID == VRF->NetBoxID) : !p.VRF;
    if (same) own.push_back(std::move(p));
  }
  list.items = std::move(own);
  if (list.items.empty()) co_return nullptr;
  size_t pick = 0;
  if (list.items.size() > 1) {
    // Nested prefixes (containers) all hold the address: take the most specific one, unless
    // the longest length is shared and the choice would be a guess.
    int best = -1;
    bool tie = false;
    for (size_t k = 0; k < list.items.size(); ++k) {
      auto [res, err] = ParseCIDR(list.items[k].Prefix);
      if (err) continue;
      if (res.second.bits > best) {
        best = res.second.bits;
        pick = k;
        tie = false;
      } else if (res.second.bits == best) {
        tie = true;
      }
    }
    if (best < 0 || tie) co_return nullptr;
  }
  Prefix = std::move(list.items[pick]);
  Prefix->handler = api;
  auto [nc, err] = GetNetConf(Prefix->CustomFields);
  if (err) co_return err;
  NetConf = std::move(nc);
  co_return co_await getDefault();
}

base::Task<errs::Error> IpAddress::getDefault() {
  if (!Prefix || !Prefix->Facility || !Prefix->Facility->URL || Prefix->Facility->URL->empty()) {
    co_return errs::ErrInvalidNetBoxValue;
  }
  ApiPtr api = handler;
  auto [cidr, err] = ParseCIDR(Address);
  if (err) co_return err;
  IPAddress = cidr.first;
  const IP addr = cidr.first;
  auto [pfx, perr] = ParseCIDR(Prefix->Prefix);
  if (perr) co_return perr;
  Prefix->IPPrefix = pfx.second;
  Prefix->IPRange = base::netaddr::Range{pfx.second.First(), pfx.second.Last()};

  auto site = co_await GetObject<Facility>(api, *Prefix->Facility->URL);
  if (site.err) co_return site.err;

  const uint64_t family = Family ? Family->Value : static_cast<uint64_t>(addr.Family());
  const uint64_t site_id = Prefix->Facility->NetBoxID;
  std::vector<std::string> texts;
  bool from_site = false;
  if (site.value.CustomFields) {
    auto it = site.value.CustomFields->find("dns_servers");
    if (it != site.value.CustomFields->end() && it->second.is_string()) {
      std::string_view all = it->second.get_ref<const std::string&>();
      if (!base::TrimSpace(all).empty()) {
        from_site = true;
        size_t start = 0;
        while (true) {
          auto comma = all.find(',', start);
          texts.emplace_back(all.substr(start, comma - start));
          if (comma == std::string_view::npos) break;
          start = comma + 1;
        }
      }
    }
  }
  if (!from_site || family == 6) {
    texts = api->resolvers->Lookup(site_id, addr.IsPrivate(), family);
  }
  std::vector<IP> resolvers;
  for (const auto& t : texts) {
    auto text = base::TrimSpace(t);
    if (text.empty()) continue;  // "a, b," has two resolvers
    auto [ip, ierr] = base::netaddr::ParseIP(text);
    if (ierr) co_return ierr;
    resolvers.push_back(ip);
  }

  const netbox::NetConf nc = NetConf.value_or(netbox::NetConf{});
  IP route = nc.DefaultGateway;
  if (!route.IsValid()) route = pfx.second.First().Add(1).value_or(IP());
  IP lan_gw = nc.NatGateway;
  if (!lan_gw.IsValid()) lan_gw = pfx.second.Last().Add(-5).value_or(IP());

  BaseNetConf dflt;
  if (nc.HasNat.value_or(false)) {
    dflt.LanRoute = route;
    dflt.Route = lan_gw;
  } else {
    dflt.Route = route;
  }
  dflt.Resolvers = std::move(resolvers);
  DefaultNetConf = std::move(dflt);
  co_return nullptr;
}

errs::Error FromJson(const Json& j, IpAddressReference& out) {
  Reader r(j, "IpAddressReference");
  ReadFields(r, out);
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
  return r.Err();
}

void WriteJson(Writer& w, const BaseNetConf& v) {
  w.BeginObject();
  WriteBaseNetConfFields(w, v);
  w.EndObject();
}

void WriteJson(Writer& w, const NetConf& v) {
  w.BeginObject();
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
