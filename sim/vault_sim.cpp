/*
 * Answers HTTP requests the way a Vault server does, turning a path, method and JSON body into a
 * reply on the state held in Impl. Handle settles the request in a fixed order: path and method
 * clean-up, endpoints that need no token, the initialized and sealed checks, AppRole login, the
 * token check, and then token, system and mount paths. KV and token work goes to Impl methods,
 * while PKI requests are worked out inline. One mutex guards the state from the first route check
 * onward and is released only while a key is generated and a certificate signed. The order of the
 * checks is part of the behaviour, since it decides which error a client sees first.
 */
#include "vault_sim.hpp"

#include "vault_sim_state.hpp"

namespace pillarwell::sim {

// Both are defined here, where Impl is a complete type, because unique_ptr must see the full type
// to destroy it.
VaultSim::VaultSim() : impl_(std::make_unique<Impl>()) {}
VaultSim::~VaultSim() = default;

// Reuses the wording of the ordinary handlers, so an injected 403 reads the same as a reply from
// Denied and also follows wrap_errors. A status without its own text, such as 500, becomes
// "simulated failure (500)".
std::string VaultSim::ErrorBody(int status) const {
  if (status == 503) return impl_->ErrorsBody({"Vault is sealed"});
  if (status == 403) return impl_->ErrorsBody({"permission denied"});
  if (status == 404) return R"({"errors":[]})";
  return impl_->ErrorsBody({"simulated failure (" + std::to_string(status) + ")"});
}

void VaultSim::Handle(const HttpRequest& req, HttpResponse& res) {
  Impl& s = *impl_;
  // The prefix is tested on the raw path, before cleaning, so "//v1/x" is a 404 and not a
  // redirect.
  if (!StartsWith(req.path, "/v1/")) return s.NotFound(res);
  std::string clean = CleanPath(req.path);
  // A path that is not in clean form is redirected instead of served: "/v1/secret//data/a" answers
  // 301 with "/v1/secret/data/a". The query string is carried over, otherwise parameters such as
  // list or version would be lost on the second request.
  if (clean != req.path) {
    res.status = 301;
    res.headers["Location"] = clean + (req.raw_query.empty() ? "" : "?" + req.raw_query);
    return;
  }
  std::string rel = req.path.substr(4);
  std::string method = req.method;
  // Folds the two spellings of a list into LIST and POST into PUT, so the code below has one name
  // for each operation.
  if (method == "GET" && TruthyParam(req.Param("list"))) method = "LIST";
  if (method == "POST") method = "PUT";
  Json body = Json::object();
  if (!req.body.empty()) {
    // With exceptions turned off, parse returns a discarded value on bad input. Arrays and scalars
    // are refused too, because the field helpers look up keys and need an object. An empty request
    // body stays {}.
    body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      return s.Error(res, 400, "failed to parse JSON input: invalid JSON body");
    }
  }

