#include "simulator.hpp"

#include <exception>
#include <fstream>
#include <sstream>

#include "config_writer.hpp"
#include "http_server.hpp"
#include "util.hpp"
#include "world_reader.hpp"

namespace pillarwell::sim {
namespace {

thread_local Clock::time_point t_request_start;

std::string Url(const std::string& host, int port) {
  return "http://" + host + ":" + std::to_string(port);
}

Json ErrorJson(const std::string& msg) { return Json{{"error", msg}}; }

// The scheme word of an Authorization header for the request log, never its credential.
std::string AuthScheme(const std::string& header) {
  std::string t = TrimSpace(header);
  if (t.empty()) return "";
  std::string word = t.substr(0, t.find_first_of(" \t"));
  const std::string lower = ToLower(word);
  if (word.size() < t.size() && (lower == "token" || lower == "bearer" || lower == "basic")) {
    return word;
  }
  return "other";
}

}  // namespace

struct Simulator::Servers {
  std::unique_ptr<HttpServer> netbox, vault, licenses, admin;
};

std::pair<std::unique_ptr<Simulator>, errs::Error> Simulator::StartFile(const std::string& path,
                                                                        SimOptions opts) {
  std::ifstream in(path);
  if (!in) return {nullptr, errs::Error::New("cannot read world file " + path)};
  std::stringstream buf;
  buf << in.rdbuf();
  Json world = Json::parse(buf.str(), nullptr, false);
  if (world.is_discarded() || !world.is_object()) {
    return {nullptr, errs::Error::New("world file " + path + " is not a JSON object")};
  }
  return Start(world, std::move(opts));
}

bool Simulator::Sleep(int ms) {
  std::unique_lock lock(stop_mu_);
  return !stop_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

template <class Service>
void Simulator::Serve(const std::string& name, Service& service, const HttpRequest& req,
                      HttpResponse& res) {
  t_request_start = Clock::now();
  FaultAction act = control_.Match(name, req.method, req.path);
  int delay = control_.Latency(name) + act.delay_ms;
  if (delay > 0 && !Sleep(delay)) {
    res.drop = true;
    return;
  }
  if (act.drop) {
    res.drop = true;
    return;
  }
  if (act.fail) {
    res.status = act.status;
    res.body = act.empty_body     ? std::string()
               : act.body.empty() ? service.ErrorBody(act.status)
                                  : act.body;
    res.headers["Content-Type"] = act.content_type.empty() ? "application/json" : act.content_type;
    if (!act.location.empty()) res.headers["Location"] = act.location;
    return;
  }
  try {
    service.Handle(req, res);
  } catch (const std::exception& e) {
    res = HttpResponse();
    res.Json(500, ErrorJson(std::string("simulator error: ") + e.what()).dump());
  }
}

void Simulator::Log(const std::string& name, const HttpRequest& req, const HttpResponse& res) {
  LogEntry e;
  e.service = name;
  e.method = req.method;
  e.path = req.path;
  e.query = req.raw_query;
  e.auth_scheme = AuthScheme(req.Header("Authorization"));
  e.status = res.drop ? 0 : res.status;
  e.conn = req.conn;
  e.start = t_request_start;
  e.end = Clock::now();
  control_.Record(std::move(e));
}

std::pair<std::unique_ptr<Simulator>, errs::Error> Simulator::Start(const Json& world,
                                                                    SimOptions opts) {
  std::unique_ptr<Simulator> sim(new Simulator());
  sim->world_ = world;
  sim->opts_ = opts;
  static const Json kEmpty = Json::object();
  auto section = [&world](const char* key) -> const Json& {
    auto it = world.find(key);
    return it != world.end() && it->is_object() ? *it : kEmpty;
  };
  std::string err;
  sim->netbox_ = NetBoxSim::Create(section("netbox"), &err);
  if (!sim->netbox_) return {nullptr, errs::Error::New("world: " + err)};
  sim->vault_ = VaultSim::Create(section("vault"), &err);
  if (!sim->vault_) return {nullptr, errs::Error::New("world: " + err)};
  sim->licenses_ = LicensesSim::Create(section("licenses"), &err);
  if (!sim->licenses_) return {nullptr, errs::Error::New("world: " + err)};
  if (opts.latency_ms > 0) sim->control_.SetLatency("*", opts.latency_ms);
  if (!opts.request_log.empty()) {
    err = sim->control_.SetLogFile(opts.request_log);
    if (!err.empty()) return {nullptr, errs::Error::New(err)};
  }

  Simulator* self = sim.get();
  sim->servers_ = std::make_unique<Servers>();
  Servers& s = *sim->servers_;
  s.netbox = std::make_unique<HttpServer>(
      [self](const HttpRequest& q, HttpResponse& r) {
        self->Serve("netbox", *self->netbox_, q, r);
      },
      [self](const HttpRequest& q, const HttpResponse& r) { self->Log("netbox", q, r); });
  s.vault = std::make_unique<HttpServer>(
      [self](const HttpRequest& q, HttpResponse& r) { self->Serve("vault", *self->vault_, q, r); },
      [self](const HttpRequest& q, const HttpResponse& r) { self->Log("vault", q, r); });
  s.licenses = std::make_unique<HttpServer>(
      [self](const HttpRequest& q, HttpResponse& r) {
        self->Serve("licenses", *self->licenses_, q, r);
      },
      [self](const HttpRequest& q, const HttpResponse& r) { self->Log("licenses", q, r); });
  struct Bind {
    HttpServer* server;
    int port;
    const char* name;
  };
  std::vector<Bind> binds = {{s.netbox.get(), opts.port_netbox, "netbox"},
                             {s.vault.get(), opts.port_vault, "vault"},
                             {s.licenses.get(), opts.port_licenses, "licenses"}};
  if (opts.admin) {
    s.admin = std::make_unique<HttpServer>([self](const HttpRequest& q, HttpResponse& r) {
      try {
        self->HandleAdmin(q, r);
      } catch (const std::exception& e) {
        r = HttpResponse();
        r.Json(500, ErrorJson(e.what()).dump());
      }
    });
    binds.push_back({s.admin.get(), opts.port_admin, "admin"});
  }
  for (const auto& b : binds) {
    err = b.server->Listen(opts.host, b.port);
    if (!err.empty()) return {nullptr, errs::Error::New(std::string(b.name) + ": " + err)};
  }
  for (const auto& b : binds) b.server->Start();
  return {std::move(sim), nullptr};
}

Simulator::~Simulator() { Stop(); }

void Simulator::Stop() {
  {
    std::lock_guard lock(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (!servers_) return;
  for (auto* s : {&servers_->netbox, &servers_->vault, &servers_->licenses, &servers_->admin}) {
    if (*s) (*s)->Stop();
  }
}

std::string Simulator::NetBoxUrl() const {
  return Url(opts_.host, servers_->netbox->Port()) + netbox_->BasePath();
}
std::string Simulator::NetBoxToken() const { return netbox_->Token(); }
std::string Simulator::VaultUrl() const { return Url(opts_.host, servers_->vault->Port()); }
std::string Simulator::VaultAppRoleMount() const { return vault_->AppRoleMount(); }
std::string Simulator::VaultRoleId() const { return vault_->RoleId(); }
std::string Simulator::VaultSecretId() const { return vault_->SecretId(); }
std::string Simulator::VaultRootToken() const { return vault_->RootToken(); }
std::string Simulator::LicensesUrl() const { return Url(opts_.host, servers_->licenses->Port()); }
std::string Simulator::LicensesToken() const { return licenses_->Token(); }
std::string Simulator::AdminUrl() const {
  return servers_->admin ? Url(opts_.host, servers_->admin->Port()) : "";
}

Json Simulator::ReadyInfo() const {
  Json j;
  j["netbox"] =
      Json{{"url", NetBoxUrl()}, {"token", NetBoxToken()}, {"version", netbox_->Version()}};
  j["vault"] = Json{{"url", VaultUrl()},
                    {"role_id", VaultRoleId()},
                    {"secret_id", VaultSecretId()},
                    {"approle_mount", VaultAppRoleMount()}};
  if (!VaultRootToken().empty()) j["vault"]["root_token"] = VaultRootToken();
  j["licenses"] = Json{{"url", LicensesUrl()}, {"token", LicensesToken()}};
  j["admin"] = Json{{"url", AdminUrl()}};
  const Json* pw = WorldReader::Get(world_, "pillarwell");
  Json p = Json::object();
  if (pw && pw->is_object()) {
    for (const char* k : {"mount_point", "domain_suffix", "fallback_realm"}) {
      if (pw->contains(k)) p[k] = (*pw)[k];
    }
  }
  j["pillarwell"] = p;
  return j;
}

errs::Error Simulator::WriteConfig(const std::string& path, const std::string& socket_path) const {
  ConfigParams p;
  p.netbox_url = NetBoxUrl();
  p.netbox_token = NetBoxToken();
  p.licenses_url = LicensesUrl();
  p.licenses_token = LicensesToken();
  p.vault_url = VaultUrl();
  p.approle_mount = VaultAppRoleMount();
  p.role_id = VaultRoleId();
  p.secret_id = VaultSecretId();
  p.socket_path = socket_path;
  WorldReader r;
  static const Json kEmpty = Json::object();
  const Json* pw = WorldReader::Get(world_, "pillarwell");
  const Json& w = pw && pw->is_object() ? *pw : kEmpty;
  p.mount_point = r.Str(w, "mount_point", "pillarwell", "saltstack");
  p.domain_suffix = r.Str(w, "domain_suffix", "pillarwell", "example.com");
  p.fallback_realm = r.Str(w, "fallback_realm", "pillarwell", "misc");
  p.pfx_password = r.Str(w, "pfx_password", "pillarwell");
  if (const Json* rs = WorldReader::Get(w, "role_secrets")) p.role_secrets = *rs;
  if (const Json* ss = WorldReader::Get(w, "shared_secrets")) p.shared_secrets = *ss;
  if (!r.Ok()) return errs::Error::New("world: " + r.err);
  std::string err;
  std::string text = RenderConfig(p, ConfigSyntaxFor(path), &err);
  if (!err.empty()) return errs::Error::New("world: " + err);
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) return errs::Error::New("cannot write " + tmp);
    out << text;
    if (!out) return errs::Error::New("cannot write " + tmp);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return errs::Error::New("cannot rename " + tmp);
  return nullptr;
}

void Simulator::HandleAdmin(const HttpRequest& req, HttpResponse& res) {
  const std::string& p = req.path;
  Json body = Json::object();
  if (!req.body.empty()) {
    body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded()) return res.Json(400, ErrorJson("body is not JSON").dump());
  }
  auto ok = [&res](Json j = Json{{"ok", true}}) { res.Json(200, j.dump()); };
  auto bad = [&res](const std::string& m) { res.Json(400, ErrorJson(m).dump()); };
  const std::string& m = req.method;
  if (p == "/_sim/info" && m == "GET") return ok(ReadyInfo());
  if (p == "/_sim/health" && m == "GET") return ok();
  if (p == "/_sim/log") {
    if (m == "DELETE") {
      control_.ClearLog();
      return ok();
    }
    if (m != "GET") return bad("GET or DELETE");
    uint64_t since = std::strtoull(req.Param("since").c_str(), nullptr, 10);
    std::string service = req.Param("service");
    Json entries = Json::array();
    for (const auto& e : control_.Log(since)) {
      if (!service.empty() && e.service != service) continue;
      entries.push_back(e.ToJson());
    }
    return ok(Json{{"entries", entries}});
  }
  if (p == "/_sim/latency" && m == "POST") {
    if (!body.contains("ms") || !body["ms"].is_number_integer()) return bad("need integer ms");
    control_.SetLatency(body.value("service", ""), body["ms"].get<int>());
    return ok();
  }
  if (p == "/_sim/fail") {
    if (m == "DELETE") {
      control_.ClearFaults();
      return ok();
    }
    if (m == "GET") return ok(Json{{"rules", control_.FaultsJson()}});
    if (m != "POST") return bad("GET, POST or DELETE");
    WorldReader r;
    FaultRule f;
    f.service = r.Str(body, "service", "fault");
    f.method = r.Str(body, "method", "fault");
    f.path_prefix = r.Str(body, "path_prefix", "fault");
    f.nth = static_cast<int>(r.Int(body, "nth", "fault", 0));
    f.times = static_cast<int>(r.Int(body, "times", "fault", 0));
    f.status = static_cast<int>(r.Int(body, "status", "fault", 500));
    f.drop = r.Bool(body, "drop", "fault", false);
    f.empty_body = r.Bool(body, "empty_body", "fault", false);
    f.delay_ms = static_cast<int>(r.Int(body, "delay_ms", "fault", 0));
    f.content_type = r.Str(body, "content_type", "fault", "application/json");
    f.location = r.Str(body, "location", "fault");
    if (const Json* b = WorldReader::Get(body, "body")) {
      f.body = b->is_string() ? b->get<std::string>() : b->dump();
    }
    if (!r.Ok()) return bad(r.err);
    return ok(Json{{"id", control_.AddFault(f)}});
  }
  if (p == "/_sim/vault/seal" && m == "POST") {
    vault_->SetSealed(true);
    return ok();
  }
  if (p == "/_sim/vault/unseal" && m == "POST") {
    vault_->SetSealed(false);
    return ok();
  }
  if (p == "/_sim/vault/token-ttl" && m == "POST") {
    WorldReader r;
    int64_t ttl = r.Duration(body, "ttl", "token-ttl", 0);
    int64_t max_ttl = r.Duration(body, "max_ttl", "token-ttl", 0);
    bool existing = r.Bool(body, "existing", "token-ttl", true);
    if (!r.Ok()) return bad(r.err);
    vault_->SetTokenTtl(ttl, max_ttl, existing);
    return ok();
  }
  if (p == "/_sim/vault/tokens/expire" && m == "POST") {
    vault_->ExpireTokens();
    return ok();
  }
  if (p == "/_sim/vault/tokens/revoke" && m == "POST") {
    vault_->RevokeTokens();
    return ok();
  }
  if (p == "/_sim/vault/tokens" && m == "GET") {
    return ok(Json{{"live", vault_->LiveTokens()}});
  }
  const std::string kv = "/_sim/vault/kv/";
  if (StartsWith(p, kv)) {
    std::string rest = p.substr(kv.size());
    size_t slash = rest.find('/');
    if (slash == std::string::npos) return bad("path is /_sim/vault/kv/<mount>/<secret path>");
    std::string mount = rest.substr(0, slash), path = rest.substr(slash + 1);
    if (m == "GET") {
      auto data = vault_->KvRead(mount, path);
      return ok(
          Json{{"data", data ? *data : Json(nullptr)}, {"record", vault_->KvRecord(mount, path)}});
    }
    if (m == "PUT" || m == "POST") {
      std::string err = vault_->KvWrite(mount, path, body);
      if (!err.empty()) return bad(err);
      return ok();
    }
    return bad("GET or PUT");
  }
  const std::string pki = "/_sim/vault/pki/";
  if (StartsWith(p, pki) && EndsWith(p, "/ca") && m == "GET") {
    Json ca = vault_->PkiCa(p.substr(pki.size(), p.size() - pki.size() - 3));
    if (ca.is_null()) return res.Json(404, ErrorJson("no such PKI mount").dump());
    return ok(ca);
  }
  res.Json(404, ErrorJson("unknown admin endpoint " + m + " " + p).dump());
}

}  // namespace pillarwell::sim
