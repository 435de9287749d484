// AnswerWindow: answers to reads of objects that many requests share (a site, a tenant, a
// cluster secret), kept for a short time so that requests arriving within that window are
// served from the copy instead of asking the backend again.
//
// An answer is kept for `ttl` from the moment its request was sent, so a copy served is never
// older than `ttl` measured against the backend's state. Memory is bounded by the number of
// answers and by their bytes (keys and bodies); when either bound would be passed the oldest
// answers go first, and an answer larger than the byte bound is not kept. A ttl of zero, or
// a zero bound, keeps nothing. Not thread-safe: it lives on the event loop's thread.
//
// A reader may attach its decoded form of a kept answer (Attach), so that later readers of
// the same answer copy the decoded record instead of parsing the body again. A decoded form
// counts as many bytes again as its answer; it is attached only within the byte bound.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <typeinfo>
#include <unordered_map>

#include "base/http/client.hpp"

namespace pillarwell::base::http {

class AnswerWindow {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::chrono::milliseconds ttl{0};
    size_t max_entries = 0;
    size_t max_bytes = 0;
  };

  // Figures for monitoring.
  struct Stats {
    uint64_t hits = 0;
    uint64_t misses = 0;
    uint64_t stored = 0;
    uint64_t evicted = 0;  // pushed out by the bounds before they expired
    size_t entries = 0;
    size_t bytes = 0;
  };

  explicit AnswerWindow(Limits limits, std::function<Clock::time_point()> now = &Clock::now);

  // True when answers can be kept at all.
  bool Enabled() const { return enabled_; }
  // How long an answer is kept, from the moment its request was sent.
  std::chrono::milliseconds Ttl() const { return limits_.ttl; }
  // The current time of the window's clock (pass it to Put as the time the request was sent).
  Clock::time_point Now() const { return now_(); }

  // The kept answer for `key`, or null when there is none or it has expired; counted as a
  // hit or a miss.
  std::shared_ptr<const Response> Find(const std::string& key);
  // Whether an answer for `key` is kept and current, without counting a read (for marks the
  // sources keep beside the answers, such as a refused listing).
  bool Holds(const std::string& key) const;
  // Keeps `answer` for `key` until `sent + ttl` (nothing when that time has passed already);
  // the kept answer (null when none was kept).
  std::shared_ptr<const Response> Put(const std::string& key, Response answer,
                                      Clock::time_point sent);
  // The decoded form of type T attached to `answer` (as Find or Put returned it) while the
  // window keeps that answer for `key`; null when none is.
  template <class T>
  std::shared_ptr<const T> DecodedOf(const std::string& key,
                                     const std::shared_ptr<const Response>& answer) const {
    return std::static_pointer_cast<const T>(decodedOf(key, answer, typeid(T)));
  }
  // Attaches `decoded` to `answer` while the window keeps that answer for `key` and the
  // bytes allow (a later answer for the key starts without one).
  template <class T>
  void Attach(const std::string& key, const std::shared_ptr<const Response>& answer,
              std::shared_ptr<const T> decoded) {
    attach(key, answer, std::move(decoded), typeid(T));
  }
  // The decoded form of `answer` (as Find or Put returned it for `key`): the one a reader
  // attached, else `decode()`, attached for later readers when `share` accepts it.
  template <class T, class Decode, class Share>
  T DecodeShared(const std::string& key, const std::shared_ptr<const Response>& answer,
                 Decode decode, Share share) {
    if (auto d = DecodedOf<T>(key, answer)) return *d;
    T out = decode();
    if (share(out)) Attach(key, answer, std::make_shared<const T>(out));
    return out;
  }
  // Forgets the answer for `key` (a write changed what it was read from).
  void Erase(const std::string& key);
  // Forgets every answer.
  void Clear();

  const Stats& stats() const { return stats_; }

 private:
  struct Entry {
    std::shared_ptr<const Response> answer;
    Clock::time_point expires;
    size_t bytes = 0;
    std::list<std::string>::iterator order;
    std::shared_ptr<const void> decoded;
    const std::type_info* decoded_type = nullptr;
  };

  std::shared_ptr<const void> decodedOf(const std::string& key,
                                        const std::shared_ptr<const Response>& answer,
                                        const std::type_info& type) const;
  void attach(const std::string& key, const std::shared_ptr<const Response>& answer,
              std::shared_ptr<const void> decoded, const std::type_info& type);

  void erase(std::unordered_map<std::string, Entry>::iterator it);
  void dropExpired(Clock::time_point now);

  Limits limits_;
  bool enabled_;
  std::function<Clock::time_point()> now_;
  // Keys oldest first: every answer has the same ttl, so this is also the order of expiry.
  std::list<std::string> order_;
  std::unordered_map<std::string, Entry> entries_;
  Stats stats_;
};

}  // namespace pillarwell::base::http
