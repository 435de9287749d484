/*
 * Fills a server or VM with its interfaces, their addresses and, on a full load, the prefix and
 * default network settings of each address. Load works in stages: ReadInterfaces, then one
 * ResolvePrefix per address, then the primary references, which look up the defaults stored by the
 * stage before. With loaders set, host listings can go through BatchLoaders, and prefix lookups go
 * through PrefixLoader, which turns to one shared listing when too many lookups are in flight.
 * Tasks write through raw pointers into the item and into local vectors, so these must stay in
 * place until the FanOut over them ends.
 */
#include "datasources/netbox/loaders.hpp"

#include <map>

#include "base/strings.hpp"
#include "datasources/netbox/site.hpp"
#include "errs/error.hpp"

namespace pillarwell::datasources::netbox {

using base::netaddr::ParseCIDR;

namespace {

// An id of 0 gives "" and not "0"; 42 gives "42", the same text ReadInterfaces passes as the key
// of host 42.
std::string Id(uint64_t id) { return id == 0 ? std::string() : std::to_string(id); }

// Keeps a count raised for the life of a scope, however it is left.
struct Raised {
  explicit Raised(size_t* n) : n(n) { ++*n; }
  ~Raised() { --*n; }
  // A copy would lower the count a second time when it is destroyed.
  Raised(const Raised&) = delete;
  Raised& operator=(const Raised&) = delete;
  size_t* n;
};

// ---- prefixes -------------------------------------------------------------------------------

// Decodes one page of prefixes from an answer; a non-success is the error.
PrefixCandidates PrefixPage(const Fetched& f) {
  PrefixCandidates out;
  SearchResult<IpAddressPrefix> page;
  if (!IsSuccess(f.result.value.status)) {
    out.err = nonSuccessErr("GET", f.url, f.result.value);
  } else if (errs::Error err = DecodeInto(f, page)) {
    out.err = err;
  } else {
    // Without an error `items` is set, to an empty list if "results" was null or absent, so
    // ResolvePrefix may dereference it once it has checked `err`.
    out.items = std::make_shared<const std::vector<IpAddressPrefix>>(
        page.Results ? std::move(*page.Results) : std::vector<IpAddressPrefix>{});
  }
  return out;
}

// Whether a decoded page may be shared with later readers of its answer.
bool Shareable(const PrefixCandidates& c) { return !c.err; }

// NetBox's answer to the lookup of one address's prefixes (its first page), from the
// shared-object window when an answer of the same lookup is kept there.
base::Task<PrefixCandidates> QueryPrefixes(ApiPtr api, const IpAddress* a) {
  PrefixCandidates out;
  Query query;
  query.emplace_back("contains", a->Address);
  if (a->VRF) {
    auto [res, err] = ParseCIDR(a->Address);
    if (err) {
      out.err = err;
      co_return out;
    }
    query.emplace_back("prefix", res.second.String());
    query.emplace_back("vrf_id", std::to_string(a->VRF->NetBoxID));
  } else {
    // The global table only: a prefix of another VRF (another customer's network that
    // happens to hold the same numbers) must not lend its gateway, site and resolvers.
    query.emplace_back("vrf_id", "null");
  }
  const std::string& path = EndpointPath("ip_prefix");
  base::http::AnswerWindow* window = api->window.get();
  std::string key;
  if (window) {
    // The key must be built here, while `query` is intact: the request below moves it away.
    key = base::BuildUrl(api->base_url, path, query);
    if (auto hit = FromWindow(*window, key)) {
      // Lookups of one kept answer share its decoded prefixes.
      co_return window->DecodeShared<PrefixCandidates>(
          key, hit->kept, [&] { return PrefixPage(*hit); }, Shareable);
    }
  }
  // Taken before the request goes out, so the window learns when the answer was asked for, not
  // when it arrived.
  const auto sent = window ? window->Now() : base::http::AnswerWindow::Clock::time_point{};
  Fetched f = co_await Get(api, path, std::move(query));
  if (f.result.err) {
    out.err = f.result.err;
    co_return out;
  }
  std::shared_ptr<const base::http::Response> kept;
  // A failed status is not put in the window. Without a kept answer, `kept` stays null and the
  // page is decoded for this caller alone.
  if (window && IsSuccess(f.result.value.status)) kept = window->Put(key, f.result.value, sent);
  api->log->Debug("datasources.netbox.Client.GetPrefix: Fetched the prefixes of one address.");
  if (kept) {
    co_return window->DecodeShared<PrefixCandidates>(
        key, kept, [&] { return PrefixPage(f); }, Shareable);
  }
  co_return PrefixPage(f);
}

// The default network settings of an address with a prefix: route, LAN route and
// resolvers, from the prefix's settings, its site's "dns_servers" and the resolver table.
base::Task<errs::Error> DeriveDefaults(ApiPtr api, IpAddress* a) {
  // Works on the prefix that ResolvePrefix has just stored in `a`. The site's URL is needed for
  // the read below, so a prefix without one is an error here.
  auto& prefix = a->Prefix;
  if (!prefix || !prefix->Facility || !prefix->Facility->URL || prefix->Facility->URL->empty()) {
    co_return errs::ErrInvalidNetBoxValue;
  }
  auto [cidr, err] = ParseCIDR(a->Address);
  if (err) co_return err;
  // Set before the site is read, so the parsed address, and the network and range below, remain on
  // the records even if a later step fails.
  a->IPAddress = cidr.first;
  const IP addr = cidr.first;
  auto [pfx, perr] = ParseCIDR(prefix->Prefix);
  if (perr) co_return perr;
  prefix->IPPrefix = pfx.second;
  prefix->IPRange = base::netaddr::Range{pfx.second.First(), pfx.second.Last()};

  auto site = co_await GetObject<Facility>(api, *prefix->Facility->URL);
  if (site.err) co_return site.err;

  // The family stated by the record wins; the one of the parsed address is the fallback.
  const uint64_t family = a->Family ? a->Family->Value : static_cast<uint64_t>(addr.Family());
  const uint64_t site_id = prefix->Facility->NetBoxID;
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
          // At the last piece `comma` is npos and the length is far too large; substr cuts it at
          // the end of the text. "a,b" gives "a" and then "b".
          texts.emplace_back(all.substr(start, comma - start));
          if (comma == std::string_view::npos) break;
          start = comma + 1;
        }
      }
    }
  }
  // For family 6 the table's answer replaces the site's list even when the site has one.
  if (!from_site || family == 6) {
    texts = api->resolvers->Lookup(site_id, addr.IsPrivate(), family);
  }
  std::vector<IP> resolvers;
  for (const auto& t : texts) {
    auto text = base::TrimSpace(t);
    if (text.empty()) continue;  // "a, b," has two resolvers
    auto [ip, ierr] = base::netaddr::ParseIP(text);
    // One entry that does not parse fails the whole address; no shortened resolver list is stored.
    if (ierr) co_return ierr;
    resolvers.push_back(ip);
  }

  // ResolvePrefix has already read these settings from the prefix's custom fields; where they name
  // no valid gateway, the ones below are computed.
  const netbox::NetConf nc = a->NetConf.value_or(netbox::NetConf{});
  IP route = nc.DefaultGateway;
  if (!route.IsValid()) route = pfx.second.First().Add(1).value_or(IP());
  IP lan_gw = nc.NatGateway;
  if (!lan_gw.IsValid()) lan_gw = pfx.second.Last().Add(-5).value_or(IP());

  BaseNetConf dflt;
  // With NAT the two swap places: the NAT gateway becomes the main route and the ordinary gateway
  // serves the LAN. Without NAT, LanRoute stays unset and `lan_gw` is not used.
  if (nc.HasNat.value_or(false)) {
    dflt.LanRoute = route;
    dflt.Route = lan_gw;
  } else {
    dflt.Route = route;
  }
  dflt.Resolvers = std::move(resolvers);
  a->DefaultNetConf = std::move(dflt);
  co_return nullptr;
}

