/*
 * Provides the shared JSON layer for the NetBox records: checked conversions, a Reader that pulls
 * named fields out of one object, and writers for optional values. A record's FromJson builds a
 * Reader, calls one method per field and checks the error once at the end, since reads are skipped
 * after a failure. Missing and null fields are left alone rather than reset, so a record should be
 * fresh when it is read into. The writers differ in how they treat an unset value: some write
 * null, those ending in Omit drop the key.
 */
#include "datasources/netbox/json_io.hpp"

#include <cmath>

#include "base/json_parse.hpp"

namespace pillarwell::datasources::netbox::jsonio {

const char* KindName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    // Catches the remaining kinds as well as null itself.
    default:
      return "null";
  }
}

// Produces texts such as: cannot read "mtu" of VmNIC: expected unsigned integer, got string.
errs::Error TypeError(std::string_view record, std::string_view key, std::string_view want,
                      const Json& got) {
  return errs::Error::New("cannot read \"" + std::string(key) + "\" of " + std::string(record) +
                          ": expected " + std::string(want) + ", got " + KindName(got));
}

errs::Result<Json> Parse(std::string_view text) {
  auto [json, err] = base::ParseJson(text);
  return {std::move(json), std::move(err)};
}

// Accepts any number that is a whole value in range, however it is stored: 1500 and 1500.0 both
// give 1500, while -1, 1500.5 and "1500" fail. `out` is written only on success.
errs::Error ToUint(const Json& j, uint64_t& out, std::string_view record, std::string_view key) {
  if (j.is_number_unsigned()) {
    out = j.get<uint64_t>();
    return nullptr;
  }
  if (j.is_number_integer() && j.get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(j.get<int64_t>());
    return nullptr;
  }
  if (j.is_number_float()) {
    double d = j.get<double>();
    // The upper bound is 2^64 and must be excluded, because casting a double outside the target
    // range is undefined behaviour. NaN fails the comparisons too.
    if (d >= 0 && d < 18446744073709551616.0 && std::floor(d) == d) {
      out = static_cast<uint64_t>(d);
      return nullptr;
    }
  }
  return TypeError(record, key, "unsigned integer", j);
}

errs::Error ToInt(const Json& j, int64_t& out, std::string_view record, std::string_view key) {
  // Unsigned first: is_number_integer() holds for unsigned numbers too, and one above
  // INT64_MAX would have been read as a negative number.
  if (j.is_number_unsigned()) {
    if (j.get<uint64_t>() > uint64_t{INT64_MAX}) return TypeError(record, key, "integer", j);
    out = static_cast<int64_t>(j.get<uint64_t>());
    return nullptr;
  }
  if (j.is_number_integer()) {
    out = j.get<int64_t>();
    return nullptr;
  }
  if (j.is_number_float()) {
    double d = j.get<double>();
    // -2^63 is a valid int64_t and is included; 2^63 is one too large and is excluded. INT64_MAX
    // has no exact double, so it could not serve as the limit here.
    if (d >= -9223372036854775808.0 && d < 9223372036854775808.0 && std::floor(d) == d) {
      out = static_cast<int64_t>(d);
      return nullptr;
    }
  }
  return TypeError(record, key, "integer", j);
}

errs::Error ToString(const Json& j, std::string& out, std::string_view record,
                     std::string_view key) {
  if (!j.is_string()) return TypeError(record, key, "string", j);
  out = j.get<std::string>();
  return nullptr;
}

// No record or field name is known at this point, so fixed words fill those places in the error
// text.
errs::Error FromJson(const Json& j, std::string& out) { return ToString(j, out, "list", "item"); }

// Stores a pointer to `j`, which must outlive the Reader. Anything but an object is recorded as an
// error at once, and later lookups then find nothing.
Reader::Reader(const Json& j, std::string_view record) : record_(record) {
  if (j.is_object()) {
    obj_ = &j;
  } else {
    err_ = errs::Error::New("cannot read " + record_ + ": expected object, got " + KindName(j));
  }
}

// Returns nullptr for a null value as well as a missing key; use Present to tell them apart. It
// does not look at the recorded error.
const Json* Reader::Get(std::string_view key) const {
  if (obj_ == nullptr) return nullptr;
  auto it = obj_->find(key);
  if (it == obj_->end() || it->is_null()) return nullptr;
  return &*it;
}

