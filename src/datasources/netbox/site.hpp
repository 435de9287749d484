// Sites and the trees around them: regions, site groups, tenants and tenant groups.
//
// NetBox nests only short references (id, url, name, ...) for these; the loaders
// (LoadSite, LoadTenant in loaders.hpp) replace them by the full records, a tree node's
// parents up to the root, so that the rendered record carries the whole chain.
#pragma once

#include <optional>

#include "datasources/netbox/base_item.hpp"

namespace pillarwell::datasources::netbox {

// A node of a NetBox tree (region, site group, tenant group).
template <int Kind>
struct TreeNode : BaseItem {
  Box<TreeNode> Parent;                // "parent"
  std::optional<DynMap> CustomFields;  // "custom_fields" (omitted when empty)
  int64_t Depth = 0;                   // "_depth"
  bool populated = false;              // not rendered: the full record was read
};

inline constexpr int kMaxTreeDepth = 64;

using Region = TreeNode<0>;
using SiteGroup = TreeNode<1>;
using TenantGroup = TreeNode<2>;

struct Site : BaseItem {
  std::optional<netbox::Region> Region;  // "region"
  std::optional<SiteGroup> Group;        // "group"
  std::optional<DynMap> CustomFields;    // "custom_fields" (omitted when empty)
  bool populated = false;                // not rendered: the full record and chains were read
};

struct Tenant : BaseItem {
  std::optional<TenantGroup> Group;    // "group"
  std::optional<DynMap> CustomFields;  // "custom_fields" (omitted when empty)
};

// A site fetched for its custom fields ("dns_servers").
struct Facility : BaseItem {
  std::optional<DynMap> CustomFields;  // "custom_fields"
};

template <int K>
errs::Error FromJson(const Json& j, TreeNode<K>& out);
errs::Error FromJson(const Json& j, Site& out);
errs::Error FromJson(const Json& j, Tenant& out);
errs::Error FromJson(const Json& j, Facility& out);

template <int K>
void WriteJson(base::gojson::Writer& w, const TreeNode<K>& v);
void WriteJson(base::gojson::Writer& w, const Site& v);
void WriteJson(base::gojson::Writer& w, const Tenant& v);
void WriteJson(base::gojson::Writer& w, const Facility& v);

}  // namespace pillarwell::datasources::netbox
