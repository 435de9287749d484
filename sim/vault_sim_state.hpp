// The simulated Vault's state: tokens, AppRole roles, KV v2 and PKI mounts, and the helpers
// its request handling (vault_sim.cpp) and world loading (vault_sim_world.cpp) share.
#pragma once

#include <algorithm>
#include <set>

#include "vault_sim.hpp"
#include "world_reader.hpp"

namespace pillarwell::sim {
namespace vault_detail {

// 2764800 seconds, used at login for a ttl or max_ttl that neither the role nor an override sets.
constexpr int64_t kSystemMaxTtl = 768 * 3600;  // Vault's default max lease TTL (32 days)

// One live login. Apart from root tokens, `expire` alone decides whether it is still valid; the
// TTL fields are there for reporting and for working out renewals.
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
  // For lookup replies only: Login has already folded it into max_ttl, which is the limit a
  // renewal checks.
  int64_t explicit_max_ttl = 0;
  int64_t role_ttl = 0;  // TTL used by a renewal without increment
  Clock::time_point expire;
  bool renewable = true;
  bool root = false;
  std::string entity_id;
  // Empty until the first renewal, and lookup leaves out both renewal fields until then.
  std::optional<Clock::time_point> last_renewal;
};

// Login settings for one role. A ttl or max_ttl of 0 falls back to kSystemMaxTtl, and an
// explicit_max_ttl of 0 sets no extra limit.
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

// A version is readable while `deleted` is empty and `destroyed` is false. Deleting keeps the data
// so undelete can bring it back; destroying clears the data and cannot be undone.
struct KvVersion {
  Json data;  // null once destroyed
  Clock::time_point created;
  std::optional<Clock::time_point> deleted;
  bool destroyed = false;
};

// `current` is the highest number handed out and only grows, even when old versions are pruned or
// the newest is deleted. It is 0 when only metadata has been written.
struct KvSecret {
  std::map<int, KvVersion> versions;
  int current = 0;
  Json custom_metadata = nullptr;
  // 0 defers to the mount's setting, and if that is 0 as well, to 10.
  int max_versions = 0;
  bool cas_required = false;
  Clock::time_point created, updated;
};

// `version` decides which engine serves the mount and so which of the two maps is used; the other
// is not consulted.
struct KvMount {
  int version = 2;
  int max_versions = 0;
  std::map<std::string, KvSecret> secrets;  // v2
  std::map<std::string, Json> plain;        // v1
};

// Limits and subject fields applied to each certificate issued under the role. Zero TTLs defer to
// the next level, and a negative ttl yields expired certificates.
struct PkiRole {
  std::string name;
  int64_t ttl = 0;
  int64_t max_ttl = 0;
  std::string key_type = "rsa";
  int key_bits = 2048;
  std::vector<std::string> ou, organization, country, locality, province;
  // While true, the domain list and the three domain flags below have no effect.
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

// revocation_time is 0 until revoked; revoked_at means something only once it is set.
struct PkiCert {
  std::string pem;  // trimmed
  int64_t revocation_time = 0;
  Clock::time_point revoked_at;
};

// certs is keyed by serial in the lower-case, colon-separated form. The mount owns its CA, and
// max_ttl applies to roles that have none.
struct PkiMount {
  std::string name;
  std::unique_ptr<CertAuthority> ca;
  std::string issuer_id;
  std::map<std::string, PkiRole> roles;
  std::map<std::string, PkiCert> certs;
  int64_t max_ttl = 0;
  bool chain_includes_root = true;
};

inline std::string TrimPem(const std::string& pem) { return TrimSpace(pem); }

// Only these three spellings count as true, so "TRUE" and "yes" are false.
inline bool TruthyParam(const std::string& v) { return v == "true" || v == "1" || v == "True"; }

// Go-style path cleaning: collapses repeated slashes and resolves "." and "..".
inline std::string CleanPath(const std::string& p) {
  std::vector<std::string> parts;
  for (auto& seg : SplitString(p, '/')) {
    if (seg.empty() || seg == ".") continue;
    // A ".." with nothing left to remove is dropped, so the result cannot climb above "/": "/../a"
    // becomes "/a".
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
  // Keeps a trailing slash: "/v1/kv/metadata/" stays unchanged and so is not redirected, while
  // "/v1//a/./b/" becomes "/v1/a/b/".
  if (p.size() > 1 && p.back() == '/' && out.back() != '/') out += "/";
  return out;
}

// Only the ends are trimmed: "/a/b/" becomes "a/b", and a string of slashes becomes empty.
inline std::string StripSlashes(std::string s) {
  while (!s.empty() && s.front() == '/') s.erase(0, 1);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Brings both accepted spellings to the form used as map key: "1A-2B" becomes "1a:2b".
inline std::string NormalizeSerial(std::string s) {
  s = ToLower(s);
  std::replace(s.begin(), s.end(), '-', ':');
  return s;
}

inline std::string FormatSeconds(int64_t s) {
  // Go's time.Duration String() for whole seconds.
  if (s == 0) return "0s";
  std::string out;
  if (s < 0) {
    out = "-";
    s = -s;
  }
  // 5400 gives "1h30m0s", 90 gives "1m30s" and -90 gives "-1m30s".
  int64_t h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
  if (h) out += std::to_string(h) + "h";
  // Minutes are printed after hours even when zero, so 3600 reads "1h0m0s".
  if (h || m) out += std::to_string(m) + "m";
  out += std::to_string(sec) + "s";
  return out;
}

// Merge patch (RFC 7396).
inline void MergePatch(Json& target, const Json& patch) {
  // A patch that is not an object replaces the target whole, so arrays are overwritten and not
  // merged item by item.
  if (!patch.is_object()) {
    target = patch;
    return;
  }
  if (!target.is_object()) target = Json::object();
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    // Null means "remove this key". Patching {"a":1,"b":{"c":2}} with {"a":null,"b":{"d":3}}
    // leaves {"b":{"c":2,"d":3}}.
    if (it.value().is_null()) {
      target.erase(it.key());
    } else {
      // Indexing creates a missing key as null, which the recursive call then turns into an object
      // or overwrites. Keys the patch does not name are left alone.
      MergePatch(target[it.key()], it.value());
    }
  }
}

// Accepts a list as comma-separated text or as a JSON array. " a, ,b" gives "a" and "b". Array
// items are neither split nor trimmed, and empty or non-string ones are skipped. Any other type,
// null included, gives an empty list.
inline std::vector<std::string> CommaList(const Json& v) {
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

// The default applies when the key is absent, null, or an array or object. A string that
// TruthyParam does not accept is false, even if the default is true.
inline bool BoolField(const Json& body, const char* key, bool def) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return def;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_string()) return TruthyParam(it->get<std::string>());
  if (it->is_number()) return it->get<double>() != 0;
  return def;
}

// A value of another type reads as missing: {"key": 5} gives "", so callers report it as an absent
// field.
inline std::string StrField(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Tries each allowed domain under the rules the role turns on, ignoring case; one match is enough.
// An empty domain list allows nothing unless allow_any_name is set.
inline bool NameAllowed(const PkiRole& role, const std::string& name) {
  if (role.allow_any_name) return true;
  std::string n = ToLower(name);
  for (const auto& d : role.allowed_domains) {
    std::string dom = ToLower(d);
    if (role.allow_bare_domains && n == dom) return true;
    // The added dot makes this match whole labels: for "example.com", "a.example.com" passes, but
    // "myexample.com" and the bare domain do not.
    if (role.allow_subdomains && EndsWith(n, "." + dom)) return true;
    if (role.allow_glob_domains && dom.find('*') != std::string::npos) {
      // Simple "*" wildcard match.
      size_t star = dom.find('*');
      std::string pre = dom.substr(0, star), post = dom.substr(star + 1);
      // The length test stops prefix and suffix from overlapping: "ab*ba" must not match "aba", as
      // 3 is less than 2 + 2. The star may span dots, so "*.example.com" matches
      // "a.b.example.com". Only the first star is a wildcard.
      if (n.size() >= pre.size() + post.size() && StartsWith(n, pre) && EndsWith(n, post)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace vault_detail

using namespace vault_detail;

// All mutable state behind a VaultSim, plus the operations on it. The methods here expect the
// caller to hold `mu` and do not take it themselves; it is not recursive, so locking inside one of
// them would deadlock under Handle.
struct VaultSim::Impl {
  mutable std::mutex mu;
  bool initialized = true;
  bool sealed = false;
  std::string version = "1.15.6";
  bool mount_type_field = true;
  // Puts each error message in the multi-line "1 error occurred" wrapper.
  bool wrap_errors = false;
  // Shifts the times in token lookups only; KV and PKI times stay in UTC.
  int offset_minutes = 0;
  std::string token_prefix = "hvs.";
  std::string root_token;
  std::map<std::string, std::vector<AppRoleRole>> approle;  // mount → roles
  std::string first_approle_mount;
  // Keyed by the token's id. Expired entries stay until LiveToken next looks them up.
  std::map<std::string, Token> tokens;
  // 0 means no override. Login reads both, so a change here does not by itself alter tokens
  // already issued.
  int64_t ttl_override = 0;
  int64_t max_ttl_override = 0;
  std::map<std::string, KvMount> kv;
  std::map<std::string, PkiMount> pki;

  // ---- reply helpers ----
  Json Envelope(Json data, const std::string& mount_type) const {
    // Json keeps insertion order, so the order of these lines is the order in the reply. Callers
    // that need warnings or auth overwrite the nulls afterwards, which keeps each field in its
    // place.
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
      // With wrapping on, "permission denied" becomes "1 error occurred:", a new line with a tab
      // and "* permission denied", then a blank line.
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
    // Expiry is enforced here, on access, with no timer. A token is dead at the exact moment of
    // `expire`, and root tokens skip the test. Erasing invalidates earlier pointers to that token,
    // but not to others, since map entries do not move.
    if (!it->second.root && Clock::now() >= it->second.expire) {
      tokens.erase(it);
      return nullptr;
    }
    return &it->second;
  }

  // The lease is passed in because it is the TTL just granted, which after a renewal can differ
  // from creation_ttl.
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
    // A root token has no expiry, so this is null and issue_time is left out.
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
      // Fractions are cut off: 59.9 seconds left reads as 59. The clamp covers a token that runs
      // out between the LiveToken check and this clock reading.
      ttl = std::chrono::duration_cast<std::chrono::seconds>(t.expire - now).count();
      if (ttl < 0) ttl = 0;
    }
    d["ttl"] = ttl;
    d["type"] = "service";
    return d;
  }

  // Checks the role id, then the secret id, then builds and stores a token. A wrong role id and a
  // wrong secret id give the same message, so the reply does not tell which one failed.
  void Login(const std::string& mount, const Json& body, HttpResponse& res) {
    std::string role_id = StrField(body, "role_id");
    std::string secret_id = StrField(body, "secret_id");
    if (role_id.empty()) return Error(res, 400, "missing role_id");
    const AppRoleRole* role = nullptr;
    // Handle has checked that the mount exists, so indexing adds nothing. If two roles share a
    // role_id, the later one is used.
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
    // "default" is always included, and skipped in the role's own list so that it appears once.
    // Role policies "web" and "default" end up as default, web.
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
    // An override beats the role, and the role beats the system maximum.
    int64_t max_ttl =
        max_ttl_override ? max_ttl_override : (role->max_ttl ? role->max_ttl : kSystemMaxTtl);
    int64_t ttl = ttl_override ? ttl_override : (role->ttl ? role->ttl : kSystemMaxTtl);
    // The explicit maximum can only lower the limit, and it also limits an override. Role max 7200
    // with explicit 3600 gives 3600.
    if (role->explicit_max_ttl && role->explicit_max_ttl < max_ttl)
      max_ttl = role->explicit_max_ttl;
    // With ttl 7200 and max_ttl 3600 the token starts with 3600. The capped value is also kept as
    // role_ttl, so a renewal without increment asks for the same amount.
    ttl = std::min(ttl, max_ttl);
    t.creation_ttl = ttl;
    t.role_ttl = ttl;
    t.max_ttl = max_ttl;
    t.explicit_max_ttl = role->explicit_max_ttl;
    t.expire = t.issued + std::chrono::seconds(ttl);
    t.renewable = role->renewable;
    t.entity_id = role->entity_id;
    Json env = Envelope(nullptr, "approle");
    // auth sits beside data in the envelope, and data stays null for a login.
    env["auth"] = AuthBlock(t, ttl);
    tokens[t.id] = t;
    res.Json(200, env.dump());
  }

  // Serves the calls under auth/token/. `t` is the caller's own entry in `tokens`, so changes to
  // it take effect directly.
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
      // A missing, null, zero or negative increment falls back to the TTL granted at login.
      int64_t ttl = increment > 0 ? increment : t.role_ttl;
      Json warnings = nullptr;
      if (t.max_ttl > 0) {
        // The limit counts from issue, not from the last renewal. With max_ttl 3600, a renewal
        // after 3000 seconds has 600 left, so an increment of 1800 is cut to 600.
        int64_t left = std::chrono::duration_cast<std::chrono::seconds>(
                           t.issued + std::chrono::seconds(t.max_ttl) - now)
                           .count();
        if (left <= 0) return Error(res, 400, "past the max TTL, cannot renew");
        if (ttl > left) {
          // Built before ttl is overwritten, so the text can name both the requested and the
          // granted time.
          warnings = Json::array({"TTL of \"" + FormatSeconds(ttl) +
                                  "\" exceeded the effective max_ttl of \"" + FormatSeconds(left) +
                                  "\"; TTL value is capped accordingly"});
          ttl = left;
        }
      }
      // Counts from now and replaces the old expiry, so a small increment shortens the token's
      // life.
      t.expire = now + std::chrono::seconds(ttl);
      t.last_renewal = now;
      Json env = Envelope(nullptr, "token");
      env["warnings"] = warnings;
      env["auth"] = AuthBlock(t, ttl);
      return res.Json(200, env.dump());
    }
    if (op == "revoke-self") {
      if (method != "PUT" && method != "POST") return Unsupported(res);
      // `t` refers to the erased entry and must not be used past this point.
      tokens.erase(t.id);
      res.status = 204;
      return;
    }
    if (op == "lookup") {
      std::string other = StrField(body, "token");
      // Looks up another token by id, and LiveToken may erase it if it has expired. Unknown,
      // expired and missing ids all answer "bad token".
      Token* o = other.empty() ? nullptr : LiveToken(other);
      if (!o) return Error(res, 403, "bad token");
      return Ok(res, LookupData(*o), "token");
    }
    Error(res, 404, "unsupported path");
  }

  void Unsupported(HttpResponse& res) const { Error(res, 405, "unsupported operation"); }

  // ---- KV ----
  Json VersionMeta(const KvSecret& s, int v) const {
    // at() throws for a number that is not stored, so callers pass only a version they have just
    // found or written.
    const KvVersion& ver = s.versions.at(v);
    Json m;
    m["created_time"] = Rfc3339Nano(ver.created);
    m["custom_metadata"] = s.custom_metadata;
    m["deletion_time"] = ver.deleted ? Rfc3339Nano(*ver.deleted) : "";
    m["destroyed"] = ver.destroyed;
    m["version"] = v;
    return m;
  }

  // Adds `data` as the next version and returns its number, creating the secret on first write.
  // Checks such as check-and-set belong to the caller and must come first.
  int WriteVersion(KvMount& m, const std::string& path, Json data) {
    auto now = Clock::now();
    KvSecret& s = m.secrets[path];
    // True for a secret without any history, including one that so far has only metadata.
    if (s.versions.empty() && s.current == 0) s.created = now;
    s.updated = now;
    int v = ++s.current;
    s.versions[v] = KvVersion{std::move(data), now, std::nullopt, false};
    // The secret's limit wins over the mount's, with 10 as the last resort. The map is ordered by
    // number, so begin() is the oldest: with a limit of 3, writing version 5 removes version 2.
    // Numbers are not reused.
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
      // A path equal to the prefix would yield an empty key, so it is skipped.
      if (!StartsWith(p, prefix) || p.size() == prefix.size()) continue;
      std::string rest = p.substr(prefix.size());
      size_t slash = rest.find('/');
      // Cutting after the first slash turns deeper paths into folders, and the set merges repeats.
      // With "app/db", "app/api/x" and "app/api/y", listing "app" gives "api/" and "db".
      keys.insert(slash == std::string::npos ? rest : rest.substr(0, slash + 1));
    }
    return {keys.begin(), keys.end()};
  }

  void ListReply(HttpResponse& res, const std::vector<std::string>& keys, const std::string& type) {
    // An empty listing is a 404, so a folder without entries looks the same as one that does not
    // exist.
    if (keys.empty()) return NotFound(res);
    Json d;
    d["keys"] = keys;
    Ok(res, std::move(d), type);
  }

  // Splits the path into an operation and a secret: "data/app/db" is kind "data" on secret
  // "app/db". Each kind checks its own methods, and an unrecognized kind reaches the warning at
  // the end.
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
          // atoi gives 0 for text that is not a number, and 0 selects the current version, so
          // "version=0" and "version=abc" both read the latest.
          v = std::atoi(req.Param("version").c_str());
          if (v == 0) v = s.current;
        }
        auto vit = s.versions.find(v);
        // Covers pruned versions as well as numbers never written.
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
        // A secret that does not exist counts as version 0, so cas 0 means "create only". After a
        // soft delete the number is unchanged: with three versions written, the next write must
        // send cas 3.
        int current = it == m.secrets.end() ? 0 : it->second.current;
        if (it != m.secrets.end() && it->second.cas_required && !has_cas) {
          return Error(res, 400, "check-and-set parameter required for this call");
        }
        if (has_cas && (*opts)["cas"].get<int>() != current) {
          return Error(res, 400, "check-and-set parameter did not match the current version");
        }
        int v = WriteVersion(m, path, *dit);
        // Looked up again because `it` is still end() when this write created the secret.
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
        // A patch needs a readable current version to build on; a deleted one is a 404 and older
        // versions are not tried.
        if (vit == s.versions.end() || vit->second.deleted || vit->second.destroyed) {
          return NotFound(res);
        }
        if (body.contains("options") && body["options"].is_object() &&
            body["options"].contains("cas") && body["options"]["cas"].is_number_integer() &&
            body["options"]["cas"].get<int>() != s.current) {
          return Error(res, 400, "check-and-set parameter did not match the current version");
        }
        // A copy, so the old version keeps its content. It must be taken before WriteVersion,
        // which may prune the very version `vit` points to, for instance with a limit of 1.
        Json merged = vit->second.data;
        MergePatch(merged, *dit);
        int v = WriteVersion(m, path, std::move(merged));
        return Ok(res, VersionMeta(m.secrets[path], v), "kv");
      }
      if (method == "DELETE") {
        // Marks only the current version and keeps its data. A missing secret or a repeated delete
        // also answers 204, and the first deletion time stands.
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
      // Comes before the checks on an empty path, because listing the mount root has no path.
      // Secrets whose versions are all deleted are still listed.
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
        // Removes all versions and the counter, so a later write to this path starts again at
        // version 1.
        if (it != m.secrets.end()) m.secrets.erase(it);
        res.status = 204;
        return;
      }
      if (method == "PUT" || method == "POST") {
        if (path.empty()) return NotFound(res);
        // May create a secret with no versions. Reading its data then answers 404 until the first
        // write, which becomes version 1.
        KvSecret& s = m.secrets[path];
        if (s.current == 0) s.created = s.updated = Clock::now();
        // Fields that are absent or of the wrong type leave the old setting in place. A lower
        // max_versions prunes nothing until the next write.
        if (body.contains("max_versions") && body["max_versions"].is_number_integer()) {
          s.max_versions = body["max_versions"].get<int>();
        }
        if (body.contains("cas_required") && body["cas_required"].is_boolean()) {
          s.cas_required = body["cas_required"].get<bool>();
        }
        // Replaces the whole value and does not merge; an explicit null clears it.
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
      // Unknown secrets, unknown versions and entries that are not integers are passed over, and
      // the reply is 204 all the same.
      if (it != m.secrets.end()) {
        for (const auto& n : *vit) {
          if (!n.is_number_integer()) continue;
          auto v = it->second.versions.find(n.get<int>());
          if (v == it->second.versions.end()) continue;
          // The first deletion time is kept on a repeat. Undelete skips destroyed versions because
          // their data is gone.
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

  // The unversioned engine: one JSON object per path, with no history and no metadata, so a delete
  // is final.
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
      // The whole request body is the secret, without a "data" wrapper as in version 2, and it
      // replaces the old value entirely.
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
    // Intermediate first, then the root if the mount includes it, so each certificate is followed
    // by its issuer.
    std::string chain = TrimPem(p.ca->IntermediatePem());
    if (p.chain_includes_root) chain += "\n" + TrimPem(p.ca->RootPem());
    return chain;
  }
  // The same order as ChainText, one entry per certificate. It always holds at least the
  // intermediate, so taking the first element is valid.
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
    // A zero revocation time means not revoked, and then revoked_at holds no real time and must
    // not be formatted.
    d["revocation_time_rfc3339"] = revocation_time ? Rfc3339Nano(revoked_at) : "";
    return d;
  }
};

}  // namespace pillarwell::sim
