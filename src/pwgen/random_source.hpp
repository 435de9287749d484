// RandomSource: where the password generator takes its random bytes from, and the uniform
// draws built on it.
//
// The generator draws from the operating system's cryptographic source through OpenSSL
// (SystemRandom). Callers may pass another source, which is how tests make the source fail
// or return chosen bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "errs/error.hpp"
#include "errs/result.hpp"

namespace pillarwell::pwgen {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills `out` completely, or returns an error.
  virtual errs::Error Fill(std::span<uint8_t> out) = 0;
};

// OpenSSL's RAND_bytes. Stateless and safe to use from many threads at once.
RandomSource& SystemRandom();

// Takes bytes from another source in blocks, so that a password costs a few calls to the
// source instead of one per character. Wipes its buffer when destroyed. One per thread.
class BufferedRandom final : public RandomSource {
 public:
  explicit BufferedRandom(RandomSource& base) : base_(base) {}
  ~BufferedRandom() override;
  BufferedRandom(const BufferedRandom&) = delete;
  BufferedRandom& operator=(const BufferedRandom&) = delete;

  errs::Error Fill(std::span<uint8_t> out) override;

 private:
  static constexpr size_t kBlock = 512;
  RandomSource& base_;
  uint8_t buf_[kBlock];
  size_t pos_ = kBlock;  // buffer empty
};

// A uniform draw that is rejected (to avoid modulo bias) is retried at most this often;
// with a working source the chance to exhaust it is below 2^-128. A source stuck on
// rejected values then fails with ErrRandomExhausted instead of looping forever.
inline constexpr int kMaxRandomTries = 128;

// A uniform integer in 0 .. m-1 (m 0 counts as 1), from 8 random bytes per try read as a
// little-endian integer, rejecting the values that would bias the result.
errs::Result<uint64_t> saferRandInt(uint64_t m, RandomSource& src);
inline errs::Result<uint64_t> saferRandInt(uint64_t m) { return saferRandInt(m, SystemRandom()); }

// A 63-bit random number: 8 random bytes read as a little-endian integer, top bit cleared.
errs::Result<uint64_t> RandInt63(RandomSource& src);

// A uniform integer in 0 .. m-1 (m > 0) from 63-bit random numbers, with rejection.
errs::Result<uint64_t> RandInt63n(uint64_t m, RandomSource& src);

// Uniform Fisher-Yates shuffle of characters (not bytes, so multi-byte characters stay
// whole), with RandInt63n as the random numbers.
errs::Error ShuffleChars(std::vector<char32_t>& chars, RandomSource& src);

}  // namespace pillarwell::pwgen
