// FieldValuePair: one name/value pair of a request record (and the building block of a
// response pair). Wire layout: name length N, value length V (both u32), N name bytes,
// V value bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errs/error.hpp"
#include "errs/result.hpp"
#include "socketmsg/field_bytes.hpp"
#include "socketmsg/uuid.hpp"
#include "socketmsg/wire.hpp"

namespace pillarwell::socketmsg {

class FieldValuePair {
 public:
  FieldValuePair() = default;
  FieldValuePair(FieldName name, FieldValue value)
      : Name(std::move(name)), Value(std::move(value)) {}

  FieldName Name;
  FieldValue Value;

  uint64_t Size() const { return 8 + Name.Size() + Value.Size(); }
  errs::Result<std::string> MarshalBinary() const;
  errs::Error UnmarshalBinary(std::string_view b, const DecodeLimits& limits = {});
  // Appends the encoding; fails (appending nothing) when a length exceeds `max_len`.
  errs::Error AppendTo(std::string& out, uint64_t max_len = kMaxWireLength) const;

  // The identifier of the connection this pair arrived on; all zeros when not stamped.
  Uuid ConnId() const { return connId_ ? *connId_ : Uuid{}; }
  void SetConnId(std::shared_ptr<const Uuid> id) { connId_ = std::move(id); }

  // Equal names and values (the connection identifier is not compared).
  friend bool operator==(const FieldValuePair& a, const FieldValuePair& b) {
    return a.Name == b.Name && a.Value == b.Value;
  }

 private:
  std::shared_ptr<const Uuid> connId_;
};

namespace detail {
// Reads a pair as a child of a list: N, V, then the N + V bytes as one field.
errs::Error ReadChildPair(Reader& r, DecodeState& st, FieldValuePair& out);
// Reads `count` pairs from `payload`.
errs::Error ReadPairList(View payload, uint32_t count, DecodeState& st,
                         std::vector<FieldValuePair>& out);
// Appends a list header (count, size) after checking both fit in `max_len`.
errs::Error PutListHeader(std::string& out, uint64_t count, uint64_t size, uint64_t max_len);
}  // namespace detail

}  // namespace pillarwell::socketmsg
