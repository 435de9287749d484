// Client: the connection to one NetBox instance, and every query Pillarwell makes of it.
//
// Created from the configuration (BaseURL, Token), normalised by Cleanup and prepared by
// Setup, which creates the HTTP client on the given executor (the event loop that runs
// the queries). Queries are coroutines on that loop; after Setup the client is only read,
// and each query holds what it needs (the shared request handler), so the Client object
// itself may go away while queries are in flight.
//
// Every list query follows NetBox's "next" links; independent fetches (objects of a
// search, a host's interfaces and its addresses, the addresses' prefixes, per-role
// searches) run in parallel with base::FanOut, and their errors are joined into one
// MultiError ("\n"). Reads of one kind that queries ask at the same time share requests
// (the loaders, loaders.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async.hpp"
#include "base/http/answer_window.hpp"
#include "base/http/client.hpp"
#include "base/url.hpp"
#include "datasources/netbox/base_item.hpp"
#include "datasources/netbox/query_limits.hpp"
#include "datasources/netbox/resolvers.hpp"
#include "datasources/netbox/server.hpp"
#include "errs/result.hpp"
#include "logging/logger.hpp"

namespace pillarwell::datasources::netbox {

struct Api;
struct InFlight;

template <class T>
using Result = errs::Result<T>;
using ServerPtr = std::shared_ptr<Server>;
using VmPtr = std::shared_ptr<VM>;
using ItemPtr = std::shared_ptr<InventoryItem>;
// NetBox filter name -> values (each value is sent under the key; several repeat it).
using FilterMap = std::map<std::string, std::vector<std::string>>;
// Role name -> names of the objects that carry it.
using RoleMinions = std::map<std::string, std::vector<std::string>>;
// Receives names found by a search before their objects are read (GetItemsGlob/Regex).
using NameSink = std::function<void(std::vector<std::string>)>;

// What a search reads of each object beyond its own record: everything (interfaces,
// addresses with their prefixes and network defaults, the primary references parsed, the
// site with its trees), or only the interfaces with their addresses - all a command needs
// that takes from a host no more than its record and its addresses (the roster).
enum class ItemDetail { kFull, kAddresses };

// Selects devices (1), virtual machines (2) or both (3) in GetRoleMinions.
inline constexpr uint8_t kSearchServers = 1;
inline constexpr uint8_t kSearchVms = 2;

// Names sent in one multi-name query at most; longer lists are split into several queries
// (run in parallel, results kept in list order) so that URLs stay short.
inline constexpr size_t kMaxNamesPerRequest = 50;

// Keys (names, ids) of one batched loader request at most, and the bytes of their filter
// text together.
inline constexpr size_t kMaxBatchKeys = 50;
inline constexpr size_t kMaxBatchQueryBytes = 2048;

// Items asked for per list page when the configuration does not say: NetBox's usual
// maximum page size (its MAX_PAGE_SIZE setting; a server with a lower one sends less).
inline constexpr uint64_t kDefaultPageSize = 1000;
// The largest page size the configuration accepts.
inline constexpr uint64_t kMaxPageSize = 10000;

// The request state of one query that runs in several calls: its request budget (every
// call counts against it) and the objects it has read. Opaque to callers.
class QueryScope {
 public:
  QueryScope() = default;

 private:
  friend struct Client;
  explicit QueryScope(ApiPtr api) : api_(std::move(api)) {}
  ApiPtr api_;
};

// The error of a query on a client that was not set up.
extern const errs::Error ErrNotSetUp;

struct Client {
  // NetBox root, with or without a trailing "/api".
  std::string BaseURL;
  // API token: a v2 token "nbt_<key>.<token>" (sent as Bearer) or a legacy v1 token of 40
  // lower-case hexadecimal characters (sent as Token); see token.hpp.
  std::string Token;
  // Items asked for per list page ("limit"); 0 leaves the page size to the server.
  uint64_t PageSize = kDefaultPageSize;

  // Built-in resolvers by site (not read from the configuration file); read at Setup.
  ResolverTable Resolvers = ResolverTable::Default();
  // Options of the HTTP client made by Setup (its base URL is set there).
  base::http::ClientOptions HttpOptions;
  // Bounds on the NetBox requests and role names of one query (not read from the
  // configuration file); read when a query starts.
  QueryLimits Limits;
  // Answers of shared objects (sites, site groups, regions, tenants, tenant groups) that
  // queries may be served from (null: every read goes out); read at Setup. Its age also
  // bounds how long a prefix listing is used (loaders.hpp).
  std::shared_ptr<base::http::AnswerWindow> sharedObjects;
  // Keys one batched request of the loaders may carry (1: every key on its own); read at
  // Setup. The loaders' query text stays within kMaxBatchQueryBytes.
  size_t BatchKeys = kMaxBatchKeys;
  // The most prefixes a prefix listing may hold to be used for later lookups (not read from
  // the configuration file); read at Setup.
  size_t MaxListedPrefixes = kMaxListedPrefixes;

