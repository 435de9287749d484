// Random sources for tests: one that fails, one stuck on a byte, one that plays back chosen
// 64-bit values.
#pragma once

#include <cstring>
#include <deque>
#include <ostream>

#include "pwgen/random_source.hpp"

namespace pillarwell::errs {
// Errors print their text when an expectation fails.
inline void PrintTo(const Error& e, std::ostream* os) {
  *os << (e ? "error \"" + e.Message() + "\"" : std::string("success"));
}
}  // namespace pillarwell::errs

namespace pillarwell::pwgen::testing {

class FailingSource final : public RandomSource {
 public:
  errs::Error Fill(std::span<uint8_t>) override { return Err; }
  const errs::Error Err = errs::Error::New("random source broke");
};

class StuckSource final : public RandomSource {
 public:
  explicit StuckSource(uint8_t b) : b_(b) {}
  errs::Error Fill(std::span<uint8_t> out) override {
    std::memset(out.data(), b_, out.size());
    return nullptr;
  }

 private:
  uint8_t b_;
};

// Hands out the queued values as 8 little-endian bytes each (reads must be 8 bytes).
class ScriptedSource final : public RandomSource {
 public:
  explicit ScriptedSource(std::deque<uint64_t> values) : values_(std::move(values)) {}
  errs::Error Fill(std::span<uint8_t> out) override {
    if (out.size() != 8 || values_.empty()) return errs::Error::New("script exhausted");
    uint64_t v = values_.front();
    values_.pop_front();
    for (auto& b : out) {
      b = static_cast<uint8_t>(v);
      v >>= 8;
    }
    return nullptr;
  }
  size_t Left() const { return values_.size(); }

 private:
  std::deque<uint64_t> values_;
};

}  // namespace pillarwell::pwgen::testing
