/*
 * Builds JSON text by appending to one string, with no tree in between. Each value or key first
 * passes through Sep, which picks the comma from the state of the innermost open container. Value
 * walks a parsed document through the same calls a caller would make by hand, so both routes share
 * one set of escaping and number rules. Every Begin call needs its matching End, and each Key must
 * be followed by exactly one value.
 */
#include "base/gojson.hpp"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/strings.hpp"

namespace pillarwell::base::gojson {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendU(std::string& out, unsigned cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xF];
  out += kHex[(cp >> 8) & 0xF];
  out += kHex[(cp >> 4) & 0xF];
  out += kHex[cp & 0xF];
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t Utf8Len(std::string_view s, size_t i, unsigned* cp) {
  const Rune r = DecodeRune(s, i);
  // The output is left unset here, so callers must test for 0 before reading it.
  if (r.cp < 0) return 0;
  *cp = static_cast<unsigned>(r.cp);
  return r.len;
}

}  // namespace

namespace {
// Printable ASCII that is written as it is.
constexpr bool IsPlain(unsigned char c) {
  // Bytes from 0x80 up are not plain, which sends them through the UTF-8 check instead of the bulk
  // copy.
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}
}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  out.reserve(out.size() + s.size() + 2);
  size_t i = 0;
  while (i < s.size()) {
    // A run of characters that need no escaping is copied at once (PEM text, base64).
    size_t run = i;
    while (run < s.size() && IsPlain(static_cast<unsigned char>(s[run]))) ++run;
    // Going back to the loop test covers text that ends with the run; past this block s[i] is a
    // byte that needs a closer look.
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
          AppendU(out, c);
          break;
        default:
          if (c < 0x20) {
            AppendU(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    unsigned cp = 0;
    size_t n = Utf8Len(s, i, &cp);
    // Only one byte is skipped, so decoding restarts at the next one and valid text after a bad
    // byte survives. Two stray 0xFF bytes give two replacements.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      AppendU(out, cp);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

std::string FormatDouble(double v) {
  if (!std::isfinite(v)) return "null";
  // Negative zero as "0": a reader (nlohmann, Python) takes "-0" for the integer 0, so
  // "-0" did not survive a round trip through our own readers.
  if (v == 0) return "0";
  char buf[64];
  double a = std::fabs(v);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  // Fixed form is used only from 1e-6 to below 1e21, so it has at most 21 integer digits or five
  // zeros after the point, which fits the buffer.
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exp) {
    // "1e-07" -> "1e-7", as the reference encoder writes it.
    size_t n = s.size();
    // Only a two-digit negative exponent with a leading zero matches: "1e-10" and "1e-100" stay as
    // they are. Positive exponents start at 21 and have no zero to drop.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

// For {"a":1,"b":2} the first key clears the container's flag without a comma, the value 1 uses up
// after_key_, and the second key finds the flag false and writes the comma. Outside a container
// nothing separates values.
void Writer::Sep() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

Writer& Writer::Null() {
  Sep();
  out_ += "null";
  return *this;
}
Writer& Writer::Bool(bool v) {
  Sep();
  out_ += v ? "true" : "false";
  return *this;
}
Writer& Writer::Int(int64_t v) {
  Sep();
  out_ += std::to_string(v);
  return *this;
}
Writer& Writer::Uint(uint64_t v) {
  Sep();
  out_ += std::to_string(v);
  return *this;
}
Writer& Writer::Double(double v) {
  Sep();
  out_ += FormatDouble(v);
  return *this;
}
Writer& Writer::String(std::string_view v) {
  Sep();
  AppendQuoted(out_, v);
  return *this;
}
// The text is not checked, so it must be one complete value; an empty one would still use up the
// separator.
Writer& Writer::Raw(std::string_view json) {
  Sep();
  out_ += json;
  return *this;
}
Writer& Writer::BeginObject() {
  // Must run before the push, because the comma belongs to the enclosing container and not to the
  // new one.
  Sep();
  out_ += '{';
  first_.push_back(true);
  return *this;
}
Writer& Writer::Key(std::string_view k) {
  Sep();
  AppendQuoted(out_, k);
  out_ += ':';
  after_key_ = true;
  return *this;
}
// Needs an open container, since popping an empty stack is undefined. The parent's flag was
// already cleared when this object began.
Writer& Writer::EndObject() {
  out_ += '}';
  first_.pop_back();
  return *this;
}
Writer& Writer::BeginArray() {
  Sep();
  out_ += '[';
  first_.push_back(true);
  return *this;
}
Writer& Writer::EndArray() {
  out_ += ']';
  first_.pop_back();
  return *this;
}

// Recurses once per nesting level. Signed and unsigned integers stay apart so that
// 18446744073709551615 keeps its value, and binary data, which JSON cannot express, becomes null.
Writer& Writer::Value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      return Null();
    case T::boolean:
      return Bool(v.get<bool>());
    case T::number_integer:
      return Int(v.get<int64_t>());
    case T::number_unsigned:
      return Uint(v.get<uint64_t>());
    case T::number_float:
      return Double(v.get<double>());
    case T::string:
      return String(v.get_ref<const std::string&>());
    case T::binary:
      return Null();
    case T::array:
      BeginArray();
      for (const auto& e : v) Value(e);
      return EndArray();
    case T::object:
      BeginObject();
      for (const auto& [k, e] : v.items()) {  // std::map: ascending byte order
        Key(k);
        Value(e);
      }
      return EndObject();
  }
  return Null();
}

std::string Dump(const nlohmann::json& v) {
  Writer w;
  w.Value(v);
  return w.Take();
}

}  // namespace pillarwell::base::gojson