  // The first present logger of the list becomes the client's logger; with none given and
  // none set yet, a logger that discards everything.
  void AddLogger(const std::vector<logging::LoggerPtr>& loggers);
  // Normalises BaseURL to end in "/api/" and parses it into realUrl. Idempotent.
  errs::Error Cleanup();
  // Runs Cleanup and creates the HTTP client on `ex`, once; later calls succeed at once.
  errs::Error Setup(base::Executor ex);
  // Does nothing.
  errs::Error Start() { return nullptr; }

  // ---- devices and virtual machines ----
  base::Task<Result<std::vector<CondensedItem>>> GetNames() const;
  base::Task<Result<std::vector<CondensedItem>>> GetServerNames() const;
  base::Task<Result<std::vector<CondensedItem>>> GetVmNames() const;
  base::Task<Result<std::vector<ServerPtr>>> GetServers() const;
  base::Task<Result<std::vector<VmPtr>>> GetVms() const;
  // The one object of that exact name, populated. Zero or several: ErrInvalidNums. On a
  // population failure the object is returned with the error.
  base::Task<Result<ServerPtr>> GetServerByName(std::string name) const;
  base::Task<Result<VmPtr>> GetVmByName(std::string name) const;
  // The same in steps of one query (`q`, from NewQuery; an empty one is a query of its
  // own): Find* returns the one object of that name with its roles and Salt fields (or the
  // error GetServerByName/GetVmByName would give); Complete* then reads its interfaces,
  // addresses and site; LoadTenant its tenant. Work that needs only the object itself can
  // start in between.
  QueryScope NewQuery() const;
  base::Task<Result<ServerPtr>> FindServerByName(QueryScope q, std::string name) const;
  base::Task<Result<VmPtr>> FindVmByName(QueryScope q, std::string name) const;
  base::Task<errs::Error> CompleteServer(QueryScope q, ServerPtr server) const;
  base::Task<errs::Error> CompleteVm(QueryScope q, VmPtr vm) const;
  // The names of the item's tenant group and tenant ("" for none); replaces the item's
  // tenant reference by the full record with its group chain.
  base::Task<Result<TenantNames>> GetTenant(QueryScope q, ItemPtr item) const;
  // All objects with any of the names, populated; with the joined population errors.
  base::Task<Result<std::vector<ServerPtr>>> GetServerByNames(
      std::string name, std::vector<std::string> more = {}) const;
  base::Task<Result<std::vector<VmPtr>>> GetVmByNames(std::string name,
                                                      std::vector<std::string> more = {}) const;
  // Populated devices, then VMs, whose names match the glob / the regular expression.
  // `sink` (when set) gets the matched names of each kind that has any, on the query's
  // loop, as soon as they are matched: before those objects are fetched and populated, so
  // work that needs only the names can start. It is not called for names of a kind whose
  // listing or matching failed; the names it got may include some that the fetch then does
  // not return (gone meanwhile).
  // `detail` says how much of each object is read (see ItemDetail).
  base::Task<Result<std::vector<ItemPtr>>> GetItemsGlob(
      std::string pattern, NameSink sink = {}, ItemDetail detail = ItemDetail::kFull) const;
  base::Task<Result<std::vector<ItemPtr>>> GetItemsRegex(
      std::string pattern, NameSink sink = {}, ItemDetail detail = ItemDetail::kFull) const;

  // ---- roles ----
  // Every known role; null when there is none and `exploded` is set, else a list.
  base::Task<Result<std::optional<std::vector<std::string>>>> GetRoles(bool exploded) const;
  base::Task<Result<RoleMinions>> GetRoleMinions(bool exploded, std::vector<std::string> roles,
                                                 FilterMap filters, uint8_t searchBit) const;
  base::Task<Result<std::vector<CustomFieldItem>>> GetServersByRole(std::string role,
                                                                    FilterMap filters) const;
  base::Task<Result<std::vector<CustomFieldItem>>> GetVmsByRole(std::string role,
                                                                FilterMap filters) const;
  base::Task<Result<std::map<std::string, std::vector<CustomFieldItem>>>> GetServersByRoles(
      std::vector<std::string> roles, FilterMap filters) const;
  base::Task<Result<std::map<std::string, std::vector<CustomFieldItem>>>> GetVmsByRoles(
      std::vector<std::string> roles, FilterMap filters) const;
  base::Task<Result<std::vector<CustomFieldItem>>> GetServerCf(FilterMap filters) const;
  base::Task<Result<std::vector<CustomFieldItem>>> GetVmCf(FilterMap filters) const;

  // ---- state ----
  bool isSetup = false;
  base::Url realUrl;
  logging::LoggerPtr log;
  // The HTTP client made by Setup (null before).
  std::shared_ptr<base::http::Client> Handler() const;

 private:
  logging::LoggerPtr Log();
  // The request state for one query: the shared one with a fresh request budget.
  std::shared_ptr<const Api> QueryApi() const;
  // The scope's request state, or a fresh one for an empty scope.
  std::shared_ptr<const Api> ScopeApi(const QueryScope& q) const;
  std::shared_ptr<const Api> api_;
  // Role queries in flight, shared by identical ones (made by Setup; copies of the client
  // share it).
  std::shared_ptr<InFlight> inflight_;
};

}  // namespace pillarwell::datasources::netbox
