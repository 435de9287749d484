// Wire-level building blocks of the socket message format: the control markers, the
// CRC-32, the 32-bit big-endian integers, the decoding limits and the errors of the codec.
//
// Decoding reads every element from its own byte string through a cursor (`Reader`). A read
// of n bytes where fewer are left takes what is left and reads the rest as zeros; a read that
// starts where nothing is left fails with ErrEOF. The zero tail is never allocated: a `View`
// is a window of real bytes followed by a run of virtual zeros, and only field names and
// values are materialised (against a byte budget, see DecodeLimits).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "errs/error.hpp"
#include "errs/result.hpp"

namespace pillarwell::socketmsg {

// Control markers, each one byte on the wire.
inline constexpr std::string_view HdrCKSUM = "\x1b";
inline constexpr std::string_view HdrMSGSTART = "\x01";
inline constexpr std::string_view HdrBODYSTART = "\x02";
inline constexpr std::string_view HdrBODYEND = "\x03";
inline constexpr std::string_view HdrMSGEND = "\x04";

// Response status values.
inline constexpr uint8_t kStatusACK = 6;
inline constexpr uint8_t kStatusNAK = 21;

// Every length and count on the wire is an unsigned 32-bit integer.
inline constexpr uint64_t kMaxWireLength = 0xFFFFFFFFull;

// Bounds on what a peer can make the decoder hold. Messages of ordinary size are far below
// them; they keep a few announced lengths from turning into gigabytes of zero-filled memory.
struct DecodeLimits {
  // Largest body size a message may announce, and the most bytes of field names and
  // values (zero-filled parts included) one decode may materialise.
  uint64_t max_body = 64ull << 20;
  // Most record groups, records and pairs one decode may produce.
  uint64_t max_elements = 1ull << 20;
  // Most pairs (request pairs, and in responses primary and echoed pairs) one decode may
  // produce; beyond it the decode fails with TooManyPairs(max_pairs).
  uint64_t max_pairs = 1ull << 20;
  // Most bytes of names and values one decode may take from the zero-filled tail of a
  // message that ended early. Past it the field is missing: ErrEOF. The socket listener
  // sets 0, so zeros standing in for bytes a client never sent are never allocated.
  uint64_t max_zero_fill = 64ull << 20;
};

// The end-of-data error: a field starts where no byte is left.
extern const errs::Error ErrEOF;
// A message announces more than DecodeLimits allow.
extern const errs::Error ErrMsgTooLarge;
// An element to encode has a length or count that does not fit in 32 bits.
extern const errs::Error ErrFieldTooLong;

// "request exceeds the limit of <n> pairs" (wraps ErrMsgTooLarge).
errs::Error TooManyPairs(uint64_t limit);

// The big-endian value of exactly four bytes; any other length gives 0.
uint32_t UnpackInt(std::string_view b);

// CRC-32 (IEEE 802.3, as zlib computes it) of `b`.
uint32_t Crc32(std::string_view b);

namespace detail {

// Appends `v` as four big-endian bytes.
void PutU32(std::string& out, uint32_t v);

// A window of `real` bytes at `data` followed by zeros up to `total` bytes.
struct View {
  const char* data = nullptr;
  uint64_t real = 0;
  uint64_t total = 0;

  static View Of(std::string_view b) { return View{b.data(), b.size(), b.size()}; }
  uint8_t At(uint64_t i) const { return i < real ? static_cast<uint8_t>(data[i]) : 0; }
  // The `len` bytes from `from` on; bytes beyond this view read as zeros.
  View Slice(uint64_t from, uint64_t len) const;
  // The bytes, zero tail included, as a string.
  std::string Materialize() const;
  // The CRC-32 of the bytes; the zero tail costs O(log n), not O(n).
  uint32_t Crc32() const;
  uint32_t U32() const;
};

// What one decode has used of its DecodeLimits.
struct DecodeState {
  DecodeLimits limits;
  uint64_t bytes = 0;
  uint64_t elements = 0;

  // Accounts for one element; ErrMsgTooLarge past the element limit.
  errs::Error Element();
  // Accounts for one pair (it is an element too).
  errs::Error Pair();
  // Accounts for the materialised bytes of `field`: ErrMsgTooLarge past the byte limit,
  // ErrEOF when its zero-filled part is more than the zero-fill allowance left.
  errs::Error Bytes(const View& field);
  uint64_t pairs = 0;
  uint64_t zero_fill = 0;
};

// A cursor over a View.
class Reader {
 public:
  explicit Reader(View v) : v_(v) {}
  // Reads `n` bytes: an empty view when n is 0, ErrEOF when nothing is left, a zero-filled
  // view when fewer than n bytes are left.
  errs::Result<View> Read(uint64_t n);
  errs::Result<uint32_t> ReadU32();
  // The view from `from` for `len` bytes (for an element whose parts were just read).
  View Since(uint64_t from, uint64_t len) const { return v_.Slice(from, len); }
  uint64_t Pos() const { return pos_; }

 private:
  View v_;
  uint64_t pos_ = 0;
};

}  // namespace detail
}  // namespace pillarwell::socketmsg
