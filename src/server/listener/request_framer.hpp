// RequestFramer: the chunked read of one request, as pure code. The connection handler asks
// Next() what to read, reads exactly that many bytes (a short read is zero-filled) and hands
// them to Feed(). The framer decides the next chunk from what it has seen: the lead byte
// (checksum marker or not), the group count, the body size, then the body with its end
// markers.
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
  uint64_t size = 0;
};

class RequestFramer {
 public:
  // `max_body`: the largest body size a request may announce.
  explicit RequestFramer(uint64_t max_body) : max_body_(max_body) {}

  // The next chunk to read; nullopt once the request is complete or refused.
  std::optional<ChunkStep> Next() const;
  // Takes the bytes read for Next(). Fails with socketmsg::ErrMsgTooLarge (and reads nothing
  // more) when the announced body size is above the limit.
  errs::Error Feed(std::string_view chunk);

  // The body size the request announced (valid once the size chunk was fed).
  uint64_t AnnouncedBodySize() const { return body_size_; }
  int Chunks() const { return next_number_; }
  const std::string& Buffer() const { return buffer_; }
  std::string TakeBuffer() { return std::move(buffer_); }

 private:
  uint64_t max_body_;
  std::optional<ChunkKind> next_ = ChunkKind::kLead;
  int next_number_ = 0;
  uint64_t body_size_ = 0;
  std::string buffer_;
};

// Debug text logged before reading a chunk ("%v" bytes, "%v" connection), or empty when
// the chunk is read without one.
std::string_view ChunkReadFormat(ChunkKind kind);
// Error text logged when reading a chunk fails ("%d" chunk, "%v" connection, "%v" error).
std::string_view ChunkErrorFormat(ChunkKind kind);

}  // namespace pillarwell::server::listener
