// The formatter behind gofmt.hpp. It follows the rules of Go's fmt package for the verbs it
// knows, so that log and error texts read the same as they would in a Go program:
//
//   * flags "#0+- ", width and precision (digits or "*"), then one verb;
//   * %v %s %d %T %q %x %X %o %b %t %c %e %f %g and %%; any other verb is a bad verb;
//   * a bad verb or a value of the wrong kind prints "%!<verb>(<type>=<value>)";
//   * a verb without a value prints "%!<verb>(MISSING)", surplus values are appended as
//     "%!(EXTRA <type>=<value>, ...)", a lone "%" at the end prints "%!(NOVERB)".
//
// Our errors are opaque values, so a numeric verb applied to an error prints
// "%!d(<error type>=<message>)" (Go would look into the error's struct) and %#v prints
// "&errors.errorString{s:\"<message>\"}" (with the error's own type name).
#include "base/gofmt.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/strings.hpp"

namespace pillarwell::base::gofmt {

const char* Arg::SignedName(size_t n) {
  switch (n) {
    case 1:
      return "int8";
    case 2:
      return "int16";
    case 4:
      return "int32";
    default:
      return "int64";
  }
}

const char* Arg::UnsignedName(size_t n) {
  switch (n) {
    case 1:
      return "uint8";
    case 2:
      return "uint16";
    case 4:
      return "uint32";
    default:
      return "uint64";
  }
}

Arg::Arg(const errs::Error& e) : Arg() {
  if (!e) return;  // a null error is Go's nil interface
  kind_ = Kind::kError;
  type_ = e.TypeName();
  err_ = e;
}

Arg Arg::Custom(std::string plain, std::string detailed, std::string type_name) {
  Arg a;
  a.kind_ = Kind::kCustom;
  a.type_ = std::move(type_name);
  a.s_ = std::move(plain);
  a.detailed_ = std::move(detailed);
  return a;
}

namespace {

constexpr int kMaxWidth = 1000000;  // Go refuses widths and precisions from 1e6 on

// Number of code points in `s`; each byte of an invalid sequence counts as one.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += DecodeRune(s, i).len;
  return n;
}

// Byte length of the first `runes` code points of `s`.
size_t RunePrefix(std::string_view s, size_t runes) {
  size_t i = 0;
  for (; runes > 0 && i < s.size(); --runes) i += DecodeRune(s, i).len;
  return i;
}

// Go's strconv.Quote, with a simplified notion of "printable": base::EscapeForLog between
// double quotes (ASCII controls, DEL, C1 controls, U+2028/U+2029, U+FEFF and invalid bytes
// escaped; other code points kept).
std::string Quote(std::string_view s) { return "\"" + EscapeForLog(s, '"') + "\""; }

struct Flags {
  bool sharp = false;
  bool zero = false;
  bool plus = false;
  bool minus = false;
  bool space = false;
  bool sharp_v = false;  // %#v
  bool wid_present = false;
  bool prec_present = false;
  int wid = 0;
  int prec = 0;
};

class Printer {
 public:
  explicit Printer(std::string& out) : out_(out) {}

  void Run(std::string_view format, std::span<const Arg> args);

 private:
  void PrintArg(const Arg& a, char32_t verb);
  void BadVerb(const Arg* a, char32_t verb);
  void WriteRune(char32_t r);

  // Padding helpers (Go's fmt.pad / padString).
  void WritePadding(size_t n, bool zero_ok);
  void Pad(std::string_view s, bool zero_ok);
  void PadString(std::string_view s) { Pad(s, false); }

  void FmtString(std::string_view s, char32_t verb);
  void FmtInteger(uint64_t u, bool negative, int base, char32_t verb, bool upper);
  void FmtSignedOrUnsigned(const Arg& a, char32_t verb);
  void FmtFloat(double v, char32_t verb, int prec);
  void FmtList(const Arg& a, char32_t verb);

