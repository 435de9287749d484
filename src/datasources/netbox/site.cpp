/*
 * Converts sites, tenants, facilities and tree nodes between JSON and records. Nested regions,
 * groups and parents are handled by the same overloads, so a chain is read and rendered as deep as
 * it is nested. The populated flags are neither read nor written here, so whoever completes a
 * record must set them.
 */
#include "datasources/netbox/site.hpp"

#include "errs/error.hpp"

namespace pillarwell::datasources::netbox {

using base::gojson::Writer;
using jsonio::Reader;

template <int K>
errs::Error FromJson(const Json& j, TreeNode<K>& out) {
  Reader r(j, "TreeNode");
  ReadFields(r, out);
  // Recurses through Parent, which has the same Kind as the node itself.
  r.Rec("parent", out.Parent);
  r.Map("custom_fields", out.CustomFields);
  r.Int("_depth", out.Depth);
  return r.Err();
}
// The template body is visible only in this source file, so each Kind in use (0 region, 1 site
// group, 2 tenant group) is instantiated here. A new Kind needs a line here and one beside the
// WriteJson instantiations.
template errs::Error FromJson(const Json&, TreeNode<0>&);
template errs::Error FromJson(const Json&, TreeNode<1>&);
template errs::Error FromJson(const Json&, TreeNode<2>&);

errs::Error FromJson(const Json& j, Site& out) {
  Reader r(j, "Site");
  ReadFields(r, out);
  r.Rec("region", out.Region);
  r.Rec("group", out.Group);
  r.Map("custom_fields", out.CustomFields);
  return r.Err();
}

errs::Error FromJson(const Json& j, Tenant& out) {
  Reader r(j, "Tenant");
  ReadFields(r, out);
  r.Rec("group", out.Group);
  r.Map("custom_fields", out.CustomFields);
  return r.Err();
}

errs::Error FromJson(const Json& j, Facility& out) {
  Reader r(j, "Facility");
  ReadFields(r, out);
  r.Map("custom_fields", out.CustomFields);
  return r.Err();
}

template <int K>
void WriteJson(Writer& w, const TreeNode<K>& v) {
  w.BeginObject();
  WriteFields(w, v);
  jsonio::OptRec(w, "parent", v.Parent);
  jsonio::MapOmit(w, "custom_fields", v.CustomFields);
  // Written unconditionally, so a node whose Depth was never set shows 0.
  w.Key("_depth").Int(v.Depth);
  w.EndObject();
}
template void WriteJson(Writer&, const TreeNode<0>&);
template void WriteJson(Writer&, const TreeNode<1>&);
template void WriteJson(Writer&, const TreeNode<2>&);

void WriteJson(Writer& w, const Site& v) {
  w.BeginObject();
  WriteFields(w, v);
  jsonio::OptRec(w, "region", v.Region);
  jsonio::OptRec(w, "group", v.Group);
  jsonio::MapOmit(w, "custom_fields", v.CustomFields);
  w.EndObject();
}

void WriteJson(Writer& w, const Tenant& v) {
  w.BeginObject();
  WriteFields(w, v);
  jsonio::OptRec(w, "group", v.Group);
  jsonio::MapOmit(w, "custom_fields", v.CustomFields);
  w.EndObject();
}

void WriteJson(Writer& w, const Facility& v) {
  w.BeginObject();
  WriteFields(w, v);
  jsonio::MapOmit(w, "custom_fields", v.CustomFields);
  w.EndObject();
}

}  // namespace pillarwell::datasources::netbox
