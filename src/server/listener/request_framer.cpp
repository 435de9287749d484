#include "server/listener/request_framer.hpp"

#include "socketmsg/wire.hpp"

namespace pillarwell::server::listener {

std::optional<ChunkStep> RequestFramer::Next() const {
  if (!next_) return std::nullopt;
  ChunkStep s{next_number_, *next_, 0};
  switch (*next_) {
    case ChunkKind::kLead:
    case ChunkKind::kMsgStart:
      s.size = 1;
      break;
    case ChunkKind::kChecksum:
    case ChunkKind::kGroupCount:
    case ChunkKind::kGroupSize:
      s.size = 4;
      break;
    case ChunkKind::kBody:
      s.size = body_size_ + 3;
      break;
  }
  return s;
}

errs::Error RequestFramer::Feed(std::string_view chunk) {
  if (!next_) return nullptr;
  buffer_.append(chunk);
  ++next_number_;
  switch (*next_) {
    case ChunkKind::kLead:
      next_ = !chunk.empty() && chunk[0] == socketmsg::HdrCKSUM[0] ? ChunkKind::kChecksum
                                                                   : ChunkKind::kGroupCount;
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
        return socketmsg::ErrMsgTooLarge;
      }
      next_ = ChunkKind::kBody;
      break;
    case ChunkKind::kBody:
      next_.reset();
      break;
  }
  return nullptr;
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
