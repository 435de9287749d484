#include "vault_sim.hpp"

#include <algorithm>
#include <set>

#include "world_reader.hpp"

namespace pillarwell::sim {
namespace {

constexpr int64_t kSystemMaxTtl = 768 * 3600;  // Vault's default max lease TTL (32 days)

struct Token {
  std::string id;
  std::string accessor;
  std::vector<std::string> policies;
  std::string display_name;
  std::string path;
  Json meta = nullptr;
  Clock::time_point issued;
  int64_t creation_ttl = 0;  // seconds; 0 for the root token
  int64_t max_ttl = 0;       // cap counted from `issued`; 0 = none
  int64_t explicit_max_ttl = 0;
  int64_t role_ttl = 0;  // TTL used by a renewal without increment
  Clock::time_point expire;
  bool renewable = true;
  bool root = false;
  std::string entity_id;
  std::optional<Clock::time_point> last_renewal;
};

struct AppRoleRole {
  std::string name;
  std::string role_id;
  std::vector<std::string> secret_ids;
  int64_t ttl = 0;
  int64_t max_ttl = 0;
  int64_t explicit_max_ttl = 0;
  std::vector<std::string> policies;
  bool renewable = true;
  std::string entity_id;
};

struct KvVersion {
  Json data;  // null once destroyed
  Clock::time_point created;
  std::optional<Clock::time_point> deleted;
  bool destroyed = false;
};

struct KvSecret {
  std::map<int, KvVersion> versions;
  int current = 0;
  Json custom_metadata = nullptr;
  int max_versions = 0;
  bool cas_required = false;
  Clock::time_point created, updated;
};

struct KvMount {
  int version = 2;
  int max_versions = 0;
  std::map<std::string, KvSecret> secrets;  // v2
  std::map<std::string, Json> plain;        // v1
};

struct PkiRole {
  std::string name;
  int64_t ttl = 0;
  int64_t max_ttl = 0;
  std::string key_type = "rsa";
  int key_bits = 2048;
  std::vector<std::string> ou, organization, country, locality, province;
  bool allow_any_name = true;
  std::vector<std::string> allowed_domains;
  bool allow_subdomains = false;
  bool allow_bare_domains = false;
  bool allow_glob_domains = false;
  bool allow_ip_sans = true;
  bool server_flag = true;
  bool client_flag = true;
  bool use_csr_common_name = true;
  bool use_csr_sans = true;
  bool require_cn = true;
};

struct PkiCert {
  std::string pem;  // trimmed
  int64_t revocation_time = 0;
  Clock::time_point revoked_at;
};

struct PkiMount {
  std::string name;
  std::unique_ptr<CertAuthority> ca;
  std::string issuer_id;
  std::map<std::string, PkiRole> roles;
  std::map<std::string, PkiCert> certs;
  int64_t max_ttl = 0;
  bool chain_includes_root = true;
};

std::string TrimPem(const std::string& pem) { return TrimSpace(pem); }

bool TruthyParam(const std::string& v) { return v == "true" || v == "1" || v == "True"; }

// Go-style path cleaning: collapses repeated slashes and resolves "." and "..".
std::string CleanPath(const std::string& p) {
  std::vector<std::string> parts;
  for (auto& seg : SplitString(p, '/')) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = "/";
  for (size_t i = 0; i < parts.size(); ++i) {
    out += parts[i];
    if (i + 1 < parts.size()) out += "/";
  }
  if (p.size() > 1 && p.back() == '/' && out.back() != '/') out += "/";
  return out;
}

std::string StripSlashes(std::string s) {
  while (!s.empty() && s.front() == '/') s.erase(0, 1);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string NormalizeSerial(std::string s) {
  s = ToLower(s);
  std::replace(s.begin(), s.end(), '-', ':');
  return s;
}

std::string FormatSeconds(int64_t s) {
  // Go's time.Duration String() for whole seconds.
  if (s == 0) return "0s";
  std::string out;
  if (s < 0) {
    out = "-";
    s = -s;
  }
  int64_t h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
  if (h) out += std::to_string(h) + "h";
  if (h || m) out += std::to_string(m) + "m";
  out += std::to_string(sec) + "s";
  return out;
}

// Merge patch (RFC 7396).
void MergePatch(Json& target, const Json& patch) {
  if (!patch.is_object()) {
    target = patch;
    return;
  }
  if (!target.is_object()) target = Json::object();
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    if (it.value().is_null()) {
      target.erase(it.key());
    } else {
      MergePatch(target[it.key()], it.value());
    }
  }
}

std::vector<std::string> CommaList(const Json& v) {
  std::vector<std::string> out;
  if (v.is_string()) {
    for (auto& s : SplitString(v.get<std::string>(), ',')) {
      std::string t = TrimSpace(s);
      if (!t.empty()) out.push_back(t);
    }
  } else if (v.is_array()) {
    for (const auto& e : v) {
      if (e.is_string() && !e.get<std::string>().empty()) out.push_back(e.get<std::string>());
    }
  }
  return out;
}

bool BoolField(const Json& body, const char* key, bool def) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return def;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_string()) return TruthyParam(it->get<std::string>());
  if (it->is_number()) return it->get<double>() != 0;
  return def;
}

