// The NetBox loaders: everything a device or virtual machine needs beyond its own record
// (interfaces, addresses, the prefixes of its addresses, its site and tenant with their
// trees) is read here; the records are plain data.
//
// Reads of one kind asked by concurrent commands share requests (batch_loader.hpp):
//   - devices and VMs by name        `?name=a&name=b`
//   - interfaces by host             `?device_id=` / `?virtual_machine_id=`
//   - addresses by host              `?device_id=` / `?virtual_machine_id=` on ip-addresses
// Addresses are read per host, not per interface, and handed to their interfaces by the
// address's assigned interface. A device in a virtual chassis is read as before, its
// interfaces and then each interface's addresses: NetBox answers a chassis member's
// `device_id` with the other members' interfaces too, which a batch cannot tell apart.
//
// Prefixes: an address's prefix is looked up by `?contains=` while few lookups are
// waiting; when lookups queue up (the kind is at its in-flight limit and batching is on),
// the prefix listing is read once, all pages, and every waiting lookup is answered from it
// with the same selection rules. The listing is then used for `ttl` from the moment it was
// asked for (the shared-object window's age), and not kept beyond that.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async.hpp"
#include "datasources/netbox/api.hpp"
#include "datasources/netbox/batch_loader.hpp"
#include "datasources/netbox/iface.hpp"
#include "datasources/netbox/ip_address.hpp"
#include "datasources/netbox/server.hpp"

namespace pillarwell::datasources::netbox {

// Requests of one kind in flight before further keys of that kind gather into one request.
inline constexpr size_t kBatchInFlight = 2;

// The prefixes an address may lie in: NetBox's answer to the address's own lookup, or the
// whole listing (to be filtered locally).
struct PrefixCandidates {
  std::shared_ptr<const std::vector<IpAddressPrefix>> items;
  // For the whole listing, each item's network, parsed once when the listing was read (none
  // where it does not parse); null for a lookup's own answer.
  std::shared_ptr<const std::vector<std::optional<base::netaddr::Prefix>>> networks;
  errs::Error err;
};

class PrefixLoader {
 public:
  using Now = std::function<base::Clock::time_point()>;
  PrefixLoader(size_t max_in_flight, bool batching, std::chrono::milliseconds ttl, Now now,
               size_t max_listed = kMaxListedPrefixes)
      : max_in_flight_(max_in_flight == 0 ? 1 : max_in_flight),
        batching_(batching),
        ttl_(ttl),
        max_listed_(max_listed),
        now_(now ? std::move(now) : Now(&base::Clock::now)) {}

  static base::Task<PrefixCandidates> Candidates(std::shared_ptr<PrefixLoader> self, ApiPtr api,
                                                 const IpAddress* address);

  struct Listing;

 private:
  static base::ErrTask ReadListing(std::shared_ptr<PrefixLoader> self, ApiPtr api,
                                   std::shared_ptr<Listing> listing);

  size_t max_in_flight_;
  bool batching_;
  std::chrono::milliseconds ttl_;
  size_t max_listed_;
  Now now_;
  size_t in_flight_ = 0;
  std::shared_ptr<Listing> listing_;
};

// The loaders of one client (shared by its copies and every query).
struct Loaders {
  struct Settings {
    size_t max_keys = 50;  // keys per batched request (1: no batching)
    size_t max_query_bytes = 2048;
    size_t max_in_flight = kBatchInFlight;
    std::chrono::milliseconds listing_ttl{0};
    // The most prefixes a listing may hold to be used for later lookups.
    size_t max_listed = kMaxListedPrefixes;
    // The clock the listing's age is measured with (the shared-object window's).
    PrefixLoader::Now now;
  };
  explicit Loaders(Settings s);

  std::shared_ptr<BatchLoader<Server>> servers_by_name;
  std::shared_ptr<BatchLoader<VM>> vms_by_name;
  std::shared_ptr<BatchLoader<ServerNIC>> server_ifaces;
  std::shared_ptr<BatchLoader<VmNIC>> vm_ifaces;
  std::shared_ptr<BatchLoader<IpAddress>> server_addresses;
  std::shared_ptr<BatchLoader<IpAddress>> vm_addresses;
  std::shared_ptr<PrefixLoader> prefixes;
};

// The prefix among `candidates` that holds `a`: those of the address's own VRF (the global
// table when it has none) — with a VRF the prefix whose network is the address's own
// network, without one every prefix that holds the address's network — and of those the
// single most specific one; none when the longest length is shared. With `networks` (a
// whole listing, each item's parsed network) the candidates are first matched against the
// address; without, they are taken as NetBox's answer to the address's lookup.
std::optional<IpAddressPrefix> SelectPrefix(
    const IpAddress& a, const std::vector<IpAddressPrefix>& candidates,
    const std::vector<std::optional<base::netaddr::Prefix>>* networks);

// Interfaces and addresses of a device or VM, the prefixes and default network settings of
// the addresses, and the parsed primary references.
base::Task<errs::Error> LoadInterfaces(ApiPtr api, Server* item);
base::Task<errs::Error> LoadInterfaces(ApiPtr api, VM* item);
// Only the interfaces and their addresses (no prefixes, no defaults, primary references as
// NetBox sent them).
base::Task<errs::Error> LoadAddresses(ApiPtr api, Server* item);
base::Task<errs::Error> LoadAddresses(ApiPtr api, VM* item);

// The full site of a site reference, then its group and region chains up to their roots, in
// parallel (each object through the query's object memo and the shared-object window).
// Nothing is read for a site already loaded; a reference without a URL is kept as it is.
base::Task<errs::Error> LoadSite(ApiPtr api, Site* site);
// The full tenant of the item's tenant reference and its group chain up to the root; the
// names of the group and the tenant ("" for none). The reference is replaced only by the
// full record; with a failure of the group chain the names are returned with the error.
base::Task<errs::Result<TenantNames>> LoadTenant(ApiPtr api, InventoryItem* item);

}  // namespace pillarwell::datasources::netbox