// The prefix of one address, its settings and the defaults derived from them. No prefix is
// no error.
base::ErrTask ResolvePrefix(ApiPtr api, IpAddress* a) {
  PrefixCandidates c;
  if (api->loaders) {
    c = co_await PrefixLoader::Candidates(api->loaders->prefixes, api, a);
  } else {
    c = co_await QueryPrefixes(api, a);
  }
  if (c.err) co_return c.err;
  // `networks` is set only when the candidates come from the shared listing, and tells
  // SelectPrefix to match the networks itself. A lookup of one address leaves it null, as NetBox
  // has done that matching.
  auto pick = SelectPrefix(*a, *c.items, c.networks.get());
  if (!pick) co_return nullptr;
  // The order matters: the settings are read from the stored prefix, and DeriveDefaults needs both
  // the prefix and the settings in `a`.
  a->Prefix = std::move(*pick);
  auto [nc, err] = GetNetConf(a->Prefix->CustomFields);
  if (err) co_return err;
  a->NetConf = std::move(nc);
  co_return co_await DeriveDefaults(api, a);
}

// Each task changes the address it points to, so the vectors holding the addresses must not grow
// or move their elements before this ends.
base::ErrTask ResolvePrefixes(ApiPtr api, std::vector<IpAddress*> addrs) {
  std::vector<base::ErrTask> tasks;
  tasks.reserve(addrs.size());
  for (auto* a : addrs) tasks.push_back(ResolvePrefix(api, a));
  co_return co_await base::FanOut(std::move(tasks));
}