std::string StrField(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool NameAllowed(const PkiRole& role, const std::string& name) {
  if (role.allow_any_name) return true;
  std::string n = ToLower(name);
  for (const auto& d : role.allowed_domains) {
    std::string dom = ToLower(d);
    if (role.allow_bare_domains && n == dom) return true;
    if (role.allow_subdomains && EndsWith(n, "." + dom)) return true;
    if (role.allow_glob_domains && dom.find('*') != std::string::npos) {
      // Simple "*" wildcard match.
      size_t star = dom.find('*');
      std::string pre = dom.substr(0, star), post = dom.substr(star + 1);
      if (n.size() >= pre.size() + post.size() && StartsWith(n, pre) && EndsWith(n, post)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

struct VaultSim::Impl {
  mutable std::mutex mu;
  bool initialized = true;
  bool sealed = false;
  std::string version = "1.15.6";
  bool mount_type_field = true;
  bool wrap_errors = false;
  int offset_minutes = 0;
  std::string token_prefix = "hvs.";
  std::string root_token;
  std::map<std::string, std::vector<AppRoleRole>> approle;  // mount → roles
  std::string first_approle_mount;
  std::map<std::string, Token> tokens;
  int64_t ttl_override = 0;
  int64_t max_ttl_override = 0;
  std::map<std::string, KvMount> kv;
  std::map<std::string, PkiMount> pki;

  // ---- reply helpers ----
  Json Envelope(Json data, const std::string& mount_type) const {
    Json j;
    j["request_id"] = Uuid4();
    j["lease_id"] = "";
    j["renewable"] = false;
    j["lease_duration"] = 0;
    j["data"] = std::move(data);
    j["wrap_info"] = nullptr;
    j["warnings"] = nullptr;
    j["auth"] = nullptr;
    if (mount_type_field) j["mount_type"] = mount_type;
    return j;
  }
  std::string ErrorsBody(const std::vector<std::string>& msgs) const {
    Json j;
    j["errors"] = Json::array();
    for (const auto& m : msgs) {
      j["errors"].push_back(wrap_errors ? "1 error occurred:\n\t* " + m + "\n\n" : m);
    }
    return j.dump();
  }
  void Error(HttpResponse& res, int status, const std::string& msg) const {
    res.Json(status, ErrorsBody({msg}));
  }
  void NotFound(HttpResponse& res) const { res.Json(404, R"({"errors":[]})"); }
  void Denied(HttpResponse& res) const { Error(res, 403, "permission denied"); }
  void Ok(HttpResponse& res, Json data, const std::string& mount_type) const {
    res.Json(200, Envelope(std::move(data), mount_type).dump());
  }

  // ---- tokens ----
  Token* LiveToken(const std::string& id) {
    auto it = tokens.find(id);
    if (it == tokens.end()) return nullptr;
    if (!it->second.root && Clock::now() >= it->second.expire) {
      tokens.erase(it);
      return nullptr;
    }
    return &it->second;
  }

  Json AuthBlock(const Token& t, int64_t lease) const {
    Json a;
    a["client_token"] = t.id;
    a["accessor"] = t.accessor;
    a["policies"] = t.policies;
    std::vector<std::string> token_policies;
    for (const auto& p : t.policies) token_policies.push_back(p);
    a["token_policies"] = token_policies;
    a["metadata"] = t.meta;
    a["lease_duration"] = lease;
    a["renewable"] = t.renewable;
    a["entity_id"] = t.entity_id;
    a["token_type"] = "service";
    a["orphan"] = true;
    a["mfa_requirement"] = nullptr;
    a["num_uses"] = 0;
    return a;
  }

  Json LookupData(const Token& t) const {
    auto now = Clock::now();
    Json d;
    d["accessor"] = t.accessor;
    d["creation_time"] = UnixSeconds(t.issued);
    d["creation_ttl"] = t.creation_ttl;
    d["display_name"] = t.display_name;
    d["entity_id"] = t.entity_id;
    d["expire_time"] = t.root ? Json(nullptr) : Json(Rfc3339Nano(t.expire, offset_minutes));
    d["explicit_max_ttl"] = t.explicit_max_ttl;
    d["id"] = t.id;
    if (!t.root) d["issue_time"] = Rfc3339Nano(t.issued, offset_minutes);
    if (t.last_renewal) {
      d["last_renewal"] = Rfc3339Nano(*t.last_renewal, offset_minutes);
      d["last_renewal_time"] = UnixSeconds(*t.last_renewal);
    }
    d["meta"] = t.meta;
    d["num_uses"] = 0;
    d["orphan"] = true;
    d["path"] = t.path;
    d["policies"] = t.policies;
    d["renewable"] = t.renewable;
    int64_t ttl = 0;
    if (!t.root) {
      ttl = std::chrono::duration_cast<std::chrono::seconds>(t.expire - now).count();
      if (ttl < 0) ttl = 0;
    }
    d["ttl"] = ttl;
    d["type"] = "service";
    return d;
  }

  void Login(const std::string& mount, const Json& body, HttpResponse& res) {
    std::string role_id = StrField(body, "role_id");
    std::string secret_id = StrField(body, "secret_id");
    if (role_id.empty()) return Error(res, 400, "missing role_id");
    const AppRoleRole* role = nullptr;
    for (const auto& r : approle[mount]) {
      if (r.role_id == role_id) role = &r;
    }
    if (!role) return Error(res, 400, "invalid role or secret ID");
    if (secret_id.empty()) return Error(res, 400, "missing secret_id");
    if (std::find(role->secret_ids.begin(), role->secret_ids.end(), secret_id) ==
        role->secret_ids.end()) {
      return Error(res, 400, "invalid role or secret ID");
    }
    Token t;
    t.id = token_prefix + RandomAlnum(24);
    t.accessor = RandomAlnum(24);
    t.policies = {"default"};
    for (const auto& p : role->policies) {
      if (p != "default") t.policies.push_back(p);
    }
    std::sort(t.policies.begin(), t.policies.end());
    t.display_name = "approle";
    t.path = "auth/" + mount + "/login";
    t.meta = Json::object();
    t.meta["role_name"] = role->name;
    t.issued = Clock::now();
    int64_t max_ttl =
        max_ttl_override ? max_ttl_override : (role->max_ttl ? role->max_ttl : kSystemMaxTtl);
    int64_t ttl = ttl_override ? ttl_override : (role->ttl ? role->ttl : kSystemMaxTtl);
    if (role->explicit_max_ttl && role->explicit_max_ttl < max_ttl)
      max_ttl = role->explicit_max_ttl;
    ttl = std::min(ttl, max_ttl);
    t.creation_ttl = ttl;
    t.role_ttl = ttl;
    t.max_ttl = max_ttl;
    t.explicit_max_ttl = role->explicit_max_ttl;
    t.expire = t.issued + std::chrono::seconds(ttl);
    t.renewable = role->renewable;
    t.entity_id = role->entity_id;
    Json env = Envelope(nullptr, "approle");
    env["auth"] = AuthBlock(t, ttl);
    tokens[t.id] = t;
    res.Json(200, env.dump());
  }

  void TokenOp(const std::string& op, const std::string& method, Token& t, const Json& body,
               HttpResponse& res) {
    if (op == "lookup-self") {
      if (method != "GET" && method != "PUT" && method != "POST") return Unsupported(res);
      return Ok(res, LookupData(t), "token");
    }
    if (op == "renew-self") {
      if (method != "PUT" && method != "POST") return Unsupported(res);
      if (t.root || !t.renewable) return Error(res, 400, "lease is not renewable");
      int64_t increment = 0;
      auto it = body.find("increment");
      if (it != body.end() && !it->is_null() && !ParseDuration(*it, &increment)) {
        return Error(res, 400, "invalid increment");
      }
      auto now = Clock::now();
      int64_t ttl = increment > 0 ? increment : t.role_ttl;
      Json warnings = nullptr;
      if (t.max_ttl > 0) {
        int64_t left = std::chrono::duration_cast<std::chrono::seconds>(
                           t.issued + std::chrono::seconds(t.max_ttl) - now)
                           .count();
        if (left <= 0) return Error(res, 400, "past the max TTL, cannot renew");
        if (ttl > left) {
          warnings = Json::array({"TTL of \"" + FormatSeconds(ttl) +
                                  "\" exceeded the effective max_ttl of \"" + FormatSeconds(left) +
                                  "\"; TTL value is capped accordingly"});
          ttl = left;
        }
      }
      t.expire = now + std::chrono::seconds(ttl);
      t.last_renewal = now;
      Json env = Envelope(nullptr, "token");
      env["warnings"] = warnings;
      env["auth"] = AuthBlock(t, ttl);
      return res.Json(200, env.dump());
    }
    if (op == "revoke-self") {
      if (method != "PUT" && method != "POST") return Unsupported(res);
      tokens.erase(t.id);
      res.status = 204;
      return;
    }
    if (op == "lookup") {
      std::string other = StrField(body, "token");
      Token* o = other.empty() ? nullptr : LiveToken(other);
      if (!o) return Error(res, 403, "bad token");
      return Ok(res, LookupData(*o), "token");
    }
    Error(res, 404, "unsupported path");
  }

  void Unsupported(HttpResponse& res) const { Error(res, 405, "unsupported operation"); }

  // ---- KV ----
  Json VersionMeta(const KvSecret& s, int v) const {
    const KvVersion& ver = s.versions.at(v);
    Json m;
    m["created_time"] = Rfc3339Nano(ver.created);
    m["custom_metadata"] = s.custom_metadata;
    m["deletion_time"] = ver.deleted ? Rfc3339Nano(*ver.deleted) : "";
    m["destroyed"] = ver.destroyed;
    m["version"] = v;
    return m;
  }

  int WriteVersion(KvMount& m, const std::string& path, Json data) {
    auto now = Clock::now();
    KvSecret& s = m.secrets[path];
    if (s.versions.empty() && s.current == 0) s.created = now;
    s.updated = now;
    int v = ++s.current;
    s.versions[v] = KvVersion{std::move(data), now, std::nullopt, false};
    int keep = s.max_versions ? s.max_versions : (m.max_versions ? m.max_versions : 10);
    while (static_cast<int>(s.versions.size()) > keep) s.versions.erase(s.versions.begin());
    return v;
  }

  // Keys directly below `folder` ("" = the mount root), folders with a trailing "/".
  std::vector<std::string> ListKeys(const std::vector<std::string>& paths, std::string folder) {
    folder = StripSlashes(folder);
    std::string prefix = folder.empty() ? "" : folder + "/";
    std::set<std::string> keys;
    for (const auto& p : paths) {
      if (!StartsWith(p, prefix) || p.size() == prefix.size()) continue;
      std::string rest = p.substr(prefix.size());
      size_t slash = rest.find('/');
      keys.insert(slash == std::string::npos ? rest : rest.substr(0, slash + 1));
    }
    return {keys.begin(), keys.end()};
  }

  void ListReply(HttpResponse& res, const std::vector<std::string>& keys, const std::string& type) {
    if (keys.empty()) return NotFound(res);
    Json d;
    d["keys"] = keys;
    Ok(res, std::move(d), type);
  }

  void KvV2(KvMount& m, const std::string& method, const std::string& sub, const HttpRequest& req,
            const Json& body, HttpResponse& res) {
    auto split = sub.find('/');
    std::string kind = sub.substr(0, split);
    std::string path = split == std::string::npos ? "" : StripSlashes(sub.substr(split + 1));
    if (kind == "data") {
      if (method == "LIST") return Unsupported(res);
      if (path.empty()) return NotFound(res);
      auto it = m.secrets.find(path);
      if (method == "GET") {
        if (it == m.secrets.end() || it->second.versions.empty()) return NotFound(res);
        KvSecret& s = it->second;
        int v = s.current;
        if (req.HasParam("version")) {
          v = std::atoi(req.Param("version").c_str());
          if (v == 0) v = s.current;
        }
        auto vit = s.versions.find(v);
        if (vit == s.versions.end()) return NotFound(res);
        Json d;
        bool gone = vit->second.deleted.has_value() || vit->second.destroyed;
        d["data"] = gone ? Json(nullptr) : vit->second.data;
        d["metadata"] = VersionMeta(s, v);
        Json env = Envelope(std::move(d), "kv");
        // A deleted or destroyed version answers 404 with the whole envelope.
        return res.Json(gone ? 404 : 200, env.dump());
      }
      if (method == "PUT" || method == "POST") {
        auto dit = body.find("data");
        if (dit == body.end() || !dit->is_object()) return Error(res, 400, "no data provided");
        const Json* opts =
            body.contains("options") && body["options"].is_object() ? &body["options"] : nullptr;
        bool has_cas = opts && opts->contains("cas") && (*opts)["cas"].is_number_integer();
        int current = it == m.secrets.end() ? 0 : it->second.current;
        if (it != m.secrets.end() && it->second.cas_required && !has_cas) {
          return Error(res, 400, "check-and-set parameter required for this call");
        }
        if (has_cas && (*opts)["cas"].get<int>() != current) {
          return Error(res, 400, "check-and-set parameter did not match the current version");
        }
        int v = WriteVersion(m, path, *dit);
        return Ok(res, VersionMeta(m.secrets[path], v), "kv");
      }
      if (method == "PATCH") {
        std::string ctype = req.Header("Content-Type");
        if (ctype.find("application/merge-patch+json") == std::string::npos) {
          return Error(res, 415, "PATCH requires Content-Type application/merge-patch+json");
        }
        auto dit = body.find("data");
        if (dit == body.end() || !dit->is_object()) return Error(res, 400, "no data provided");
        if (it == m.secrets.end() || it->second.versions.empty()) return NotFound(res);
        KvSecret& s = it->second;
        auto vit = s.versions.find(s.current);
        if (vit == s.versions.end() || vit->second.deleted || vit->second.destroyed) {
          return NotFound(res);
        }
        if (body.contains("options") && body["options"].is_object() &&
            body["options"].contains("cas") && body["options"]["cas"].is_number_integer() &&
            body["options"]["cas"].get<int>() != s.current) {
          return Error(res, 400, "check-and-set parameter did not match the current version");
        }
        Json merged = vit->second.data;
        MergePatch(merged, *dit);
        int v = WriteVersion(m, path, std::move(merged));
        return Ok(res, VersionMeta(m.secrets[path], v), "kv");
      }
      if (method == "DELETE") {
        if (it != m.secrets.end()) {
          auto vit = it->second.versions.find(it->second.current);
          if (vit != it->second.versions.end() && !vit->second.deleted) {
            vit->second.deleted = Clock::now();
          }
        }
        res.status = 204;
        return;
      }
      return Unsupported(res);
    }
    if (kind == "metadata") {
      if (method == "LIST") {
        std::vector<std::string> paths;
        for (const auto& [p, s] : m.secrets) paths.push_back(p);
        return ListReply(res, ListKeys(paths, path), "kv");
      }
      auto it = m.secrets.find(path);
      if (method == "GET") {
        if (path.empty() || it == m.secrets.end()) return NotFound(res);
        const KvSecret& s = it->second;
        Json d;
        d["cas_required"] = s.cas_required;
        d["created_time"] = Rfc3339Nano(s.created);
        d["current_version"] = s.current;
        d["custom_metadata"] = s.custom_metadata;
        d["delete_version_after"] = "0s";
        d["max_versions"] = s.max_versions;
        d["oldest_version"] = s.versions.empty() ? 0 : s.versions.begin()->first;
        d["updated_time"] = Rfc3339Nano(s.updated);
        Json vs = Json::object();
        for (const auto& [n, v] : s.versions) {
          Json e;
          e["created_time"] = Rfc3339Nano(v.created);
          e["deletion_time"] = v.deleted ? Rfc3339Nano(*v.deleted) : "";
          e["destroyed"] = v.destroyed;
          vs[std::to_string(n)] = e;
        }
        d["versions"] = vs;
        return Ok(res, std::move(d), "kv");
      }
      if (method == "DELETE") {
        if (it != m.secrets.end()) m.secrets.erase(it);
        res.status = 204;
        return;
      }
      if (method == "PUT" || method == "POST") {
        if (path.empty()) return NotFound(res);
        KvSecret& s = m.secrets[path];
        if (s.current == 0) s.created = s.updated = Clock::now();
        if (body.contains("max_versions") && body["max_versions"].is_number_integer()) {
          s.max_versions = body["max_versions"].get<int>();
        }
        if (body.contains("cas_required") && body["cas_required"].is_boolean()) {
          s.cas_required = body["cas_required"].get<bool>();
        }
        if (body.contains("custom_metadata")) s.custom_metadata = body["custom_metadata"];
        res.status = 204;
        return;
      }
      return Unsupported(res);
    }
    if (kind == "delete" || kind == "undelete" || kind == "destroy") {
      if (method != "PUT" && method != "POST") return Unsupported(res);
      auto vit = body.find("versions");
      if (vit == body.end() || !vit->is_array() || vit->empty()) {
        return Error(res, 400, "no version number provided");
      }
      auto it = m.secrets.find(path);
      if (it != m.secrets.end()) {
        for (const auto& n : *vit) {
          if (!n.is_number_integer()) continue;
          auto v = it->second.versions.find(n.get<int>());
          if (v == it->second.versions.end()) continue;
          if (kind == "delete" && !v->second.deleted) v->second.deleted = Clock::now();
          if (kind == "undelete" && !v->second.destroyed) v->second.deleted.reset();
          if (kind == "destroy") {
            v->second.destroyed = true;
            v->second.data = nullptr;
          }
        }
      }
      res.status = 204;
      return;
    }
    if (kind == "config" && method == "GET") {
      Json d;
      d["cas_required"] = false;
      d["delete_version_after"] = "0s";
      d["max_versions"] = m.max_versions;
      return Ok(res, std::move(d), "kv");
    }
    // A path without data/ or metadata/ on a versioned engine.
    Json env = Envelope(nullptr, "kv");
    env["warnings"] = Json::array(
        {"Invalid path for a versioned K/V secrets engine. See the API docs for the appropriate "
         "API endpoints to use. If using the Vault CLI, use 'vault kv get' for this operation."});
    res.Json(404, env.dump());
  }

  void KvV1(KvMount& m, const std::string& method, const std::string& sub, const Json& body,
            HttpResponse& res) {
    std::string path = StripSlashes(sub);
    if (method == "LIST") {
      std::vector<std::string> paths;
      for (const auto& [p, v] : m.plain) paths.push_back(p);
      return ListReply(res, ListKeys(paths, path), "kv");
    }
    auto it = m.plain.find(path);
    if (method == "GET") {
      if (it == m.plain.end()) return NotFound(res);
      return Ok(res, it->second, "kv");
    }
    if (method == "PUT" || method == "POST") {
      if (path.empty()) return Error(res, 400, "missing path");
      m.plain[path] = body.is_object() ? body : Json::object();
      res.status = 204;
      return;
    }
    if (method == "DELETE") {
      if (it != m.plain.end()) m.plain.erase(it);
      res.status = 204;
      return;
    }
    Unsupported(res);
  }

  // ---- PKI ----
  std::string ChainText(const PkiMount& p) const {
    std::string chain = TrimPem(p.ca->IntermediatePem());
    if (p.chain_includes_root) chain += "\n" + TrimPem(p.ca->RootPem());
    return chain;
  }
  Json ChainList(const PkiMount& p) const {
    Json l = Json::array({TrimPem(p.ca->IntermediatePem())});
    if (p.chain_includes_root) l.push_back(TrimPem(p.ca->RootPem()));
    return l;
  }

  Json CertReadData(const PkiMount& p, const std::string& cert, int64_t revocation_time,
                    Clock::time_point revoked_at) const {
    Json d;
    d["certificate"] = cert;
    d["issuer_id"] = p.issuer_id;
    d["revocation_time"] = revocation_time;
    d["revocation_time_rfc3339"] = revocation_time ? Rfc3339Nano(revoked_at) : "";
    return d;
  }
};

VaultSim::VaultSim() : impl_(std::make_unique<Impl>()) {}
VaultSim::~VaultSim() = default;

std::unique_ptr<VaultSim> VaultSim::Create(const Json& world, std::string* err) {
  std::unique_ptr<VaultSim> sim(new VaultSim());
  Impl& s = *sim->impl_;
  WorldReader r;
  const Json empty = Json::object();
  const Json& w = world.is_object() ? world : empty;
  s.version = r.Str(w, "version", "vault", s.version);
  s.initialized = r.Bool(w, "initialized", "vault", true);
  s.sealed = r.Bool(w, "sealed", "vault", false);
  s.wrap_errors = r.Bool(w, "wrap_errors", "vault", false);
  s.token_prefix = r.Str(w, "token_prefix", "vault", "hvs.");
  s.root_token = r.Str(w, "root_token", "vault", "");
  {
    int major = 0, minor = 0;
    sscanf(s.version.c_str(), "%d.%d", &major, &minor);
    s.mount_type_field = major > 1 || (major == 1 && minor >= 10);
  }
  std::string offset = r.Str(w, "expire_time_offset", "vault", "Z");
  if (!ParseUtcOffset(offset, &s.offset_minutes)) r.Fail("vault.expire_time_offset", "bad offset");
  if (!s.root_token.empty()) {
    Token t;
    t.id = s.root_token;
    t.accessor = RandomAlnum(24);
    t.policies = {"root"};
    t.display_name = "root";
    t.path = "auth/token/root";
    t.issued = Clock::now();
    t.root = true;
    t.renewable = false;
    s.tokens[t.id] = t;
  }
  // AppRole: {"mount": "approle", "roles": [...]} or a list of such objects.
  if (const Json* ar = WorldReader::Get(w, "approle")) {
    std::vector<const Json*> mounts;
    if (ar->is_array()) {
      for (const auto& m : *ar) mounts.push_back(&m);
    } else {
      mounts.push_back(ar);
    }
    for (const Json* m : mounts) {
      std::string mount = StripSlashes(r.Str(*m, "mount", "vault.approle", "approle"));
      if (s.first_approle_mount.empty()) s.first_approle_mount = mount;
      auto& roles = s.approle[mount];
      if (const Json* rl = r.Arr(*m, "roles", "vault.approle")) {
        for (const auto& jr : *rl) {
          std::string where = "vault.approle.roles";
          AppRoleRole role;
          role.name = r.Str(jr, "name", where, "pillarwell");
          role.role_id = r.Str(jr, "role_id", where, Uuid4());
          role.secret_ids = r.StrList(jr, "secret_ids", where);
          std::string one = r.Str(jr, "secret_id", where);
          if (!one.empty()) role.secret_ids.insert(role.secret_ids.begin(), one);
          if (role.secret_ids.empty()) role.secret_ids.push_back(Uuid4());
          role.ttl = r.Duration(jr, "token_ttl", where, 3600);
          role.max_ttl = r.Duration(jr, "token_max_ttl", where, 0);
          role.explicit_max_ttl = r.Duration(jr, "token_explicit_max_ttl", where, 0);
          role.policies = r.StrList(jr, "token_policies", where);
          role.renewable = r.Bool(jr, "renewable", where, true);
          role.entity_id = Uuid4();
          roles.push_back(role);
        }
      }
    }
  }
  if (s.approle.empty()) {
    s.first_approle_mount = "approle";
    AppRoleRole role;
    role.name = "pillarwell";
    role.role_id = Uuid4();
    role.secret_ids = {Uuid4()};
    role.ttl = 3600;
    role.entity_id = Uuid4();
    s.approle["approle"].push_back(role);
  }
  // KV engines: {"<mount>": {"version": 2, "secrets": {...}, "history": {...}, "deleted": [...]}}
  if (const Json* kv = r.Obj(w, "kv", "vault")) {
    for (auto it = kv->begin(); it != kv->end(); ++it) {
      std::string mount = StripSlashes(it.key());
      std::string where = "vault.kv." + mount;
      KvMount m;
      m.version = static_cast<int>(r.Int(it.value(), "version", where, 2));
      m.max_versions = static_cast<int>(r.Int(it.value(), "max_versions", where, 0));
      if (m.version != 1 && m.version != 2) r.Fail(where, "version must be 1 or 2");
      if (const Json* hist = r.Obj(it.value(), "history", where)) {
        for (auto h = hist->begin(); h != hist->end(); ++h) {
          if (!h.value().is_array()) {
            r.Fail(where + ".history." + h.key(), "expected a list of versions");
            continue;
          }
          for (const auto& v : h.value()) s.WriteVersion(m, StripSlashes(h.key()), v);
        }
      }
      if (const Json* secrets = r.Obj(it.value(), "secrets", where)) {
        for (auto sec = secrets->begin(); sec != secrets->end(); ++sec) {
          if (!sec.value().is_object()) {
            r.Fail(where + ".secrets." + sec.key(), "expected an object");
            continue;
          }
          std::string p = StripSlashes(sec.key());
          if (m.version == 1) {
            m.plain[p] = sec.value();
          } else {
            s.WriteVersion(m, p, sec.value());
          }
        }
      }
      for (const auto& d : r.StrList(it.value(), "deleted", where)) {
        auto sec = m.secrets.find(StripSlashes(d));
        if (sec == m.secrets.end()) {
          r.Fail(where + ".deleted", "no secret " + d);
          continue;
        }
        sec->second.versions[sec->second.current].deleted = Clock::now();
      }
      s.kv[mount] = std::move(m);
    }
  }
  // PKI engines: {"<mount>": {"common_name": ..., "roles": [...]}}
  if (const Json* pki = r.Obj(w, "pki", "vault")) {
    for (auto it = pki->begin(); it != pki->end(); ++it) {
      std::string mount = StripSlashes(it.key());
      std::string where = "vault.pki." + mount;
      PkiMount p;
      p.name = mount;
      p.issuer_id = Uuid4();
      p.max_ttl = r.Duration(it.value(), "max_ttl", where, 87600LL * 3600);
      p.chain_includes_root = r.Bool(it.value(), "chain_includes_root", where, true);
      std::string cn = r.Str(it.value(), "common_name", where, mount);
      std::string ca_key = r.Str(it.value(), "ca_key", where, "ec");
      if (const Json* roles = r.Arr(it.value(), "roles", where)) {
        for (const auto& jr : *roles) {
          std::string rw = where + ".roles";
          PkiRole role;
          role.name = r.Str(jr, "name", rw, "server");
          role.ttl = r.Duration(jr, "ttl", rw, 0);
          role.max_ttl = r.Duration(jr, "max_ttl", rw, 0);
          role.key_type = r.Str(jr, "key_type", rw, "rsa");
          role.key_bits =
              static_cast<int>(r.Int(jr, "key_bits", rw, role.key_type == "ec" ? 256 : 2048));
          role.ou = r.StrList(jr, "ou", rw);
          role.organization = r.StrList(jr, "organization", rw);
          role.country = r.StrList(jr, "country", rw);
          role.locality = r.StrList(jr, "locality", rw);
          role.province = r.StrList(jr, "province", rw);
          role.allowed_domains = r.StrList(jr, "allowed_domains", rw);
          role.allow_any_name = r.Bool(jr, "allow_any_name", rw, role.allowed_domains.empty());
          role.allow_subdomains = r.Bool(jr, "allow_subdomains", rw, false);
          role.allow_bare_domains = r.Bool(jr, "allow_bare_domains", rw, false);
          role.allow_glob_domains = r.Bool(jr, "allow_glob_domains", rw, false);
          role.allow_ip_sans = r.Bool(jr, "allow_ip_sans", rw, true);
          role.server_flag = r.Bool(jr, "server_flag", rw, true);
          role.client_flag = r.Bool(jr, "client_flag", rw, true);
          role.use_csr_common_name = r.Bool(jr, "use_csr_common_name", rw, true);
          role.use_csr_sans = r.Bool(jr, "use_csr_sans", rw, true);
          role.require_cn = r.Bool(jr, "require_cn", rw, true);
          p.roles[role.name] = role;
        }
      }
      if (!r.Ok()) break;
      std::string ca_err;
      p.ca = CertAuthority::Create(cn, ca_key, &ca_err);
      if (!p.ca) {
        r.Fail(where, "CA generation failed: " + ca_err);
        break;
      }
      s.pki[mount] = std::move(p);
    }
  }
  if (!r.Ok()) {
    *err = r.err;
    return nullptr;
  }
  return sim;
}

std::string VaultSim::ErrorBody(int status) const {
  if (status == 503) return impl_->ErrorsBody({"Vault is sealed"});
  if (status == 403) return impl_->ErrorsBody({"permission denied"});
  if (status == 404) return R"({"errors":[]})";
  return impl_->ErrorsBody({"simulated failure (" + std::to_string(status) + ")"});
}

void VaultSim::Handle(const HttpRequest& req, HttpResponse& res) {
  Impl& s = *impl_;
  if (!StartsWith(req.path, "/v1/")) return s.NotFound(res);
  std::string clean = CleanPath(req.path);
  if (clean != req.path) {
    res.status = 301;
    res.headers["Location"] = clean + (req.raw_query.empty() ? "" : "?" + req.raw_query);
    return;
  }
  std::string rel = req.path.substr(4);
  std::string method = req.method;
  if (method == "GET" && TruthyParam(req.Param("list"))) method = "LIST";
  if (method == "POST") method = "PUT";
  Json body = Json::object();
  if (!req.body.empty()) {
    body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      return s.Error(res, 400, "failed to parse JSON input: invalid JSON body");
    }
  }

  std::unique_lock lock(s.mu);
  // Unauthenticated system endpoints work while sealed.
  if (rel == "sys/init") {
    if (method != "GET") return s.Unsupported(res);
    Json j;
    j["initialized"] = s.initialized;
    return res.Json(200, j.dump());
  }
  if (rel == "sys/seal-status" || rel == "sys/unseal") {
    if (rel == "sys/unseal") {
      if (method != "PUT") return s.Unsupported(res);
      if (StrField(body, "key").empty() && !BoolField(body, "reset", false)) {
        return s.Error(res, 400,
                       "'key' must be specified in request body as JSON, or 'reset' set to true");
      }
      s.sealed = false;
    } else if (method != "GET") {
      return s.Unsupported(res);
    }
    Json j;
    j["type"] = "shamir";
    j["initialized"] = s.initialized;
    j["sealed"] = s.sealed;
    j["t"] = 1;
    j["n"] = 1;
    j["progress"] = 0;
    j["nonce"] = "";
    j["version"] = s.version;
    j["build_date"] = "2024-01-01T00:00:00Z";
    j["migration"] = false;
    if (!s.sealed) {
      j["cluster_name"] = "vault-cluster-sim";
      j["cluster_id"] = "00000000-0000-4000-8000-000000000000";
    }
    j["recovery_seal"] = false;
    j["storage_type"] = "inmem";
    return res.Json(200, j.dump());
  }
  if (rel == "sys/health") {
    Json j;
    j["initialized"] = s.initialized;
    j["sealed"] = s.sealed;
    j["standby"] = false;
    j["performance_standby"] = false;
    j["replication_performance_mode"] = "disabled";
    j["replication_dr_mode"] = "disabled";
    j["server_time_utc"] = UnixSeconds(Clock::now());
    j["version"] = s.version;
    j["cluster_name"] = "vault-cluster-sim";
    j["cluster_id"] = "00000000-0000-4000-8000-000000000000";
    int code = !s.initialized ? 501 : (s.sealed ? 503 : 200);
    return res.Json(code, j.dump());
  }
  if (!s.initialized) return s.Error(res, 503, "Vault is not initialized");
  if (s.sealed) return s.Error(res, 503, "Vault is sealed");

  // AppRole login.
  if (StartsWith(rel, "auth/") && EndsWith(rel, "/login")) {
    std::string mount = rel.substr(5, rel.size() - 5 - 6);
    if (s.approle.count(mount)) {
      if (method != "PUT") return s.Unsupported(res);
      return s.Login(mount, body, res);
    }
  }

  std::string token_id = req.Header("X-Vault-Token");
  if (token_id.empty()) {
    std::string auth = req.Header("Authorization");
    if (StartsWith(auth, "Bearer ")) token_id = auth.substr(7);
  }
  Token* token = token_id.empty() ? nullptr : s.LiveToken(token_id);
  if (!token) return s.Denied(res);

  if (StartsWith(rel, "auth/token/")) {
    return s.TokenOp(rel.substr(11), method, *token, body, res);
  }
  if (rel == "sys/seal") {
    if (method != "PUT") return s.Unsupported(res);
    s.sealed = true;
    res.status = 204;
    return;
  }
  if (rel == "sys/mounts" && method == "GET") {
    Json d = Json::object();
    for (const auto& [name, m] : s.kv) {
      Json e;
      e["type"] = "kv";
      e["description"] = "";
      e["options"] = Json{{"version", std::to_string(m.version)}};
      d[name + "/"] = e;
    }
    for (const auto& [name, m] : s.pki) {
      Json e;
      e["type"] = "pki";
      e["description"] = "";
      e["options"] = nullptr;
      d[name + "/"] = e;
    }
    return s.Ok(res, std::move(d), "system");
  }

  // Longest mount prefix.
  std::string best;
  for (const auto& [name, m] : s.kv) {
    if ((rel == name || StartsWith(rel, name + "/")) && name.size() > best.size()) best = name;
  }
  for (const auto& [name, m] : s.pki) {
    if ((rel == name || StartsWith(rel, name + "/")) && name.size() > best.size()) best = name;
  }
  if (best.empty()) {
    return s.Error(res, 404, "no handler for route \"" + rel + "\". route entry not found.");
  }
  std::string sub = rel.size() > best.size() ? rel.substr(best.size() + 1) : "";
  if (auto kv = s.kv.find(best); kv != s.kv.end()) {
    if (kv->second.version == 1) return s.KvV1(kv->second, method, sub, body, res);
    return s.KvV2(kv->second, method, sub, req, body, res);
  }
  PkiMount& p = s.pki[best];
  auto parts = SplitString(sub, '/');
  const std::string& head = parts[0];
  std::string tail = sub.size() > head.size() ? sub.substr(head.size() + 1) : "";

  if (head == "roles" || head == "certs") {
    if (method == "LIST" && tail.empty()) {
      std::vector<std::string> keys;
      if (head == "roles") {
        for (const auto& [n, r] : p.roles) keys.push_back(n);
      } else {
        for (const auto& [n, c] : p.certs) keys.push_back(n);
      }
      return s.ListReply(res, keys, "pki");
    }
    if (head == "roles" && method == "GET" && !tail.empty()) {
      auto it = p.roles.find(tail);
      if (it == p.roles.end()) return s.NotFound(res);
      const PkiRole& role = it->second;
      Json d;
      d["allow_any_name"] = role.allow_any_name;
      d["allow_bare_domains"] = role.allow_bare_domains;
      d["allow_glob_domains"] = role.allow_glob_domains;
      d["allow_ip_sans"] = role.allow_ip_sans;
      d["allow_subdomains"] = role.allow_subdomains;
      d["allowed_domains"] = role.allowed_domains;
      d["client_flag"] = role.client_flag;
      d["country"] = role.country;
      d["key_bits"] = role.key_bits;
      d["key_type"] = role.key_type;
      d["locality"] = role.locality;
      d["max_ttl"] = role.max_ttl;
      d["organization"] = role.organization;
      d["ou"] = role.ou;
      d["province"] = role.province;
      d["require_cn"] = role.require_cn;
      d["server_flag"] = role.server_flag;
      d["ttl"] = role.ttl;
      d["use_csr_common_name"] = role.use_csr_common_name;
      d["use_csr_sans"] = role.use_csr_sans;
      return s.Ok(res, std::move(d), "pki");
    }
    return s.Unsupported(res);
  }
  if (head == "cert") {
    if (method != "GET") return s.Unsupported(res);
    if (tail == "ca_chain") {
      Json d = s.CertReadData(p, s.ChainText(p), 0, {});
      d["ca_chain"] = s.ChainText(p);
      return s.Ok(res, std::move(d), "pki");
    }
    if (tail == "ca") {
      return s.Ok(res, s.CertReadData(p, TrimPem(p.ca->IntermediatePem()), 0, {}), "pki");
    }
    std::string serial = NormalizeSerial(tail);
    if (serial == p.ca->IntermediateSerial()) {
      return s.Ok(res, s.CertReadData(p, TrimPem(p.ca->IntermediatePem()), 0, {}), "pki");
    }
    auto it = p.certs.find(serial);
    if (it == p.certs.end()) return s.NotFound(res);
    return s.Ok(
        res, s.CertReadData(p, it->second.pem, it->second.revocation_time, it->second.revoked_at),
        "pki");
  }
  if (sub == "ca/pem" || sub == "ca_chain" || sub == "ca" || sub == "ca/der") {
    if (method != "GET") return s.Unsupported(res);
    if (sub == "ca/pem")
      return res.Text(200, TrimPem(p.ca->IntermediatePem()), "application/pem-certificate-chain");
    if (sub == "ca_chain")
      return res.Text(200, s.ChainText(p), "application/pem-certificate-chain");
    std::string der_b64 = CertPemToDerBase64(p.ca->IntermediatePem());
    return res.Text(200, der_b64, "application/pkix-cert");
  }
  if (head == "revoke") {
    if (method != "PUT") return s.Unsupported(res);
    std::string serial = NormalizeSerial(StrField(body, "serial_number"));
    auto it = p.certs.find(serial);
    if (it == p.certs.end())
      return s.Error(res, 400, "certificate with serial " + serial + " not found");
    if (!it->second.revocation_time) {
      it->second.revoked_at = Clock::now();
      it->second.revocation_time = UnixSeconds(it->second.revoked_at);
    }
    Json d;
    d["revocation_time"] = it->second.revocation_time;
    d["revocation_time_rfc3339"] = Rfc3339Nano(it->second.revoked_at);
    return s.Ok(res, std::move(d), "pki");
  }
  if (head == "issue" || head == "sign") {
    if (method != "PUT") return s.Unsupported(res);
    auto rit = p.roles.find(tail);
    if (tail.empty() || rit == p.roles.end()) return s.Error(res, 400, "unknown role: " + tail);
    const PkiRole role = rit->second;
    IssueParams ip;
    Pkey generated;
    CertRequestInfo csr;
    if (head == "sign") {
      std::string csr_pem = StrField(body, "csr");
      if (csr_pem.empty()) return s.Error(res, 400, "\"csr\" is empty");
      std::string perr = ParseCsr(csr_pem, &csr);
      if (!perr.empty()) return s.Error(res, 400, perr);
      std::string csr_type = KeyTypeName(csr.public_key.get());
      if (role.key_type != "any" && csr_type != role.key_type) {
        return s.Error(res, 400, "role requires keys of type " + role.key_type);
      }
    }
    ip.common_name = head == "sign" && role.use_csr_common_name ? csr.common_name
                                                                : StrField(body, "common_name");
    if (ip.common_name.empty() && role.require_cn) {
      return s.Error(res, 400,
                     "the common_name field is required, or must be provided in a CSR with "
                     "\"use_csr_common_name\" set to true, unless \"require_cn\" is set to false");
    }
    if (!ip.common_name.empty() && ip.common_name.find('@') == std::string::npos &&
        !NameAllowed(role, ip.common_name)) {
      return s.Error(res, 400, "common name " + ip.common_name + " not allowed by this role");
    }
    std::vector<std::string> alt, ips, uris;
    if (head == "sign" && role.use_csr_sans) {
      alt = csr.dns_names;
      alt.insert(alt.end(), csr.emails.begin(), csr.emails.end());
      ips = csr.ip_addresses;
      uris = csr.uris;
    } else {
      alt = CommaList(body.value("alt_names", Json(nullptr)));
      ips = CommaList(body.value("ip_sans", Json(nullptr)));
      uris = CommaList(body.value("uri_sans", Json(nullptr)));
    }
    if (!ips.empty() && !role.allow_ip_sans) {
      return s.Error(
          res, 400,
          "IP Subject Alternative Names are not allowed in this role, but was provided " + ips[0]);
    }
    bool exclude_cn = BoolField(body, "exclude_cn_from_sans", false);
    auto add_name = [&ip](const std::string& n) {
      auto& list = n.find('@') != std::string::npos ? ip.emails : ip.dns_names;
      if (std::find(list.begin(), list.end(), n) == list.end()) list.push_back(n);
    };
    if (!exclude_cn && !ip.common_name.empty()) add_name(ip.common_name);
    for (const auto& a : alt) {
      if (a.find('@') == std::string::npos && !NameAllowed(role, a)) {
        return s.Error(res, 400, "subject alternate name " + a + " not allowed by this role");
      }
      add_name(a);
    }
    ip.ip_addresses = ips;
    ip.uris = uris;
    ip.ou = role.ou;
    ip.organization = role.organization;
    ip.country = role.country;
    ip.locality = role.locality;
    ip.province = role.province;
    ip.server_flag = role.server_flag;
    ip.client_flag = role.client_flag;
    // Lifetime.
    int64_t max_ttl = role.max_ttl ? role.max_ttl : p.max_ttl;
    int64_t ttl = role.ttl ? role.ttl : max_ttl;
    Json warnings = nullptr;
    if (auto t = body.find("ttl"); t != body.end() && !t->is_null()) {
      int64_t req_ttl = 0;
      if (!ParseDuration(*t, &req_ttl) || req_ttl < 0) return s.Error(res, 400, "invalid ttl");
      if (req_ttl > 0) ttl = req_ttl;
    }
    if (ttl > max_ttl) {
      ttl = max_ttl;
      warnings = Json::array(
          {"TTL \"" + FormatSeconds(ttl) + "\" is longer than permitted maxTTL; capping TTL"});
    }
    int64_t now = UnixSeconds(Clock::now());
    if (ttl > 0) {
      ip.not_before_unix = now - 30;
      ip.not_after_unix = now + ttl;
    } else {
      // A role with a negative TTL hands out certificates that have already expired.
      ip.not_after_unix = now + ttl;
      ip.not_before_unix = ip.not_after_unix - 3600;
    }
    if (ip.not_after_unix > p.ca->IntermediateNotAfter()) {
      return s.Error(res, 400,
                     "cannot satisfy request, as TTL would result in notAfter of the leaf "
                     "certificate that is beyond the expiration of the CA certificate");
    }
    std::string format = StrField(body, "format");
    if (format.empty()) format = "pem";
    if (format != "pem" && format != "der" && format != "pem_bundle") {
      return s.Error(res, 400, "invalid format specified");
    }
    std::string key_format = StrField(body, "private_key_format");
    if (key_format.empty()) key_format = "der";
    if (key_format != "der" && key_format != "pkcs8") {
      return s.Error(res, 400, "invalid private_key_format specified");
    }
    EVP_PKEY* subject_key = nullptr;
    const CertAuthority* ca = p.ca.get();
    // Key generation and signing run without the lock.
    lock.unlock();
    std::string gen_err;
    if (head == "issue") {
      std::string key_type = role.key_type;
      int key_bits = role.key_bits;
      if (key_type == "any") {
        key_type = StrField(body, "key_type");
        if (key_type.empty()) key_type = "rsa";
        key_bits = static_cast<int>(
            body.value("key_bits", Json(0)).is_number_integer() ? body["key_bits"].get<int>() : 0);
      }
      generated = GenerateKey(key_type, key_bits, &gen_err);
      subject_key = generated.get();
    } else {
      subject_key = csr.public_key.get();
    }
    IssuedCert issued;
    if (gen_err.empty()) gen_err = ca->Issue(subject_key, ip, &issued);
    lock.lock();
    if (!gen_err.empty()) return s.Error(res, 500, gen_err);
    PkiCert& stored = p.certs[issued.serial];
    stored.pem = TrimPem(issued.pem);
    Json d;
    bool der = format == "der";
    std::string cert_text = der ? CertPemToDerBase64(issued.pem) : stored.pem;
    Json chain = s.ChainList(p);
    if (der) {
      for (auto& c : chain) c = CertPemToDerBase64(c.get<std::string>());
    }
    d["ca_chain"] = chain;
    d["certificate"] = cert_text;
    d["expiration"] = issued.not_after_unix;
    d["issuing_ca"] = chain[0];
    if (head == "issue") {
      std::string key_text = der ? PrivateKeyDerBase64(generated.get(), key_format == "pkcs8")
                                 : TrimPem(PrivateKeyPem(generated.get(), key_format == "pkcs8"));
      if (format == "pem_bundle") {
        d["certificate"] = key_text + "\n" + cert_text;
      }
      d["private_key"] = key_text;
      d["private_key_type"] = KeyTypeName(generated.get());
    }
    d["serial_number"] = issued.serial;
    Json env = s.Envelope(std::move(d), "pki");
    env["warnings"] = warnings;
    return res.Json(200, env.dump());
  }
  s.Error(res, 404, "unsupported path");
}

std::string VaultSim::AppRoleMount() const { return impl_->first_approle_mount; }

std::string VaultSim::RoleId() const {
  std::lock_guard lock(impl_->mu);
  const auto& roles = impl_->approle.at(impl_->first_approle_mount);
  return roles.empty() ? "" : roles[0].role_id;
}

std::string VaultSim::SecretId() const {
  std::lock_guard lock(impl_->mu);
  const auto& roles = impl_->approle.at(impl_->first_approle_mount);
  return roles.empty() ? "" : roles[0].secret_ids[0];
}

std::string VaultSim::RootToken() const { return impl_->root_token; }

void VaultSim::SetSealed(bool sealed) {
  std::lock_guard lock(impl_->mu);
  impl_->sealed = sealed;
}

bool VaultSim::Sealed() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sealed;
}

void VaultSim::SetTokenTtl(int64_t ttl, int64_t max_ttl, bool existing) {
  std::lock_guard lock(impl_->mu);
  impl_->ttl_override = ttl;
  impl_->max_ttl_override = max_ttl;
  if (!existing) return;
  auto now = Clock::now();
  for (auto& [id, t] : impl_->tokens) {
    if (t.root) continue;
    if (ttl > 0) {
      auto cap = now + std::chrono::seconds(ttl);
      if (t.expire > cap) t.expire = cap;
      t.role_ttl = ttl;
    }
    if (max_ttl > 0) {
      int64_t used = std::chrono::duration_cast<std::chrono::seconds>(now - t.issued).count();
      t.max_ttl = used + max_ttl;
      auto cap = now + std::chrono::seconds(max_ttl);
      if (t.expire > cap) t.expire = cap;
    }
  }
}

void VaultSim::ExpireTokens() {
  std::lock_guard lock(impl_->mu);
  auto now = Clock::now();
  for (auto& [id, t] : impl_->tokens) {
    if (!t.root) t.expire = now;
  }
}

void VaultSim::RevokeTokens() {
  std::lock_guard lock(impl_->mu);
  for (auto it = impl_->tokens.begin(); it != impl_->tokens.end();) {
    if (it->second.root) {
      ++it;
    } else {
      it = impl_->tokens.erase(it);
    }
  }
}

size_t VaultSim::LiveTokens() const {
  std::lock_guard lock(impl_->mu);
  auto now = Clock::now();
  size_t n = 0;
  for (const auto& [id, t] : impl_->tokens) {
    if (!t.root && now < t.expire) ++n;
  }
  return n;
}

std::optional<Json> VaultSim::KvRead(const std::string& mount, const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  auto m = impl_->kv.find(StripSlashes(mount));
  if (m == impl_->kv.end()) return std::nullopt;
  if (m->second.version == 1) {
    auto it = m->second.plain.find(StripSlashes(path));
    if (it == m->second.plain.end()) return std::nullopt;
    return it->second;
  }
  auto it = m->second.secrets.find(StripSlashes(path));
  if (it == m->second.secrets.end()) return std::nullopt;
  auto v = it->second.versions.find(it->second.current);
  if (v == it->second.versions.end() || v->second.deleted || v->second.destroyed) {
    return std::nullopt;
  }
  return v->second.data;
}

Json VaultSim::KvRecord(const std::string& mount, const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  auto m = impl_->kv.find(StripSlashes(mount));
  if (m == impl_->kv.end() || m->second.version != 2) return nullptr;
  auto it = m->second.secrets.find(StripSlashes(path));
  if (it == m->second.secrets.end()) return nullptr;
  Json out;
  out["current_version"] = it->second.current;
  Json vs = Json::object();
  for (const auto& [n, v] : it->second.versions) {
    Json e;
    e["data"] = v.data;
    e["created_time"] = Rfc3339Nano(v.created);
    e["deletion_time"] = v.deleted ? Rfc3339Nano(*v.deleted) : "";
    e["destroyed"] = v.destroyed;
    vs[std::to_string(n)] = e;
  }
  out["versions"] = vs;
  return out;
}

std::string VaultSim::KvWrite(const std::string& mount, const std::string& path, const Json& data) {
  if (!data.is_object()) return "data must be an object";
  std::lock_guard lock(impl_->mu);
  auto m = impl_->kv.find(StripSlashes(mount));
  if (m == impl_->kv.end()) return "no KV mount " + mount;
  if (m->second.version == 1) {
    m->second.plain[StripSlashes(path)] = data;
  } else {
    impl_->WriteVersion(m->second, StripSlashes(path), data);
  }
  return {};
}

Json VaultSim::PkiCa(const std::string& mount) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->pki.find(StripSlashes(mount));
  if (it == impl_->pki.end()) return nullptr;
  Json j;
  j["root"] = it->second.ca->RootPem();
  j["intermediate"] = it->second.ca->IntermediatePem();
  return j;
}

}  // namespace pillarwell::sim
