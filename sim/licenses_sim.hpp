// LicensesSim: a double of the license-inventory service (Snipe-IT's REST API):
// GET /api/v1/licenses with its search filters, Bearer authentication, {"total","rows"}
// answers, and date values rendered with the server's display settings.
#pragma once

#include <memory>
#include <string>

#include "http_server.hpp"
#include "util.hpp"

namespace pillarwell::sim {

// Formats a time with PHP date() letters (d D j S l N w F m M n y Y a A g G h H i s, "\\"
// escapes the next character) — the way Snipe-IT renders "formatted" values.
std::string PhpDate(const std::string& format, int year, int month, int day, int hour = 0,
                    int minute = 0, int second = 0);

class LicensesSim {
 public:
  static std::unique_ptr<LicensesSim> Create(const Json& world, std::string* err);
  ~LicensesSim();

  void Handle(const HttpRequest& req, HttpResponse& res);
  std::string ErrorBody(int status) const;
  std::string Token() const;

 private:
  struct Impl;
  LicensesSim();
  std::unique_ptr<Impl> impl_;
};

}  // namespace pillarwell::sim
