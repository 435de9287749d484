#include "socketmsg/wire.hpp"

#include <zlib.h>

#include <algorithm>
#include <string>

namespace pillarwell::socketmsg {

const errs::Error ErrEOF = errs::Error::New("EOF");
const errs::Error ErrMsgTooLarge = errs::Error::New("message exceeds the size limit");
const errs::Error ErrFieldTooLong = errs::Error::New("a length or count does not fit in 32 bits");

errs::Error TooManyPairs(uint64_t limit) {
  return errs::Error::Wrap(ErrMsgTooLarge,
                           "request exceeds the limit of " + std::to_string(limit) + " pairs");
}

uint32_t UnpackInt(std::string_view b) {
  if (b.size() != 4) return 0;
  return detail::View::Of(b).U32();
}

uint32_t Crc32(std::string_view b) { return detail::View::Of(b).Crc32(); }

namespace detail {

void PutU32(std::string& out, uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(b, 4);
}

View View::Slice(uint64_t from, uint64_t len) const {
  View s;
  s.total = len;
  if (from < real) {
    s.data = data + from;
    s.real = std::min(real - from, len);
  }
  return s;
}

std::string View::Materialize() const {
  std::string out(total, '\0');
  if (real > 0) std::copy(data, data + real, out.begin());
  return out;
}

namespace {

// CRC-32 of `n` zero bytes, by doubling: crc(zeros(a + b)) = combine(crc(zeros(a)),
// crc(zeros(b)), b). A short request whose missing body reads as zeros is checked in a few
// dozen steps however large the size it announced.
uLong ZerosCrc(uint64_t n) {
  static const unsigned char kZero = 0;
  uLong result = crc32_z(0L, Z_NULL, 0);
  uLong piece = crc32_z(0L, &kZero, 1);  // crc of zeros(piece_len)
  z_off_t piece_len = 1;
  for (; n > 0; n >>= 1) {
    if (n & 1) result = crc32_combine(result, piece, piece_len);
    if (n > 1) {
      piece = crc32_combine(piece, piece, piece_len);
      piece_len *= 2;
    }
  }
  return result;
}

}  // namespace

uint32_t View::Crc32() const {
  uLong crc = crc32_z(0L, Z_NULL, 0);
  if (real > 0) crc = crc32_z(crc, reinterpret_cast<const Bytef*>(data), real);
  const uint64_t zeros = total - real;
  if (zeros > 0) crc = crc32_combine(crc, ZerosCrc(zeros), static_cast<z_off_t>(zeros));
  return static_cast<uint32_t>(crc);
}

uint32_t View::U32() const {
  uint32_t v = 0;
  for (uint64_t i = 0; i < 4; ++i) {
    v = (v << 8) | At(i);
  }
  return v;
}

errs::Error DecodeState::Element() {
  if (++elements > limits.max_elements) return ErrMsgTooLarge;
  return nullptr;
}

errs::Error DecodeState::Pair() {
  if (++pairs > limits.max_pairs) return TooManyPairs(limits.max_pairs);
  return Element();
}

errs::Error DecodeState::Bytes(const View& field) {
  const uint64_t n = field.total;
  if (n > limits.max_body || bytes + n > limits.max_body) return ErrMsgTooLarge;
  const uint64_t zeros = field.total - field.real;
  if (zeros > limits.max_zero_fill || zero_fill + zeros > limits.max_zero_fill) return ErrEOF;
  bytes += n;
  zero_fill += zeros;
  return nullptr;
}

errs::Result<View> Reader::Read(uint64_t n) {
  if (n == 0) return {View{}, nullptr};
  if (pos_ >= v_.total) return {View{}, ErrEOF};
  View out = v_.Slice(pos_, n);
  pos_ = n > v_.total - pos_ ? v_.total : pos_ + n;
  return {out, nullptr};
}

errs::Result<uint32_t> Reader::ReadU32() {
  auto [v, err] = Read(4);
  if (err) return {0, err};
  return {v.U32(), nullptr};
}

}  // namespace detail
}  // namespace pillarwell::socketmsg
