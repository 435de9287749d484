// Client data operations: plain paths, KV version 2 secrets, recursive reads, PKI
// certificates, private keys and realms.
#include <algorithm>
#include <mutex>

#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "errs/result.hpp"
#include "multierr/multi_error.hpp"
#include "vaultapp/client.hpp"
#include "vaultapp/client_state.hpp"
#include "vaultapp/errors.hpp"
#include "vaultapp/realm.hpp"

namespace pillarwell::vaultapp {
namespace {

using base::gofmt::Errorf;
using nlohmann::json;

// "/" + mount + "/" + path without its leading slashes.
std::string PlainPath(const std::string& mount, const std::string& path) {
  size_t i = path.find_first_not_of('/');
  return "/" + mount + "/" + (i == std::string::npos ? std::string() : path.substr(i));
}

std::string JoinKeys(const json& data) {
  std::string out;
  if (!data.is_object()) return out;
  for (auto it = data.begin(); it != data.end(); ++it) {
    if (!out.empty()) out += ",";
    out += it.key();
  }
  return out;
}

// The entries of a list reply's "keys"; an entry that is not text is an error.
errs::Result<std::vector<std::string>> Keys(const Secret& s, const std::string& path) {
  std::vector<std::string> out;
  const json* keys = s.Get("keys");
  if (!keys || keys->is_null()) return {out, nullptr};
  if (!keys->is_array()) return {out, Errorf("list of '%v': \"keys\" is not a list", path)};
  for (const auto& k : *keys) {
    if (!k.is_string())
      return {{}, Errorf("list of '%v': an entry is not text: %s", path, k.dump())};
    out.push_back(k.get<std::string>());
  }
  return {out, nullptr};
}

// Parses one PEM certificate text.
errs::Result<base::crypto::X509Ptr> PemCert(std::string_view text, bool* no_pem) {
  *no_pem = false;
  auto block = base::crypto::DecodePem(text);
  if (!block) {
    *no_pem = true;
    return {nullptr, ErrNoPem};
  }
  auto [cert, err] = base::crypto::ParseCertificate(block->bytes);
  return {std::move(cert), std::move(err)};
}

}  // namespace

KvV2 Client::GetMountKvV2(std::string mount) {
  st_->Log().Debug("vaultapp.Client.GetMountKvV2: Fetching mount '%v'.", mount);
  return KvV2(st_->handler, std::move(mount));
}

asio::awaitable<ListResult> Client::List(std::string mount, std::string path) {
  auto st = st_;
  auto& log = st->Log();
  std::string plain = PlainPath(mount, path);
  log.Debug("vaultapp.Client.List: Listing contents of '%v'.", plain);
  std::shared_ptr<Handler> h = st->handler;
  // (No co_await inside a conditional expression: GCC 12 destroys its temporaries early.)
  SecretResult r{std::nullopt, ErrNotSetup};
  if (h) r = co_await h->List(plain);
  if (r.err) {
    log.Err("vaultapp.Client.List: Received error when listing '%v': %v", plain, r.err);
    co_return ListResult{{}, {}, r.err};
  }
  if (!r.value) co_return ListResult{{}, {}, ErrNoPath};
  auto [keys, kerr] = Keys(*r.value, plain);
  if (kerr) {
    log.Err("vaultapp.Client.List: Received error when listing '%v': %v", plain, kerr);
    co_return ListResult{{}, {}, kerr};
  }
  ListResult out;
  for (auto& k : keys) {
    if (!k.empty() && k.back() == '/') {
      k.pop_back();
      out.folders.push_back(std::move(k));
    } else {
      out.secrets.push_back(std::move(k));
    }
  }
  co_return out;
}

asio::awaitable<SecretResult> Client::Read(std::string mount, std::string path) {
  auto st = st_;
  auto& log = st->Log();
  std::string plain = PlainPath(mount, path);
  log.Debug("vaultapp.Client.Read: Reading data from '%v'.", plain);
  std::shared_ptr<Handler> h = st->handler;
  SecretResult r{std::nullopt, ErrNotSetup};
  if (h) r = co_await h->Read(plain);
  if (r.err) log.Err("vaultapp.Client.Read: Received error reading from '%v': %v", plain, r.err);
  co_return r;
}

asio::awaitable<SecretResult> Client::Write(std::string mount, std::string path, json data) {
  auto st = st_;
  auto& log = st->Log();
  std::string plain = PlainPath(mount, path);
  log.Debug("vaultapp.Client.Write: Writing data with %v keys to '%v'.",
            static_cast<int64_t>(data.is_object() ? data.size() : 0), plain);
  std::shared_ptr<Handler> h = st->handler;
  if (!data.is_object()) data = json::object();
  SecretResult r{std::nullopt, ErrNotSetup};
  if (h) r = co_await h->Write(plain, std::move(data));
  if (r.err) log.Err("vaultapp.Client.Write: Received error writing to '%v': %v", plain, r.err);
  co_return r;
}

asio::awaitable<errs::Result<KVSecret>> Client::GetSecret(std::string mount, std::string path) {
  using Out = errs::Result<KVSecret>;
  auto st = st_;
  if (errs::Error err = co_await Setup()) {
    st->Log().Err(
        "vault.Client.GetSecret: Encountered error when performing Setup for '%v' as '%v': %v",
        path, mount, err);
    co_return Out{KVSecret{}, err};
  }
  KvV2 kv(st->handler, mount);
  auto [secret, err] = co_await kv.Get(path);
  if (err) {
    // A deleted or destroyed latest version has no values to give: for these generic
    // operations it is missing like a path that never existed.
    if (isNotFoundErr(err) || errs::Is(err, ErrSecretDeleted))
      co_return Out{KVSecret{}, ErrNoSecret};
    st->Log().Err("vaultapp.Client.GetSecret: Error when attempting to get '%v' at mount '%v': %v",
                  path, mount, err);
    co_return Out{KVSecret{}, err};
  }
  co_return Out{std::move(secret), nullptr};
}

asio::awaitable<errs::Result<json>> Client::GetSecretMap(std::string mount, std::string path) {
  using Out = errs::Result<json>;
  auto st = st_;
  auto [secret, err] = co_await GetSecret(mount, path);
  if (err) {
    st->Log().Err(
        "vault.Client.GetSecretMap: Encountered error when fetching secret '%v' at mount '%v': %v",
        path, mount, err);
    co_return Out{json(), err};
  }
  co_return Out{std::move(secret.Data), nullptr};
}

asio::awaitable<errs::Result<base::crypto::PKeyPtr>> Client::GetPrivKey(std::string mount,
                                                                        std::string path,
                                                                        std::string key) {
  using Out = errs::Result<base::crypto::PKeyPtr>;
  auto st = st_;
  auto& log = st->Log();
  auto [data, err] = co_await GetSecretMap(mount, path);
  if (err) {
    log.Err(
        "vault.Client.GetPrivKey: Encountered error when fetching secret '%v' at mount '%v': %v",
        path, mount, err);
    co_return Out{nullptr, err};
  }
  auto it = data.is_object() ? data.find(key) : data.end();
  errs::Error key_err;
  if (!data.is_object() || it == data.end()) {
    key_err = ErrNoKey;
  } else if (!it->is_string()) {
    key_err = errs::Error::Wrap(ErrNoKey, ErrNoKey.Message() + ": the value is not text");
  }
  if (key_err) {
    log.Err(
        "vault.Client.GetPrivKey: Encountered error when extracting key '%v' from secret '%v' at "
        "mount '%v': %v",
        key, path, mount, key_err);
    co_return Out{nullptr, key_err};
  }
  auto block = base::crypto::DecodePem(it->get_ref<const std::string&>());
  errs::Error pem_err;
  base::crypto::PKeyPtr pkey;
  if (!block) {
    pem_err = ErrNoPem;
  } else {
    auto [parsed, err] = base::crypto::ParsePkcs1PrivateKey(block->bytes);
    pkey = std::move(parsed);
    pem_err = err;
  }
  if (pem_err) {
    log.Err(
        "vault.Client.GetPrivKey: Encountered error when decoding PEM for key '%v' from secret "
        "'%v' at mount '%v': %v",
        key, path, mount, pem_err);
    co_return Out{nullptr, pem_err};
  }
  co_return Out{std::move(pkey), nullptr};
}

asio::awaitable<errs::Error> Client::WriteSecret(std::string mount, std::string path, json data) {
  auto st = st_;
  auto& log = st->Log();
  std::string keys = JoinKeys(data);
  KvV2 kv(st->handler, mount);
  auto [secret, err] = co_await kv.Put(path, std::move(data));
  if (err) {
    log.Err(
        "vaultapp.Client.WriteSecret: Error when trying to write to '%v' on mount '%v' with keys "
        "'%v': %v",
        path, mount, keys, err);
  } else {
    log.Debug("vaultapp.Client.WriteSecret: Wrote to '%v' on mount '%v' with keys '%v'.", path,
              mount, keys);
  }
  co_return err;
}

asio::awaitable<errs::Error> Client::UpdateSecret(std::string mount, std::string path,
                                                  std::string key, json value) {
  json data = json::object();
  data[key] = std::move(value);
  co_return co_await patchOrWrite(std::move(mount), std::move(path), std::move(data),
                                  std::move(key));
}

asio::awaitable<errs::Error> Client::UpdateSecretMap(std::string mount, std::string path,
                                                     json data) {
  if (!data.is_object()) data = json::object();
  co_return co_await patchOrWrite(std::move(mount), std::move(path), std::move(data), std::nullopt);
}

asio::awaitable<errs::Error> Client::patchOrWrite(std::string mount, std::string path, json data,
                                                  std::optional<std::string> key) {
  auto st = st_;
  auto& log = st->Log();
  const char* op = key ? "UpdateSecret" : "UpdateSecretMap";
  KvV2 kv(st->handler, mount);
  auto [existing, rerr] = co_await kv.Get(path);
  // Generic helper: a deleted latest version is written afresh like a missing secret.
  const bool missing = isNotFoundErr(rerr) || errs::Is(rerr, ErrSecretDeleted);
  if (rerr && !missing) {
    log.Err(
        "vaultapp.Client.%s: Confirmed error occurred when updating secret '%v' at mount '%v': "
        "%v",
        op, path, mount, rerr);
    co_return rerr;
  }
  if (rerr) {
    if (errs::Error err = co_await WriteSecret(mount, path, data)) {
      if (key) {
        log.Err(
            "vaultapp.Client.UpdateSecret: Error when creating key '%v' at new path '%v' on "
            "mount '%v': %v",
            *key, path, mount, err);
      } else {
        log.Err("vaultapp.Client.UpdateSecretMap: Error when creating path '%v' on mount '%v': %v",
                path, mount, err);
      }
      co_return err;
    }
  }
  auto [patched, perr] = co_await kv.Patch(path, data);
  if (perr && key) {
    log.Err(
        "vaultapp.Client.UpdateSecret: Error when trying to patch '%v' at '%v' on mount '%v': %v",
        *key, path, mount, perr);
  } else if (perr) {
    log.Err(
        "vaultapp.Client.UpdateSecretMap: Error when trying to patch path '%v' on mount '%v': %v",
        path, mount, perr);
  } else if (key) {
    log.Debug("vaultapp.Client.UpdateSecret: Data for '%v' patched to '%v' on mount '%v'.", *key,
              path, mount);
  } else {
    log.Debug("vaultapp.Client.UpdateSecretMap: Data patched for path '%v' on mount '%v'.", path,
              mount);
  }
  co_return perr;
}

asio::awaitable<errs::Result<std::optional<RecursedSecret>>> Client::ReadRecursive(
    std::string mount, std::string path) {
  using Out = errs::Result<std::optional<RecursedSecret>>;
  auto st = st_;
  auto& log = st->Log();
  log.Debug("vaultapp.Client.ReadRecursive: Reading data from '%s' on mount '%s'.", path, mount);
  auto out = std::make_shared<RecursedSecret>();
  auto mu = std::make_shared<std::mutex>();
  if (errs::Error err = co_await recurseList(out, mu, mount, path, true, true)) {
    log.Err("vaultapp.Client.ReadRecursive: Received error recursing '%s:%s: %v", mount, path, err);
    co_return Out{std::nullopt, err};
  }
  log.Debug("vaultapp.Client.ReadRecursive: Finished reading mount '%s' path '%s'.", mount, path);
  if (out->empty()) co_return Out{std::nullopt, nullptr};
  co_return Out{std::move(*out), nullptr};
}

asio::awaitable<errs::Error> Client::recurseList(std::shared_ptr<RecursedSecret> out,
                                                 std::shared_ptr<std::mutex> mu, std::string mount,
                                                 std::string path, bool read, bool list) {
  auto st = st_;
  auto& log = st->Log();
  log.Debug("vaultapp.Client.recurseList: Recursing to mount '%s' path '%s'", mount, path);
  if (!out || !mu) co_return ErrNilVals;
  // A KV path may be a secret and a folder at once: the root is read and listed together;
  // below it the listing says which names are secrets ("x") and which folders ("x/").
  // The listing starts first: the reads of what it finds depend on it.
  if (read && list) {
    std::vector<base::ErrTask> both;
    both.push_back(recurseList(out, mu, mount, path, false, true));
    both.push_back(recurseList(out, mu, mount, path, true, false));
    errs::Error err = co_await base::FanOut(std::move(both));
    // One failing half is that half's error, not one nested a level deeper.
    if (const auto* m = errs::As<multierr::MultiError>(err); m && m->Count() == 1) {
      co_return m->Errors().front();
    }
    co_return err;
  }
  if (read) {
    auto [secret, err] = co_await GetSecret(mount, path);
    if (!err) {
      {
        std::lock_guard lock(*mu);
        (*out)[path] = std::move(secret);
      }
      log.Debug("vaultapp.Client.recurseList: '%s:%s' is a secret.", mount, path);
      co_return nullptr;
    }
    if (err != ErrNoSecret && err != ErrNoPath && !isNotFoundErr(err)) {
      log.Err("vaultapp.Client.recurseList: Could not read '%s:%s': %v", mount, path, err);
      co_return err;
    }
    log.Debug("vaultapp.Client.recurseList: '%s:%s' not a secret.", mount, path);
    co_return nullptr;
  }
  ListResult listed = co_await List(mount, JoinPath("metadata", path));
  if (listed.err) {
    if (listed.err == ErrNoPath || listed.err == ErrNoSecret || isNotFoundErr(listed.err)) {
      co_return nullptr;
    }
    log.Err("vaultapp.Client.recurseList: Could not list '%s:%s': %v", mount, path, listed.err);
    co_return listed.err;
  }
  if (listed.secrets.empty() && listed.folders.empty()) {
    log.Debug("vaultapp.Client.recurseList: No secrets or subdirectories at '%s:%s'.", mount, path);
    co_return nullptr;
  }
  std::vector<base::ErrTask> tasks;
  tasks.reserve(listed.secrets.size() + listed.folders.size());
  for (const auto& child : listed.secrets) {
    tasks.push_back(recurseList(out, mu, mount, JoinPath(path, child), true, false));
  }
  for (const auto& child : listed.folders) {
    tasks.push_back(recurseList(out, mu, mount, JoinPath(path, child), false, true));
  }
  errs::Error ferr = co_await base::FanOut(std::move(tasks));
  log.Debug("vaultapp.Client.recurseList: Finished recursing mount '%s' path '%s'.", mount, path);
  co_return ferr;
}

asio::awaitable<errs::Result<Cert>> Client::GetCerts(std::string serial, std::string mount) {
  using Out = errs::Result<Cert>;
  auto st = st_;
  auto& log = st->Log();
  std::shared_ptr<Handler> h = st->handler;
  if (!h) co_return Out{Cert{}, ErrNotSetup};

  SecretResult r = co_await h->Read(PlainPath(mount, "cert/" + serial));
  if (r.err) {
    errs::Error err = isNotFoundErr(r.err) ? ErrNoCert : r.err;
    log.Err(
        "vaultapp.Client.GetCerts: Encountered error when looking up certificate '%v' at '%v': %v",
        serial, mount, err);
    co_return Out{Cert{}, err};
  }
  if (!r.value) co_return Out{Cert{}, ErrNoCert};
  const json* pem = r.value->Get("certificate");
  if (!pem || !pem->is_string()) {
    errs::Error err = (!pem || pem->is_null())
                          ? ErrNoCertData
                          : errs::Error::Wrap(ErrNoCertData, ErrNoCertData.Message() +
                                                                 ": \"certificate\" is not text");
    log.Err(
        "vaultapp.Client.GetCerts: Encountered error when looking up certificate '%v' at '%v': %v",
        serial, mount, err);
    co_return Out{Cert{}, err};
  }
  Cert out;
  bool no_pem = false;
  auto [leaf, lerr] = PemCert(pem->get_ref<const std::string&>(), &no_pem);
  if (lerr) {
    if (no_pem) {
      log.Err(
          "vaultapp.Client.GetCerts: Encountered error when decoding PEM for certificate '%v' at "
          "'%v': %v",
          serial, mount, lerr);
    } else {
      log.Err(
          "vaultapp.Client.GetCerts: Encountered error when parsing certificate '%v' at '%v': %v",
          serial, mount, lerr);
    }
    co_return Out{Cert{}, lerr};
  }
  out.Cert = leaf;

  SecretResult cr = co_await h->Read(PlainPath(mount, "cert/ca_chain"));
  if (cr.err) {
    errs::Error err = isNotFoundErr(cr.err) ? ErrNoIssuers : cr.err;
    log.Err(
        "vaultapp.Client.GetCerts: Encountered error when fetching ca_chain for '%v' at '%v': %v",
        serial, mount, err);
    co_return Out{Cert{}, err};
  }
  const json* chain = cr.value ? cr.value->Get("certificate") : nullptr;
  if (!chain || !chain->is_string()) {
    log.Err(
        "vaultapp.Client.GetCerts: Encountered error when fetching ca_chain for '%v' at '%v': %v",
        serial, mount, ErrNoIssuersData);
    co_return Out{Cert{}, ErrNoIssuersData};
  }
  // Cut after every end marker; the marker stays with the piece before the cut.
  static constexpr std::string_view kEnd = "\n-----END CERTIFICATE-----\n";
  std::string text(base::TrimSpace(chain->get_ref<const std::string&>()));
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t at; (at = text.find(kEnd, start)) != std::string::npos;) {
    pieces.push_back(text.substr(start, at + kEnd.size() - start));
    start = at + kEnd.size();
  }
  pieces.push_back(text.substr(start));

