#include "pwgen/pw_spec_convert.hpp"

#include <algorithm>

#include "base/gofmt.hpp"
#include "pwgen/char_set.hpp"

namespace pillarwell::pwgen {
namespace {

bool IsSpace(Char c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Trims Unicode white space at both ends (an invalid byte is not white space).
std::string_view TrimSpace(std::string_view s) {
  size_t start = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    auto [c, n] = DecodeUtf8(s, i);
    if (!IsSpace(c)) {
      start = std::min(start, i);
      end = i + n;
    }
    i += n;
  }
  return start < end ? s.substr(start, end - start) : std::string_view();
}

// A decimal integer without sign that fits 64 bits.
errs::Result<uint64_t> ParseUint(std::string_view s) {
  auto fail = [&](const errs::Error& reason) -> errs::Result<uint64_t> {
    return {0, errs::Error(std::make_shared<NumError>(std::string(s), reason))};
  };
  if (s.empty()) return fail(ErrSyntax);
  uint64_t v = 0;
  bool overflow = false;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return fail(ErrSyntax);
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, ch - '0', &v)) {
      overflow = true;
    }
  }
  if (overflow) return fail(ErrRange);
  return {v, nullptr};
}

GenOpts BuildDefault() {
  GenOpts o;
  o.Alpha = o.Numeric = o.Symbols = true;
  o.CountUpper = o.CountLower = o.CountNumbers = 4;
  o.LengthMin = 12;
  o.LengthMax = 16;
  o.Count = 1;
  return o;
}

GenOpts BuildMonitoring() {
  GenOpts o;
  o.Alpha = o.Numeric = true;
  o.LengthMin = o.LengthMax = 32;
  o.Count = 1;
  return o;
}

}  // namespace

const errs::Error ErrSyntax = errs::Error::New("invalid syntax");
const errs::Error ErrRange = errs::Error::New("value out of range");

std::string NumError::Message() const {
  return base::gofmt::Format("strconv.ParseUint: parsing %#v: %v", Num, Reason);
}

const GenOpts& defaultPasswordSpec() {
  static const GenOpts o = BuildDefault();
  return o;
}

const GenOpts& MonitoringKeyOpts() {
  static const GenOpts o = BuildMonitoring();
  return o;
}

errs::Result<GenOpts> convertPwSpec(std::string_view spec) {
  const std::string_view text = TrimSpace(spec);
  if (text.empty()) return {defaultPasswordSpec(), nullptr};

  GenOpts o;
  o.Alpha = o.Numeric = o.Symbols = true;
  o.Count = 1;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view elem = text.substr(start, end - start);
    start = end + 1;
    if (elem.empty() || static_cast<uint8_t>(elem[0]) >= 0x80) continue;

    const char letter = elem[0];
    const std::string_view arg = elem.substr(1);
    uint64_t* number = nullptr;
    switch (letter) {
      case 'a':
        o.Alpha = false;
        continue;
      case 'n':
        o.Numeric = false;
        continue;
      case 's':
        o.Symbols = false;
        continue;
      case 'S':
        o.ExtendedSymbols = true;
        continue;
      case 'u':
        number = &o.CountUpper;
        break;
      case 'U':
        number = &o.CountLower;
        break;
      case 'N':
        number = &o.CountNumbers;
        break;
      case 'y':
        number = &o.CountSymbols;
        break;
      case 'Y':
        number = &o.CountExtended;
        break;
      case 'l':
        number = &o.LengthMin;
        break;
      case 'L':
        number = &o.LengthMax;
        break;
      case 'd':
      case 'e':
        break;
      default:
        continue;
    }
    if (arg.empty()) return {GenOpts(), errs::ErrInvalidPwSpec};
    if (number != nullptr) {
      auto [v, err] = ParseUint(arg);
      if (err) return {GenOpts(), err};
      *number = v;
    } else if (letter == 'd') {
      o.DisabledChars = CharSet::FromText(arg);
    } else if (auto err = o.SetExplicitCharset(std::string(arg), /*include_dupes=*/true)) {
      return {GenOpts(), err};
    }
  }
  return {std::move(o), nullptr};
}

errs::Result<RoleSpecs> ParsePwSpec(const PwSpec& raw) {
  RoleSpecs out;
  for (const auto& [key, value] : raw) {
    const size_t colon = value.find(':');
    if (colon == std::string::npos) {
      out[value][key] = defaultPasswordSpec();
      continue;
    }
    std::string spec = value.substr(colon + 1);
    auto [opts, err] = convertPwSpec(spec);
    if (err) {
      return {RoleSpecs(),
              errs::Error(std::make_shared<PwSpecError>(key, value, std::move(spec), err))};
    }
    out[value.substr(0, colon)][key] = std::move(opts);
  }
  return {std::move(out), nullptr};
}

std::string FormatRoleSpecs(const RoleSpecs& specs) {
  std::string out = "map[";
  bool first_role = true;
  for (const auto& [role, keys] : specs) {
    if (!first_role) out += ' ';
    first_role = false;
    out += role + ":map[";
    bool first_key = true;
    for (const auto& [key, opts] : keys) {
      if (!first_key) out += ' ';
      first_key = false;
      out += key + ":" + base::gofmt::Format("%v", opts);
    }
    out += ']';
  }
  return out + ']';
}

}  // namespace pillarwell::pwgen