// ---- interfaces and addresses -----------------------------------------------------------

template <class Item>
struct HostKind;
// What differs between hosts when their interfaces are read. kAssignedType must equal the type
// text in the address records, or the per-host path drops every address.
template <>
struct HostKind<Server> {
  using Nic = ServerNIC;
  static constexpr const char* kIfaces = "servers_ifaces";
  static constexpr const char* kFilter = "device_id";
  static constexpr const char* kIfaceFilter = "interface_id";
  static constexpr const char* kAssignedType = "dcim.interface";
  static std::shared_ptr<BatchLoader<ServerNIC>> Ifaces(const Loaders& l) {
    return l.server_ifaces;
  }
  static std::shared_ptr<BatchLoader<IpAddress>> Addresses(const Loaders& l) {
    return l.server_addresses;
  }
  // Such a server is read interface by interface even when loaders are set.
  static bool PerInterface(const Server& s) { return s.InVirtualChassis; }
};
template <>
struct HostKind<VM> {
  using Nic = VmNIC;
  static constexpr const char* kIfaces = "vms_ifaces";
  static constexpr const char* kFilter = "virtual_machine_id";
  static constexpr const char* kIfaceFilter = "vminterface_id";
  static constexpr const char* kAssignedType = "virtualization.vminterface";
  static std::shared_ptr<BatchLoader<VmNIC>> Ifaces(const Loaders& l) { return l.vm_ifaces; }
  static std::shared_ptr<BatchLoader<IpAddress>> Addresses(const Loaders& l) {
    return l.vm_addresses;
  }
  static bool PerInterface(const VM&) { return false; }
};

// Turns a typed list read into an ErrTask, so reads of different item types fit in one FanOut.
// `out` must live until the task is done; it receives the items and the error.
template <class T>
base::ErrTask ListInto(base::Task<ListResult<T>> read, ListResult<T>* out) {
  *out = co_await std::move(read);
  co_return out->err;
}

// The addresses of one interface ("interface_id" / "vminterface_id").
template <class Item>
base::ErrTask AddressesOfInterface(ApiPtr api, uint64_t iface_id, List<IpAddress>* out) {
  using K = HostKind<Item>;
  Query query;
  query.emplace_back(K::kIfaceFilter, std::to_string(iface_id));
  auto list = co_await PageList<IpAddress>(api, EndpointPath("ip"), std::move(query),
                                           std::string("GetAddresses"));
  // On failure `*out` keeps its old value; on success it is set even when there are no addresses,
  // giving an empty list and not an absent one.
  if (list.err) co_return list.err;
  *out = std::move(list.items);
  co_return nullptr;
}

// The first address with this id, or null. The pointer leads into `ifaces` and is good only while
// that list is unchanged.
template <class Nic>
const IpAddress* FindAddress(const List<Nic>& ifaces, uint64_t id) {
  if (!ifaces) return nullptr;
  for (const auto& nic : *ifaces) {
    if (!nic.Addresses) continue;
    for (const auto& a : *nic.Addresses) {
      if (a.NetBoxID == id) return &a;
    }
  }
  return nullptr;
}

// Parses one primary reference with the default configuration of its interface address.
template <class Item>
base::ErrTask ParsePrimary(Item* item, IpAddressReference* ref) {
  // Searches the interfaces stored in the item, so Load must have put them there first. If the
  // address is not among them, the reference is parsed without defaults.
  const IpAddress* a = FindAddress(item->Ifaces, ref->NetBoxID);
  std::optional<BaseNetConf> dflt;
  if (a) dflt = a->DefaultNetConf;
  co_return ref->Parse(std::move(dflt));
}