  // Held until return, including inside the Impl methods called below, which do not lock for
  // themselves.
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
      // The key's value is not compared with anything: one non-empty string is enough, in line
      // with the threshold of 1 reported below.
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
    // The cluster fields appear only while unsealed, so this has to come after the unseal branch
    // has changed the flag.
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
    // The status code carries the state: 501 uninitialized, 503 sealed, 200 ready. Uninitialized
    // wins when both apply.
    int code = !s.initialized ? 501 : (s.sealed ? 503 : 200);
    return res.Json(code, j.dump());
  }
  // Everything past these two checks needs an initialized, unsealed server, including login and
  // token calls.
  if (!s.initialized) return s.Error(res, 503, "Vault is not initialized");
  if (s.sealed) return s.Error(res, 503, "Vault is sealed");

  // AppRole login.
  if (StartsWith(rel, "auth/") && EndsWith(rel, "/login")) {
    // Cuts out the mount between "auth/" (5 characters) and "/login" (6). For
    // "auth/approle/login", 18 characters, that leaves 7: "approle". A mount name may itself
    // contain slashes.
    std::string mount = rel.substr(5, rel.size() - 5 - 6);
    // An unknown mount falls through to the token check, so without a token it answers 403 and not
    // 404.
    if (s.approle.count(mount)) {
      if (method != "PUT") return s.Unsupported(res);
      return s.Login(mount, body, res);
    }
  }

  // X-Vault-Token takes precedence; the Authorization header is read only when it is empty. The 7
  // is the length of "Bearer ".
  std::string token_id = req.Header("X-Vault-Token");
  if (token_id.empty()) {
    std::string auth = req.Header("Authorization");
    if (StartsWith(auth, "Bearer ")) token_id = auth.substr(7);
  }
  // LiveToken also drops a token whose time has run out, so missing, unknown and expired tokens
  // all get the same 403. The pointer stays valid while the lock is held and the entry is not
  // erased.
  Token* token = token_id.empty() ? nullptr : s.LiveToken(token_id);
  if (!token) return s.Denied(res);

  if (StartsWith(rel, "auth/token/")) {
    // Returns straight away because revoke-self erases the entry that token points to; nothing may
    // use token after this call.
    return s.TokenOp(rel.substr(11), method, *token, body, res);
  }
  // Sealing needs a live token, unlike unsealing, which was handled above the token check. Tokens
  // and mounts stay in memory and work again after an unseal.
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
  // The slash in the comparison keeps mount "secret" from claiming "secretx/data/a". With mounts
  // "team" and "team/kv", the path "team/kv/data/a" goes to the longer one.
  for (const auto& [name, m] : s.kv) {
    if ((rel == name || StartsWith(rel, name + "/")) && name.size() > best.size()) best = name;
  }
  for (const auto& [name, m] : s.pki) {
    if ((rel == name || StartsWith(rel, name + "/")) && name.size() > best.size()) best = name;
  }
  if (best.empty()) {
    return s.Error(res, 404, "no handler for route \"" + rel + "\". route entry not found.");
  }
  // What follows the mount and its slash: "secret/data/app" on mount "secret" gives "data/app". A
  // request for the bare mount gives "".
  std::string sub = rel.size() > best.size() ? rel.substr(best.size() + 1) : "";
  if (auto kv = s.kv.find(best); kv != s.kv.end()) {
    if (kv->second.version == 1) return s.KvV1(kv->second, method, sub, body, res);
    return s.KvV2(kv->second, method, sub, req, body, res);
  }
  // best was found in one of the two maps and is not in kv, so the key exists and operator[] does
  // not create a mount.
  PkiMount& p = s.pki[best];
  auto parts = SplitString(sub, '/');
  // A reference into parts, which must outlive it. For "issue/web" head is "issue" and tail "web";
  // the tail keeps any further slashes.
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
      // With no roles or certificates to list this answers 404, not an empty list.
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
      // The zero time and empty time point mean "not revoked"; CA certificates carry no revocation
      // record here.
      Json d = s.CertReadData(p, s.ChainText(p), 0, {});
      d["ca_chain"] = s.ChainText(p);
      return s.Ok(res, std::move(d), "pki");
    }
    if (tail == "ca") {
      return s.Ok(res, s.CertReadData(p, TrimPem(p.ca->IntermediatePem()), 0, {}), "pki");
    }
    std::string serial = NormalizeSerial(tail);
    // The intermediate is not entered in p.certs when leaves are stored, so its serial is matched
    // separately before the map is searched.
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
    // Only the first revocation sets the time. Revoking again succeeds and returns the original
    // time, so the call can be repeated. The certificate stays in the map and remains readable.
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
    // Copied, not referenced, because the role is read again after the lock is released, when the
    // map entry might change.
    const PkiRole role = rit->second;
    IssueParams ip;
    Pkey generated;
    CertRequestInfo csr;
    if (head == "sign") {
      std::string csr_pem = StrField(body, "csr");
      if (csr_pem.empty()) return s.Error(res, 400, "\"csr\" is empty");
      // ParseCsr reports failure through its returned text; an empty string means csr was filled
      // in.
      std::string perr = ParseCsr(csr_pem, &csr);
      if (!perr.empty()) return s.Error(res, 400, perr);
      std::string csr_type = KeyTypeName(csr.public_key.get());
      if (role.key_type != "any" && csr_type != role.key_type) {
        return s.Error(res, 400, "role requires keys of type " + role.key_type);
      }
    }
    // The CSR supplies the common name only when signing under a role with use_csr_common_name.
    // Otherwise the request body does, even if the CSR holds a different name.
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
    // The CSR's names replace those in the body rather than adding to them, so alt_names, ip_sans
    // and uri_sans are ignored in this case.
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
    // Files a name as an email if it contains "@", otherwise as a DNS name, and drops exact
    // repeats. A common name listed again in alt_names therefore appears once, in its first
    // position.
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
    // A ttl of 0 counts as unset at each level: request, then role ttl, then role max_ttl, then
    // mount max_ttl.
    int64_t ttl = role.ttl ? role.ttl : max_ttl;
    Json warnings = nullptr;
    if (auto t = body.find("ttl"); t != body.end() && !t->is_null()) {
      int64_t req_ttl = 0;
      if (!ParseDuration(*t, &req_ttl) || req_ttl < 0) return s.Error(res, 400, "invalid ttl");
      // A requested ttl of 0 keeps the default chosen above.
      if (req_ttl > 0) ttl = req_ttl;
    }
    // The cap also applies to the role's own ttl. With a role maximum of 86400, a request for
    // "72h" (259200) is issued for 86400.
    if (ttl > max_ttl) {
      ttl = max_ttl;
      warnings = Json::array(
          {"TTL \"" + FormatSeconds(ttl) + "\" is longer than permitted maxTTL; capping TTL"});
    }
    int64_t now = UnixSeconds(Clock::now());
    if (ttl > 0) {
      // Starting 30 seconds in the past lets a client whose clock runs slightly behind accept a
      // fresh certificate.
      ip.not_before_unix = now - 30;
      ip.not_after_unix = now + ttl;
    } else {
      // A role with a negative TTL hands out certificates that have already expired.
      ip.not_after_unix = now + ttl;
      // Keeps the start before the end: ttl -60 gives a window from now - 3660 to now - 60.
      ip.not_before_unix = ip.not_after_unix - 3600;
    }
    // A leaf must not outlive its issuer. The request is refused here, not shortened as with
    // max_ttl.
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
    // Chooses the private key's structure, while format chooses the text encoding. The default
    // "der" here still yields PEM text when format is "pem".
    std::string key_format = StrField(body, "private_key_format");
    if (key_format.empty()) key_format = "der";
    if (key_format != "der" && key_format != "pkcs8") {
      return s.Error(res, 400, "invalid private_key_format specified");
    }
    EVP_PKEY* subject_key = nullptr;
    // The CA is used while unlocked and p again afterwards, so the mount and its CA must not be
    // removed or replaced while a request is in this section.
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
      // generated owns the key and subject_key only borrows it; for a signing request csr is the
      // owner. Both live until the function returns.
      generated = GenerateKey(key_type, key_bits, &gen_err);
      subject_key = generated.get();
    } else {
      subject_key = csr.public_key.get();
    }
    IssuedCert issued;
    // Skipped when key generation failed, so the first error is the one reported.
    if (gen_err.empty()) gen_err = ca->Issue(subject_key, ip, &issued);
    // Taken again before p.certs is touched.
    lock.lock();
    if (!gen_err.empty()) return s.Error(res, 500, gen_err);
    // The key must be lower case with colons, the form NormalizeSerial produces, or later cert and
    // revoke calls will not find the entry. The record always keeps PEM, whatever format was
    // requested.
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
    // ChainList puts the intermediate first, and that is the certificate that signed the leaf.
    d["issuing_ca"] = chain[0];
    // Only issue returns a private key; for sign the key never reached the server.
    if (head == "issue") {
      std::string key_text = der ? PrivateKeyDerBase64(generated.get(), key_format == "pkcs8")
                                 : TrimPem(PrivateKeyPem(generated.get(), key_format == "pkcs8"));
      if (format == "pem_bundle") {
        // Key first, then certificate, joined in one field. private_key is still returned as well.
        d["certificate"] = key_text + "\n" + cert_text;
      }
      d["private_key"] = key_text;
      d["private_key_type"] = KeyTypeName(generated.get());
    }
    d["serial_number"] = issued.serial;
    Json env = s.Envelope(std::move(d), "pki");
    // Envelope sets warnings to null, so the value is put in afterwards.
    env["warnings"] = warnings;
    return res.Json(200, env.dump());
  }
  s.Error(res, 404, "unsupported path");
}

}  // namespace pillarwell::sim
