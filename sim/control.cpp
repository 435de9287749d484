#include "control.hpp"

namespace pillarwell::sim {
namespace {

bool AnyService(const std::string& s) { return s.empty() || s == "*"; }

// A request path or query is what the client sent, percent-decoded: any bytes. The log is
// JSON, so bytes that are not UTF-8 are written as U+FFFD.
std::string ValidUtf8(const std::string& s) {
  return Json::parse(Json(s).dump(-1, ' ', false, Json::error_handler_t::replace))
      .get<std::string>();
}

}  // namespace

Json LogEntry::ToJson() const {
  Json j;
  j["seq"] = seq;
  j["service"] = service;
  j["method"] = method;
  j["path"] = ValidUtf8(path);
  j["query"] = ValidUtf8(query);
  j["auth_scheme"] = auth_scheme;
  j["status"] = status;
  j["conn"] = conn;
  j["start"] = Rfc3339Micro(start);
  j["end"] = Rfc3339Micro(end);
  return j;
}

void SimControl::SetLatency(const std::string& service, int ms) {
  std::lock_guard lock(mu_);
  if (AnyService(service)) {
    latency_all_ = ms;
    latency_.clear();
    return;
  }
  for (auto& [s, v] : latency_) {
    if (s == service) {
      v = ms;
      return;
    }
  }
  latency_.emplace_back(service, ms);
}

int SimControl::Latency(const std::string& service) const {
  std::lock_guard lock(mu_);
  for (const auto& [s, v] : latency_) {
    if (s == service) return v;
  }
  return latency_all_;
}

int SimControl::AddFault(FaultRule rule) {
  std::lock_guard lock(mu_);
  int id = next_rule_id_++;
  rules_.push_back(Rule{id, std::move(rule)});
  return id;
}

void SimControl::ClearFaults() {
  std::lock_guard lock(mu_);
  rules_.clear();
}

Json SimControl::FaultsJson() const {
  std::lock_guard lock(mu_);
  Json out = Json::array();
  for (const auto& r : rules_) {
    Json j;
    j["id"] = r.id;
    j["service"] = r.rule.service;
    j["method"] = r.rule.method;
    j["path_prefix"] = r.rule.path_prefix;
    j["nth"] = r.rule.nth;
    j["times"] = r.rule.times;
    j["status"] = r.rule.status;
    j["drop"] = r.rule.drop;
    j["delay_ms"] = r.rule.delay_ms;
    if (!r.rule.location.empty()) j["location"] = r.rule.location;
    j["matches"] = r.matches;
    j["fired"] = r.fired;
    out.push_back(std::move(j));
  }
  return out;
}

FaultAction SimControl::Match(const std::string& service, const std::string& method,
                              const std::string& path) {
  std::lock_guard lock(mu_);
  FaultAction act;
  for (auto& r : rules_) {
    const FaultRule& f = r.rule;
    if (!AnyService(f.service) && f.service != service) continue;
    if (!f.method.empty() && f.method != method) continue;
    if (!StartsWith(path, f.path_prefix)) continue;
    ++r.matches;
    bool fire;
    if (f.nth > 0) {
      fire = r.matches == f.nth;
    } else {
      fire = f.times == 0 || r.fired < f.times;
    }
    if (!fire) continue;
    ++r.fired;
    act.delay_ms += f.delay_ms;
    if (act.fail) continue;  // the first failing rule decides the answer
    if (f.drop) {
      act.fail = act.drop = true;
    } else if (f.status > 0) {
      act.fail = true;
      act.status = f.status;
      act.body = f.body;
      act.empty_body = f.empty_body;
      act.content_type = f.content_type;
      act.location = f.location;
    }
  }
  return act;
}

void SimControl::Record(LogEntry entry) {
  std::lock_guard lock(mu_);
  entry.seq = next_seq_++;
  if (log_file_.is_open()) {
    Json j = entry.ToJson();
    j.erase("seq");
    log_file_ << j.dump() << '\n';
    log_file_.flush();
  }
  log_.push_back(std::move(entry));
}

std::vector<LogEntry> SimControl::Log(uint64_t after_seq) const {
  std::lock_guard lock(mu_);
  std::vector<LogEntry> out;
  for (const auto& e : log_) {
    if (e.seq > after_seq) out.push_back(e);
  }
  return out;
}

void SimControl::ClearLog() {
  std::lock_guard lock(mu_);
  log_.clear();
}

std::string SimControl::SetLogFile(const std::string& path) {
  std::lock_guard lock(mu_);
  log_file_.open(path, std::ios::out | std::ios::app);
  if (!log_file_.is_open()) return "cannot open request log " + path;
  return {};
}

}  // namespace pillarwell::sim
