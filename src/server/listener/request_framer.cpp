#include "server/listener/request_framer.hpp"

#include <algorithm>

#include "socketmsg/wire.hpp"

namespace pillarwell::server::listener {

uint64_t RequestFramer::ChunkSize(ChunkKind k) const {
  switch (k) {
    case ChunkKind::kLead:
    case ChunkKind::kMsgStart:
      return 1;
    case ChunkKind::kChecksum:
    case ChunkKind::kGroupCount:
    case ChunkKind::kGroupSize:
      return 4;
    case ChunkKind::kBody:
      return body_size_ + 3;
  }
  return 0;
}

std::optional<ChunkStep> RequestFramer::Next() const {
  if (!next_) return std::nullopt;
  const uint64_t size = ChunkSize(*next_);
  return ChunkStep{next_number_, *next_, size, size - chunk_got_};
}

uint64_t RequestFramer::CapacityFor(uint64_t n) const {
  const uint64_t need = buffer_.size() + n;
  const uint64_t cap = buffer_.capacity();
  if (need <= cap) return cap;
  // Never more than the whole message: a header is at most 14 bytes.
  const uint64_t whole = (next_ == ChunkKind::kBody ? header_len_ : 14) + body_size_ + 3;
  return std::max(need, std::min(std::max<uint64_t>(cap * 2, 256), whole));
}

errs::Error RequestFramer::Feed(std::string_view bytes) {
  while (next_ && !bytes.empty()) {
    const uint64_t missing = ChunkSize(*next_) - chunk_got_;
    const uint64_t k = std::min<uint64_t>(missing, bytes.size());
    if (buffer_.size() + k > buffer_.capacity()) buffer_.reserve(CapacityFor(k));
    buffer_.append(bytes.substr(0, k));
    bytes.remove_prefix(k);
    chunk_got_ += k;
    if (chunk_got_ == ChunkSize(*next_)) Complete();
  }
  return refused_ ? socketmsg::ErrMsgTooLarge : errs::Error();
}

void RequestFramer::FinishAtEof() {
  while (next_ && *next_ != ChunkKind::kBody) {
    buffer_.append(ChunkSize(*next_) - chunk_got_, '\0');
    Complete();
  }
  if (next_) {
    missing_ = ChunkSize(*next_) - chunk_got_;
    Complete();
  }
}

void RequestFramer::Complete() {
  // A header chunk is whole at the end of the buffer (the body is not looked at).
  const std::string_view chunk =
      *next_ == ChunkKind::kBody
          ? std::string_view()
          : std::string_view(buffer_).substr(buffer_.size() - ChunkSize(*next_));
  chunk_got_ = 0;
  ++next_number_;
  switch (*next_) {
    case ChunkKind::kLead:
      next_ = chunk[0] == socketmsg::HdrCKSUM[0] ? ChunkKind::kChecksum : ChunkKind::kGroupCount;
      break;
    case ChunkKind::kChecksum:
      next_ = ChunkKind::kMsgStart;
      break;
    case ChunkKind::kMsgStart:
      next_ = ChunkKind::kGroupCount;
      break;
    case ChunkKind::kGroupCount:
      next_ = ChunkKind::kGroupSize;
      break;
    case ChunkKind::kGroupSize:
      body_size_ = socketmsg::UnpackInt(chunk);
      if (body_size_ > max_body_) {
        next_.reset();
        refused_ = true;
        return;
      }
      header_len_ = buffer_.size();
      next_ = ChunkKind::kBody;
      break;
    case ChunkKind::kBody:
      next_.reset();
      break;
  }
}

std::string_view ChunkReadFormat(ChunkKind kind) {
  switch (kind) {
    case ChunkKind::kLead:
      return "server.listenerTypes.Socket.handleConn: Reading %v bytes in for checksum check "
             "from %v.";
    case ChunkKind::kChecksum:
      return "server.listenerTypes.Socket.handleConn: Checksum being sent. Reading %v bytes for "
             "checksum from %v.";
    case ChunkKind::kMsgStart:
      return "";
    case ChunkKind::kGroupCount:
      return "server.listenerTypes.Socket.handleConn: Reading %v bytes for record groups count "
             "for %v.";
    case ChunkKind::kGroupSize:
      return "server.listenerTypes.Socket.handleConn: Reading %v bytes for record groups size "
             "for %v.";
    case ChunkKind::kBody:
      return "server.listenerTypes.Socket.handleConn: Reading %v bytes for record groups and "
             "end sequence for %v.";
  }
  return "";
}

std::string_view ChunkErrorFormat(ChunkKind kind) {
  switch (kind) {
    case ChunkKind::kLead:
      return "server.listenerTypes.Socket.handleConn: Received error when reading into chunk "
             "#%d from %v: %v";
    case ChunkKind::kChecksum:
      return "server.listenerTypes.Socket.handleConn: Received error when reading checksum into "
             "chunk %#d from %v: %v";
    case ChunkKind::kMsgStart:
      return "server.listenerTypes.Socket.handleConn: Received error when reading MSGSTART after "
             "checksum into chunk %#d from %v: %v";
    case ChunkKind::kGroupCount:
      return "server.listenerTypes.Socket.handleConn: Received error when reading record group "
             "count into chunk %#d from %v: %v";
    case ChunkKind::kGroupSize:
      return "server.listenerTypes.Socket.handleConn: Received error when reading record group "
             "size into chunk %#d from %v: %v";
    case ChunkKind::kBody:
      return "server.listenerTypes.Socket.handleConn: Received error when reading record groups "
             "into chunk %#d from %v: %v";
  }
  return "";
}

}  // namespace pillarwell::server::listener
