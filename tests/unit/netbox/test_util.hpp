// Helpers of the NetBox and license-client tests: a logger that keeps every line, fixture
// and golden file access, and JSON parsing into records.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/gofmt.hpp"
#include "logging/log_writer.hpp"
#include "logging/logger.hpp"

namespace pillarwell::testutil {

// Keeps every logged line as "<severity>: <text>".
class CaptureLogger final : public logging::Logger {
 public:
  errs::Error Log(logging::Severity sev, std::string_view msg,
                  const std::span<const base::gofmt::Arg>* args) override {
    std::string text = args ? base::gofmt::Sprintf(msg, *args) : std::string(msg);
    std::lock_guard lock(mu_);
    lines_.push_back(Name(sev) + ": " + text);
    return nullptr;
  }
  errs::Error DoDebug(bool) override { return nullptr; }
  bool GetDebug() const override { return true; }
  errs::Result<std::string> GetPrefix() const override { return {"", nullptr}; }
  errs::Error SetPrefix(std::string) override { return nullptr; }
  errs::Error Setup() override { return nullptr; }
  errs::Error Shutdown() override { return nullptr; }
  std::shared_ptr<logging::LineLogger> ToLogger(logging::logPrio) override { return nullptr; }
  std::string TypeName() const override { return "*testutil.CaptureLogger"; }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // True when a line contains `part`.
  bool Has(std::string_view part) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::string All() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  static std::string Name(logging::Severity s) {
    switch (s) {
      case logging::Severity::kErr:
        return "ERR";
      case logging::Severity::kWarning:
        return "WARNING";
      case logging::Severity::kInfo:
        return "INFO";
      case logging::Severity::kDebug:
        return "DEBUG";
      default:
        return "OTHER";
    }
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) ADD_FAILURE() << "cannot read " << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A recorded service payload under tests/fixtures ("netbox/device_demo_v36.json").
inline std::string Fixture(const std::string& rel) {
  const char* dir = std::getenv("PW_FIXTURES_DIR");
  if (dir == nullptr) {
    ADD_FAILURE() << "PW_FIXTURES_DIR is not set";
    return "";
  }
  return ReadFile(std::string(dir) + "/" + rel);
}

// A file next to the tests ("tests/unit/netbox/golden/device.json").
inline std::string SourceFile(const std::string& rel) {
  const char* dir = std::getenv("PW_SOURCE_DIR");
  if (dir == nullptr) {
    ADD_FAILURE() << "PW_SOURCE_DIR is not set";
    return "";
  }
  return ReadFile(std::string(dir) + "/" + rel);
}

inline nlohmann::json ParseJson(const std::string& text) {
  return nlohmann::json::parse(text, nullptr, false);
}

}  // namespace pillarwell::testutil