// The interfaces of a host with their addresses: per host (both lists at once) when
// loaders are set and the host allows it, else the interfaces and then each one's
// addresses.
template <class Item>
base::ErrTask ReadInterfaces(ApiPtr api, Item* item,
                             std::vector<typename HostKind<Item>::Nic>* out) {
  using K = HostKind<Item>;
  using Nic = typename K::Nic;
  const std::string id = std::to_string(item->NetBoxID);
  if (!api->loaders || K::PerInterface(*item)) {
    Query q;
    q.emplace_back(K::kFilter, id);
    auto list = co_await PageList<Nic>(api, EndpointPath(K::kIfaces), std::move(q), "GetIfaces");
    if (list.err) co_return list.err;
    // The loads write into the elements of `list.items`, which is moved out only after all of them
    // have ended.
    std::vector<base::ErrTask> loads;
    loads.reserve(list.items.size());
    for (auto& n : list.items) {
      loads.push_back(AddressesOfInterface<Item>(api, n.NetBoxID, &n.Addresses));
    }
    if (auto err = co_await base::FanOut(std::move(loads))) co_return err;
    *out = std::move(list.items);
    co_return nullptr;
  }
  ListResult<Nic> nics;
  ListResult<IpAddress> addrs;
  std::vector<base::ErrTask> reads;
  reads.push_back(ListInto(BatchLoader<Nic>::Get(K::Ifaces(*api->loaders), api, id), &nics));
  reads.push_back(
      ListInto(BatchLoader<IpAddress>::Get(K::Addresses(*api->loaders), api, id), &addrs));
  // The combined result is dropped on purpose: ListInto left each error in its own list, and the
  // checks below choose between them in a fixed order.
  co_await base::FanOut(std::move(reads));
  // The interface listing's failure first, as when the addresses were read after it.
  if (nics.err) co_return nics.err;
  if (addrs.err) co_return addrs.err;
  std::map<uint64_t, std::vector<IpAddress>> by_iface;
  for (auto& a : addrs.items) {
    // Ids are compared within one type only: an address assigned to object 7 of another type must
    // not end up on interface 7.
    if (a.AssignedType != K::kAssignedType) continue;
    by_iface[a.AssignedID].push_back(std::move(a));
  }
  for (auto& n : nics.items) {
    // An interface without addresses gets an empty list, the same result as AddressesOfInterface
    // gives.
    auto it = by_iface.find(n.NetBoxID);
    if (it == by_iface.end()) {
      n.Addresses = std::vector<IpAddress>{};
    } else {
      n.Addresses = std::move(it->second);
    }
  }
  *out = std::move(nics.items);
  co_return nullptr;
}

// Nothing is stored in the item until the interfaces, addresses and prefixes are all read; an
// error up to that point leaves its Ifaces as they were.
template <class Item>
base::Task<errs::Error> Load(ApiPtr api, Item* item) {
  using Nic = typename HostKind<Item>::Nic;
  std::vector<Nic> nics;
  if (auto err = co_await ReadInterfaces<Item>(api, item, &nics)) co_return err;
  std::vector<IpAddress*> addrs;
  for (auto& n : nics) {
    if (!n.Addresses) continue;
    for (auto& a : *n.Addresses) addrs.push_back(&a);
  }
  if (auto err = co_await ResolvePrefixes(api, std::move(addrs))) co_return err;
  // Must come before the primaries are parsed, since ParsePrimary finds their defaults through
  // item->Ifaces.
  item->Ifaces = std::move(nics);

  std::vector<base::ErrTask> tasks;
  for (auto* ref : {&item->PrimaryIP, &item->PrimaryIP4, &item->PrimaryIP6}) {
    if (*ref) tasks.push_back(ParsePrimary(item, &**ref));
  }
  co_return co_await base::FanOut(std::move(tasks));
}

// Stops after the interfaces and addresses: no prefix is looked up, no defaults are derived and
// the primary references are not parsed.
template <class Item>
base::Task<errs::Error> LoadBare(ApiPtr api, Item* item) {
  using Nic = typename HostKind<Item>::Nic;
  std::vector<Nic> nics;
  if (auto err = co_await ReadInterfaces<Item>(api, item, &nics)) co_return err;
  item->Ifaces = std::move(nics);
  co_return nullptr;
}

}  // namespace

// ---- PrefixLoader ---------------------------------------------------------------------------

struct PrefixLoader::Listing {
  explicit Listing(base::Executor ex) : done(std::move(ex)) {}
  // Set once the fields below are final. Readers check it before they touch them.
  base::Event done;
  std::shared_ptr<const std::vector<IpAddressPrefix>> items;
  // Runs parallel to `items`: entry k is the parsed network of item k, or nullopt if its text does
  // not parse.
  std::shared_ptr<const std::vector<std::optional<base::netaddr::Prefix>>> networks;
  errs::Error err;
  // Counted from the moment the read is started, not from when it finishes.
  base::Clock::time_point expires;
};

