#include "datasources/licenses/client.hpp"

#include <asio/this_coro.hpp>

#include "base/http/client.hpp"
#include "base/json_parse.hpp"
#include "logging/null_logger.hpp"

namespace pillarwell::datasources::licenses {
namespace {

// A readable list of the licenses found, without their keys.
std::string Dump(const std::map<std::string, License>& m) {
  std::string out;
  for (const auto& [name, lic] : m) {
    if (!out.empty()) out += '\n';
    out += "  " + name + ": id " + std::to_string(lic.ID) + ", seats " + std::to_string(lic.Seats) +
           ", free " + std::to_string(lic.FreeSeats) + ", licensee '" + lic.LicenseeName + "'";
  }
  return out;
}

struct Call {
  std::shared_ptr<base::http::Client> http;
  std::string token;
  logging::LoggerPtr log;
};

base::Task<errs::Result<std::optional<Minion>>> DoFetch(Call c, std::string id) {
  using R = errs::Result<std::optional<Minion>>;
  c.log->Debug("datasources.licenses.Client.Fetch: Fetching for minion ID '%v'.", id);
  base::http::Request req;
  req.method = "GET";
  req.url = "licenses";
  req.query = {{"license_name", id}};
  req.headers = {{"Authorization", "Bearer " + c.token},
                 {"Accept", "application/json"},
                 {"Content-Type", "application/json"}};
  auto res = co_await c.http->Do(std::move(req));
  errs::Error err = res.err;
  LicenseSearch search;
  if (!err && res.value.status >= 200 && res.value.status <= 299) {
    auto [j, perr] = base::ParseJson(res.value.body);
    err = perr ? perr : FromJson(j, search);
    if (err) {
      err = errs::Error::Wrap(err, "decoding the license search answer: " + err.Message());
    }
  }
  if (err) {
    c.log->Err(
        "datasources.licenses.Client.Fetch: Received error when fetching licenses for "
        "minion '%v': %v",
        id, err);
    co_return R{std::nullopt, err};
  }
  if (res.value.status < 200 || res.value.status > 299) {
    c.log->Err(
        "datasources.licenses.Client.Fetch: Received non-OK (%v) result when searching "
        "licenses for minion '%v': %v",
        res.value.status_text, id, base::http::QuotedBody(res.value.body));
    co_return R{std::nullopt, nullptr};
  }
  if (search.Count == 0 || search.Results.empty()) {
    c.log->Debug("datasources.licenses.Client.Fetch: No licenses found for minion '%v'.", id);
    co_return R{std::nullopt, errs::ErrNoMinion};
  }
  Minion m;
  m.ID = id;
  for (auto& row : search.Results) {
    if (!row) continue;
    std::string name = row->Name;
    m.Licenses.insert_or_assign(std::move(name), std::move(*row));
  }
  c.log->Debug(
      "datasources.licenses.Client.Fetch: Found %v result(s) when searching licenses "
      "for minion '%v':\n%v",
      m.Licenses.size(), id, Dump(m.Licenses));
  co_return R{std::move(m), nullptr};
}

}  // namespace

void Client::AddLogger(const std::vector<logging::LoggerPtr>& loggers) {
  for (const auto& l : loggers) {
    if (l) {
      log = l;
      break;
    }
  }
  if (!log) log = std::make_shared<logging::NullLogger>();
}

logging::LoggerPtr Client::Log() {
  if (!log) log = std::make_shared<logging::NullLogger>();
  return log;
}

errs::Error Client::Cleanup() {
  auto l = Log();
  l->Debug("datasources.licenses.Client.Cleanup: Cleaning up Client.BaseURL: %v", BaseURL);
  BaseURL = base::ServiceRoot(BaseURL, "/api/v1");
  l->Debug("datasources.licenses.Client.Cleanup: Client.BaseURL cleaned up: %v", BaseURL);
  auto [parsed, err] = base::ParseUrl(BaseURL);
  if (err) {
    l->Err(
        "datasources.licenses.Client.Cleanup: Received error when parsing Client.BaseURL to "
        "Client.realUrl: %v",
        err);
    return err;
  }
  realUrl = std::move(parsed);
  l->Debug(
      "datasources.licenses.Client.Cleanup: Successful validation of "
      "Client.BaseURL/Client.realUrl.");
  return nullptr;
}

errs::Error Client::Setup(base::Executor ex) {
  if (isSetup) return nullptr;
  auto l = Log();
  l->Debug("datasources.licenses.Client.Setup: Initializing Licensing handler.");
  if (auto err = Cleanup()) {
    l->Err(
        "datasources.licenses.Client.Setup: Received error when performing cleanup on "
        "Licensing data source: %v",
        err);
    return err;
  }
  base::http::ClientOptions opts = HttpOptions;
  opts.base_url = base::WithoutTrailingSlashes(realUrl.String());
  opts.share_waiting_reads = true;
  opts.service = base::http::ClientOptions::Service::Licenses;
  handler_ = std::make_shared<base::http::Client>(std::move(ex), std::move(opts));
  isSetup = true;
  l->Info("datasources.licenses.Client.Setup: Successfully set up Licensing data source.");
  return nullptr;
}

base::Task<errs::Result<std::optional<Minion>>> Client::Fetch(std::string minion_id) {
  // Everything of `this` is read before the first suspension.
  auto ex = co_await asio::this_coro::executor;
  if (auto err = Setup(ex)) co_return errs::Result<std::optional<Minion>>{std::nullopt, err};
  Call c{handler_, Token, Log()};
  co_return co_await DoFetch(std::move(c), std::move(minion_id));
}

base::Task<errs::Result<std::optional<Minion>>> Client::MustFetch(std::string minion_id) {
  auto res = co_await Fetch(std::move(minion_id));
  if (res.err && errs::Is(res.err, errs::ErrNoMinion)) res.err = nullptr;
  co_return res;
}

}  // namespace pillarwell::datasources::licenses
