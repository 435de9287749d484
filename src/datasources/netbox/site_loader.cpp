// Sites, tenants and the trees above them (regions, site groups, tenant groups), read for the
// records that refer to them.
#include "datasources/netbox/api.hpp"
#include "datasources/netbox/loaders.hpp"
#include "datasources/netbox/site.hpp"
#include "errs/error.hpp"

namespace pillarwell::datasources::netbox {
namespace {

// Replaces `node` by the full record at its URL.
template <class T>
base::Task<errs::Error> FetchInto(ApiPtr api, T* node) {
  auto res = co_await GetObject<T>(api, *node->URL);
  if (res.err) co_return res.err;
  *node = std::move(res.value);
  co_return nullptr;
}

// The full record of one tree node unless already read; a node without a URL has nothing
// to read and stays as it is.
template <int K>
base::Task<errs::Error> LoadNode(ApiPtr api, TreeNode<K>* node) {
  if (node->populated) co_return nullptr;
  if (node->URL && !node->URL->empty()) {
    if (auto err = co_await FetchInto(api, node)) co_return err;
  }
  node->populated = true;
  co_return nullptr;
}

// The node and then its parents, up to the root (at most kMaxTreeDepth levels).
template <int K>
base::Task<errs::Error> LoadChain(ApiPtr api, TreeNode<K>* node, int depth = 0) {
  if (depth >= kMaxTreeDepth) {
    co_return errs::Error::New("NetBox tree deeper than " + std::to_string(kMaxTreeDepth) +
                               " levels at '" + node->URL.value_or("") + "'");
  }
  if (auto err = co_await LoadNode(api, node)) co_return err;
  if (node->Parent) co_return co_await LoadChain(api, node->Parent.get(), depth + 1);
  co_return nullptr;
}

}  // namespace

base::Task<errs::Error> LoadSite(ApiPtr api, Site* site) {
  if (site->populated) co_return nullptr;
  if (site->URL && !site->URL->empty()) {
    if (auto err = co_await FetchInto(api, site)) co_return err;
  }
  std::vector<base::ErrTask> tasks;
  if (site->Group) tasks.push_back(LoadChain(api, &*site->Group));
  if (site->Region) tasks.push_back(LoadChain(api, &*site->Region));
  if (auto err = co_await base::FanOut(std::move(tasks))) co_return err;
  site->populated = true;
  co_return nullptr;
}

base::Task<errs::Result<TenantNames>> LoadTenant(ApiPtr api, InventoryItem* item) {
  using R = errs::Result<TenantNames>;
  std::optional<Tenant>& ref = item->TenantRecord();
  if (!ref) co_return R{};
  if (ref->URL && !ref->URL->empty()) {
    auto res = co_await GetObject<Tenant>(api, *ref->URL);
    if (res.err) co_return R{{}, res.err};
    ref = std::move(res.value);
  }
  std::string group_name;
  if (ref->Group) {
    group_name = ref->Group->Name.value_or("");
    if (auto err = co_await LoadChain(api, &*ref->Group)) co_return R{{group_name, ""}, err};
  }
  co_return R{{group_name, ref->Name.value_or("")}, nullptr};
}

}  // namespace pillarwell::datasources::netbox