  std::string& out_;
  Flags f_;
};

void Printer::WriteRune(char32_t r) {
  if (r < 0x80) {
    out_.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out_.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out_.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out_.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out_.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out_.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out_.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out_.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out_.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out_.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

void Printer::WritePadding(size_t n, bool zero_ok) {
  out_.append(n, (f_.zero && zero_ok) ? '0' : ' ');
}

void Printer::Pad(std::string_view s, bool zero_ok) {
  if (!f_.wid_present || f_.wid == 0) {
    out_.append(s);
    return;
  }
  size_t width = RuneCount(s);
  size_t pad = static_cast<size_t>(f_.wid) > width ? f_.wid - width : 0;
  if (!f_.minus) {
    WritePadding(pad, zero_ok);
    out_.append(s);
  } else {
    out_.append(s);
    WritePadding(pad, false);
  }
}

void Printer::FmtString(std::string_view s, char32_t verb) {
  switch (verb) {
    case 'v':
      if (f_.sharp_v) {
        PadString(Quote(s));
        return;
      }
      [[fallthrough]];
    case 's':
      if (f_.prec_present) s = s.substr(0, RunePrefix(s, f_.prec));
      PadString(s);
      return;
    case 'q':
      if (f_.prec_present) s = s.substr(0, RunePrefix(s, f_.prec));
      PadString(Quote(s));
      return;
    case 'x':
    case 'X': {
      const char* digits = verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
      size_t n = s.size();
      if (f_.prec_present && static_cast<size_t>(f_.prec) < n) n = f_.prec;
      std::string hex;
      for (size_t i = 0; i < n; ++i) {
        if (f_.space && i > 0) hex.push_back(' ');
        if (f_.sharp && (f_.space || i == 0)) hex += verb == 'x' ? "0x" : "0X";
        unsigned char c = s[i];
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
      }
      PadString(hex);
      return;
    }
    default:
      return;
  }
}

// Go's fmt.fmtInteger.
void Printer::FmtInteger(uint64_t u, bool negative, int base, char32_t verb, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  int prec = 0;
  if (f_.prec_present) {
    prec = f_.prec;
    if (prec == 0 && u == 0) {
      bool old_zero = f_.zero;
      f_.zero = false;
      WritePadding(f_.wid, false);
      f_.zero = old_zero;
      return;
    }
  } else if (f_.zero && f_.wid_present) {
    prec = f_.wid;
    if (negative || f_.plus || f_.space) --prec;  // room for the sign
  }
  std::string buf;
  if (u == 0) buf.push_back('0');
  while (u > 0) {
    buf.push_back(digits[u % base]);
    u /= base;
  }
  while (static_cast<int>(buf.size()) < prec) buf.push_back('0');
  if (f_.sharp) {
    if (base == 16) {
      buf.push_back(upper ? 'X' : 'x');
      buf.push_back('0');
    } else if (base == 8 && buf.back() != '0') {
      buf.push_back('0');
    } else if (base == 2) {
      buf.push_back('b');
      buf.push_back('0');
    }
  }
  if (verb == 'O') {
    buf.push_back('o');
    buf.push_back('0');
  }
  if (negative) {
    buf.push_back('-');
  } else if (f_.plus) {
    buf.push_back('+');
  } else if (f_.space) {
    buf.push_back(' ');
  }
  std::string text(buf.rbegin(), buf.rend());
  bool old_zero = f_.zero;
  f_.zero = false;  // the zeros are already part of the digits
  Pad(text, false);
  f_.zero = old_zero;
}

void Printer::FmtSignedOrUnsigned(const Arg& a, char32_t verb) {
  bool is_signed = a.kind() == Arg::Kind::kInt;
  bool negative = is_signed && a.int_value() < 0;
  uint64_t u = is_signed ? (negative ? (~static_cast<uint64_t>(a.int_value()) + 1)
                                     : static_cast<uint64_t>(a.int_value()))
                         : a.uint_value();
  switch (verb) {
    case 'v':
      if (f_.sharp_v && !is_signed) {
        // Go prints unsigned values in %#v as hexadecimal with a 0x prefix.
        bool old_sharp = f_.sharp;
        f_.sharp = true;
        FmtInteger(u, false, 16, 'x', false);
        f_.sharp = old_sharp;
        return;
      }
      FmtInteger(u, negative, 10, verb, false);
      return;
    case 'd':
      FmtInteger(u, negative, 10, verb, false);
      return;
    case 'b':
      FmtInteger(u, negative, 2, verb, false);
      return;
    case 'o':
    case 'O':
      FmtInteger(u, negative, 8, verb, false);
      return;
    case 'x':
      FmtInteger(u, negative, 16, verb, false);
      return;
    case 'X':
      FmtInteger(u, negative, 16, verb, true);
      return;
    case 'c': {
      std::string tmp;
      std::swap(tmp, out_);
      uint64_t r = negative || u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u;
      WriteRune(static_cast<char32_t>(r));
      std::swap(tmp, out_);
      PadString(tmp);
      return;
    }
    default:
      BadVerb(&a, verb);
  }
}

// Go's strconv 'e', 'f' and 'g' formatting (shortest round-trip digits when the precision
// is -1), then fmt's sign and padding rules.
void Printer::FmtFloat(double v, char32_t verb, int prec) {
  std::string num;  // always starts with a sign
  char fmt_verb = static_cast<char>(verb == 'v' ? 'g' : verb);
  bool upper = fmt_verb == 'G' || fmt_verb == 'E' || fmt_verb == 'F';
  if (std::isnan(v)) {
    num = "+NaN";
  } else if (std::isinf(v)) {
    num = v > 0 ? "+Inf" : "-Inf";
  } else {
    char buf[512];
    double a = std::abs(v);
    if ((fmt_verb == 'g' || fmt_verb == 'G') && prec < 0) {
      auto r = std::to_chars(buf, buf + sizeof(buf), a, std::chars_format::scientific);
      std::string_view sci(buf, r.ptr - buf);
      size_t epos = sci.find('e');
      std::string digits;
      for (char c : sci.substr(0, epos)) {
        if (c != '.') digits.push_back(c);
      }
      int exp = 0;
      std::string_view es = sci.substr(epos + 1);
      if (!es.empty() && es[0] == '+') es.remove_prefix(1);
      std::from_chars(es.data(), es.data() + es.size(), exp);
      // Shortest form: the exponent form when the exponent is < -4 or >= 6.
      if (exp < -4 || exp >= 6) {
        num = digits.substr(0, 1);
        if (digits.size() > 1) num += "." + digits.substr(1);
        char ebuf[16];
        std::snprintf(ebuf, sizeof(ebuf), "%c%c%02d", upper ? 'E' : 'e', exp < 0 ? '-' : '+',
                      std::abs(exp));
        num += ebuf;
      } else if (exp < 0) {
        num = "0." + std::string(-exp - 1, '0') + digits;
      } else if (static_cast<int>(digits.size()) <= exp + 1) {
        num = digits + std::string(exp + 1 - digits.size(), '0');
      } else {
        num = digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
      }
    } else {
      std::chars_format cf = (fmt_verb == 'g' || fmt_verb == 'G')   ? std::chars_format::general
                             : (fmt_verb == 'e' || fmt_verb == 'E') ? std::chars_format::scientific
                                                                    : std::chars_format::fixed;
      if (cf == std::chars_format::general && prec == 0) prec = 1;
      auto r = std::to_chars(buf, buf + sizeof(buf), a, cf, prec);
      if (r.ec != std::errc()) {
        std::snprintf(buf, sizeof(buf), "%.*f", std::min(prec, 100), a);
        num = buf;
      } else {
        num.assign(buf, r.ptr);
      }
      if (upper) {
        for (auto& c : num) c = c == 'e' ? 'E' : c;
      }
    }
    num.insert(num.begin(), std::signbit(v) ? '-' : '+');
  }
  if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
  if (num[1] == 'I' || num[1] == 'N') {
    // Infinities and NaN are not padded with zeros; NaN shows a sign only when asked.
    if (num[1] == 'N' && !f_.space && !f_.plus) num.erase(0, 1);
    bool old_zero = f_.zero;
    f_.zero = false;
    PadString(num);
    f_.zero = old_zero;
    return;
  }
  if (f_.plus || num[0] != '+') {
    // Zero padding goes between the sign and the digits.
    if (f_.zero && !f_.minus && f_.wid_present && f_.wid > static_cast<int>(num.size())) {
      out_.push_back(num[0]);
      out_.append(f_.wid - num.size(), '0');
      out_.append(num, 1);
      return;
    }
    PadString(num);
    return;
  }
  num.erase(0, 1);
  if (f_.zero && !f_.minus && f_.wid_present && f_.wid > static_cast<int>(num.size())) {
    out_.append(f_.wid - num.size(), '0');
    out_.append(num);
    return;
  }
  PadString(num);
}

void Printer::FmtList(const Arg& a, char32_t verb) {
  const auto& items = a.list();
  bool bytes = a.type_name() == "[]uint8";
  if (bytes && (verb == 's' || verb == 'q' || verb == 'x' || verb == 'X')) {
    std::string s;
    for (const auto& it : items) s.push_back(static_cast<char>(it.uint_value()));
    FmtString(s, verb);
    return;
  }
  if (f_.sharp_v) {
    out_.append(a.type_name());
    out_.push_back('{');
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out_.append(", ");
      if (items[i].kind() == Arg::Kind::kNil && a.type_name() == "[]interface {}") {
        out_.append("interface {}(nil)");
      } else {
        PrintArg(items[i], verb);
      }
    }
    out_.push_back('}');
    return;
  }
  out_.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out_.push_back(' ');
    PrintArg(items[i], verb);
  }
  out_.push_back(']');
}

void Printer::BadVerb(const Arg* a, char32_t verb) {
  out_.append("%!");
  WriteRune(verb);
  out_.push_back('(');
  if (a != nullptr && a->kind() != Arg::Kind::kNil) {
    out_.append(a->type_name());
    out_.push_back('=');
    Flags saved = f_;
    f_.sharp_v = false;
    PrintArg(*a, 'v');
    f_ = saved;
  } else {
    out_.append("<nil>");
  }
  out_.push_back(')');
}

void Printer::PrintArg(const Arg& a, char32_t verb) {
  if (verb == 'T') {
    PadString(a.type_name());
    return;
  }
  switch (a.kind()) {
    case Arg::Kind::kNil:
      if (verb == 'v') {
        PadString("<nil>");
      } else {
        BadVerb(nullptr, verb);
      }
      return;
    case Arg::Kind::kBool:
      if (verb == 'v' || verb == 't') {
        PadString(a.bool_value() ? "true" : "false");
      } else {
        BadVerb(&a, verb);
      }
      return;
    case Arg::Kind::kInt:
    case Arg::Kind::kUint:
      FmtSignedOrUnsigned(a, verb);
      return;
    case Arg::Kind::kFloat:
      switch (verb) {
        case 'v':
        case 'g':
        case 'G':
          FmtFloat(a.float_value(), verb, f_.prec_present ? f_.prec : -1);
          return;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
          FmtFloat(a.float_value(), verb, f_.prec_present ? f_.prec : 6);
          return;
        default:
          BadVerb(&a, verb);
          return;
      }
    case Arg::Kind::kString:
      if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
        FmtString(a.string_value(), verb);
      } else {
        BadVerb(&a, verb);
      }
      return;
    case Arg::Kind::kError: {
      std::string msg = a.error_value().Message();
      if (verb == 'v' && f_.sharp_v) {
        std::string type = a.type_name();
        std::string lit =
            (type.starts_with("*") ? "&" + type.substr(1) : type) + "{s:" + Quote(msg) + "}";
        PadString(lit);
      } else if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
        bool old = f_.sharp_v;
        f_.sharp_v = false;
        FmtString(msg, verb);
        f_.sharp_v = old;
      } else {
        out_.append("%!");
        WriteRune(verb);
        out_.push_back('(');
        out_.append(a.type_name());
        out_.push_back('=');
        out_.append(msg);
        out_.push_back(')');
      }
      return;
    }
    case Arg::Kind::kList:
      FmtList(a, verb);
      return;
    case Arg::Kind::kCustom:
      if (verb == 'v' && f_.sharp_v) {
        PadString(a.detailed());
      } else if (verb == 'v' || verb == 's' || verb == 'q') {
        bool old = f_.sharp_v;
        f_.sharp_v = false;
        FmtString(a.string_value(), verb);
        f_.sharp_v = old;
      } else {
        BadVerb(&a, verb);
      }
      return;
  }
}