// Never reports an error: a missing key, a non-object or an id that is not stored as unsigned all
// give 0, so 0 has to be read as "no id".
uint64_t NestedId(const Reader& r, std::string_view key) {
  const Json* v = r.Get(key);
  if (!v || !v->is_object()) return 0;
  auto id = v->find("id");
  if (id == v->end() || !id->is_number_unsigned()) return 0;
  return id->get<uint64_t>();
}

bool Reader::Present(std::string_view key) const {
  return obj_ != nullptr && obj_->find(key) != obj_->end();
}

// Puts the path in front of the inner message, as in "IpAddress.vrf: ...", so nested failures show
// where they arose.
errs::Error Reader::Wrap(std::string_view key, const errs::Error& e) const {
  return errs::Error::Wrap(e, record_ + "." + std::string(key) + ": " + e.Message());
}

void Reader::Uint(std::string_view key, uint64_t& out) {
  const Json* v = Ok() ? Get(key) : nullptr;
  if (v) SetErr(ToUint(*v, out, record_, key));
}

void Reader::Int(std::string_view key, int64_t& out) {
  const Json* v = Ok() ? Get(key) : nullptr;
  if (v) SetErr(ToInt(*v, out, record_, key));
}

void Reader::OptUint(std::string_view key, std::optional<uint64_t>& out) {
  const Json* v = Ok() ? Get(key) : nullptr;
  if (!v) return;
  // Converted through a local so that a failed read does not leave `out` holding a made-up 0.
  uint64_t n = 0;
  if (auto e = ToUint(*v, n, record_, key)) return SetErr(e);
  out = n;
}

void Reader::Str(std::string_view key, std::string& out) {
  const Json* v = Ok() ? Get(key) : nullptr;
  if (v) SetErr(ToString(*v, out, record_, key));
}

void Reader::OptStr(std::string_view key, std::optional<std::string>& out) {
  const Json* v = Ok() ? Get(key) : nullptr;
  if (!v) return;
  std::string s;
  if (auto e = ToString(*v, s, record_, key)) return SetErr(e);
  out = std::move(s);
}

void Reader::Bool(std::string_view key, bool& out) {
  const Json* v = Ok() ? Get(key) : nullptr;
  if (!v) return;
  if (!v->is_boolean()) return SetErr(TypeError(record_, key, "boolean", *v));
  out = v->get<bool>();
}

void Reader::OptBool(std::string_view key, std::optional<bool>& out) {
  const Json* v = Ok() ? Get(key) : nullptr;
  if (!v) return;
  if (!v->is_boolean()) return SetErr(TypeError(record_, key, "boolean", *v));
  out = v->get<bool>();
}

// An empty object gives a present but empty map, unlike a missing or null field. `out` is replaced
// only after the whole map has been copied.
void Reader::Map(std::string_view key, std::optional<DynMap>& out) {
  const Json* v = Ok() ? Get(key) : nullptr;
  if (!v) return;
  if (!v->is_object()) return SetErr(TypeError(record_, key, "object", *v));
  DynMap m;
  for (auto it = v->begin(); it != v->end(); ++it) m.emplace(it.key(), it.value());
  out = std::move(m);
}

void OptStr(base::gojson::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.Key(key);
  if (v) {
    w.String(*v);
  } else {
    w.Null();
  }
}

// Unset and "" both drop the key, whereas OptStr writes null for the first and "" for the second.
void OptStrOmit(base::gojson::Writer& w, std::string_view key,
                const std::optional<std::string>& v) {
  if (v && !v->empty()) w.Key(key).String(*v);
}

void OptBool(base::gojson::Writer& w, std::string_view key, const std::optional<bool>& v) {
  w.Key(key);
  if (v) {
    w.Bool(*v);
  } else {
    w.Null();
  }
}

// Keys come out in the map's own iteration order.
void WriteMap(base::gojson::Writer& w, const DynMap& m) {
  w.BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    w.Value(v);
  }
  w.EndObject();
}

// An empty map is dropped like an unset one, so the difference Map keeps when reading is not
// visible in the output.
void MapOmit(base::gojson::Writer& w, std::string_view key, const std::optional<DynMap>& v) {
  if (!v || v->empty()) return;
  w.Key(key);
  WriteMap(w, *v);
}

void WriteJson(base::gojson::Writer& w, const std::string& s) { w.String(s); }

void WriteJson(base::gojson::Writer& w, const base::netaddr::IP& ip) { w.String(ip.String()); }

}  // namespace pillarwell::datasources::netbox::jsonio
