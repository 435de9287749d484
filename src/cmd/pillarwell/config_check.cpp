#include "cmd/pillarwell/config_check.hpp"

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <utility>
#include <vector>

#include "base/async.hpp"
#include "base/gofmt.hpp"
#include "base/slot.hpp"
#include "base/url.hpp"
#include "conf/config.hpp"
#include "conf/validation.hpp"
#include "datasources/netbox/token.hpp"
#include "errs/error.hpp"
#include "paths/paths.hpp"
#include "pwgen/pw_spec_convert.hpp"
#include "vaultapp/handler.hpp"

namespace pillarwell::cmd {
namespace {

// How long one backend may take to answer the check (each has its own connect timeout of
// 10 s below this).
constexpr std::chrono::seconds kBackendWait{20};

// Problems found, in the order found; a multi-line error (the validation's, a MultiError)
// gives one entry per line.
class Problems {
 public:
  void Add(const errs::Error& err, const std::string& prefix = "") {
    if (!err) return;
    const std::string text = err.Message();
    size_t start = 0;
    while (start <= text.size()) {
      size_t nl = text.find('\n', start);
      std::string line = text.substr(start, nl == std::string::npos ? nl : nl - start);
      if (!line.empty()) lines_.push_back(prefix + line);
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
  bool empty() const { return lines_.empty(); }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

// The clean-up the service's check runs, without its Vault login, then validation, then the
// set-up of the data sources without a request: every step runs, so that one run names every
// problem. A source whose clean-up failed is not set up (its error is already reported).
base::ErrTask CheckLocally(std::shared_ptr<conf::Config> cfg, std::shared_ptr<Problems> out) {
  auto ex = co_await asio::this_coro::executor;
  bool netbox_ok = false, licenses_ok = false, vault_ok = false;
  if (cfg->Listeners) out->Add(cfg->Listeners->Cleanup());
  if (auto& d = cfg->Data) {
    if (d->NetBox) {
      errs::Error err = d->NetBox->Cleanup();
      out->Add(err, "NetBox: ");
      netbox_ok = !err;
    }
    if (d->Licenses) {
      errs::Error err = d->Licenses->Cleanup();
      out->Add(err, "license service: ");
      licenses_ok = !err;
    }
    if (d->Vault) {
      vaultapp::Client& app = *d->Vault;
      errs::Error err = app.Cleanup();
      out->Add(err, "Vault: ");
      vault_ok = !err;
      if (!d->Vault->PwSpecRaw.empty()) {
        auto [specs, perr] = pwgen::ParsePwSpec(d->Vault->PwSpecRaw);
        out->Add(perr, "Vault role secrets: ");
        if (!perr) d->Vault->pwspec = std::move(specs);
      }
    }
  }
  out->Add(conf::Validate(*cfg));
  if (auto& d = cfg->Data) {
    if (netbox_ok) out->Add(d->NetBox->Setup(ex), "NetBox: ");
    if (licenses_ok) out->Add(d->Licenses->Setup(ex), "license service: ");
    if (vault_ok) {
      // The HTTP client the login would use (TLS settings from VAULT_CACERT and
      // VAULT_SKIP_VERIFY included), made and dropped without a request.
      try {
        vaultapp::Handler probe(ex, d->Vault->BaseURL);
      } catch (...) {
        out->Add(base::ErrorFromException(std::current_exception()), "Vault: ");
      }
    }
  }
  co_return nullptr;
}

// NetBox's reason for refusing a request: the "detail" text of its JSON answer
// ({"detail": "Invalid v2 token"}), cut to a line's length; "" when the body has none.
std::string NetBoxDetail(const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return "";
  auto it = j.find("detail");
  if (it == j.end() || !it->is_string()) return "";
  std::string detail = it->get<std::string>();
  for (char& c : detail) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  if (detail.size() > 200) detail = detail.substr(0, 200) + "...";
  return detail;
}

// One GET of `url` below the client's base URL; a transport failure or a status outside
// 2xx is the error. Bodies are not shown: they are the server's, not ours to print; only
// with `netbox_detail` is NetBox's short reason ("Invalid v1 token") added to the error.
base::ErrTask Reach(std::shared_ptr<base::http::Client> http, std::string url,
                    std::vector<std::pair<std::string, std::string>> query,
                    base::http::Headers headers, bool netbox_detail = false) {
  if (!http) co_return errs::Error::New("not set up");
  const std::string req_url = url;
  base::http::Request req;
  req.url = std::move(url);
  req.query = std::move(query);
  req.headers = std::move(headers);
  req.timeout = kBackendWait;
  auto res = co_await http->Do(std::move(req));
  if (res.err) co_return res.err;
  if (res.value.status < 200 || res.value.status > 299) {
    std::string shown = http->options().base_url;
    if (!shown.empty() && shown.back() != '/') shown += '/';
    const std::string detail = netbox_detail ? NetBoxDetail(res.value.body) : "";
    if (!detail.empty()) {
      co_return base::gofmt::Errorf("GET %v: %v: NetBox answered \"%v\"",
                                    base::RedactUrl(shown + req_url), res.value.status_text,
                                    detail);
    }
    co_return base::gofmt::Errorf("GET %v: %v", base::RedactUrl(shown + req_url),
                                  res.value.status_text);
  }
  co_return nullptr;
}

// Logs in to Vault with the configured AppRole (which also checks that Vault is initialised
// and unsealed), then revokes the token the login made.
base::ErrTask VaultLogin(std::shared_ptr<datasources::vault::Client> vault) {
  vaultapp::Client& app = *vault;
  if (errs::Error err = co_await app.Setup()) co_return err;
  errs::Error revoke_err;
  if (auto h = app.handler()) revoke_err = co_await h->RevokeSelf();
  app.CloseChans();
  if (revoke_err) {
    co_return errs::Error::Wrap(
        revoke_err, "logged in, but the token could not be revoked: " + revoke_err.Message());
  }
  co_return nullptr;
}

struct BackendResult {
  std::string name;
  std::shared_ptr<errs::Error> err = std::make_shared<errs::Error>();
};

base::ErrTask CheckBackends(std::shared_ptr<datasources::DataSources> d,
                            std::shared_ptr<std::vector<BackendResult>> results) {
  if (!d || !d->Vault || !d->NetBox || !d->Licenses) {
    co_return errs::Error::New("the data sources are not configured");
  }
  std::vector<base::ErrTask> tasks;
  results->push_back({"vault"});
  tasks.push_back(base::KeepError(VaultLogin(d->Vault), results->back().err));
  results->push_back({"netbox"});
  // The API's status page: reachable, and the token accepted (NetBox refuses an unknown
  // token on every endpoint), sent as the queries send it.
  tasks.push_back(base::KeepError(
      Reach(d->NetBox->Handler(), "status/", {},
            {{"Authorization", datasources::netbox::AuthorizationValue(d->NetBox->Token)},
             {"Accept", "application/json"}},
            true),
      results->back().err));
  results->push_back({"licenses"});
  // The smallest search the service knows: one license.
  tasks.push_back(base::KeepError(
      Reach(d->Licenses->Handler(), "licenses", {{"limit", "1"}},
            {{"Authorization", "Bearer " + d->Licenses->Token}, {"Accept", "application/json"}}),
      results->back().err));
  co_await base::FanOut(std::move(tasks));
  co_return nullptr;
}

}  // namespace

int CheckConfiguration(std::string path, bool backends, logging::LoggerPtr log, std::ostream& out,
                       std::ostream& err) {
  // Declared first, so that it outlives the configuration's HTTP clients (they hold its
  // timers).
  base::EventLoop loop;
  auto [exists, path_err] = paths::RealPathExists(path);
  if (path_err || !exists) {
    err << path << ": " << (path_err ? path_err : errs::ErrMissingConf).Message() << "\n";
    return 2;
  }
  auto [cfg, load_err] = conf::NewConf(path, {log});
  if (load_err) {
    // Nothing further can be checked in a file that does not read.
    err << path << ": " << load_err.Message();
    if (load_err == errs::ErrUnknownParser) {
      err << " (read as " << conf::ParserForPath(path) << ", chosen by the file name)";
    }
    err << "\n";
    return 2;
  }

  auto problems = std::make_shared<Problems>();
  (void)loop.RunTask(CheckLocally(cfg, problems));
  if (!problems->empty()) {
    for (const auto& line : problems->lines()) err << line << "\n";
    err << std::flush;
    return 2;
  }
  out << kConfigOk << "\n" << std::flush;
  if (!backends) return 0;

  auto results = std::make_shared<std::vector<BackendResult>>();
  (void)loop.RunTask(CheckBackends(cfg->Data, results));
  int status = 0;
  for (const auto& r : *results) {
    if (*r.err) {
      // Every line of the error names the service.
      Problems lines;
      lines.Add(*r.err, r.name + ": ");
      for (const auto& line : lines.lines()) err << line << "\n";
      err << std::flush;
      status = 2;
    } else {
      out << r.name << ": OK\n" << std::flush;
    }
  }
  return status;
}

}  // namespace pillarwell::cmd