// A decimal number read from a format: its value, whether there were digits, whether it was
// absurdly large (1e6 and more), and the index after it.
struct Num {
  int value = 0;
  bool present = false;
  bool overflow = false;
  size_t end = 0;
};

Num ParseNum(std::string_view s, size_t i) {
  Num n;
  n.end = i;
  while (n.end < s.size() && s[n.end] >= '0' && s[n.end] <= '9') {
    if (n.value >= kMaxWidth) {
      n.overflow = true;
    } else {
      n.value = n.value * 10 + (s[n.end] - '0');
    }
    n.present = true;
    ++n.end;
  }
  if (n.value >= kMaxWidth) n.overflow = true;
  return n;
}

// The integer value of a "*" argument; {value, ok}.
std::pair<int, bool> IntFromArg(std::span<const Arg> args, size_t& arg_num) {
  if (arg_num >= args.size()) return {0, false};
  const Arg& a = args[arg_num++];
  if (a.kind() == Arg::Kind::kInt) {
    int64_t v = a.int_value();
    if (v > kMaxWidth || v < -kMaxWidth) return {0, false};
    return {static_cast<int>(v), true};
  }
  if (a.kind() == Arg::Kind::kUint) {
    uint64_t v = a.uint_value();
    if (v > static_cast<uint64_t>(kMaxWidth)) return {0, false};
    return {static_cast<int>(v), true};
  }
  return {0, false};
}

