// gojson: the deterministic JSON writer for everything the service sends.
//
// Compact output; keys of maps are written in the order the caller gives (callers iterate
// std::map, i.e. ascending byte order); records write their fields in declaration order.
// Inside strings <, > and & become \u003c \u003e \u0026, U+2028/U+2029 become \u2028 and
// \u2029, invalid UTF-8 becomes \ufffd. Doubles use the shortest round-trip form, integral
// values without a fraction, exponent form only below 1e-6 or from 1e21 ("1e-7", "1e+21").
// Non-finite doubles (not representable in JSON) are written as null, negative zero as 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pillarwell::base::gojson {

class Writer {
 public:
  Writer() = default;

  Writer& Null();
  Writer& Bool(bool v);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Double(double v);
  Writer& String(std::string_view v);
  // Writes already-rendered JSON as one value.
  Writer& Raw(std::string_view json);
  // Writes a parsed document (objects' keys in ascending byte order).
  Writer& Value(const nlohmann::json& v);

  Writer& BeginObject();
  Writer& Key(std::string_view k);
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Sep();

  std::string out_;
  // One entry per open container: true until its first element is written.
  std::vector<bool> first_;
  bool after_key_ = false;
};

// Appends `s` as a quoted, escaped JSON string.
void AppendQuoted(std::string& out, std::string_view s);
std::string Quote(std::string_view s);
// The number text of `v` as described above ("null" for NaN and infinities).
std::string FormatDouble(double v);
// Renders a parsed document compactly with the rules above.
std::string Dump(const nlohmann::json& v);

}  // namespace pillarwell::base::gojson
