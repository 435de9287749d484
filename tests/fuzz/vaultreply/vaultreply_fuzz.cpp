// Arbitrary text as a Vault answer body, read the way the client reads it.
//
// ParseSecret gives no reply for a blank body, an error, or a secret; from a secret the
// renewable flag, the token timing, the KV version metadata and the CA chain are read
// (each either fails with its error or gives a value). A timing read from a lookup has
// an expiry that prints and reads back to the same instant, and renews no later than it
// expires. ResponseError::FromReply always gives Vault's error text for the body (one
// "* " line per message, or the raw body cut at 4 KiB). RFC 3339 texts read back from
// their printed form. No exception escapes any of them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "datasources/vault/cert.hpp"
#include "errs/error.hpp"
#include "vaultapp/errors.hpp"
#include "vaultapp/go_time.hpp"
#include "vaultapp/kv_v2.hpp"
#include "vaultapp/response_error.hpp"
#include "vaultapp/secret.hpp"
#include "vaultapp/token_timing.hpp"

using namespace pillarwell;
using namespace pillarwell::vaultapp;

namespace {

// Stops with the line of the property that failed (never prints the input: it may hold a
// token or a key).
#define Check(ok) CheckAt((ok), __LINE__)
void CheckAt(bool ok, int line) {
  if (ok) return;
  std::fprintf(stderr, "property at line %d failed\n", line);
  std::abort();
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

void CheckTime(std::string_view text) {
  auto [t, err] = ParseRfc3339(text);
  if (err) return;
  const std::string printed = FormatRfc3339Nano(t);
  auto [again, err2] = ParseRfc3339(printed);
  Check(!err2 && again == t);
  Check(!FormatTime(t).empty());
}

void CheckChainText(std::string_view text) {
  auto parts = datasources::vault::SplitChain(text);
  if (parts.err) {
    Check(parts.err == errs::ErrMissingCert);
    return;
  }
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  auto ends = [&](std::string_view s) {
    return s.size() >= kEnd.size() && s.substr(s.size() - kEnd.size()) == kEnd;
  };
  Check(ends(parts.root) && !parts.issuers.empty());
  for (const auto& i : parts.issuers) Check(ends(i));
}

void CheckChain(const nlohmann::json* v) {
  if (v != nullptr && v->is_string()) CheckChainText(v->get_ref<const std::string&>());
}

void CheckSecret(const std::optional<Secret>& s) {
  auto [renewable, rerr] = TokenIsRenewable(s);
  if (rerr) Check(!renewable);

  auto [timing, terr] = getExpires(s, 2.0 / 3.0);
  if (terr) {
    Check(!timing.expires && !timing.renewAfter && timing.ttl.count() == 0);
  } else {
    Check(timing.expires && timing.renewAfter);
    if (timing.ttl.count() >= 0) Check(*timing.renewAfter <= *timing.expires);
    CheckTime(FormatRfc3339Nano(*timing.expires));
    (void)RenewDue(timing, *timing.expires);
    (void)RenewIncrement(timing);
    (void)FormatDuration(timing.ttl);
  }
  if (!s) return;
  if (const auto* e = s->Get("expire_time"); e && e->is_string()) {
    CheckTime(e->get_ref<const std::string&>());
  }
  (void)ParseVersionMetadata(s->Data);
  if (const auto* md = s->Get("metadata")) (void)ParseVersionMetadata(*md);
  CheckChain(s->Get("ca_chain"));
  CheckChain(s->Get("certificate"));
  CheckChain(s->Get("issuing_ca"));
}

void CheckResponseError(const std::string& body, int status) {
  errs::Error err = ResponseError::FromReply("GET", "http://127.0.0.1:8200/v1/x", status, body);
  Check(static_cast<bool>(err));
  const auto* re = err.As<ResponseError>();
  Check(re != nullptr && re->StatusCode == status);
  const std::string msg = err.Message();
  const std::string head =
      "Error making API request.\n\nURL: GET http://127.0.0.1:8200/v1/x\nCode: " +
      std::to_string(status) + ". ";
  Check(StartsWith(msg, head));
  if (re->RawError) {
    Check(re->Errors.size() == 1 && re->Errors[0].size() <= 4096 &&
          StartsWith(body, re->Errors[0]));
    Check(msg == head + "Raw Message:\n\n" + re->Errors[0]);
  } else {
    Check(StartsWith(msg, head + "Errors:\n\n"));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  auto [secret, err] = ParseSecret(body);
  if (err) Check(!secret);
  if (!err) CheckSecret(secret);
  CheckResponseError(body, 400 + static_cast<int>(size % 200));
  if (size <= 64) CheckTime(body);
  CheckChainText(body);

  // KV metadata and chains given as bare documents (the "data" of a metadata read).
  auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_discarded()) (void)ParseVersionMetadata(doc);
  return 0;
}