base::Task<PrefixCandidates> PrefixLoader::Candidates(std::shared_ptr<PrefixLoader> self,
                                                      ApiPtr api, const IpAddress* address) {
  // The listing can stand in for the lookup only where the address parses as NetBox would
  // read it (address/length).
  if (self->batching_ && !ParseCIDR(address->Address).err) {
    // A copy of the pointer, so the listing stays alive for this lookup even if `listing_` is
    // reset or replaced while it waits.
    std::shared_ptr<Listing> l = self->listing_;
    if (l && l->done.IsSet() && !l->err && self->now_() < l->expires) {
      co_return PrefixCandidates{l->items, l->networks, nullptr};
    }
    // Starts a listing only if none is being read and the limit is reached. With a limit of 4 and
    // four lookups pending, the fifth starts the listing and waits for it, and a sixth joins that
    // wait.
    if (!(l && !l->done.IsSet()) && self->in_flight_ >= self->max_in_flight_) {
      // Lookups are queueing: one listing answers them all.
      auto ex = co_await asio::this_coro::executor;
      l = std::make_shared<Listing>(ex);
      l->expires = self->now_() + self->ttl_;
      // Published before the read is spawned, so that later lookups find it and wait instead of
      // starting another.
      self->listing_ = l;
      base::Spawn(ex, ReadListing(self, api, l));
    }
    if (l && !l->done.IsSet()) {
      co_await l->done.Wait();
      // The expiry is not checked again here, which lets waiting lookups use a listing that is too
      // large to keep.
      if (l->done.IsSet() && !l->err) {
        co_return PrefixCandidates{l->items, l->networks, nullptr};
      }
      // A failed listing: the address is looked up on its own.
    }
  }
  Raised busy(&self->in_flight_);
  co_return co_await QueryPrefixes(std::move(api), address);
}

base::ErrTask PrefixLoader::ReadListing(std::shared_ptr<PrefixLoader> self, ApiPtr api,
                                        std::shared_ptr<Listing> listing) {
  // The listing counts as one running request beside the single lookups.
  Raised busy(&self->in_flight_);
  api->log->Debug(
      "datasources.netbox.Client.GetPrefixes: Prefix lookups are waiting: reading the prefix "
      "listing.");
  // The query is empty, so prefixes of all VRFs come back; SelectPrefix sorts them out for each
  // address.
  auto list = co_await PageList<IpAddressPrefix>(api, EndpointPath("ip_prefix"), {}, "GetPrefixes");
  if (list.err) {
    listing->err = list.err;
    // Dropped only if it is still the current one, so a newer listing is not lost.
    if (self->listing_ == listing) self->listing_.reset();
  } else {
    // A listing too large to keep answers only the lookups that waited for it.
    if (list.items.size() > self->max_listed_) listing->expires = base::Clock::time_point{};
    // Each network parsed once, not once per address looked up in the listing.
    std::vector<std::optional<base::netaddr::Prefix>> networks;
    networks.reserve(list.items.size());
    for (const auto& p : list.items) {
      auto [pp, perr] = ParseCIDR(p.Prefix);
      networks.push_back(perr ? std::nullopt : std::optional(pp.second));
    }
    // Built from `list.items` before the next statement moves those away.
    listing->networks = std::make_shared<const std::vector<std::optional<base::netaddr::Prefix>>>(
        std::move(networks));
    listing->items = std::make_shared<const std::vector<IpAddressPrefix>>(std::move(list.items));
  }
  // Comes last, and on failure too: waiters wake here and read the fields at once, and without it
  // they would wait on.
  listing->done.Set();
  // A failure is not returned; waiters find it in listing->err.
  co_return nullptr;
}

// ---- selection --------------------------------------------------------------------------------

