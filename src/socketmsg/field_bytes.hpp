// FieldName and FieldValue: the byte strings of a field/value pair. Any bytes are allowed;
// no encoding is imposed and no conversion happens between the binary and text forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "errs/error.hpp"
#include "errs/result.hpp"

namespace pillarwell::socketmsg {

template <class Tag>
class ByteString {
 public:
  ByteString() = default;
  ByteString(std::string b) : b_(std::move(b)) {}  // NOLINT: byte strings are values
  ByteString(std::string_view b) : b_(b) {}        // NOLINT
  ByteString(const char* b) : b_(b ? b : "") {}    // NOLINT

  errs::Result<std::string> MarshalBinary() const { return {b_, nullptr}; }
  errs::Result<std::string> MarshalText() const { return {b_, nullptr}; }
  // Sets the bytes; empty input leaves the value unchanged.
  errs::Error UnmarshalBinary(std::string_view b) {
    if (!b.empty()) b_.assign(b);
    return nullptr;
  }
  errs::Error UnmarshalText(std::string_view b) { return UnmarshalBinary(b); }

  const std::string& String() const { return b_; }
  std::string_view Bytes() const { return b_; }
  uint64_t Size() const { return b_.size(); }
  bool Empty() const { return b_.empty(); }

  friend bool operator==(const ByteString&, const ByteString&) = default;

 private:
  std::string b_;
};

using FieldName = ByteString<struct FieldNameTag>;
using FieldValue = ByteString<struct FieldValueTag>;

}  // namespace pillarwell::socketmsg
