// GenOpts: the options of one password generation — which character classes may appear,
// how many characters of each class at least, which characters never appear, the length
// range and the number of passwords — and the generator itself.
//
// Generation never changes the options (the defaults "0 counts as ..." apply to the run, not
// to the stored fields), so one GenOpts may be used from many threads at once. Generation is
// CPU work and synchronous; code on the event loop runs bulk generation through Offload.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/gofmt.hpp"
#include "errs/error.hpp"
#include "errs/result.hpp"
#include "pwgen/char_set.hpp"
#include "pwgen/random_source.hpp"

namespace pillarwell::pwgen {

// Upper bounds of one generation (ErrTooLarge beyond them): the effective LengthMax, and
// the effective Count. Together they keep one call under 64 MiB.
inline constexpr uint64_t kMaxLength = 16384;
inline constexpr uint64_t kMaxCount = 1024;
// LengthMax 0 stands for this.
inline constexpr uint64_t kDefaultLengthMax = 256;

// One generated password with its generation time.
struct PwDef {
  std::string Password;
  std::chrono::system_clock::time_point Generated;
};

// The result of GenerateCollection. Its JSON form is {"password_defs":[{"password":...,
// "generated":<RFC 3339 time>},...]}; no hash is ever computed, so none is written.
struct PwCollection {
  std::vector<PwDef> Passwords;
  std::string ToJson() const;
};

class GenOpts {
 public:
  bool Alpha = false;
  bool Numeric = false;
  bool Symbols = false;
  bool ExtendedSymbols = false;
  uint64_t CountUpper = 0;
  uint64_t CountLower = 0;
  uint64_t CountNumbers = 0;
  uint64_t CountSymbols = 0;
  uint64_t CountExtended = 0;
  CharSet DisabledChars;
  uint64_t LengthMin = 0;  // 0 counts as 1
  uint64_t LengthMax = 0;  // 0 counts as kDefaultLengthMax
  uint64_t Count = 0;      // 0 counts as 1

  // Makes `chars` the only characters drawn from: sorted by code point without duplicates,
  // or as given when `include_dupes` is set. The class minimums are then not applied.
  errs::Error SetExplicitCharset(const CharsetSource& chars, bool include_dupes);
  void UnsetExplicitCharset() { explicitCharset = CharSet(); }
  const CharSet& ExplicitCharset() const { return explicitCharset; }

  // The pool passwords are filled from: the explicit set, or the allowed classes in the
  // order letters, digits, symbols, extended symbols. Fails like sanChk, and with
  // ErrEmptyCharsets when the pool is empty or every character in it is disabled.
  errs::Result<CharSet> Chars() const;

  // Count passwords. An option error returns no passwords; errors of single passwords are
  // collected into a MultiError and returned with the list (a failed one is empty text).
  errs::Result<std::vector<std::string>> Generate(RandomSource& src) const;
  errs::Result<std::vector<std::string>> Generate() const { return Generate(SystemRandom()); }
  // One password (Count taken as 1).
  errs::Result<std::string> GenerateOnce(RandomSource& src) const;
  errs::Result<std::string> GenerateOnce() const { return GenerateOnce(SystemRandom()); }
  // The passwords of Generate with their generation time. `hash_kinds` is accepted for
  // callers that name hashes; none is supported, so no hash is computed.
  errs::Result<PwCollection> GenerateCollection(const std::vector<std::string>& hash_kinds,
                                                RandomSource& src) const;
  errs::Result<PwCollection> GenerateCollection(const std::vector<std::string>& hash_kinds) const {
    return GenerateCollection(hash_kinds, SystemRandom());
  }

  // JSON form (keys of kGenOptsKeys; "disabled_chars" left out when empty; the explicit set
  // is not written). FromJson keeps the defaults of absent keys and ignores unknown ones.
  std::string ToJson() const;
  static errs::Result<GenOpts> FromJson(const nlohmann::json& doc);
  static errs::Result<GenOpts> FromJsonText(std::string_view text);

  friend bool operator==(const GenOpts&, const GenOpts&) = default;

 private:
  friend errs::Error sanChk(const GenOpts& o);
  CharSet explicitCharset;
};

// The checks run before every generation (LengthMax here is the effective one):
// a minimum for a class that is not allowed, or whose every character is disabled, fails
// with ErrIncompatCharsetFilter (only without an explicit set); minimums adding up to more
// than LengthMax with ErrTooSmall; LengthMin above LengthMax with ErrSwitchedLenLimits;
// LengthMax above kMaxLength or Count above kMaxCount with ErrTooLarge.
errs::Error sanChk(const GenOpts& o);

// Keys of the GenOpts fields in each syntax, in field order.
struct GenOptsKey {
  std::string_view field, json, toml, yaml, xml;
};
inline constexpr std::array<GenOptsKey, 13> kGenOptsKeys = {{
    {"Alpha", "do_alpha", "Letters", "Letters", "doAlpha"},
    {"Numeric", "do_numeric", "Numbers", "Numbers", "doNumeric"},
    {"Symbols", "do_symbols", "Symbols", "Symbols", "doSymbols"},
    {"ExtendedSymbols", "do_extended", "ExtendedSymbols", "Extended Symbols", "doExtendedSymbols"},
    {"CountUpper", "uppers", "CountUpper", "Number of Uppercase Letters", "numUppers"},
    {"CountLower", "lowers", "CountLower", "Number of Lowercase Letters", "numLowers"},
    {"CountNumbers", "numbers", "CountNumber", "Number of Numeric Characters", "numNumeric"},
    {"CountSymbols", "symbols", "CountSymbol", "Number of Symbols", "numSymbols"},
    {"CountExtended", "extended", "CountExtended", "Number of Extended Symbols", "numXSymbols"},
    {"DisabledChars", "disabled_chars", "DisabledCharSet", "Disabled CharSet", "disabledChars"},
    {"LengthMin", "length_min", "MinLength", "Minimum Length", "minLen"},
    {"LengthMax", "length_max", "MaxLength", "Maximum Length", "maxLen"},
    {"Count", "count", "Count", "Number of Passwords", "genCount"},
}};

// Formatting with %v / %#v (plain and detailed forms; no secret in them).
base::gofmt::Arg GoArg(const GenOpts& o);
base::gofmt::Arg GoArg(const CharSet& s);

}  // namespace pillarwell::pwgen
