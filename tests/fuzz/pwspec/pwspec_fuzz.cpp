// Converts arbitrary text as a pwspec. A conversion either fails with one
// of its errors or gives options; options with small lengths are then generated from, and
// every password must meet them: length range, class minimums, only pool characters, no
// disabled character, valid UTF-8. Generation may only fail with an option error.
//
// The lines of the text are also read as a role-secrets map (one entry per line): it
// fails with the first failing entry in key order, or gives every entry under its role
// with the options its own pwspec converts to (the default pwspec without a ":").
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "errs/error.hpp"
#include "pwgen/errors.hpp"
#include "pwgen/pw_spec_convert.hpp"

using namespace pillarwell;
using namespace pillarwell::pwgen;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool OptionError(const errs::Error& err) {
  return err == ErrIncompatCharsetFilter || err == ErrTooSmall || err == ErrSwitchedLenLimits ||
         err == ErrEmptyCharsets || err == ErrTooLarge;
}

void CheckPasswords(const GenOpts& o) {
  auto [pool, perr] = o.Chars();
  auto [pws, err] = o.Generate();
  if (err) {
    Check(OptionError(err) && pws.empty() && perr == err);
    return;
  }
  Check(!perr && pws.size() == (o.Count == 0 ? 1 : o.Count));
  const std::set<Char> in_pool(pool.Chars().begin(), pool.Chars().end());
  const std::set<Char> disabled(o.DisabledChars.Chars().begin(), o.DisabledChars.Chars().end());
  const uint64_t max = o.LengthMax == 0 ? kDefaultLengthMax : o.LengthMax;
  const bool classes = o.ExplicitCharset().Empty();
  // The shortest length: LengthMin (0 counts as 1), raised to the sum of the minimums.
  uint64_t floor = o.LengthMin == 0 ? 1 : o.LengthMin;
  if (classes) {
    floor = std::max<uint64_t>(
        floor, o.CountUpper + o.CountLower + o.CountNumbers + o.CountSymbols + o.CountExtended);
  }
  for (const auto& pw : pws) {
    const CharSet chars = CharSet::FromText(pw);
    Check(chars.String() == pw);
    // LengthMax itself only when it is the shortest length too.
    Check(chars.Len() >= floor && (chars.Len() < max || chars.Len() == floor));
    uint64_t counts[5] = {};
    const CharSet* sets[] = {&UpperChars(), &LowerChars(), &DigitChars(), &SymbolChars(),
                             &ExtendedChars()};
    for (Char c : chars.Chars()) {
      Check(!disabled.contains(c));
      // Minimum characters come from their class, which may lie outside the pool only when
      // it is allowed anyway; so every character is a pool character.
      Check(in_pool.contains(c));
      for (int k = 0; k < 5; ++k) counts[k] += sets[k]->Contains(c);
    }
    if (classes) {
      const uint64_t mins[] = {o.CountUpper, o.CountLower, o.CountNumbers, o.CountSymbols,
                               o.CountExtended};
      for (int k = 0; k < 5; ++k) Check(counts[k] >= mins[k]);
    }
  }
}

void CheckRoleSecrets(std::string_view text) {
  PwSpec raw;
  for (size_t start = 0, i = 0; start <= text.size() && i < 16; ++i) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    char key[8];
    std::snprintf(key, sizeof key, "k%02zu", i);
    raw[key] = std::string(text.substr(start, end - start));
    start = end + 1;
  }
  auto [specs, err] = ParsePwSpec(raw);
  // What each entry gives on its own, in key order.
  for (const auto& [key, value] : raw) {
    const size_t colon = value.find(':');
    if (colon == std::string::npos) {
      if (!err) Check(specs[value][key] == defaultPasswordSpec());
      continue;
    }
    auto [o, cerr] = convertPwSpec(value.substr(colon + 1));
    if (cerr) {
      // The first failing entry stops the whole map.
      const auto* pe = err.As<PwSpecError>();
      Check(pe && pe->SecretKey == key && pe->Value == value && specs.empty() &&
            err.Message() == cerr.Message());
      return;
    }
    if (!err) Check(specs[value.substr(0, colon)][key] == o);
  }
  Check(!err);
  (void)FormatRoleSpecs(specs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckRoleSecrets(text);
  auto [o, err] = convertPwSpec(text);
  if (err) {
    Check(errs::Is(err, errs::ErrInvalidPwSpec) || errs::Is(err, ErrSyntax) ||
          errs::Is(err, ErrRange));
    return 0;
  }
  // Keep each run short: at most 512 characters per password.
  if (o.LengthMax <= 512) CheckPasswords(o);

  // The role-secret form around the same text gives the same options.
  auto [roles, perr] = ParsePwSpec({{"k", "role:" + std::string(text)}});
  Check(!perr && roles.size() == 1 && roles["role"]["k"] == o);
  return 0;
}
