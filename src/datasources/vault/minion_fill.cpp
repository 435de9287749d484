// The fillers of a minion's record: the root password, the two monitoring keys, the Salt
// minion key pair and the X.509 certificate; and adopting values another writer stored first.
#include <chrono>

#include "base/gofmt.hpp"
#include "base/slot.hpp"
#include "datasources/vault/cert_cache.hpp"
#include "datasources/vault/client.hpp"
#include "datasources/vault/loader.hpp"
#include "datasources/vault/minion.hpp"
#include "datasources/vault/salt_keys.hpp"
#include "errs/result.hpp"
#include "metrics/metrics.hpp"
#include "pwgen/pw_spec_convert.hpp"
#include "vaultapp/errors.hpp"
#include "vaultapp/response_error.hpp"

namespace pillarwell::datasources::vault {
namespace {

using base::gofmt::Errorf;
using nlohmann::json;
using CertRecord = ::pillarwell::datasources::vault::Cert;

errs::Error NotText(const std::string& key, const std::string& path) {
  return Errorf("the value of '%v' in the Vault secret '%v' is not text", key, path);
}

json OneKey(const std::string& key, const std::string& value) {
  json o = json::object();
  o[key] = value;
  return o;
}

// The public half of a stored minion key (parsing and checking a 4096-bit key costs more
// than the rest of a warm request): cached by the key's text.
errs::Result<std::string> PemPublicCached(const SaltPrivateKey& k) {
  Cert inputs;
  inputs.Key = k.Text;
  const std::string key = "salt:" + CertCache::KeyOf(inputs, "");
  if (auto hit = CertCache::Global().Get(key)) return {std::move(hit->PubKey8), nullptr};
  auto [pub, err] = k.GetPemPublic();
  if (err) return {std::move(pub), err};
  Cert derived;
  derived.Key = k.Text;
  derived.PubKey8 = pub;
  CertCache::Global().Put(key, derived);
  return {std::move(pub), nullptr};
}

// The body of an issue request for a new certificate.
json IssueBody(const std::string& common_name) {
  json b = json::object();
  b["common_name"] = common_name;
  b["private_key_format"] = "der";
  b["format"] = "pem";
  return b;
}

// The text of a reply key; absent, null or not text gives nullopt.
std::optional<std::string> TextOf(const vaultapp::Secret& s, const char* key) {
  const json* v = s.Get(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

// ---- passwords --------------------------------------------------------------------------

base::ErrTask Loader::fillRootPassword(Minion* rec) {
  if (rec->RootPassword) co_return nullptr;
  auto [stored, present] = rec->lockGetOtherVal(kRootPasswordKey);
  if (present) {
    if (!stored.is_string()) co_return NotText(kRootPasswordKey, rec->secretPath);
    rec->RootPassword = stored.get<std::string>();
    rec->lockDelOther(kRootPasswordKey);
    co_return nullptr;
  }
  auto [pw, err] = pwgen::defaultPasswordSpec().GenerateOnce();
  if (err) co_return err;
  metrics::CountSecret(metrics::Secret::RootPassword);
  rec->RootPassword = pw;
  rec->lockAddChange(kRootPasswordKey, std::move(pw));
  co_return nullptr;
}

base::ErrTask Loader::fillMonPassword(Minion* rec) {
  if (rec->MonPassword) co_return nullptr;
  auto [key, err] =
      co_await monitoringKey(base::gofmt::Format("monitoring/%v/%v", rec->realm, rec->ID));
  if (err) co_return err;
  rec->MonPassword = std::move(key);
  co_return nullptr;
}

base::ErrTask Loader::fillMonRealmPassword(Minion* rec) {
  if (!rec->MonRealmPassword) {
    auto [key, err] = co_await monitoringKey(base::gofmt::Format("monitoring/%v", rec->realm));
    if (err) co_return err;
    rec->MonRealmPassword = std::move(key);
  }
  if (!rec->MonRealm) rec->MonRealm = rec->realm;
  co_return nullptr;
}

base::Task<errs::Result<std::string>> Loader::monitoringKey(std::string path) {
  using Out = errs::Result<std::string>;
  vaultapp::KvV2 kv = client_->GetMountKvV2(kMonitoringMount);
  for (int attempt = 0; attempt <= kMaxCasRetries; ++attempt) {
    auto [s, err] = co_await kv.Get(path);
    const bool missing = err && noPathErr(err);
    if (err && !missing) co_return Out{"", err};
    if (!missing) {
      auto it = s.Data.find(kMonitoringKey);
      if (it != s.Data.end()) {
        if (!it->is_string()) co_return Out{"", NotText(kMonitoringKey, path)};
        co_return Out{it->get<std::string>(), nullptr};
      }
    }
    auto [key, gerr] = pwgen::MonitoringKeyOpts().GenerateOnce();
    if (gerr) co_return Out{"", gerr};
    // Check-and-set: a key another writer stored meanwhile is read again and used instead.
    errs::Error werr;
    if (missing) {
      auto [w, e] = co_await kv.Put(path, OneKey(kMonitoringKey, key), 0);
      werr = e;
    } else {
      int64_t v = s.VersionMetadata ? s.VersionMetadata->Version : 0;
      auto [w, e] = co_await kv.Patch(path, OneKey(kMonitoringKey, key), v);
      werr = e;
    }
    if (!werr) {
      metrics::CountSecret(metrics::Secret::MonitoringPassword);
      co_return Out{std::move(key), nullptr};
    }
    if (!vaultapp::IsCasMismatch(werr)) co_return Out{"", werr};
  }
  co_return Out{"", Errorf("giving up writing '%v' to '%v/%v' after %d conflicting writes",
                           std::string(kMonitoringKey), std::string(kMonitoringMount), path,
                           kMaxCasRetries + 1)};
}

// ---- Salt minion key pair -----------------------------------------------------------------

base::ErrTask Loader::fillSaltKeys(Minion* rec) {
  if (rec->SaltKeys && !rec->SaltKeys->Private.Text.empty()) {
    if (!rec->SaltKeys->Public.empty()) co_return nullptr;
    auto [pub, err] = PemPublicCached(rec->SaltKeys->Private);
    if (err) co_return err;
    rec->SaltKeys->Public = std::move(pub);
    co_return nullptr;
  }
  auto [stored, present] = rec->lockGetOtherVal(kMinionKeyKey);
  if (present) {
    if (!stored.is_string()) co_return NotText(kMinionKeyKey, rec->secretPath);
    SaltKeypair kp;
    kp.Private.Text = TrimSpace(stored.get<std::string>());
    auto [pub, err] = PemPublicCached(kp.Private);
    if (err) co_return err;
    kp.Public = std::move(pub);
    rec->SaltKeys = std::move(kp);
    rec->lockDelOther(kMinionKeyKey);
    co_return nullptr;
  }
  auto [key, kerr] = co_await client_->NewKey(kMinionKeyBits);
  if (kerr) co_return kerr;
  metrics::CountSecret(metrics::Secret::MinionKey);
  auto [made, eerr] = EncodeMinionKeypair(key);
  if (eerr) co_return eerr;
  rec->lockAddChange(kMinionKeyKey, made.Private.Text);
  rec->SaltKeys = std::move(made);
  co_return nullptr;
}

// ---- certificate --------------------------------------------------------------------------

base::Task<Loader::FetchedCert> Loader::fetchCert(std::string pki_mount, std::string serial) {
  FetchedCert out;
  // The certificate and the engine's chain do not depend on each other: both at once.
  auto leaf = std::make_shared<vaultapp::SecretResult>();
  auto ca = std::make_shared<vaultapp::SecretResult>();
  std::vector<base::ErrTask> reads;
  reads.push_back(base::Into(client_->Read(pki_mount, "/cert/" + serial), leaf));
  reads.push_back(base::Into(client_->Read(pki_mount, "/cert/ca_chain"), ca));
  co_await base::FanOut(std::move(reads));
  vaultapp::SecretResult& r = *leaf;
  if (r.err) {
    const auto* re = errs::As<vaultapp::ResponseError>(r.err);
    out.gone = re && re->StatusCode == 404;
    out.err = r.err;
    co_return out;
  }
  if (!r.value) {
    out.gone = true;
    out.err = errs::ErrMissingCert;
    co_return out;
  }
  auto cert = TextOf(*r.value, "certificate");
  if (!cert) {
    out.err = errs::ErrMissingCert;
    co_return out;
  }
  out.cert = TrimSpace(*cert);
  vaultapp::SecretResult& cr = *ca;
  if (cr.err) {
    out.err = cr.err;
    co_return out;
  }
  std::string chain;
  if (cr.value) {
    const json* v = cr.value->Get("ca_chain");
    if (v && v->is_array()) {
      // Some servers list the chain; read it as the concatenated text.
      for (const auto& c : *v) {
        if (c.is_string()) chain += c.get<std::string>() + "\n";
      }
    } else if (v && v->is_string()) {
      chain = v->get<std::string>();
    } else if (auto c = TextOf(*cr.value, "certificate")) {
      chain = *c;
    }
  }
  ChainParts parts = SplitChain(chain);
  if (parts.err) {
    out.err = errs::ErrMissingCert;
    co_return out;
  }
  out.root = std::move(parts.root);
  out.issuers = std::move(parts.issuers);
  co_return out;
}

namespace {

errs::Error SetNativeKeysCached(CertRecord& c) {
  // Keys alone are cached under a tag of their own, apart from whole records.
  CertRecord inputs;
  inputs.Key = c.Key;
  const std::string key = "keys:" + CertCache::KeyOf(inputs, "");
  if (auto hit = CertCache::Global().Get(key)) {
    c.Key8 = std::move(hit->Key8);
    c.PubKey = std::move(hit->PubKey);
    c.PubKey8 = std::move(hit->PubKey8);
    c.privKey = std::move(hit->privKey);
    c.pubKey = std::move(hit->pubKey);
    return nullptr;
  }
  if (errs::Error err = c.SetNativeKeys()) return err;
  CertRecord derived;
  derived.Key = c.Key;
  derived.Key8 = c.Key8;
  derived.PubKey = c.PubKey;
  derived.PubKey8 = c.PubKey8;
  derived.privKey = c.privKey;
  derived.pubKey = c.pubKey;
  CertCache::Global().Put(key, derived);
  return nullptr;
}

}  // namespace

base::ErrTask Loader::setNativeCert(CertRecord* c) {
  std::string password = client_->PfxPasswordOrDefault();
  const std::string key = "cert:" + CertCache::KeyOf(*c, password);
  if (auto hit = CertCache::Global().Get(key)) {
    c->x509 = std::move(hit->x509);
    c->LocalChain = std::move(hit->LocalChain);
    c->TrustChain = std::move(hit->TrustChain);
    c->FullChain = std::move(hit->FullChain);
    c->PFX = std::move(hit->PFX);
    c->PfxPassword = std::move(hit->PfxPassword);
    c->HasClient = hit->HasClient;
    c->HasServer = hit->HasServer;
    co_return nullptr;
  }
  // PKCS#12 encoding runs thousands of cipher rounds: off the loop. The worker touches only
  // this suspended frame.
  errs::Error err = co_await base::Offload([&] { return c->SetNativeCert(password); });
  if (!err) CertCache::Global().Put(key, *c);
  co_return err;
}

base::ErrTask Loader::fillCert(Minion* rec) {
  if (errs::Error err = co_await get(rec)) co_return err;
  auto& log = *client_->Log();
  CertRecord c = rec->Cert ? *rec->Cert : CertRecord{};
  const std::string own_mount = "pki_" + rec->realm;

  // Serial, key and issuing mount: the record's own, else the secret's (claimed from the
  // other values, whether or not they are used). The stored values are kept as the bases of
  // the changes: a new certificate deliberately replaces them.
  std::optional<std::string> serial;
  std::optional<json> stored_serial, stored_key, stored_mount;
  if (!c.Serial.empty()) {
    serial = c.Serial;
  } else if (auto [v, present] = rec->lockGetOtherVal(kX509SerialKey); present) {
    if (!v.is_string()) co_return NotText(kX509SerialKey, rec->secretPath);
    serial = v.get<std::string>();
    stored_serial = v;
    rec->lockDelOther(kX509SerialKey);
  }
  std::optional<std::string> key;
  if (!c.Key.empty()) {
    if (serial) key = c.Key;
  } else if (auto [v, present] = rec->lockGetOtherVal(kX509KeyKey); present) {
    if (!v.is_string()) co_return NotText(kX509KeyKey, rec->secretPath);
    // A key without a serial is how an operator forces a new certificate: it is replaced.
    if (serial) key = v.get<std::string>();
    stored_key = v;
    rec->lockDelOther(kX509KeyKey);
  }
  if (key) {
    c.Key = *key;
    if (errs::Error err = SetNativeKeysCached(c)) co_return err;
  }
  std::string cert_mount = own_mount;
  if (auto [v, present] = rec->lockGetOtherVal(kX509MountKey); present) {
    if (!v.is_string()) co_return NotText(kX509MountKey, rec->secretPath);
    stored_mount = v;
    rec->lockDelOther(kX509MountKey);
    if (!v.get<std::string>().empty()) cert_mount = v.get<std::string>();
  }
  if (!serial && stored_key) {
    log.Info(
        "datasources.vault.Minion.fillCert: Minion '%v' has a certificate key but no serial; "
        "issuing a new certificate.",
        rec->ID);
  }

  bool issue = !serial || !key;
  // The mount found to hold the certificate when it is not where the secret says.
  std::optional<std::string> moved_to;
  std::optional<CertRecord::CsrResult> csr;
  if (!issue) {
    c.Serial = *serial;
    if (c.Certificate.empty()) {
      FetchedCert f = co_await fetchCert(cert_mount, *serial);
      if (f.err && !f.gone) co_return f.err;
      if (f.gone && !stored_mount) {
        // Renewed by another realm's engine before the issuing mount was recorded: look in
        // the engines of the other realms before giving up the key.
        auto [found, ferr] = co_await findCertElsewhere(rec, *serial, cert_mount);
        if (ferr) co_return ferr;
        if (found) {
          moved_to = found->first;
          cert_mount = found->first;
          f = std::move(found->second);
        }
      }
      if (f.gone) {
        // The engine no longer has the certificate: a new one, with a new key.
        log.Warning(
            "datasources.vault.Minion.fillCert: The certificate with serial '%v' of minion '%v' "
            "is gone from '%v'; issuing a new one.",
            *serial, rec->ID, cert_mount);
        issue = true;
        c = CertRecord{};
      } else {
        c.Certificate = std::move(f.cert);
        c.Root = std::move(f.root);
        c.Issuers = std::move(f.issuers);
      }
    }
    if (!issue) {
      if (errs::Error err = co_await setNativeCert(&c)) co_return err;
      if (c.IsExpired(std::chrono::system_clock::now())) {
        auto [realm_roles, rerr] = co_await client_->GetPkiRealmRoles(std::nullopt);
        if (rerr) co_return rerr;
        CertRecord::CsrResult r = c.getCsr(realm_roles);
        if (r.err) co_return r.err;
        log.Info(
            "datasources.vault.Minion.fillCert: The certificate with serial '%v' of minion '%v' "
            "has expired; renewing it through PKI realm '%v' role '%v'.",
            *serial, rec->ID, r.realm, r.role);
        csr = std::move(r);
        issue = true;
      }
    }
  }

  std::string signing_mount = cert_mount;
  if (issue) {
    vaultapp::SecretResult reply;
    if (csr) {
      signing_mount = "pki_" + csr->realm;
      reply = co_await client_->Write(signing_mount, "/sign/" + csr->role, newCsrBody(csr->pem, c));
      if (reply.err) co_return reply.err;
      if (!reply.value) co_return errs::ErrMissingCert;
      metrics::CountSecret(metrics::Secret::CertificateRenewed);
    } else {
      signing_mount = own_mount;
      reply = co_await client_->Write(own_mount, "/issue/server", IssueBody(rec->ID));
      if (reply.err) co_return reply.err;
      if (!reply.value) co_return errs::ErrMissingCert;
      metrics::CountSecret(metrics::Secret::CertificateIssued);
      auto pk = TextOf(*reply.value, "private_key");
      if (!pk) co_return errs::ErrMissingCert;
      c = CertRecord{};
      c.Key = *pk;
      if (errs::Error err = SetNativeKeysCached(c)) co_return err;
    }
    auto sn = TextOf(*reply.value, "serial_number");
    if (!sn) co_return errs::ErrMissingCert;
    c.Serial = *sn;
    FetchedCert f = co_await fetchCert(signing_mount, c.Serial);
    if (f.err) co_return f.err;
    c.Certificate = std::move(f.cert);
    c.Root = std::move(f.root);
    c.Issuers = std::move(f.issuers);
  } else if (c.Root.empty() || !c.Issuers || c.Issuers->empty()) {
    FetchedCert f = co_await fetchCert(cert_mount, c.Serial);
    if (f.err) co_return f.err;
    c.Root = std::move(f.root);
    c.Issuers = std::move(f.issuers);
  }
  if (c.Issuers && c.Issuers->empty()) c.Issuers.reset();
  if (errs::Error err = co_await setNativeCert(&c)) co_return err;
  rec->Cert = c;
  if (!issue) {
    if (!moved_to) co_return nullptr;
    // Recorded, so that the next request reads the certificate from there at once.
    rec->lockAddChange(kX509MountKey, *moved_to, stored_mount);
    co_return co_await update(rec);
  }
  // Stored at once, so that a failure of another filler does not lose the certificate. The
  // mount is recorded with the serial: a renewal may be signed by another realm's engine.
  rec->lockAddChange(kX509SerialKey, c.Serial, stored_serial);
  if (!csr) rec->lockAddChange(kX509KeyKey, c.Key, stored_key);
  rec->lockAddChange(kX509MountKey, signing_mount, stored_mount);
  co_return co_await update(rec);
}

base::Task<errs::Result<std::optional<std::pair<std::string, Loader::FetchedCert>>>>
Loader::findCertElsewhere(Minion* rec, std::string serial, std::string tried) {
  using Out = errs::Result<std::optional<std::pair<std::string, FetchedCert>>>;
  auto [realm_roles, err] = co_await client_->GetPkiRealmRoles(std::nullopt);
  if (err) co_return Out{std::nullopt, err};
  for (const auto& [other, roles] : realm_roles) {
    std::string mount = "pki_" + other;
    if (mount == tried) continue;
    // An engine that cannot be read (missing, denied) does not hold it for this purpose.
    FetchedCert f = co_await fetchCert(mount, serial);
    if (f.err) continue;
    client_->Log()->Info(
        "datasources.vault.Minion.fillCert: The certificate with serial '%v' of minion '%v' "
        "is in '%v'; reading it from there.",
        serial, rec->ID, mount);
    co_return Out{std::make_pair(mount, std::move(f)), nullptr};
  }
  co_return Out{std::nullopt, nullptr};
}

// ---- values another writer stored first ---------------------------------------------------

base::ErrTask Loader::adopt(Minion* rec, ValueMap stored, json current) {
  bool cert_changed = false;
  for (const auto& [k, v] : stored) {
    if (k == kRootPasswordKey) {
      if (!v.is_string()) co_return NotText(k, rec->secretPath);
      rec->RootPassword = v.get<std::string>();
    } else if (k == kMinionKeyKey) {
      if (!v.is_string()) co_return NotText(k, rec->secretPath);
      SaltKeypair kp;
      kp.Private.Text = TrimSpace(v.get<std::string>());
      auto [pub, err] = PemPublicCached(kp.Private);
      if (err) co_return err;
      kp.Public = std::move(pub);
      rec->SaltKeys = std::move(kp);
    } else if (k == kX509SerialKey || k == kX509KeyKey || k == kX509MountKey) {
      cert_changed = true;
    } else {
      // A role password: it belongs to the role whose role secrets name the key.
      for (const auto& role : rec->roles) {
        auto it = client_->pwspec.find(role);
        if (it != client_->pwspec.end() && it->second.count(k)) rec->lockAddRoleVal(role, k, v);
      }
    }
  }
  if (!cert_changed) co_return nullptr;
  auto sit = current.find(kX509SerialKey);
  auto kit = current.find(kX509KeyKey);
  if (sit == current.end() || !sit->is_string()) co_return NotText(kX509SerialKey, rec->secretPath);
  if (kit == current.end() || !kit->is_string()) co_return NotText(kX509KeyKey, rec->secretPath);
  CertRecord c;
  c.Serial = sit->get<std::string>();
  c.Key = kit->get<std::string>();
  if (errs::Error err = SetNativeKeysCached(c)) co_return err;
  std::string mount = "pki_" + rec->realm;
  if (auto mit = current.find(kX509MountKey);
      mit != current.end() && mit->is_string() && !mit->get<std::string>().empty()) {
    mount = mit->get<std::string>();
  }
  FetchedCert f = co_await fetchCert(mount, c.Serial);
  if (f.err) co_return f.err;
  c.Certificate = std::move(f.cert);
  c.Root = std::move(f.root);
  if (!f.issuers.empty()) c.Issuers = std::move(f.issuers);
  if (errs::Error err = co_await setNativeCert(&c)) co_return err;
  rec->Cert = std::move(c);
  co_return nullptr;
}

}  // namespace pillarwell::datasources::vault
