#include "datasources/netbox/iface.hpp"

#include "datasources/netbox/api.hpp"

namespace pillarwell::datasources::netbox {

using base::gojson::Writer;
using jsonio::Reader;

namespace {

base::Task<errs::Error> LoadAddresses(ApiPtr api, uint64_t iface_id, std::string filter,
                                      List<IpAddress>* out) {
  Query query;
  query.emplace_back(std::move(filter), std::to_string(iface_id));
  auto list = co_await PageList<IpAddress>(api, EndpointPath("ip"), std::move(query),
                                           std::string("GetAddresses"));
  if (list.err) co_return list.err;
  std::vector<IpAddress>& addrs = list.items;
  for (auto& a : addrs) a.handler = api;
  std::vector<base::ErrTask> tasks;
  tasks.reserve(addrs.size());
  for (auto& a : addrs) tasks.push_back(a.GetPrefix());
  auto err = co_await base::FanOut(std::move(tasks));
  if (err) co_return err;
  *out = std::move(addrs);
  co_return nullptr;
}

}  // namespace

base::Task<errs::Error> ServerNIC::GetAddresses() {
  return LoadAddresses(handler, NetBoxID, "interface_id", &Addresses);
}

base::Task<errs::Error> VmNIC::GetAddresses() {
  return LoadAddresses(handler, NetBoxID, "vminterface_id", &Addresses);
}

errs::Error FromJson(const Json& j, ServerNIC& out) {
  Reader r(j, "ServerNIC");
  ReadFields(r, out);
  r.Str("label", out.Label);
  r.Rec("type", out.Type);
  r.Bool("enabled", out.Enabled);
  r.Rec("parent", out.ParentIface);
  r.Rec("lag", out.LAG);
  r.OptUint("mtu", out.MTU);
  r.OptStr("mac_address", out.MAC);
  r.Bool("mgmt_only", out.MgmtOnly);
  r.Rec("mode", out.TagMode);
  r.Rec("untagged_vlan", out.UntaggedVlan);
  r.Vec("tagged_vlans", out.TaggedVlans);
  r.Bool("mark_connected", out.MarkConnected);
  r.Vec("tags", out.Tags);
  r.Map("custom_fields", out.CustomFields);
  return r.Err();
}

errs::Error FromJson(const Json& j, VmNIC& out) {
  Reader r(j, "VmNIC");
  ReadFields(r, out);
  r.Bool("enabled", out.Enabled);
  r.Rec("parent", out.ParentIface);
  r.Rec("lag", out.LAG);
  r.OptUint("mtu", out.MTU);
  r.OptStr("mac_address", out.MAC);
  r.Rec("mode", out.TagMode);
  r.Rec("untagged_vlan", out.UntaggedVlan);
  r.Vec("tagged_vlans", out.TaggedVlans);
  r.Vec("tags", out.Tags);
  r.Map("custom_fields", out.CustomFields);
  return r.Err();
}

void WriteJson(Writer& w, const ServerNIC& v) {
  w.BeginObject();
  WriteFields(w, v);
  w.Key("label").String(v.Label);
  jsonio::OptRecOmit(w, "type", v.Type);
  w.Key("enabled").Bool(v.Enabled);
  jsonio::OptRec(w, "parent", v.ParentIface);
  jsonio::OptRec(w, "lag", v.LAG);
  if (v.MTU) w.Key("mtu").Uint(*v.MTU);
  jsonio::OptStrOmit(w, "mac_address", v.MAC);
  w.Key("mgmt_only").Bool(v.MgmtOnly);
  jsonio::OptRec(w, "mode", v.TagMode);
  jsonio::OptRecOmit(w, "untagged_vlan", v.UntaggedVlan);
  jsonio::VecOf(w, "tagged_vlans", v.TaggedVlans, true);
  w.Key("mark_connected").Bool(v.MarkConnected);
  jsonio::VecOf(w, "tags", v.Tags, false);
  jsonio::MapOmit(w, "custom_fields", v.CustomFields);
  jsonio::VecOf(w, "addresses", v.Addresses, true);
  w.EndObject();
}

void WriteJson(Writer& w, const VmNIC& v) {
  w.BeginObject();
  WriteFields(w, v);
  w.Key("enabled").Bool(v.Enabled);
  jsonio::OptRecOmit(w, "parent", v.ParentIface);
  jsonio::OptRec(w, "lag", v.LAG);
  if (v.MTU) w.Key("mtu").Uint(*v.MTU);
  jsonio::OptStrOmit(w, "mac_address", v.MAC);
  jsonio::OptRec(w, "mode", v.TagMode);
  jsonio::OptRecOmit(w, "untagged_vlan", v.UntaggedVlan);
  jsonio::VecOf(w, "tagged_vlans", v.TaggedVlans, true);
  jsonio::VecOf(w, "tags", v.Tags, false);
  jsonio::MapOmit(w, "custom_fields", v.CustomFields);
  jsonio::VecOf(w, "addresses", v.Addresses, true);
  w.EndObject();
}

}  // namespace pillarwell::datasources::netbox
