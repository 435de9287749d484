/*
 * Checks password options, generates passwords from them, and converts options to and from JSON
 * and results to JSON. Generate runs sanChk, gets the pool from Chars and stores the filtered
 * characters, class minimums and length bounds in a Plan, which generatePassword then reads for
 * each password. The draws and shuffles of one run share a BufferedRandom around the caller's
 * source. ToJson and FromJson walk kGenOptsKeys and Fields by the same index, so the two tables
 * must stay in step. GenerateOnce and GenerateCollection are thin layers over Generate.
 */
#include "pwgen/gen_opts.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <variant>

#include "base/gojson.hpp"
#include "multierr/multi_error.hpp"
#include "pwgen/errors.hpp"

namespace pillarwell::pwgen {
namespace {

// A LengthMax of 0 means the default. sanChk and Generate both ask here, so they work with the
// same limit.
uint64_t EffectiveMax(const GenOpts& o) {
  return o.LengthMax == 0 ? kDefaultLengthMax : o.LengthMax;
}

// Sum that sticks at the largest value instead of wrapping, so huge minimums cannot pass
// the length checks by overflowing.
uint64_t SatAdd(uint64_t a, uint64_t b) {
  uint64_t r;
  // The builtin returns true when the sum did not fit; the wrapped value in r is then ignored.
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

uint64_t MinimumSum(const GenOpts& o) {
  uint64_t s = 0;
  for (uint64_t m : {o.CountUpper, o.CountLower, o.CountNumbers, o.CountSymbols, o.CountExtended}) {
    s = SatAdd(s, m);
  }
  return s;
}

// Class minimums in drawing order, with the class each draws from.
struct ClassMin {
  // Points at one of the function-local static sets, which last until the program ends, so a
  // ClassMin can be copied freely.
  const CharSet* chars;
  uint64_t min;
};
// The position in this array is also the index into Plan::classes and Plan::mins.
std::array<ClassMin, 5> ClassMins(const GenOpts& o) {
  return {{{&UpperChars(), o.CountUpper},
           {&LowerChars(), o.CountLower},
           {&DigitChars(), o.CountNumbers},
           {&SymbolChars(), o.CountSymbols},
           {&ExtendedChars(), o.CountExtended}}};
}

// Looks characters up in DisabledChars in O(log n).
class DisabledFilter {
 public:
  // The binary search in Disabled works only on sorted characters, which sortDedupe provides.
  explicit DisabledFilter(const CharSet& disabled) : sorted_(sortDedupe(disabled).Chars()) {}
  bool Disabled(Char c) const { return std::binary_search(sorted_.begin(), sorted_.end(), c); }
  // `set` without the disabled characters (order and duplicates kept).
  std::vector<Char> Allowed(const CharSet& set) const {
    std::vector<Char> out;
    out.reserve(set.Len());
    for (Char c : set.Chars()) {
      if (!Disabled(c)) out.push_back(c);
    }
    return out;
  }
  // Stops at the first usable character; an empty set gives false.
  bool AnyAllowed(const CharSet& set) const {
    return std::any_of(set.Chars().begin(), set.Chars().end(),
                       [&](Char c) { return !Disabled(c); });
  }

 private:
  std::vector<Char> sorted_;
};

// What one generation run needs, worked out once for all its passwords. Disabled
// characters are removed from the pool and the classes up front: drawing uniformly from
// what is left is the same as drawing from everything and throwing disabled ones away,
// and cannot loop.
struct Plan {
  // Characters that fill the places left over after the minimums. Duplicates stay in and raise a
  // character's chance.
  std::vector<Char> pool;
  std::array<std::vector<Char>, 5> classes;  // only for classes with a minimum
  std::array<uint64_t, 5> mins{};
  uint64_t min_sum = 0;
  // Shortest length to draw. Generate keeps it at or above min_sum.
  uint64_t floor = 1;
  uint64_t max = kDefaultLengthMax;
};

// Wipes a password's characters before their memory is released.
struct WipedChars {
  std::vector<Char> v;
  // Runs on the early error returns of generatePassword too. OPENSSL_cleanse is used because a
  // plain memset just before the memory is freed may be optimised away.
  ~WipedChars() {
    if (!v.empty()) OPENSSL_cleanse(v.data(), v.size() * sizeof(Char));
  }
};

// from must not be empty. On failure out is left as it was.
errs::Error Draw(const std::vector<Char>& from, RandomSource& src, std::vector<Char>& out) {
  auto [i, err] = saferRandInt(from.size(), src);
  if (err) return err;
  out.push_back(from[i]);
  return nullptr;
}

errs::Result<std::string> generatePassword(const Plan& plan, RandomSource& src) {
  uint64_t length = plan.floor;
  // The draw gives a value below its bound, so with floor 8 and max 12, n is 0 to 3 and the length
  // 8 to 11. max itself comes up only when floor equals it.
  if (plan.max > plan.floor) {
    auto [n, err] = saferRandInt(plan.max - plan.floor, src);
    if (err) return {std::string(), err};
    length += n;
  }
  // Cannot happen with a Plan from Generate, whose floor is at least min_sum; it guards a Plan
  // filled in some other way.
  if (plan.min_sum > length) return {std::string(), ErrTooSmall};
  WipedChars pw;
  // Room for the whole password at once: if the vector had to grow, it would free its old block
  // with characters in it that the destructor never wipes.
  pw.v.reserve(length);
  // Meets the minimums first, each from its own class. The fill below draws from the whole pool,
  // so a class may end up above its minimum.
  for (size_t k = 0; k < plan.classes.size(); ++k) {
    for (uint64_t n = 0; n < plan.mins[k]; ++n) {
      if (auto err = Draw(plan.classes[k], src, pw.v)) return {std::string(), err};
    }
  }
  while (pw.v.size() < length) {
    if (auto err = Draw(plan.pool, src, pw.v)) return {std::string(), err};
  }
  // Without the shuffle the required characters would stand at the front in class order, and their
  // positions would be predictable.
  if (auto err = ShuffleChars(pw.v, src)) return {std::string(), err};
  std::string out;
  // UTF-8 needs at most four bytes for a character.
  out.reserve(length * 4);
  for (Char c : pw.v) AppendUtf8(out, c);
  return {std::move(out), nullptr};
}

// RFC 3339 in UTC with nanoseconds, trailing zeros of the fraction dropped.
std::string Rfc3339Nano(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  auto secs = ns / 1000000000;
  auto frac = ns % 1000000000;
  // Division rounds toward zero, so a time before 1970 leaves a negative remainder. For -1 ns,
  // secs is 0 and frac -1, which become -1 and 999999999.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (frac != 0) {
    char f[16];
    // Nine digits with leading zeros, so 500000000 gives ".500000000" and is trimmed to ".5". As
    // frac is not 0, some digit stops the trimming before the point.
    std::snprintf(f, sizeof(f), ".%09lld", static_cast<long long>(frac));
    std::string fs(f);
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  out += 'Z';
  return out;
}

// Field accessors in the order of kGenOptsKeys.
using FieldPtr = std::variant<bool GenOpts::*, uint64_t GenOpts::*, CharSet GenOpts::*>;
const std::array<FieldPtr, 13>& Fields() {
  // explicitCharset has no entry, so it is neither written to JSON nor read from it.
  static const std::array<FieldPtr, 13> f = {{
      &GenOpts::Alpha,
      &GenOpts::Numeric,
      &GenOpts::Symbols,
      &GenOpts::ExtendedSymbols,
      &GenOpts::CountUpper,
      &GenOpts::CountLower,
      &GenOpts::CountNumbers,
      &GenOpts::CountSymbols,
      &GenOpts::CountExtended,
      &GenOpts::DisabledChars,
      &GenOpts::LengthMin,
      &GenOpts::LengthMax,
      &GenOpts::Count,
  }};
  return f;
}

std::string JsonKind(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    // Signed, unsigned and floating-point numbers all end up here under one name.
    default:
      return "number";
  }
}

errs::Error FieldTypeError(const nlohmann::json& v, std::string_view key, std::string_view type) {
  return base::gofmt::Errorf("json: cannot unmarshal %s into Go struct field GenOpts.%s of type %s",
                             JsonKind(v), key, type);
}

// Decimal code points with spaces between them: "ab" gives "[97 98]" and an empty set "[]".
std::string CharsPlain(const CharSet& s) {
  std::string out = "[";
  for (size_t i = 0; i < s.Len(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(static_cast<uint32_t>(s.Chars()[i]));
  }
  return out + "]";
}

std::string CharsDetailed(const CharSet& s) {
  if (s.Empty()) return "pwgenerator.CharSet(nil)";
  std::string out = "pwgenerator.CharSet{";
  for (size_t i = 0; i < s.Len(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(static_cast<uint32_t>(s.Chars()[i]));
  }
  return out + "}";
}

std::string Hex(uint64_t v) {
  // Long enough for the largest value: "0x", 16 digits and the terminator take 19 bytes.
  char buf[24];
  std::snprintf(buf, sizeof(buf), "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

errs::Error sanChk(const GenOpts& o) {
  const uint64_t max = EffectiveMax(o);
  // An explicit charset replaces the classes, so their switches and minimums are compared only
  // without one.
  if (o.explicitCharset.Empty()) {
    if ((o.CountUpper > 0 || o.CountLower > 0) && !o.Alpha) return ErrIncompatCharsetFilter;
    if (o.CountNumbers > 0 && !o.Numeric) return ErrIncompatCharsetFilter;
    if (o.CountSymbols > 0 && !o.Symbols) return ErrIncompatCharsetFilter;
    if (o.CountExtended > 0 && !o.ExtendedSymbols) return ErrIncompatCharsetFilter;
    if (!o.DisabledChars.Empty()) {
      DisabledFilter filter(o.DisabledChars);
      for (const auto& c : ClassMins(o)) {
        // One usable character is enough for any minimum, because draws may repeat a character.
        if (c.min > 0 && !filter.AnyAllowed(*c.chars)) return ErrIncompatCharsetFilter;
      }
    }
  }
  if (MinimumSum(o) > max) return ErrTooSmall;
  if (o.LengthMin > max) return ErrSwitchedLenLimits;
  // LengthMin needs no test of its own here: the line above has already held it to max.
  if (max > kMaxLength || o.Count > kMaxCount) return ErrTooLarge;
  return nullptr;
}

errs::Error GenOpts::SetExplicitCharset(const CharsetSource& chars, bool include_dupes) {
  // A charset that cannot be read returns before the assignment, so the previous one stays in
  // place.
  auto [set, err] = GetCharset(chars);
  if (err) return err;
  // Kept duplicates make a character likelier: "aab" draws "a" twice as often as "b", while the
  // deduplicated set draws both equally.
  explicitCharset = include_dupes ? std::move(set) : sortDedupe(set);
  return nullptr;
}

errs::Result<CharSet> GenOpts::Chars() const {
  if (auto err = sanChk(*this)) return {CharSet(), err};
  CharSet pool;
  if (!explicitCharset.Empty()) {
    pool = explicitCharset;
  } else {
    // A class weighs as much as it has characters: with letters and digits on, a draw gives a
    // digit in 10 of 62 cases.
    if (Alpha) pool.Append(AlphaChars());
    if (Numeric) pool.Append(DigitChars());
    if (Symbols) pool.Append(SymbolChars());
    if (ExtendedSymbols) pool.Append(ExtendedChars());
  }
  if (pool.Empty()) return {CharSet(), ErrEmptyCharsets};
  // Only makes sure that something is left to draw. The pool returned still contains the disabled
  // characters, and Generate filters them out.
  if (!DisabledChars.Empty() && !DisabledFilter(DisabledChars).AnyAllowed(pool)) {
    return {CharSet(), ErrEmptyCharsets};
  }
  return {std::move(pool), nullptr};
}

errs::Result<std::vector<std::string>> GenOpts::Generate(RandomSource& src) const {
  if (auto err = sanChk(*this)) return {{}, err};
  auto [pool, err] = Chars();
  if (err) return {{}, err};

  DisabledFilter filter(DisabledChars);
  Plan plan;
  // Not empty, since Chars has checked that at least one character of the pool is allowed.
  plan.pool = filter.Allowed(pool);
  plan.max = EffectiveMax(*this);
  // sanChk has already held LengthMin and the sum of the minimums to max, so floor does not pass
  // it.
  plan.floor = LengthMin == 0 ? 1 : LengthMin;
  // With an explicit charset the minimums in the plan stay 0 and every character comes from the
  // pool.
  if (explicitCharset.Empty()) {
    auto mins = ClassMins(*this);
    for (size_t k = 0; k < mins.size(); ++k) {
      plan.mins[k] = mins[k].min;
      // Not empty either: sanChk refuses a minimum whose class is fully disabled.
      if (mins[k].min > 0) plan.classes[k] = filter.Allowed(*mins[k].chars);
    }
    plan.min_sum = MinimumSum(*this);
    // Never draw a length the minimums do not fit in: the checks above admit any minimums
    // up to LengthMax, so such options must not fail at random.
    plan.floor = std::max(plan.floor, plan.min_sum);
  }

  const uint64_t count = Count == 0 ? 1 : Count;
  BufferedRandom buffered(src);
  multierr::Collector errors("\n");
  std::vector<std::string> out;
  out.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    auto [pw, perr] = generatePassword(plan, buffered);
    errors.Add(perr);
    // A failed password does not end the run. Its place holds an empty string, so the list has
    // count entries even when an error is returned, and callers must look at the error before
    // using them.
    out.push_back(std::move(pw));
  }
  return {std::move(out), errors.ToError()};
}

errs::Result<std::string> GenOpts::GenerateOnce(RandomSource& src) const {
  // Works on a copy because the method is const. Setting Count to 1 also means that the stored
  // Count cannot fail the limit check.
  GenOpts one = *this;
  one.Count = 1;
  auto [pws, err] = one.Generate(src);
  // Rejected options give an empty list, on which front() would be undefined. A failed draw gives
  // one empty string along with its error.
  if (pws.empty()) return {std::string(), err};
  return {std::move(pws.front()), err};
}

errs::Result<PwCollection> GenOpts::GenerateCollection(
    const std::vector<std::string>& /*hash_kinds*/, RandomSource& src) const {
  auto [pws, err] = Generate(src);
  PwCollection c;
  c.Passwords.reserve(pws.size());
  // Read once, so all passwords of a collection carry the same time.
  const auto now = std::chrono::system_clock::now();
  for (auto& pw : pws) c.Passwords.push_back(PwDef{std::move(pw), now});
  // The collection is returned along with the error, and failed entries are then empty strings in
  // it.
  return {std::move(c), err};
}

std::string PwCollection::ToJson() const {
  base::gojson::Writer w;
  w.BeginObject().Key("password_defs");
  w.BeginArray();
  for (const auto& d : Passwords) {
    w.BeginObject();
    w.Key("password").String(d.Password);
    w.Key("generated").String(Rfc3339Nano(d.Generated));
    w.EndObject();
  }
  w.EndArray().EndObject();
  return w.Take();
}

std::string GenOpts::ToJson() const {
  base::gojson::Writer w;
  w.BeginObject();
  for (size_t i = 0; i < kGenOptsKeys.size(); ++i) {
    const std::string_view key = kGenOptsKeys[i].json;
    std::visit(
        [&](auto ptr) {
          const auto& v = this->*ptr;
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, bool>) {
            w.Key(key).Bool(v);
          } else if constexpr (std::is_same_v<T, uint64_t>) {
            w.Key(key).Uint(v);
          } else if (!v.Empty()) {
            // An empty set writes no key at all, and FromJson skips a key that is absent.
            w.Key(key).String(v.String());
          }
        },
        Fields()[i]);
  }
  w.EndObject();
  return w.Take();
}

errs::Result<GenOpts> GenOpts::FromJson(const nlohmann::json& doc) {
  if (!doc.is_object()) {
    return {GenOpts(), base::gofmt::Errorf("json: cannot unmarshal %s into Go value of type "
                                           "pwgenerator.GenOpts",
                                           JsonKind(doc))};
  }
  GenOpts o;
  for (size_t i = 0; i < kGenOptsKeys.size(); ++i) {
    const std::string key(kGenOptsKeys[i].json);
    auto it = doc.find(key);
    // A missing or null key keeps the value of a fresh GenOpts. Only known keys are looked up, so
    // others in the document have no effect.
    if (it == doc.end() || it->is_null()) continue;
    const auto& v = *it;
    errs::Error err = std::visit(
        [&](auto ptr) -> errs::Error {
          auto& field = o.*ptr;
          using T = std::decay_t<decltype(field)>;
          if constexpr (std::is_same_v<T, bool>) {
            if (!v.is_boolean()) return FieldTypeError(v, key, "bool");
            field = v.get<bool>();
          } else if constexpr (std::is_same_v<T, uint64_t>) {
            // The parser stores whole numbers from 0 up as unsigned, so -1 and 1.5 are refused. A
            // document built in code from a signed int is refused too, even when the number is
            // positive.
            if (!v.is_number_unsigned()) return FieldTypeError(v, key, "uint");
            field = v.get<uint64_t>();
          } else {
            if (!v.is_string()) return FieldTypeError(v, key, "pwgenerator.CharSet");
            return field.UnmarshalText(v.get<std::string>());
          }
          return nullptr;
        },
        Fields()[i]);
    // Returns a fresh object, so the fields read before the bad one do not reach the caller.
    if (err) return {GenOpts(), err};
  }
  return {std::move(o), nullptr};
}

errs::Result<GenOpts> GenOpts::FromJsonText(std::string_view text) {
  // With exceptions off, a syntax error gives a discarded value, which has to be tested before
  // use.
  auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return {GenOpts(), errs::Error::New("invalid JSON for GenOpts")};
  return FromJson(doc);
}

base::gofmt::Arg GoArg(const CharSet& s) {
  return base::gofmt::Arg::Custom(s.String(), CharsDetailed(s), "pwgenerator.CharSet");
}

base::gofmt::Arg GoArg(const GenOpts& o) {
  using base::gofmt::Format;
  const auto b = [](bool v) { return v ? "true" : "false"; };
  // Values in field order without names. DisabledChars appears as text, the explicit charset as a
  // list of code points.
  std::string plain =
      Format("{%v %v %v %v %d %d %d %d %d %v %d %d %d %v}", b(o.Alpha), b(o.Numeric), b(o.Symbols),
             b(o.ExtendedSymbols), o.CountUpper, o.CountLower, o.CountNumbers, o.CountSymbols,
             o.CountExtended, o.DisabledChars.String(), o.LengthMin, o.LengthMax, o.Count,
             CharsPlain(o.ExplicitCharset()));
  // The first flag is wrapped in std::string because two character pointers cannot be added; from
  // there on the chain is a string.
  std::string detailed =
      "pwgenerator.GenOpts{Alpha:" + std::string(b(o.Alpha)) + ", Numeric:" + b(o.Numeric) +
      ", Symbols:" + b(o.Symbols) + ", ExtendedSymbols:" + b(o.ExtendedSymbols) +
      ", CountUpper:" + Hex(o.CountUpper) + ", CountLower:" + Hex(o.CountLower) +
      ", CountNumbers:" + Hex(o.CountNumbers) + ", CountSymbols:" + Hex(o.CountSymbols) +
      ", CountExtended:" + Hex(o.CountExtended) +
      ", DisabledChars:" + CharsDetailed(o.DisabledChars) + ", LengthMin:" + Hex(o.LengthMin) +
      ", LengthMax:" + Hex(o.LengthMax) + ", Count:" + Hex(o.Count) +
      ", explicitCharset:" + CharsDetailed(o.ExplicitCharset()) + "}";
  return base::gofmt::Arg::Custom(std::move(plain), std::move(detailed), "pwgenerator.GenOpts");
}

}  // namespace pillarwell::pwgen
