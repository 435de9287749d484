// The simulated Vault: loading its world, and the controls and reads tests use.
#include "vault_sim.hpp"
#include "vault_sim_state.hpp"

namespace pillarwell::sim {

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
