/*
 * Keeps responses by key for a limited time, within a cap on entries and on estimated bytes. The
 * map holds the answers and order_ holds their keys in the order they were stored; each entry
 * remembers its place there, so the two must change together. Put makes room by dropping the
 * oldest, and Find hands out shared pointers that stay valid after an entry is gone. A decoded
 * form of an answer can be attached to its entry and counts towards the same byte cap.
 */
#include "base/http/answer_window.hpp"

#include <utility>

#include "metrics/metrics.hpp"

namespace pillarwell::base::http {

namespace {

size_t SizeOf(const std::string& key, const Response& r) {
  size_t n = key.size() + r.body.size() + r.status_text.size() + 128;  // 128: bookkeeping
  for (const auto& h : r.headers) n += h.first.size() + h.second.size();
  return n;
}

}  // namespace

// A zero or negative limit turns the window off: Put then stores nothing, and Find returns null
// without counting a miss.
AnswerWindow::AnswerWindow(Limits limits, std::function<Clock::time_point()> now)
    : limits_(limits),
      enabled_(limits.ttl.count() > 0 && limits.max_entries > 0 && limits.max_bytes > 0),
      now_(std::move(now)) {}

void AnswerWindow::erase(std::unordered_map<std::string, Entry>::iterator it) {
  stats_.bytes -= it->second.bytes;
  // Has to come before the map erase, which destroys the entry holding this iterator.
  order_.erase(it->second.order);
  entries_.erase(it);
  stats_.entries = entries_.size();
}

void AnswerWindow::dropExpired(Clock::time_point now) {
  while (!order_.empty()) {
    auto it = entries_.find(order_.front());
    // Stops at the first live entry. One stored later with an earlier send time may sit expired
    // behind it, so Find and Holds test expiry themselves.
    if (it->second.expires > now) break;
    erase(it);
  }
}

std::shared_ptr<const Response> AnswerWindow::Find(const std::string& key) {
  if (!enabled_) return nullptr;
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    ++stats_.misses;
    metrics::Get().shared_object_misses.Inc();
    return nullptr;
  }
  if (it->second.expires <= now_()) {
    erase(it);
    ++stats_.misses;
    metrics::Get().shared_object_misses.Inc();
    return nullptr;
  }
  ++stats_.hits;
  metrics::Get().shared_object_hits.Inc();
  return it->second.answer;
}

// Leaves expired entries in place and counts neither hit nor miss.
bool AnswerWindow::Holds(const std::string& key) const {
  if (!enabled_) return false;
  auto it = entries_.find(key);
  return it != entries_.end() && it->second.expires > now_();
}

std::shared_ptr<const Response> AnswerWindow::Put(const std::string& key, Response answer,
                                                  Clock::time_point sent) {
  if (!enabled_) return nullptr;
  const auto now = now_();
  // Lifetime runs from sending, not storing: with a ttl of 10 s, an answer sent 4 s ago has 6 s
  // left.
  const auto expires = sent + limits_.ttl;
  dropExpired(now);
  // The old answer goes even if the new one is then refused, and this removal is not counted as an
  // eviction.
  if (auto it = entries_.find(key); it != entries_.end()) erase(it);
  if (expires <= now) return nullptr;
  const size_t bytes = SizeOf(key, answer);
  if (bytes > limits_.max_bytes) return nullptr;
  // Ends at the latest when the window is empty, as the new entry alone fits. With a cap of 1000
  // bytes and 300 coming in, the oldest go until at most 700 remain.
  while (!order_.empty() &&
         (entries_.size() >= limits_.max_entries || stats_.bytes + bytes > limits_.max_bytes)) {
    erase(entries_.find(order_.front()));
    ++stats_.evicted;
  }
  order_.push_back(key);
  Entry e;
  e.answer = std::make_shared<const Response>(std::move(answer));
  e.expires = expires;
  e.bytes = bytes;
  e.order = std::prev(order_.end());
  auto kept = e.answer;
  entries_.emplace(key, std::move(e));
  stats_.bytes += bytes;
  stats_.entries = entries_.size();
  ++stats_.stored;
  return kept;
}

std::shared_ptr<const void> AnswerWindow::decodedOf(const std::string& key,
                                                    const std::shared_ptr<const Response>& answer,
                                                    const std::type_info& type) const {
  auto it = entries_.find(key);
  // Comparing pointers ties the decoded form to the very answer it came from, so a replaced answer
  // finds nothing. The type must match because the stored pointer is untyped.
  if (it == entries_.end() || !answer || it->second.answer != answer ||
      it->second.decoded_type == nullptr || *it->second.decoded_type != type) {
    return nullptr;
  }
  return it->second.decoded;
}

void AnswerWindow::attach(const std::string& key, const std::shared_ptr<const Response>& answer,
                          std::shared_ptr<const void> decoded, const std::type_info& type) {
  auto it = entries_.find(key);
  if (it == entries_.end() || !answer || !decoded || it->second.answer != answer ||
      it->second.decoded) {
    return;
  }
  // The decoded form is charged as much as the entry itself, so 1140 bytes become 2280. If that
  // does not fit, nothing is evicted and nothing is attached.
  const size_t more = it->second.bytes;
  if (stats_.bytes + more > limits_.max_bytes) return;
  it->second.decoded = std::move(decoded);
  it->second.decoded_type = &type;
  it->second.bytes += more;
  stats_.bytes += more;
}

void AnswerWindow::Erase(const std::string& key) {
  if (auto it = entries_.find(key); it != entries_.end()) erase(it);
}

// The hit, miss, stored and evicted counts carry on.
void AnswerWindow::Clear() {
  order_.clear();
  entries_.clear();
  stats_.entries = 0;
  stats_.bytes = 0;
}

}  // namespace pillarwell::base::http