  auto [root, rerr] = PemCert(pieces.back(), &no_pem);
  if (rerr) {
    errs::Error err = no_pem ? ErrNoRoot : rerr;
    log.Err("vaultapp.Client.GetCerts: Encountered error when parsing root for '%v' at '%v': %v",
            serial, mount, err);
    co_return Out{Cert{}, err};
  }
  out.Root = root;
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    auto [issuer, ierr] = PemCert(std::string(base::TrimSpace(pieces[i])), &no_pem);
    if (ierr) {
      if (no_pem) {
        log.Err(
            "vaultapp.Client.GetCerts: Encountered error when decoding PEM for intermediate #%v "
            "for "
            "'%v' at '%v': %v",
            static_cast<int64_t>(i + 1), serial, mount, ErrNoIssuers);
      } else {
        log.Err(
            "vaultapp.Client.GetCerts: Encountered error when parsing intermediate #%v for '%v' at "
            "'%v': %v",
            static_cast<int64_t>(i + 1), serial, mount, ierr);
      }
      co_return Out{Cert{}, ErrNoIssuers};
    }
    out.Issuers.push_back(issuer);
  }
  out.TrustChain = out.Issuers;
  out.TrustChain.push_back(out.Root);
  out.ValidateChain = {out.Cert};
  out.ValidateChain.insert(out.ValidateChain.end(), out.Issuers.begin(), out.Issuers.end());
  out.FullChain = {out.Cert};
  out.FullChain.insert(out.FullChain.end(), out.TrustChain.begin(), out.TrustChain.end());
  co_return Out{std::move(out), nullptr};
}

