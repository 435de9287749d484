// Helpers of the Vault client tests: a logger that keeps every line, a time source with a
// shifted "now" and shortened waits, and fixture loading.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/gofmt.hpp"
#include "logging/log_writer.hpp"
#include "logging/logger.hpp"
#include "vaultapp/time_source.hpp"

namespace pillarwell::errs {
// Readable errors in test failure messages.
inline void PrintTo(const Error& e, std::ostream* os) {
  *os << (e ? "error \"" + e.Message() + "\"" : std::string("<nil>"));
}
}  // namespace pillarwell::errs

namespace pillarwell::vaultapp::testing {

class RecordingLogger final : public logging::Logger {
 public:
  struct Line {
    logging::Severity sev;
    std::string text;
  };

  errs::Error Log(logging::Severity sev, std::string_view msg,
                  const std::span<const base::gofmt::Arg>* args) override {
    std::string text = args ? base::gofmt::Sprintf(msg, *args) : std::string(msg);
    std::lock_guard lock(mu_);
    lines_.push_back({sev, std::move(text)});
    return nullptr;
  }
  errs::Error DoDebug(bool) override { return nullptr; }
  bool GetDebug() const override { return true; }
  errs::Result<std::string> GetPrefix() const override { return {"", nullptr}; }
  errs::Error SetPrefix(std::string) override { return nullptr; }
  errs::Error Setup() override { return nullptr; }
  errs::Error Shutdown() override { return nullptr; }
  std::shared_ptr<logging::LineLogger> ToLogger(logging::logPrio) override {
    return std::make_shared<logging::DiscardLineLogger>();
  }
  std::string TypeName() const override { return "*testing.RecordingLogger"; }

  std::vector<Line> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines containing `part`.
  size_t Count(std::string_view part) const {
    size_t n = 0;
    for (const auto& l : Lines()) n += l.text.find(part) != std::string::npos;
    return n;
  }
  bool Has(std::string_view part) const { return Count(part) > 0; }
  // Index of the first line containing `part`, or -1.
  long IndexOf(std::string_view part) const {
    auto lines = Lines();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].text.find(part) != std::string::npos) return static_cast<long>(i);
    }
    return -1;
  }
  std::string Dump() const {
    std::string out;
    for (const auto& l : Lines()) out += l.text + "\n";
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

// "now" is the real time plus an offset the test sets; every wait lasts 1/scale of its
// nominal length.
class ShiftedTime final : public TimeSource {
 public:
  explicit ShiftedTime(int scale) : scale_(scale) {}
  TimePoint Now() override {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now()) +
           std::chrono::nanoseconds(offset_ns_.load());
  }
  std::unique_ptr<asio::steady_timer> NewTimer(base::Executor ex,
                                               std::chrono::nanoseconds d) override {
    return std::make_unique<asio::steady_timer>(ex, d / scale_);
  }
  void Shift(std::chrono::nanoseconds d) { offset_ns_ = d.count(); }

 private:
  int scale_;
  std::atomic<int64_t> offset_ns_{0};
};

// A recorded Vault payload under tests/fixtures/vault.
inline std::string ReadFixture(const std::string& name) {
  const char* dir = std::getenv("PW_FIXTURES_DIR");
  if (dir == nullptr) {
    ADD_FAILURE() << "PW_FIXTURES_DIR is not set";
    return "";
  }
  std::string path = std::string(dir) + "/vault/" + name;
  std::ifstream in(path);
  if (!in) ADD_FAILURE() << "cannot read " << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace pillarwell::vaultapp::testing
