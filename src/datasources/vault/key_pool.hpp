// KeyPool: a few RSA keys made ahead of time, so that a new minion does not wait for a
// whole key generation (about 2 s for 4096 bits) when the pool has one.
//
// Keys are made on a thread of the pool's own (so that the worker pool stays free for the
// requests' own work), one at a time, up to `capacity`, starting when the first key is taken
// (a daemon that never sees a new minion never makes one) and again whenever a key is
// taken, but never while a key is being made for a waiting minion (`Hold`): spare keys are
// made while the key threads are idle, not beside a burst of new minions that needs the
// cores. They live only in memory and are handed out once. Safe from any thread; Stop()
// before the process exits (OpenSSL must not be cleaned up under a key being made).
#pragma once

#include <asio/thread_pool.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "base/crypto.hpp"
#include "errs/error.hpp"

namespace pillarwell::datasources::vault {

class KeyPool {
 public:
  KeyPool(int bits, size_t capacity) : bits_(bits), capacity_(capacity) {}
  KeyPool(const KeyPool&) = delete;
  KeyPool& operator=(const KeyPool&) = delete;

  // The process-wide pool of 4096-bit keys (kDefaultSpareKeys until SetCapacity).
  static KeyPool& Global();
  static constexpr size_t kDefaultSpareKeys = 4;

  // Keys kept ready from now on (0: none; keys above it are dropped).
  void SetCapacity(size_t n);
  size_t Capacity() const;

  // A key made ahead of time, or null when there is none (then the caller makes one); either
  // way the pool is refilled in the background.
  base::crypto::PKeyPtr Take();
  // Keys ready now.
  size_t Ready() const;
  // True while the pool's thread makes a key.
  bool Making() const;
  // A key generation for a waiting caller starts (Hold) and ends (Release): no spare key is
  // started while one runs; the last Release resumes the refill.
  void Hold();
  void Release();
  // Stops making keys and waits for the one being made (at exit).
  void Stop();

 private:
  void Refill();  // with mu_ held
  void Report();  // with mu_ held: the spare-key gauge, for the process-wide pool
  void Made(base::crypto::PKeyPtr key);

  const int bits_;
  size_t capacity_;
  mutable std::mutex mu_;
  std::deque<base::crypto::PKeyPtr> ready_;
  bool making_ = false;
  size_t held_ = 0;
  bool stopped_ = false;
  bool report_ = false;
  std::unique_ptr<asio::thread_pool> thread_;
};

}  // namespace pillarwell::datasources::vault
