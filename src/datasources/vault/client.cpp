#include "datasources/vault/client.hpp"

namespace pillarwell::datasources::vault {

namespace {

// The configured text of the role secret that failed to convert.
std::string RawOf(const errs::Error& err) {
  if (const auto* pe = errs::As<pwgen::PwSpecError>(err)) return pe->Value;
  return {};
}

}  // namespace

base::ErrTask Client::Cleanup() {
  auto log = Log();
  log->Debug("datasources.vault.Client.Cleanup: Performing cleanup/setup on nested vaultapp.Client.");
  if (errs::Error err = co_await vaultapp::Client::Setup()) {
    log->Err(
        "datasources.vault.Client.Cleanup: Received error performing cleanup on nested "
        "vaultapp.Client: %v",
        err);
    co_return err;
  }
  log->Debug("datasources.vault.Client.Cleanup: Nested vaultapp.Client cleanup complete.");
  if (!PwSpecRaw.empty()) {
    log->Debug("datasources.vault.Client.Cleanup: Parsing Vault.PwSpecRaw.");
    auto [specs, err] = pwgen::ParsePwSpec(PwSpecRaw);
    if (err) {
      log->Err(
          "datasources.vault.Client.Cleanup: Received error from Vault Cleanup when converting "
          "a raw pwspec ('%v') to native: %v",
          RawOf(err), err);
      co_return err;
    }
    pwspec = std::move(specs);
    // The role secrets are not secret themselves (role names and password rules).
    log->Debug("datasources.vault.Client.Cleanup: Parsed Vault.PwSpecRaw (%#v) to Vault.pwspec:\n%v",
               base::gofmt::Arg::Custom(FormatRaw(), FormatRaw(), "vault.PwSpec"),
               pwgen::FormatRoleSpecs(pwspec));
  }
  co_return nullptr;
}

std::string Client::FormatRaw() const {
  std::string out = "vault.PwSpec{";
  bool first = true;
  for (const auto& [k, v] : PwSpecRaw) {
    if (!first) out += ", ";
    first = false;
    out += base::gofmt::Format("%#v:%#v", k, v);
  }
  return out + "}";
}

base::ErrTask Client::Setup() {
  auto log = Log();
  log->Debug("datasources.vault.Client.Setup: Initializing Vault handler.");
  if (errs::Error err = co_await vaultapp::Client::Setup()) {
    log->Err("datasources.vault.Client.Setup: Received error when setting up Vault client: %v",
             err);
    co_return err;
  }
  engine.emplace(GetMountKvV2(MountPoint));
  log->Info("datasources.vault.Client.Setup: Successfully set up Vault data source.");
  co_return nullptr;
}

}  // namespace pillarwell::datasources::vault
