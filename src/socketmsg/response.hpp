// Response: the message the service sends back. Framed as
//   status(1) 0x1B checksum(4) 0x01 group-count(4) body-size(4) 0x02 groups 0x03 0x04
// The checksum (CRC-32 of the bytes from 0x02 through 0x03) is always present.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errs/error.hpp"
#include "errs/result.hpp"
#include "socketmsg/field_value_pair.hpp"
#include "socketmsg/wire.hpp"

namespace pillarwell::socketmsg {

// One answer: the primary pair ("data" or "error") and the request pairs it echoes.
class ResponseFieldValuePair {
 public:
  ResponseFieldValuePair() = default;
  ResponseFieldValuePair(FieldValuePair primary, std::vector<FieldValuePair> original)
      : Primary(std::move(primary)), OriginalFieldValues(std::move(original)) {}

  FieldValuePair Primary;
  std::vector<FieldValuePair> OriginalFieldValues;

  uint64_t Size() const;
  errs::Result<std::string> MarshalBinary() const;
  errs::Error UnmarshalBinary(std::string_view b, const DecodeLimits& limits = {});
  errs::Error AppendTo(std::string& out, uint64_t max_len = kMaxWireLength) const;
  Uuid ConnId() const { return Primary.ConnId(); }
};

class ResponseRecord {
 public:
  std::vector<ResponseFieldValuePair> Pairs;

  uint64_t Size() const;
  errs::Result<std::string> MarshalBinary() const;
  errs::Error UnmarshalBinary(std::string_view b, const DecodeLimits& limits = {});
  errs::Error AppendTo(std::string& out, uint64_t max_len = kMaxWireLength) const;
};

class ResponseRecordGroup {
 public:
  std::vector<ResponseRecord> Records;

  uint64_t Size() const;
  errs::Result<std::string> MarshalBinary() const;
  errs::Error UnmarshalBinary(std::string_view b, const DecodeLimits& limits = {});
  errs::Error AppendTo(std::string& out, uint64_t max_len = kMaxWireLength) const;
};

class Response {
 public:
  uint8_t Status = kStatusACK;
  uint32_t Checksum = 0;
  std::vector<ResponseRecordGroup> RecordGroups;

  // 18 + the groups' sizes.
  uint64_t Size() const;

  // Status from the content: NAK when any primary pair is named "error" (any letter case),
  // ACK otherwise. Echoed pairs are not examined.
  void RespStat();

  // The body of a response (0x02, the groups, 0x03) and its CRC-32.
  struct Body {
    uint32_t checksum = 0;
    std::string bytes;
  };
  // Builds the body, stores its CRC-32 in Checksum and returns both. A group that cannot
  // be encoded is left out and its error returned.
  errs::Result<Body> GenChecksum(uint64_t max_len = kMaxWireLength);

  // Encodes the response. Groups that cannot be encoded are left out (counts and sizes
  // describe what was written), their errors are returned joined, and an ACK status
  // becomes NAK. Nothing is returned when the message as a whole does not fit.
  errs::Result<std::string> MarshalBinary(uint64_t max_len = kMaxWireLength);

  // Decodes a response (client side). Empty input succeeds and decodes nothing. The
  // checksum marker is mandatory (ErrBadSocketHdr) and the checksum always verified.
  errs::Error UnmarshalBinary(std::string_view b, const DecodeLimits& limits = {});

  // A multi-line description for logs: status, checksum, and per record the pair names
  // and value sizes. Values are never included: they carry passwords and keys.
  std::string Summary() const;
};

}  // namespace pillarwell::socketmsg
