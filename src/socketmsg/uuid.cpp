#include "socketmsg/uuid.hpp"

namespace pillarwell::socketmsg {

std::string Uuid::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0f]);
  }
  return out;
}

bool Uuid::IsZero() const {
  for (auto b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

Uuid Uuid::FromRandomBytes(std::array<uint8_t, 16> random) {
  Uuid id{random};
  id.bytes[6] = static_cast<uint8_t>((id.bytes[6] & 0x0f) | 0x40);
  id.bytes[8] = static_cast<uint8_t>((id.bytes[8] & 0x3f) | 0x80);
  return id;
}

base::gofmt::Arg GoArg(const Uuid& id) {
  std::string detailed = "uuid.UUID{";
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < id.bytes.size(); ++i) {
    if (i) detailed += ", ";
    detailed += "0x";
    detailed.push_back(kHex[id.bytes[i] >> 4]);
    detailed.push_back(kHex[id.bytes[i] & 0x0f]);
  }
  detailed += "}";
  return base::gofmt::Arg::Custom(id.String(), detailed, "uuid.UUID");
}

}  // namespace pillarwell::socketmsg
