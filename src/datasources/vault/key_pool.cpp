#include "datasources/vault/key_pool.hpp"

#include <asio/post.hpp>

#include "datasources/vault/minion.hpp"
#include "datasources/vault/salt_keys.hpp"
#include "metrics/metrics.hpp"

namespace pillarwell::datasources::vault {

KeyPool& KeyPool::Global() {
  static KeyPool* pool = [] {
    auto* p = new KeyPool(kMinionKeyBits, kDefaultSpareKeys);  // never destroyed: workers use it
    p->report_ = true;
    return p;
  }();
  return *pool;
}

void KeyPool::SetCapacity(size_t n) {
  std::lock_guard lock(mu_);
  capacity_ = n;
  while (ready_.size() > capacity_) ready_.pop_back();
}

size_t KeyPool::Capacity() const {
  std::lock_guard lock(mu_);
  return capacity_;
}

base::crypto::PKeyPtr KeyPool::Take() {
  std::lock_guard lock(mu_);
  base::crypto::PKeyPtr key;
  if (!ready_.empty()) {
    key = std::move(ready_.front());
    ready_.pop_front();
  }
  Report();
  Refill();
  return key;
}

bool KeyPool::Making() const {
  std::lock_guard lock(mu_);
  return making_;
}

void KeyPool::Hold() {
  std::lock_guard lock(mu_);
  ++held_;
}

void KeyPool::Release() {
  std::lock_guard lock(mu_);
  if (held_ > 0) --held_;
  Refill();
}

size_t KeyPool::Ready() const {
  std::lock_guard lock(mu_);
  return ready_.size();
}

void KeyPool::Stop() {
  std::unique_ptr<asio::thread_pool> thread;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    ready_.clear();
    Report();
    thread = std::move(thread_);
  }
  if (thread) thread->join();
}

void KeyPool::Report() {
  if (report_) metrics::Get().spare_keys.Set(static_cast<int64_t>(ready_.size()));
}

void KeyPool::Refill() {
  if (stopped_ || making_ || held_ > 0 || ready_.size() >= capacity_) return;
  making_ = true;
  if (!thread_) thread_ = std::make_unique<asio::thread_pool>(1);
  asio::post(*thread_, [this] {
    auto [key, err] = GenerateRsaKey(bits_);
    Made(err ? nullptr : std::move(key));
  });
}

void KeyPool::Made(base::crypto::PKeyPtr key) {
  std::lock_guard lock(mu_);
  making_ = false;
  if (stopped_) return;
  // A failed generation is not retried at once; the next Take tries again.
  if (!key) return;
  ready_.push_back(std::move(key));
  Report();
  Refill();
}

}  // namespace pillarwell::datasources::vault
