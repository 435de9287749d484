#include "metrics/metrics.hpp"

namespace pillarwell::metrics {

Registry& Get() {
  // Constructed at first use (also from other translation units' static initialisers) and
  // never destroyed: worker threads may still count while the process exits.
  static Registry* r = new Registry();
  return *r;
}

void Histogram::Observe(std::chrono::nanoseconds d) {
  const double s = std::chrono::duration<double>(d).count();
  size_t i = 0;
  while (i < kDurationBounds.size() && s > kDurationBounds[i]) ++i;
  buckets[i].Inc();
  sum_ns.Inc(d.count() > 0 ? static_cast<uint64_t>(d.count()) : 0);
}

uint64_t Histogram::Count() const {
  uint64_t n = 0;
  for (const auto& b : buckets) n += b.Get();
  return n;
}

Method MethodOf(std::string_view m) {
  static constexpr std::array<std::pair<std::string_view, Method>, 7> kMethods = {{
      {"GET", Method::Get},
      {"LIST", Method::List},
      {"POST", Method::Post},
      {"PUT", Method::Put},
      {"PATCH", Method::Patch},
      {"DELETE", Method::Delete},
      {"HEAD", Method::Head},
  }};
  for (const auto& [name, v] : kMethods) {
    if (name == m) return v;
  }
  return Method::Other;
}

StatusClass ClassOf(int status) {
  if (status >= 100 && status < 200) return StatusClass::C1xx;
  if (status >= 200 && status < 300) return StatusClass::C2xx;
  if (status >= 300 && status < 400) return StatusClass::C3xx;
  if (status >= 400 && status < 500) return StatusClass::C4xx;
  if (status >= 500 && status < 600) return StatusClass::C5xx;
  return StatusClass::Error;
}

void CountBackend(Service s, std::string_view method, int status, std::chrono::nanoseconds took) {
  auto& r = Get();
  r.backend_requests[I(s)][I(MethodOf(method))][I(ClassOf(status))].Inc();
  r.backend_seconds[I(s)].Observe(took);
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void SetTokenExpiry(std::chrono::system_clock::time_point t) {
  Get().vault_token_expiry.Set(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

CommandTimer::CommandTimer() : start_(std::chrono::steady_clock::now()) {
  Get().commands_in_flight.Add(1);
}

CommandTimer::~CommandTimer() { Get().commands_in_flight.Add(-1); }

void CommandTimer::Done(size_t slot, bool ok) {
  if (slot >= kCommandSlots) return;
  auto& r = Get();
  r.commands[slot][I(ok ? Outcome::Ok : Outcome::Error)].Inc();
  r.command_seconds[slot].Observe(std::chrono::steady_clock::now() - start_);
}

}  // namespace pillarwell::metrics