asio::awaitable<errs::Result<std::vector<std::string>>> Client::GetRealms(std::string mount) {
  using Out = errs::Result<std::vector<std::string>>;
  auto st = st_;
  auto& log = st->Log();
  if (base::IsBlank(mount)) mount = kDefaultRealmMount;
  std::string path = "/" + mount + "/metadata/minion";
  log.Debug("vaultapp.Client.GetRealms: Getting realms from mount '%v'.", mount);
  std::shared_ptr<Handler> h = st->handler;
  SecretResult r{std::nullopt, ErrNotSetup};
  if (h) r = co_await h->List(path);
  if (r.err) {
    log.Err("vaultapp.Client.GetRealms: Received error when listing '%v': %v", path, r.err);
    co_return Out{{}, r.err};
  }
  if (!r.value || !r.value->Get("keys") || r.value->Get("keys")->is_null()) {
    log.Err("vaultapp.Client.GetRealms: Received error when finding realms at '%v': %v", path,
            ErrNoRealms);
    co_return Out{{}, ErrNoRealms};
  }
  auto [keys, kerr] = Keys(*r.value, path);
  if (kerr) {
    log.Err("vaultapp.Client.GetRealms: Received error when listing '%v': %v", path, kerr);
    co_return Out{{}, kerr};
  }
  if (keys.empty()) {
    log.Err("vaultapp.Client.GetRealms: Received error when checking realms at '%v': %v", path,
            ErrNoRealms);
    co_return Out{{}, ErrNoRealms};
  }
  std::string joined;
  for (auto& k : keys) {
    if (!k.empty() && k.back() == '/') k.pop_back();
    if (!joined.empty()) joined += "\n\t";
    joined += k;
  }
  log.Debug("vaultapp.Client.GetRealms: Fetched realms at '%v':\n\t%v", path, joined);
  co_return Out{std::move(keys), nullptr};
}

