/*
 * Prepares the connection to NetBox and hands each query its own request state. Setup normalises
 * the URL, then builds one shared Api with the HTTP client, the loaders and the settings fixed at
 * that time. QueryApi copies that state and adds a fresh budget and object memo, so queries share
 * the connection but not their limits. Setup has to succeed before a query can get any state.
 */
#include "datasources/netbox/client.hpp"

#include <algorithm>

#include "datasources/netbox/api.hpp"
#include "datasources/netbox/inflight.hpp"
#include "datasources/netbox/loaders.hpp"
#include "logging/null_logger.hpp"
#include "metrics/metrics.hpp"

namespace pillarwell::datasources::netbox {

const errs::Error ErrNotSetUp = errs::Error::New("the NetBox client is not set up");

void Client::AddLogger(const std::vector<logging::LoggerPtr>& loggers) {
  for (const auto& l : loggers) {
    if (l) {
      log = l;
      break;
    }
  }
  if (!log) log = std::make_shared<logging::NullLogger>();
  // The state is replaced by a changed copy, not edited, so queries already started keep their old
  // logger.
  if (api_ && api_->log != log) {
    auto next = std::make_shared<Api>(*api_);
    next->log = log;
    api_ = std::move(next);
  }
}

logging::LoggerPtr Client::Log() {
  if (!log) log = std::make_shared<logging::NullLogger>();
  return log;
}

errs::Error Client::Cleanup() {
  auto l = Log();
  l->Debug("datasources.netbox.Client.Cleanup: Cleaning up NetBox.BaseURL: %v", BaseURL);
  // BaseURL is rewritten even if parsing then fails; realUrl changes only on success.
  BaseURL = base::ServiceRoot(BaseURL, "/api");
  l->Debug("datasources.netbox.Client.Cleanup: NetBox.BaseURL cleaned up: %v", BaseURL);
  auto [parsed, err] = base::ParseUrl(BaseURL);
  if (err) {
    l->Err(
        "datasources.netbox.Client.Cleanup: Received error when parsing NetBox.BaseURL to "
        "NetBox.realUrl: %v",
        err);
    return err;
  }
  realUrl = std::move(parsed);
  l->Debug(
      "datasources.netbox.Client.Cleanup: Successful validation of "
      "NetBox.BaseURL/NetBox.realUrl.");
  return nullptr;
}

errs::Error Client::Setup(base::Executor ex) {
  // Later calls ignore their executor and any changed fields. The flag is set last, so a failed
  // Cleanup leaves Setup free to be tried again.
  if (isSetup) return nullptr;
  auto l = Log();
  l->Debug("datasources.netbox.Client.Setup: Initializing NetBox handler.");
  if (auto err = Cleanup()) {
    l->Err(
        "datasources.netbox.Client.Setup: Received error when performing cleanup on NetBox "
        "data source: %v",
        err);
    return err;
  }
  auto api = std::make_shared<Api>();
  api->base_url = base::WithoutTrailingSlashes(realUrl.String());
  base::http::ClientOptions opts = HttpOptions;
  opts.base_url = api->base_url;
  opts.share_waiting_reads = true;
  opts.service = base::http::ClientOptions::Service::NetBox;
  api->http = std::make_shared<base::http::Client>(std::move(ex), std::move(opts));
  api->origin = realUrl;
  api->token = Token;
  api->log = l;
  api->resolvers = std::make_shared<const ResolverTable>(Resolvers);
  if (sharedObjects && sharedObjects->Enabled()) api->window = sharedObjects;
  Loaders::Settings ls;
  // A BatchKeys of 0 becomes 1, and 200 becomes 50.
  ls.max_keys = std::clamp<size_t>(BatchKeys, 1, kMaxBatchKeys);
  ls.max_query_bytes = kMaxBatchQueryBytes;
  ls.max_listed = MaxListedPrefixes;
  if (api->window) {
    ls.listing_ttl = api->window->Ttl();
    // The lambda holds its own reference to the window, so the clock outlives this Client if the
    // loaders do.
    ls.now = [window = api->window] { return window->Now(); };
  }
  api->loaders = std::make_shared<Loaders>(ls);
  api_ = std::move(api);
  inflight_ = std::make_shared<InFlight>();
  inflight_->roles.OnShared([] { metrics::CountShared(metrics::Shared::NetBoxRoles); });
  inflight_->role_minions.OnShared([] { metrics::CountShared(metrics::Shared::NetBoxRoles); });
  isSetup = true;
  l->Info("datasources.netbox.Client.Setup: Successfully set up NetBox data source.");
  return nullptr;
}

std::shared_ptr<const Api> Client::QueryApi() const {
  if (!api_) return nullptr;
  // Copies the pointers, so the HTTP client and loaders stay common to all queries. Limits and
  // PageSize are read here, so a change applies from the next query without another Setup.
  auto api = std::make_shared<Api>(*api_);
  api->limits = Limits;
  api->page_size = PageSize;
  api->budget = std::make_shared<RequestBudget>(Limits.max_requests, Limits.max_in_flight);
  api->objects = std::make_shared<ObjectMemo>();
  return api;
}

std::shared_ptr<const Api> Client::ScopeApi(const QueryScope& q) const {
  // An empty scope gets a new budget on every call, so the steps of one query must pass the same
  // scope from NewQuery to be counted together.
  return q.api_ ? q.api_ : QueryApi();
}

QueryScope Client::NewQuery() const { return QueryScope(QueryApi()); }

std::shared_ptr<base::http::Client> Client::Handler() const { return api_ ? api_->http : nullptr; }

}  // namespace pillarwell::datasources::netbox
