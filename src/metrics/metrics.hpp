// Process-wide counters, gauges and histograms for the HTTP listener's /metrics page.
//
// Every figure is a fixed member of one static record (`metrics::Get()`): no registry, no
// map, no label value that comes from a request. A label is an index into a small fixed
// enumeration (command, result, backend service, method, status class, secret kind, ...),
// so the number of series never grows with the estate. Updates are relaxed atomic adds on
// the command path (a few nanoseconds, no lock, no allocation); the text is built only when
// /metrics is scraped (render.cpp).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace pillarwell::metrics {

struct Counter {
  std::atomic<uint64_t> v{0};
  void Inc(uint64_t n = 1) { v.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Get() const { return v.load(std::memory_order_relaxed); }
};

struct Gauge {
  std::atomic<int64_t> v{0};
  void Add(int64_t n) { v.fetch_add(n, std::memory_order_relaxed); }
  void Set(int64_t n) { v.store(n, std::memory_order_relaxed); }
  int64_t Get() const { return v.load(std::memory_order_relaxed); }
};

// Upper bounds (seconds) of the duration histograms' buckets; +Inf follows.
inline constexpr std::array<double, 14> kDurationBounds = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

// A duration histogram with the fixed buckets above. Each observation lands in one bucket
// (not cumulative; the rendering sums them) and adds its nanoseconds to the sum.
struct Histogram {
  std::array<Counter, kDurationBounds.size() + 1> buckets;
  Counter sum_ns;
  void Observe(std::chrono::nanoseconds d);
  uint64_t Count() const;
};

// ---- label enumerations ----

// Commands are counted by slot: the index of their entry in the listener's command table,
// which also names them when the page is rendered (an unknown name has a slot of its own).
inline constexpr size_t kCommandSlots = 8;
enum class Outcome : uint8_t { Ok, Error, kCount };
inline constexpr std::array<std::string_view, 2> kOutcomeNames = {"ok", "error"};

enum class Service : uint8_t { NetBox, Vault, Licenses, Other, kCount };
inline constexpr std::array<std::string_view, 4> kServiceNames = {"netbox", "vault", "licenses",
                                                                  "other"};
enum class Method : uint8_t { Get, List, Post, Put, Patch, Delete, Head, Other, kCount };
inline constexpr std::array<std::string_view, 8> kMethodNames = {
    "GET", "LIST", "POST", "PUT", "PATCH", "DELETE", "HEAD", "other"};
// Status class of a backend answer; "error" is a transport failure (no answer at all).
enum class StatusClass : uint8_t { C1xx, C2xx, C3xx, C4xx, C5xx, Error, kCount };
inline constexpr std::array<std::string_view, 6> kStatusClassNames = {"1xx", "2xx", "3xx",
                                                                      "4xx", "5xx", "error"};

// Lookups that callers shared instead of running their own.
enum class Shared : uint8_t {
  HttpRead,     // an identical backend read still waiting for a connection
  Minion,       // the Vault lookup of one minion ID in flight
  Inventory,    // the inventory of one minion ID in flight
  NetBoxRoles,  // an identical NetBox role query in flight
  kCount
};
inline constexpr std::array<std::string_view, 4> kSharedNames = {"http_read", "vault_minion",
                                                                 "inventory", "netbox_roles"};

enum class Secret : uint8_t {
  RootPassword,
  MonitoringPassword,
  RolePassword,
  MinionKey,
  CertificateIssued,
  CertificateRenewed,
  kCount
};
inline constexpr std::array<std::string_view, 6> kSecretNames = {
    "root_password", "monitoring_password", "role_password",
    "minion_key",    "certificate_issued",  "certificate_renewed"};

// Why the socket listener turned a connection or request away.
enum class Refusal : uint8_t {
  Connections,     // the listener's connection cap
  UidConnections,  // one peer uid's share of the connections
  Memory,          // the memory budget
  RequestSize,     // body, pairs, commands or echo over their bounds
  AnswerSize,      // an answer over its bound
  Timeout,         // header or body not in time
  kCount
};
inline constexpr std::array<std::string_view, 6> kRefusalNames = {
    "connections", "uid_connections", "memory", "request_size", "answer_size", "timeout"};

template <class E>
constexpr size_t N() {
  return static_cast<size_t>(E::kCount);
}
template <class E>
constexpr size_t I(E e) {
  return static_cast<size_t>(e);
}

struct Registry {
  // Commands by name and result, their durations by name, and what is in flight.
  std::array<std::array<Counter, N<Outcome>()>, kCommandSlots> commands;
  std::array<Histogram, kCommandSlots> command_seconds;
  Gauge connections_in_flight;
  Gauge commands_in_flight;
  std::array<Counter, N<Refusal>()> socket_refusals;

