// Reading NetBox's JSON into records and writing records with the deterministic writer.
//
// Readers keep "absent", "null" and "empty" apart: an optional field stays unset for an
// absent key and for null, and holds the empty value for "" or []. A value of another JSON
// type than the field expects is an error naming the key and the record, except where a
// reader documents that it accepts more forms.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/gojson.hpp"
#include "base/netaddr.hpp"
#include "errs/error.hpp"
#include "errs/result.hpp"

namespace pillarwell::datasources::netbox {

using Json = nlohmann::json;
// Custom fields, local context and config context: names to dynamic JSON values.
using DynMap = std::map<std::string, Json>;
template <class T>
using List = std::optional<std::vector<T>>;

// An optional record that may contain itself (tree nodes); copies are deep.
template <class T>
class Box {
 public:
  Box() = default;
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  explicit Box(T v) : p_(std::make_unique<T>(std::move(v))) {}

  explicit operator bool() const { return p_ != nullptr; }
  bool has_value() const { return p_ != nullptr; }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T* get() { return p_.get(); }
  const T* get() const { return p_.get(); }
  T& emplace() {
    p_ = std::make_unique<T>();
    return *p_;
  }
  void reset() { p_.reset(); }

 private:
  std::unique_ptr<T> p_;
};

namespace jsonio {

// "string", "number", "boolean", "object", "array" or "null".
const char* KindName(const Json& j);

// Error text of a value that does not fit: `cannot read "<key>" of <record>: expected
// <want>, got <kind>`.
errs::Error TypeError(std::string_view record, std::string_view key, std::string_view want,
                      const Json& got);

// Parses a whole body; a parse failure or nesting deeper than base::kMaxJsonDepth becomes an
// error (nothing is thrown).
errs::Result<Json> Parse(std::string_view text);

// Plain value conversions. Numbers accept every JSON number that holds the value exactly.
errs::Error ToUint(const Json& j, uint64_t& out, std::string_view record, std::string_view key);
errs::Error ToInt(const Json& j, int64_t& out, std::string_view record, std::string_view key);
errs::Error ToString(const Json& j, std::string& out, std::string_view record,
                     std::string_view key);

errs::Error FromJson(const Json& j, std::string& out);

// Reads the members of one JSON object; the first failure is kept and later reads do
// nothing.
class Reader {
 public:
  Reader(const Json& j, std::string_view record);

  const errs::Error& Err() const { return err_; }
  void SetErr(errs::Error e) {
    if (!err_) err_ = std::move(e);
  }
  // The member, or nullptr when it is absent or null.
  const Json* Get(std::string_view key) const;
  bool Present(std::string_view key) const;  // present, also when null

  void Uint(std::string_view key, uint64_t& out);
  void Int(std::string_view key, int64_t& out);
  void OptUint(std::string_view key, std::optional<uint64_t>& out);
  void Str(std::string_view key, std::string& out);
  void OptStr(std::string_view key, std::optional<std::string>& out);
  void Bool(std::string_view key, bool& out);
  void OptBool(std::string_view key, std::optional<bool>& out);
  void Map(std::string_view key, std::optional<DynMap>& out);

  template <class T>
  void Rec(std::string_view key, std::optional<T>& out) {
    const Json* v = Ok() ? Get(key) : nullptr;
    if (v == nullptr) return;
    T rec;
    if (auto e = FromJson(*v, rec)) return SetErr(Wrap(key, e));
    out = std::move(rec);
  }
  template <class T>
  void Rec(std::string_view key, Box<T>& out) {
    const Json* v = Ok() ? Get(key) : nullptr;
    if (v == nullptr) return;
    T rec;
    if (auto e = FromJson(*v, rec)) return SetErr(Wrap(key, e));
    out = Box<T>(std::move(rec));
  }
  template <class T>
  void Vec(std::string_view key, List<T>& out) {
    const Json* v = Ok() ? Get(key) : nullptr;
    if (v == nullptr) return;
    if (!v->is_array()) return SetErr(TypeError(record_, key, "array", *v));
    std::vector<T> items;
    items.reserve(v->size());
    for (const auto& e : *v) {
      T item;
      if (auto err = FromJson(e, item)) return SetErr(Wrap(key, err));
      items.push_back(std::move(item));
    }
    out = std::move(items);
  }

 private:
  bool Ok() const { return !err_ && obj_ != nullptr; }
  errs::Error Wrap(std::string_view key, const errs::Error& e) const;

  const Json* obj_ = nullptr;
  std::string record_;
  errs::Error err_;
};

// Writers. "Omit" variants leave the member out when it is absent or empty; the others
// write null for an absent value.
void OptStr(base::gojson::Writer& w, std::string_view key, const std::optional<std::string>& v);
void OptStrOmit(base::gojson::Writer& w, std::string_view key, const std::optional<std::string>& v);
void OptBool(base::gojson::Writer& w, std::string_view key, const std::optional<bool>& v);
void MapOmit(base::gojson::Writer& w, std::string_view key, const std::optional<DynMap>& v);
void WriteMap(base::gojson::Writer& w, const DynMap& m);
void WriteJson(base::gojson::Writer& w, const std::string& s);
// An address as its text ("" when unset).
void WriteJson(base::gojson::Writer& w, const base::netaddr::IP& ip);

// A record held in a std::optional or a Box: written, or null when absent.
template <class Holder>
void OptRec(base::gojson::Writer& w, std::string_view key, const Holder& v) {
  w.Key(key);
  if (v) {
    WriteJson(w, *v);
  } else {
    w.Null();
  }
}
template <class T>
void OptRecOmit(base::gojson::Writer& w, std::string_view key, const std::optional<T>& v) {
  if (v) {
    w.Key(key);
    WriteJson(w, *v);
  }
}
template <class T>
void VecOf(base::gojson::Writer& w, std::string_view key, const List<T>& v, bool omit_empty) {
  if (omit_empty && (!v || v->empty())) return;
  w.Key(key);
  if (!v) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& e : *v) WriteJson(w, e);
  w.EndArray();
}

// The id of the object nested under `key` in the reader's object (0 when that is absent,
// null, or not an object with an unsigned "id").
uint64_t NestedId(const Reader& r, std::string_view key);

}  // namespace jsonio
}  // namespace pillarwell::datasources::netbox
