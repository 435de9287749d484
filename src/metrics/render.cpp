// The /metrics page. Built only when scraped: reads every figure once (relaxed loads; a
// scrape may see one command counted and its duration not yet, never a torn number).
#include <algorithm>
#include <charconv>
#include <mutex>

#include "metrics/metrics.hpp"

namespace pillarwell::metrics {
namespace {

std::string Num(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return "NaN";
  return std::string(buf, end);
}

struct Page {
  std::string out;

  void Head(std::string_view name, std::string_view type, std::string_view help) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  }
  // `labels` is the inside of the braces, already escaped ("" for none).
  void Sample(std::string_view name, std::string_view labels, std::string_view value) {
    out.append(name);
    if (!labels.empty()) out.append("{").append(labels).append("}");
    out.append(" ").append(value).append("\n");
  }
  void Sample(std::string_view name, std::string_view labels, uint64_t v) {
    Sample(name, labels, std::to_string(v));
  }
  void SampleI(std::string_view name, std::string_view labels, int64_t v) {
    Sample(name, labels, std::to_string(v));
  }
  void Hist(std::string_view name, const std::string& labels, const Histogram& h) {
    std::string base = std::string(name);
    const std::string sep = labels.empty() ? "" : labels + ",";
    uint64_t cum = 0;
    for (size_t i = 0; i < kDurationBounds.size(); ++i) {
      cum += h.buckets[i].Get();
      Sample(base + "_bucket", sep + "le=\"" + Num(kDurationBounds[i]) + "\"", cum);
    }
    cum += h.buckets[kDurationBounds.size()].Get();
    Sample(base + "_bucket", sep + "le=\"+Inf\"", cum);
    Sample(base + "_sum", labels, Num(static_cast<double>(h.sum_ns.Get()) / 1e9));
    Sample(base + "_count", labels, cum);
  }
};

std::string L(std::string_view k, std::string_view v) {
  return std::string(k) + "=\"" + EscapeLabel(v) + "\"";
}

std::mutex build_mu;
BuildLabels& Build() {
  static BuildLabels* b = new BuildLabels();
  return *b;
}

}  // namespace

void SetBuildLabels(BuildLabels b) {
  std::lock_guard lock(build_mu);
  Build() = std::move(b);
}