asio::awaitable<RealmResult> Client::GetRealmFromFqdn(std::string fqdn, std::string suffix,
                                                      std::string fallback, std::string mount) {
  auto st = st_;
  auto& log = st->Log();
  log.Debug(
      "vaultapp.Client.GetRealmFromFqdn: Parsing Vault realm from FQDN '%v' with stripSuffix '%v' "
      "and fallback '%v'.",
      fqdn, suffix, fallback);
  RealmCandidate c = DeriveRealmCandidate(fqdn, suffix);
  if (c.kind == RealmCandidate::Kind::kNoHostLabel) {
    log.Warning(
        "vaultapp.Client.GetRealmFromFqdn: The FQDN '%v', when normalized, does not seem to have a "
        "host label. The realm was set to the fallback '%v'.",
        fqdn, fallback);
    co_return RealmResult{fallback, false, nullptr};
  }
  if (c.kind == RealmCandidate::Kind::kNoRealm) {
    log.Warning(
        "vaultapp.Client.GetRealmFromFqdn: The FQDN '%v', when normalized, does not seem to have a "
        "realm. The realm was set to the fallback '%v'.",
        fqdn, fallback);
    co_return RealmResult{fallback, false, nullptr};
  }
  auto [realms, err] = co_await GetRealms(mount);
  if (err) {
    log.Err(
        "vaultapp.Client.GetRealmFromFqdn: Received error when parsing realm from FQDN '%v': %v",
        fqdn, err);
    co_return RealmResult{c.realm, false, err};
  }
  if (std::find(realms.begin(), realms.end(), c.realm) != realms.end()) {
    log.Info("vaultapp.Client.GetRealmFromFqdn: Found a matching realm ('%v') for FQDN '%v'.",
             c.realm, fqdn);
    co_return RealmResult{c.realm, true, nullptr};
  }
  log.Warning(
      "vaultapp.Client.GetRealmFromFqdn: No valid realm was found for FQDN '%v', so the fallback "
      "'%v' was used.",
      fqdn, fallback);
  co_return RealmResult{fallback, false, nullptr};
}

}  // namespace pillarwell::vaultapp
