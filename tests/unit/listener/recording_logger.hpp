// A Logger test double that keeps every formatted line with its severity (thread-safe).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/gofmt.hpp"
#include "logging/logger.hpp"

namespace pillarwell::testing {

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
    cv_.notify_all();
    return nullptr;
  }
  errs::Error DoDebug(bool) override { return nullptr; }
  bool GetDebug() const override { return true; }
  errs::Result<std::string> GetPrefix() const override { return {"", nullptr}; }
  errs::Error SetPrefix(std::string) override { return nullptr; }
  errs::Error Setup() override { return nullptr; }
  errs::Error Shutdown() override { return nullptr; }
  std::shared_ptr<logging::LineLogger> ToLogger(logging::logPrio) override { return nullptr; }
  std::string TypeName() const override { return "*testing.RecordingLogger"; }

  std::vector<Line> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The texts of all lines, in order.
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (auto& l : Lines()) out.push_back(l.text);
    return out;
  }
  bool Has(std::string_view needle) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.text.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  // Waits (up to `limit`) for a line containing `needle`; true when it appeared.
  bool WaitFor(std::string_view needle,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& l : lines_) {
        if (l.text.find(needle) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Line> lines_;
};

}  // namespace pillarwell::testing