  // Backend requests by service, method and status class; durations by service.
  std::array<std::array<std::array<Counter, N<StatusClass>()>, N<Method>()>, N<Service>()>
      backend_requests;
  std::array<Histogram, N<Service>()> backend_seconds;
  std::array<Counter, N<Shared>()> shared;
  // The derived-material cache of keys, certificates and bundles.
  Counter cert_cache_hits;
  Counter cert_cache_misses;
  // The shared-object window: reads served from a copy, and reads that asked the backend.
  Counter shared_object_hits;
  Counter shared_object_misses;

  std::array<Counter, N<Secret>()> secrets_generated;
  Gauge spare_keys;

  std::array<Counter, N<Outcome>()> vault_logins;
  std::array<Counter, N<Outcome>()> vault_renewals;
  // When the current Vault token expires (Unix seconds); 0: unknown or no token.
  Gauge vault_token_expiry;

  std::array<Counter, N<Outcome>()> reloads;
  Gauge last_reload_time;  // Unix seconds of the last reload, 0 before the first
};

// The process's figures.
Registry& Get();

// Short names for the hot paths.
inline void CountSecret(Secret s, uint64_t n = 1) { Get().secrets_generated[I(s)].Inc(n); }
inline void CountShared(Shared s) { Get().shared[I(s)].Inc(); }
inline void CountRefusal(Refusal r) { Get().socket_refusals[I(r)].Inc(); }
void CountBackend(Service s, std::string_view method, int status, std::chrono::nanoseconds took);
void SetTokenExpiry(std::chrono::system_clock::time_point t);
// Unix seconds now (the wall clock), for the time gauges.
int64_t UnixNow();

// Measures a command: counts it in flight while it lives; Done() records result and time.
class CommandTimer {
 public:
  CommandTimer();
  ~CommandTimer();
  CommandTimer(const CommandTimer&) = delete;
  CommandTimer& operator=(const CommandTimer&) = delete;
  // `slot`: the command's slot (below kCommandSlots).
  void Done(size_t slot, bool ok);

 private:
  std::chrono::steady_clock::time_point start_;
};

Method MethodOf(std::string_view method);
StatusClass ClassOf(int status);

// Labels of the pillarwell_build_info gauge; start-up sets them once.
struct BuildLabels {
  std::string version;   // short version text
  std::string revision;  // commit hash
};
void SetBuildLabels(BuildLabels b);

// Process figures read from /proc and getrusage at scrape time.
struct ProcessFigures {
  double cpu_seconds = 0;
  int64_t resident_bytes = 0;
  int64_t virtual_bytes = 0;
  int64_t open_fds = 0;
  int64_t max_fds = 0;
  int64_t start_time = 0;  // Unix seconds
};
ProcessFigures ReadProcess();

// The whole page in the Prometheus text format, version 0.0.4. `command_names` names the
// command slots (at most kCommandSlots; slots past it are not shown).
std::string Render(std::span<const std::string_view> command_names);
// The text format's escaping of a label value (backslash, double quote, line feed).
std::string EscapeLabel(std::string_view v);

}  // namespace pillarwell::metrics
