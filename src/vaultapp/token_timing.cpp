/*
 * Turns a token lookup into an expiry, a lifetime and a renewal instant, then answers from these
 * whether renewal is due and how many seconds to request. getExpires checks the expiry first, so a
 * reply lacking both values reports ErrInvalidExpiry. RenewDue and RenewIncrement read nothing but
 * the TokenTiming passed in.
 */
#include "vaultapp/token_timing.hpp"

#include <cmath>
#include <cstdlib>
#include <string>

#include "base/gofmt.hpp"
#include "errs/result.hpp"
#include "vaultapp/errors.hpp"

namespace pillarwell::vaultapp {

using base::gofmt::Errorf;
using nlohmann::json;

errs::Result<TokenTiming> getExpires(const std::optional<Secret>& lookup, double ratio) {
  const json* exp = lookup ? lookup->Get("expire_time") : nullptr;
  // A null expiry (a token that never expires) is as good as none.
  if (!exp || exp->is_null()) return {TokenTiming{}, ErrInvalidExpiry};
  if (!exp->is_string()) {
    return {TokenTiming{},
            errs::Error::Wrap(ErrInvalidExpiry,
                              ErrInvalidExpiry.Message() + ": \"expire_time\" is not text")};
  }
  const std::string& text = exp->get_ref<const std::string&>();
  // The expiry must be one line of text (an optional quote, the text, an optional quote).
  if (text.find('\n') != std::string::npos) return {TokenTiming{}, ErrInvalidExpiry};
  auto [expires, perr] = ParseRfc3339(text);
  if (perr) return {TokenTiming{}, perr};

  const json* ttl = lookup->Get("creation_ttl");
  if (!ttl || ttl->is_null()) return {TokenTiming{}, ErrInvalidTtl};
  double secs = 0;
  if (ttl->is_number()) {
    secs = ttl->get<double>();
  } else if (ttl->is_string()) {
    const std::string& s = ttl->get_ref<const std::string&>();
    char* end = nullptr;
    secs = std::strtod(s.c_str(), &end);
    // strtod stops at the first character it cannot use, so "60m" is refused because the stop is
    // not the end of the text. The finite test turns away "inf" and "nan".
    if (s.empty() || end != s.c_str() + s.size() || !std::isfinite(secs)) {
      return {TokenTiming{}, Errorf("time: invalid duration %#v", s + "s")};
    }
  } else {
    return {TokenTiming{}, Errorf("time: invalid duration %#v", ttl->dump() + "s")};
  }
  // Durations are counted in nanoseconds (about 292 years at most).
  if (std::fabs(secs) > 9.2e9)
    return {TokenTiming{}, Errorf("time: invalid duration %#v", ttl->dump() + "s")};
  TokenTiming t;
  t.expires = expires;
  // The bound above keeps the product inside int64_t: 9.2e9 seconds make 9.2e18 nanoseconds, and
  // the limit is about 9.22e18.
  t.ttl = std::chrono::nanoseconds(static_cast<int64_t>(secs * 1e9));
  auto ttl_secs = std::chrono::duration<double>(t.ttl).count();
  // A larger ratio renews earlier. With 5 seconds and 0.5 the product 2.5 is cut to 2, so renewal
  // starts after two seconds before expiry.
  t.renewAfter = expires - std::chrono::seconds(static_cast<int64_t>(ttl_secs * ratio));
  return {t, nullptr};
}

bool RenewDue(const TokenTiming& t, TimePoint now) { return !t.renewAfter || now > *t.renewAfter; }

int64_t RenewIncrement(const TokenTiming& t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.ttl).count();
}

}  // namespace pillarwell::vaultapp
