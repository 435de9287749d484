// RequestFramer: the chunked read of one request, as pure code. The connection handler asks
// Next() what to read and hands over the bytes as they arrive (Feed takes any part of the
// chunk). The framer decides the next chunk from what it has seen: the lead byte (checksum
// marker or not), the group count, the body size, then the body with its end markers.
//
// Memory follows the bytes that arrived, never the size announced: the buffer grows as
// bytes are fed (CapacityFor tells the caller beforehand what a feed will hold, so it can be
// charged to a budget), and when the peer ends its stream early the missing body is only
// counted (MissingBytes), never zero-filled.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errs/error.hpp"

namespace pillarwell::server::listener {

enum class ChunkKind {
  kLead,        // 1 byte: the checksum marker or the message start
  kChecksum,    // 4 bytes
  kMsgStart,    // 1 byte after a checksum
  kGroupCount,  // 4 bytes
  kGroupSize,   // 4 bytes: the body size S
  kBody,        // S + 3 bytes: body start, groups, body end, message end
};

struct ChunkStep {
  int number = 0;  // chunks are numbered from 0 for the logs
  ChunkKind kind = ChunkKind::kLead;
  uint64_t size = 0;     // the whole chunk
  uint64_t missing = 0;  // what is still to be read of it (== size for a fresh chunk)
};

class RequestFramer {
 public:
  // `max_body`: the largest body size a request may announce.
  explicit RequestFramer(uint64_t max_body) : max_body_(max_body) {}

  // The next chunk to read; nullopt once the request is complete or refused.
  std::optional<ChunkStep> Next() const;
  // Takes bytes of the chunk Next() names (at most its `missing` bytes; the chunk goes on
  // with the next call when fewer come). Fails with socketmsg::ErrMsgTooLarge (and reads
  // nothing more) when the announced body size is above the limit.
  errs::Error Feed(std::string_view bytes);
  // The peer ended its stream: every byte still missing reads as zero. Header chunks (at
  // most 13 bytes) are completed with zeros; the body's missing bytes are only counted.
  void FinishAtEof();
  // The buffer capacity after feeding `n` more bytes (the buffer grows geometrically, up to
  // the length of the message).
  uint64_t CapacityFor(uint64_t n) const;

  // The body size the request announced (valid once the size chunk was fed).
  uint64_t AnnouncedBodySize() const { return body_size_; }
  // Chunks completed (numbered from 0), zero-filled ones included.
  int Chunks() const { return next_number_; }
  // The bytes received (and header zeros); the message is MessageLength() bytes long.
  const std::string& Buffer() const { return buffer_; }
  std::string TakeBuffer() { return std::move(buffer_); }
  uint64_t MissingBytes() const { return missing_; }
  uint64_t MessageLength() const { return buffer_.size() + missing_; }

 private:
  uint64_t ChunkSize(ChunkKind k) const;
  void Complete();  // the current chunk is full: decide the next one

  uint64_t max_body_;
  std::optional<ChunkKind> next_ = ChunkKind::kLead;
  int next_number_ = 0;
  uint64_t chunk_got_ = 0;
  uint64_t body_size_ = 0;
  uint64_t missing_ = 0;
  uint64_t header_len_ = 0;  // bytes before the body (known once the body is next)
  bool refused_ = false;
  std::string buffer_;
};

// Debug text logged before reading a chunk ("%v" bytes, "%v" connection), or empty when
// the chunk is read without one.
std::string_view ChunkReadFormat(ChunkKind kind);
// Error text logged when reading a chunk fails ("%d" chunk, "%v" connection, "%v" error).
std::string_view ChunkErrorFormat(ChunkKind kind);

}  // namespace pillarwell::server::listener