std::optional<IpAddressPrefix> SelectPrefix(
    const IpAddress& a, const std::vector<IpAddressPrefix>& candidates,
    const std::vector<std::optional<base::netaddr::Prefix>>* networks) {
  std::optional<base::netaddr::Prefix> own_net;
  if (networks) {
    auto [res, err] = ParseCIDR(a.Address);
    if (err) return std::nullopt;
    own_net = res.second;
  }
  std::vector<const IpAddressPrefix*> own;
  for (size_t k = 0; k < candidates.size(); ++k) {
    const auto& p = candidates[k];
    // An address without a VRF matches only prefixes without one.
    const bool same_vrf = a.VRF ? (p.VRF && p.VRF->NetBoxID == a.VRF->NetBoxID) : !p.VRF;
    if (!same_vrf) continue;
    if (own_net) {
      const auto& net = (*networks)[k];
      if (!net) continue;
      if (a.VRF) {
        // With a VRF, the lookup names the address's own network.
        if (!(*net == *own_net)) continue;
      } else if (net->network.Family() != own_net->network.Family() || net->bits > own_net->bits ||
                 !net->Contains(own_net->network)) {
        continue;
      }
    }
    own.push_back(&p);
  }
  if (own.empty()) return std::nullopt;
  // A single match is taken as it is, without parsing its length.
  size_t pick = 0;
  if (own.size() > 1) {
    // Nested prefixes (containers) all hold the address: take the most specific one, unless
    // the longest length is shared and the choice would be a guess.
    int best = -1;
    // Says whether the best length so far was seen twice. Lengths 16, 16, 24 end with the 24, as a
    // longer one clears the tie; 16, 24, 24 end in a tie and give no prefix.
    bool tie = false;
    for (size_t k = 0; k < own.size(); ++k) {
      auto [res, err] = ParseCIDR(own[k]->Prefix);
      if (err) continue;
      if (res.second.bits > best) {
        best = res.second.bits;
        pick = k;
        tie = false;
      } else if (res.second.bits == best) {
        tie = true;
      }
    }
    // `best` is still -1 when none of the matches could be parsed.
    if (best < 0 || tie) return std::nullopt;
  }
  return *own[pick];
}

// ---- Loaders ----------------------------------------------------------------------------------

Loaders::Loaders(Settings s) {
  const BatchLimits lim{s.max_keys, s.max_query_bytes, s.max_in_flight};
  // These read from a returned record the value it was asked by, so each must fit the filter named
  // beside it: "name" goes with the name, "device_id" with the owner or host id.
  auto name = [](const auto& it) { return it.Name.value_or(""); };
  auto owner = [](const auto& n) { return Id(n.OwnerID); };
  auto host = [](const IpAddress& a) { return Id(a.HostID); };
  servers_by_name = std::make_shared<BatchLoader<Server>>(
      BatchLoader<Server>::Spec{EndpointPath("servers"), "name", "GetServerByName", name}, lim);
  vms_by_name = std::make_shared<BatchLoader<VM>>(
      BatchLoader<VM>::Spec{EndpointPath("vms"), "name", "GetVmByName", name}, lim);
  server_ifaces = std::make_shared<BatchLoader<ServerNIC>>(
      BatchLoader<ServerNIC>::Spec{EndpointPath("servers_ifaces"), "device_id", "GetIfaces", owner},
      lim);
  vm_ifaces = std::make_shared<BatchLoader<VmNIC>>(
      BatchLoader<VmNIC>::Spec{EndpointPath("vms_ifaces"), "virtual_machine_id", "GetIfaces",
                               owner},
      lim);
  server_addresses = std::make_shared<BatchLoader<IpAddress>>(
      BatchLoader<IpAddress>::Spec{EndpointPath("ip"), "device_id", "GetAddresses", host}, lim);
  vm_addresses = std::make_shared<BatchLoader<IpAddress>>(
      BatchLoader<IpAddress>::Spec{EndpointPath("ip"), "virtual_machine_id", "GetAddresses", host},
      lim);
  // With at most one key per batch, the shared prefix listing is off as well, and each address is
  // looked up on its own.
  prefixes = std::make_shared<PrefixLoader>(s.max_in_flight, s.max_keys > 1, s.listing_ttl, s.now,
                                            s.max_listed);
}

// `item` is held as a plain pointer while the task is suspended, so the caller must keep it alive
// until the task ends.
base::Task<errs::Error> LoadInterfaces(ApiPtr api, Server* item) {
  return Load<Server>(std::move(api), item);
}
base::Task<errs::Error> LoadInterfaces(ApiPtr api, VM* item) {
  return Load<VM>(std::move(api), item);
}
base::Task<errs::Error> LoadAddresses(ApiPtr api, Server* item) {
  return LoadBare<Server>(std::move(api), item);
}
base::Task<errs::Error> LoadAddresses(ApiPtr api, VM* item) {
  return LoadBare<VM>(std::move(api), item);
}

}  // namespace pillarwell::datasources::netbox
