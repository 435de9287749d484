// SimControl: the steering state shared by the three simulators — per-service latency,
// injected faults and the request log.
#pragma once

#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util.hpp"

namespace pillarwell::sim {

// A rule that makes matching requests fail. A request matches when its service, method
// and path prefix match (empty fields match anything).
struct FaultRule {
  std::string service;      // "netbox", "vault", "licenses"; "" or "*" = any
  std::string method;       // "" = any
  std::string path_prefix;  // compared with the request path; "" = any
  int nth = 0;              // 1-based: only the Nth matching request fails; 0 = every one
  int times = 0;            // with nth == 0: fail this many matches, then stop; 0 = no limit
  int status = 500;         // 0 with drop == false: only delay, then answer normally
  std::string body;         // empty: the service's own error body for `status`
  bool empty_body = false;  // answer `status` with no body at all
  std::string content_type = "application/json";
  bool drop = false;     // close the connection without an answer
  int delay_ms = 0;      // extra delay before the fault (or normal answer)
  std::string location;  // a Location header for the answer (redirects); "" = none
};

// What to do with one request, decided by the fault rules.
struct FaultAction {
  bool fail = false;
  bool drop = false;
  int status = 0;
  std::string body;
  bool empty_body = false;
  std::string content_type;
  int delay_ms = 0;
  std::string location;
};

struct LogEntry {
  uint64_t seq = 0;
  std::string service;
  std::string method;
  std::string path;
  std::string query;
  // The Authorization header's scheme as sent ("Token", "bearer"): one of Token, Bearer and
  // Basic in any case, "other" for any other header (never a credential), "" without one.
  std::string auth_scheme;
  int status = 0;     // 0 when the connection was dropped
  uint64_t conn = 0;  // the connection's number at its server (a new number: a new connection)
  Clock::time_point start;
  Clock::time_point end;

  Json ToJson() const;
};

class SimControl {
 public:
  // Latency added to every request of a service ("" or "*" = all services).
  void SetLatency(const std::string& service, int ms);
  int Latency(const std::string& service) const;

  // Adds a rule; returns its id.
  int AddFault(FaultRule rule);
  void ClearFaults();
  Json FaultsJson() const;
  // Evaluates the rules for one request (counting matches).
  FaultAction Match(const std::string& service, const std::string& method, const std::string& path);

  void Record(LogEntry entry);
  std::vector<LogEntry> Log(uint64_t after_seq = 0) const;
  void ClearLog();
  // Every entry is also appended as one JSON line to this file. Returns "" or an error.
  std::string SetLogFile(const std::string& path);

 private:
  struct Rule {
    int id;
    FaultRule rule;
    int matches = 0;
    int fired = 0;
  };
  mutable std::mutex mu_;
  int latency_all_ = 0;
  std::vector<std::pair<std::string, int>> latency_;
  std::vector<Rule> rules_;
  int next_rule_id_ = 1;
  std::vector<LogEntry> log_;
  uint64_t next_seq_ = 1;
  std::ofstream log_file_;
};

}  // namespace pillarwell::sim
