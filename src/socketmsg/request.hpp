// Request: the message a client sends. A tree of record groups, records and field/value
// pairs, framed as
//   [0x1B checksum(4)]? 0x01 group-count(4) body-size(4) 0x02 groups 0x03 0x04
// where the optional checksum is the CRC-32 of the bytes from 0x02 through 0x03.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/stop.hpp"
#include "errs/error.hpp"
#include "errs/result.hpp"
#include "socketmsg/field_value_pair.hpp"
#include "socketmsg/uuid.hpp"
#include "socketmsg/wire.hpp"

namespace pillarwell::socketmsg {

// One command or query: an ordered list of pairs.
class RequestRecord {
 public:
  std::vector<FieldValuePair> Pairs;

  uint64_t Size() const;
  errs::Result<std::string> MarshalBinary() const;
  errs::Error UnmarshalBinary(std::string_view b, const DecodeLimits& limits = {});
  errs::Error AppendTo(std::string& out, uint64_t max_len = kMaxWireLength) const;

  Uuid ConnId() const { return connId_; }
  void SetConnId(const Uuid& id) { connId_ = id; }
  // The stop of the command this record runs (set by the connection; null: never stops).
  const base::StopPtr& Stop() const { return stop_; }
  void SetStop(base::StopPtr stop) { stop_ = std::move(stop); }

 private:
  Uuid connId_;
  base::StopPtr stop_;
};

class RequestRecordGroup {
 public:
  std::vector<RequestRecord> Records;

  uint64_t Size() const;
  errs::Result<std::string> MarshalBinary() const;
  errs::Error UnmarshalBinary(std::string_view b, const DecodeLimits& limits = {});
  errs::Error AppendTo(std::string& out, uint64_t max_len = kMaxWireLength) const;

  Uuid ConnId() const { return connId_; }
  void SetConnId(const Uuid& id) { connId_ = id; }

 private:
  Uuid connId_;
};

class Request {
 public:
  // Present when the client sends (or sent) a checksum. Encoding stores the computed value.
  std::optional<uint32_t> Checksum;
  std::vector<RequestRecordGroup> RecordGroups;

  // 12 + the groups' sizes, plus 5 with a checksum.
  uint64_t Size() const;
  // Encodes the request; with `Checksum` present, computes and writes the CRC-32.
  errs::Result<std::string> MarshalBinary(uint64_t max_len = kMaxWireLength);
  // Decodes a request. Empty input succeeds and decodes nothing. A checksum, when sent, is
  // verified (ErrBadCksum); markers other than the checksum marker are not checked.
  errs::Error UnmarshalBinary(std::string_view b, const DecodeLimits& limits = {});
  // Decodes a request of `length` bytes of which only `received` (its start) arrived: the
  // rest reads as zeros, which are never allocated (names and values that would need them
  // count against DecodeLimits::max_zero_fill).
  errs::Error UnmarshalReceived(std::string_view received, uint64_t length,
                                const DecodeLimits& limits = {});

  Uuid ConnId() const { return connId_; }
  // Stamps `id` on the request, every group, every record and every pair.
  void StampConnId(const Uuid& id);

 private:
  Uuid connId_;
};

namespace detail {
errs::Error ReadChildRecord(Reader& r, DecodeState& st, RequestRecord& out);
errs::Error ReadChildGroup(Reader& r, DecodeState& st, RequestRecordGroup& out);
}  // namespace detail

}  // namespace pillarwell::socketmsg
