/*
 * Converts NetBox interface objects into records and renders those records as JSON, with one
 * reader and one writer for device NICs and another pair for virtual machine NICs. Each reader
 * passes the object through a single Reader and returns its error at the end, so fields read
 * before a failure stay filled in. Addresses is rendered but not read here, so it has to be filled
 * between the two steps; OwnerID is read but not written.
 */
#include "datasources/netbox/iface.hpp"

namespace pillarwell::datasources::netbox {

using base::gojson::Writer;
using jsonio::Reader;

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
  // NestedId yields 0 when "device" is null, is not an object or has no unsigned id, so a missing
  // owner is not an error.
  out.OwnerID = jsonio::NestedId(r, "device");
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
  out.OwnerID = jsonio::NestedId(r, "virtual_machine");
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
  // Tests presence, not value: an MTU of 0 is still written, while an empty MAC below is left out
  // just like an unset one.
  if (v.MTU) w.Key("mtu").Uint(*v.MTU);
  jsonio::OptStrOmit(w, "mac_address", v.MAC);
  w.Key("mgmt_only").Bool(v.MgmtOnly);
  jsonio::OptRec(w, "mode", v.TagMode);
  jsonio::OptRecOmit(w, "untagged_vlan", v.UntaggedVlan);
  // The last argument decides whether an empty list drops its key: true here and for "addresses",
  // false for "tags".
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
  // An unset parent drops the key here, whereas ServerNIC keeps "parent" in its output.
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
