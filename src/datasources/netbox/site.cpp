#include "datasources/netbox/site.hpp"

#include "datasources/netbox/api.hpp"
#include "errs/error.hpp"

namespace pillarwell::datasources::netbox {

using base::gojson::Writer;
using jsonio::Reader;

namespace {

// Replaces `node` by the full record at its URL; keeps its populated flag.
template <class T>
base::Task<errs::Error> FetchInto(ApiPtr api, T* node) {
  auto res = co_await GetObject<T>(api, *node->URL);
  if (res.err) co_return res.err;
  *node = std::move(res.value);
  co_return nullptr;
}

template <int K>
base::Task<errs::Error> RecurseFrom(ApiPtr api, TreeNode<K>* node, int depth) {
  if (depth >= kMaxTreeDepth) {
    co_return errs::Error::New("NetBox tree deeper than " + std::to_string(kMaxTreeDepth) +
                               " levels at '" + node->URL.value_or("") + "'");
  }
  if (auto err = co_await node->Populate(api)) co_return err;
  if (node->Parent) co_return co_await RecurseFrom(api, node->Parent.get(), depth + 1);
  co_return nullptr;
}

}  // namespace

template <int K>
base::Task<errs::Error> TreeNode<K>::Populate(ApiPtr api) {
  if (populated) co_return nullptr;
  if (URL && !URL->empty()) {
    if (auto err = co_await FetchInto(api, this)) co_return err;
  }
  populated = true;
  co_return nullptr;
}

template <int K>
base::Task<errs::Error> TreeNode<K>::Recurse(ApiPtr api) {
  return RecurseFrom(std::move(api), this, 0);
}

base::Task<errs::Error> Site::Populate(ApiPtr api) {
  if (populated) co_return nullptr;
  if (URL && !URL->empty()) {
    if (auto err = co_await FetchInto(api, this)) co_return err;
  }
  std::vector<base::ErrTask> tasks;
  if (Group) tasks.push_back(Group->Recurse(api));
  if (Region) tasks.push_back(Region->Recurse(api));
  if (auto err = co_await base::FanOut(std::move(tasks))) co_return err;
  populated = true;
  co_return nullptr;
}

template struct TreeNode<0>;
template struct TreeNode<1>;
template struct TreeNode<2>;

template <int K>
errs::Error FromJson(const Json& j, TreeNode<K>& out) {
  Reader r(j, "TreeNode");
  ReadFields(r, out);
  r.Rec("parent", out.Parent);
  r.Map("custom_fields", out.CustomFields);
  r.Int("_depth", out.Depth);
  return r.Err();
}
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