void Printer::Run(std::string_view format, std::span<const Arg> args) {
  size_t arg_num = 0;
  const size_t end = format.size();
  for (size_t i = 0; i < end;) {
    size_t lasti = i;
    while (i < end && format[i] != '%') ++i;
    if (i > lasti) out_.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;  // skip '%'
    f_ = Flags{};
    // Flags.
    for (; i < end; ++i) {
      char c = format[i];
      if (c == '#') {
        f_.sharp = true;
      } else if (c == '0') {
        f_.zero = !f_.minus;
      } else if (c == '+') {
        f_.plus = true;
      } else if (c == '-') {
        f_.minus = true;
        f_.zero = false;
      } else if (c == ' ') {
        f_.space = true;
      } else {
        break;
      }
    }
    // Width.
    if (i < end && format[i] == '*') {
      ++i;
      auto [w, ok] = IntFromArg(args, arg_num);
      f_.wid = w;
      f_.wid_present = ok;
      if (!ok) out_.append("%!(BADWIDTH)");
      if (f_.wid < 0) {
        f_.wid = -f_.wid;
        f_.minus = true;
        f_.zero = false;
      }
    } else {
      Num n = ParseNum(format, i);
      i = n.end;
      if (n.overflow) {
        i = end;  // an absurd width: like Go, give up on the rest of the format
      } else {
        f_.wid = n.value;
        f_.wid_present = n.present;
      }
    }
    // Precision.
    if (i < end && format[i] == '.') {
      ++i;
      if (i < end && format[i] == '*') {
        ++i;
        auto [p, ok] = IntFromArg(args, arg_num);
        f_.prec = p;
        f_.prec_present = ok;
        if (f_.prec < 0) {
          f_.prec = 0;
          f_.prec_present = false;
        }
        if (!ok) out_.append("%!(BADPREC)");
      } else {
        Num n = ParseNum(format, i);
        i = n.end;
        if (n.overflow) {
          i = end;
        } else {
          f_.prec = n.value;
          f_.prec_present = true;
        }
      }
    }
    if (i >= end) {
      out_.append("%!(NOVERB)");
      break;
    }
    auto [cp, len] = DecodeRune(format, i);
    char32_t verb = cp < 0 ? 0xFFFD : static_cast<char32_t>(cp);
    i += len;
    if (verb == '%') {
      out_.push_back('%');  // a percent sign takes no value and ignores width
      continue;
    }
    if (arg_num >= args.size()) {
      out_.append("%!");
      WriteRune(verb);
      out_.append("(MISSING)");
      continue;
    }
    if (verb == 'v') {
      f_.sharp_v = f_.sharp;
      f_.sharp = false;
      f_.plus = false;  // "+v" would add field names to structs; it has no other effect
    }
    PrintArg(args[arg_num++], verb);
  }
  if (arg_num < args.size()) {
    f_ = Flags{};
    out_.append("%!(EXTRA ");
    for (size_t k = arg_num; k < args.size(); ++k) {
      if (k > arg_num) out_.append(", ");
      if (args[k].kind() == Arg::Kind::kNil) {
        out_.append("<nil>");
      } else {
        out_.append(args[k].type_name());
        out_.push_back('=');
        PrintArg(args[k], 'v');
      }
    }
    out_.push_back(')');
  }
}

}  // namespace

std::string Sprintf(std::string_view format, std::span<const Arg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  Printer(out).Run(format, args);
  return out;
}

}  // namespace pillarwell::base::gofmt
