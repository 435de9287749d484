#include "pwgen/random_source.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "base/crypto.hpp"
#include "pwgen/errors.hpp"

namespace pillarwell::pwgen {
namespace {

class OpenSslRandom final : public RandomSource {
 public:
  errs::Error Fill(std::span<uint8_t> out) override {
    while (!out.empty()) {
      // RAND_bytes takes an int length.
      size_t n = std::min<size_t>(out.size(), INT_MAX);
      if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
        return base::crypto::OpenSslError("reading the cryptographic random source");
      }
      out = out.subspan(n);
    }
    return nullptr;
  }
};

uint64_t LittleEndian(const uint8_t b[8]) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

}  // namespace

RandomSource& SystemRandom() {
  static OpenSslRandom source;
  return source;
}

BufferedRandom::~BufferedRandom() { OPENSSL_cleanse(buf_, sizeof(buf_)); }

errs::Error BufferedRandom::Fill(std::span<uint8_t> out) {
  while (!out.empty()) {
    if (pos_ == kBlock) {
      if (auto err = base_.Fill(std::span<uint8_t>(buf_, kBlock))) return err;
      pos_ = 0;
    }
    size_t n = std::min(out.size(), kBlock - pos_);
    std::memcpy(out.data(), buf_ + pos_, n);
    // Bytes handed out are not kept.
    OPENSSL_cleanse(buf_ + pos_, n);
    pos_ += n;
    out = out.subspan(n);
  }
  return nullptr;
}

errs::Result<uint64_t> saferRandInt(uint64_t m, RandomSource& src) {
  if (m <= 1) {
    // One possible value: still read the source, so a broken one is noticed.
    uint8_t b[8];
    if (auto err = src.Fill(b)) return {0, err};
    return {0, nullptr};
  }
  // 2^64 mod m: drawing below it would make the low results more likely.
  const uint64_t reject_below = (0 - m) % m;
  for (int i = 0; i < kMaxRandomTries; ++i) {
    uint8_t b[8];
    if (auto err = src.Fill(b)) return {0, err};
    uint64_t v = LittleEndian(b);
    if (v >= reject_below) return {v % m, nullptr};
  }
  return {0, ErrRandomExhausted};
}

errs::Result<uint64_t> RandInt63(RandomSource& src) {
  uint8_t b[8];
  if (auto err = src.Fill(b)) return {0, err};
  return {LittleEndian(b) & ~(uint64_t{1} << 63), nullptr};
}

errs::Result<uint64_t> RandInt63n(uint64_t m, RandomSource& src) {
  if (m <= 1) return {0, nullptr};
  constexpr uint64_t kSpan = uint64_t{1} << 63;
  const uint64_t reject_below = kSpan % m;
  for (int i = 0; i < kMaxRandomTries; ++i) {
    auto [v, err] = RandInt63(src);
    if (err) return {0, err};
    if (v >= reject_below) return {v % m, nullptr};
  }
  return {0, ErrRandomExhausted};
}

errs::Error ShuffleChars(std::vector<char32_t>& chars, RandomSource& src) {
  for (size_t i = chars.size(); i > 1; --i) {
    auto [j, err] = RandInt63n(i, src);
    if (err) return err;
    std::swap(chars[i - 1], chars[j]);
  }
  return nullptr;
}

}  // namespace pillarwell::pwgen