std::string EscapeLabel(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Render(std::span<const std::string_view> command_names) {
  const Registry& r = Get();
  BuildLabels build;
  {
    std::lock_guard lock(build_mu);
    build = Build();
  }
  Page p;
  p.out.reserve(32 << 10);

  p.Head("pillarwell_build_info", "gauge", "Build of the running daemon (always 1).");
  p.Sample("pillarwell_build_info",
           L("version", build.version) + "," + L("revision", build.revision), uint64_t{1});

  p.Head("pillarwell_commands_total", "counter",
         "Socket commands answered, by command and result.");
  const size_t commands = std::min(command_names.size(), kCommandSlots);
  for (size_t c = 0; c < commands; ++c) {
    for (size_t o = 0; o < N<Outcome>(); ++o) {
      p.Sample("pillarwell_commands_total",
               L("command", command_names[c]) + "," + L("result", kOutcomeNames[o]),
               r.commands[c][o].Get());
    }
  }
  p.Head("pillarwell_command_duration_seconds", "histogram",
         "Time from a command's start to its answer, by command.");
  for (size_t c = 0; c < commands; ++c) {
    p.Hist("pillarwell_command_duration_seconds", L("command", command_names[c]),
           r.command_seconds[c]);
  }
  p.Head("pillarwell_connections_in_flight", "gauge", "Socket connections being handled.");
  p.SampleI("pillarwell_connections_in_flight", "", r.connections_in_flight.Get());
  p.Head("pillarwell_commands_in_flight", "gauge", "Socket commands running.");
  p.SampleI("pillarwell_commands_in_flight", "", r.commands_in_flight.Get());
  p.Head("pillarwell_socket_refusals_total", "counter",
         "Connections and requests the socket turned away, by the limit they met.");
  for (size_t i = 0; i < N<Refusal>(); ++i) {
    p.Sample("pillarwell_socket_refusals_total", L("limit", kRefusalNames[i]),
             r.socket_refusals[i].Get());
  }

  p.Head("pillarwell_backend_requests_total", "counter",
         "Requests to NetBox, Vault and the license service, by service, method and status "
         "class (error: no answer).");
  for (size_t s = 0; s < N<Service>(); ++s) {
    for (size_t m = 0; m < N<Method>(); ++m) {
      for (size_t k = 0; k < N<StatusClass>(); ++k) {
        const uint64_t v = r.backend_requests[s][m][k].Get();
        // Series that never moved are left out (a page of zeros), except each backend's
        // GET/2xx, so that the family is there from the start.
        const bool base =
            s != I(Service::Other) && m == I(Method::Get) && k == I(StatusClass::C2xx);
        if (v == 0 && !base) continue;
        p.Sample("pillarwell_backend_requests_total",
                 L("service", kServiceNames[s]) + "," + L("method", kMethodNames[m]) + "," +
                     L("class", kStatusClassNames[k]),
                 v);
      }
    }
  }
  p.Head("pillarwell_backend_request_duration_seconds", "histogram",
         "Time of backend requests, by service.");
  for (size_t s = 0; s < N<Service>(); ++s) {
    if (s == I(Service::Other) && r.backend_seconds[s].Count() == 0) continue;
    p.Hist("pillarwell_backend_request_duration_seconds", L("service", kServiceNames[s]),
           r.backend_seconds[s]);
  }
  p.Head("pillarwell_shared_requests_total", "counter",
         "Callers that shared a lookup or request already in flight instead of running their "
         "own, by kind.");
  for (size_t i = 0; i < N<Shared>(); ++i) {
    p.Sample("pillarwell_shared_requests_total", L("kind", kSharedNames[i]), r.shared[i].Get());
  }
  p.Head("pillarwell_cert_cache_hits_total", "counter",
         "Lookups of derived keys, certificates and bundles found in the cache.");
  p.Sample("pillarwell_cert_cache_hits_total", "", r.cert_cache_hits.Get());
  p.Head("pillarwell_cert_cache_misses_total", "counter",
         "Lookups of derived keys, certificates and bundles that had to be computed.");
  p.Sample("pillarwell_cert_cache_misses_total", "", r.cert_cache_misses.Get());
  p.Head("pillarwell_shared_object_hits_total", "counter",
         "Reads of shared objects (sites, tenants, realm list, cluster secrets, CA chains) "
         "served from a copy within the shared-object window.");
  p.Sample("pillarwell_shared_object_hits_total", "", r.shared_object_hits.Get());
  p.Head("pillarwell_shared_object_misses_total", "counter",
         "Reads of shared objects that asked the backend (no copy, or it had expired).");
  p.Sample("pillarwell_shared_object_misses_total", "", r.shared_object_misses.Get());

  p.Head("pillarwell_secrets_generated_total", "counter",
         "Secrets generated and stored in Vault, by kind.");
  for (size_t i = 0; i < N<Secret>(); ++i) {
    p.Sample("pillarwell_secrets_generated_total", L("kind", kSecretNames[i]),
             r.secrets_generated[i].Get());
  }
  p.Head("pillarwell_spare_keys", "gauge", "Minion keys generated ahead and ready.");
  p.SampleI("pillarwell_spare_keys", "", r.spare_keys.Get());

  p.Head("pillarwell_vault_logins_total", "counter", "Vault AppRole logins, by result.");
  for (size_t o = 0; o < N<Outcome>(); ++o) {
    p.Sample("pillarwell_vault_logins_total", L("result", kOutcomeNames[o]),
             r.vault_logins[o].Get());
  }
  p.Head("pillarwell_vault_renewals_total", "counter", "Vault token renewals, by result.");
  for (size_t o = 0; o < N<Outcome>(); ++o) {
    p.Sample("pillarwell_vault_renewals_total", L("result", kOutcomeNames[o]),
             r.vault_renewals[o].Get());
  }
  p.Head("pillarwell_vault_token_ttl_seconds", "gauge",
         "Seconds the current Vault token has left (0: none or unknown).");
  const int64_t expiry = r.vault_token_expiry.Get();
  p.SampleI("pillarwell_vault_token_ttl_seconds", "",
            expiry > 0 ? std::max<int64_t>(0, expiry - UnixNow()) : 0);

  p.Head("pillarwell_reloads_total", "counter", "Configuration reloads, by result.");
  for (size_t o = 0; o < N<Outcome>(); ++o) {
    p.Sample("pillarwell_reloads_total", L("result", kOutcomeNames[o]), r.reloads[o].Get());
  }
  p.Head("pillarwell_last_reload_timestamp_seconds", "gauge",
         "Unix time of the last configuration reload (0: none yet).");
  p.SampleI("pillarwell_last_reload_timestamp_seconds", "", r.last_reload_time.Get());

  const ProcessFigures f = ReadProcess();
  p.Head("process_cpu_seconds_total", "counter", "User and system CPU time spent, in seconds.");
  p.Sample("process_cpu_seconds_total", "", Num(f.cpu_seconds));
  p.Head("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  p.SampleI("process_resident_memory_bytes", "", f.resident_bytes);
  p.Head("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
  p.SampleI("process_virtual_memory_bytes", "", f.virtual_bytes);
  p.Head("process_open_fds", "gauge", "Open file descriptors.");
  p.SampleI("process_open_fds", "", f.open_fds);
  p.Head("process_max_fds", "gauge", "Limit of open file descriptors.");
  p.SampleI("process_max_fds", "", f.max_fds);
  p.Head("process_start_time_seconds", "gauge", "Unix time the process started.");
  p.SampleI("process_start_time_seconds", "", f.start_time);
  return std::move(p.out);
}

}  // namespace pillarwell::metrics
