// RSA key generation runs on the key threads, so that a burst of new minions never holds up
// the short CPU steps (PKCS#12 encoding, passwords) of the worker pool behind it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "base/async.hpp"
#include "datasources/vault/client.hpp"
#include "datasources/vault/key_pool.hpp"

namespace pillarwell::datasources::vault {
namespace {

struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  size_t started = 0;
};

// Coroutines are free functions with by-value parameters (GCC 12 mishandles lambda
// temporaries that become coroutines).
base::ErrTask OneKey(std::shared_ptr<Client> c) {
  auto [key, kerr] = co_await c->NewKey(kMinionKeyBits);
  co_return kerr ? nullptr : errs::Error::New("a key from a generator that makes none");
}

base::ErrTask ShortStep(std::shared_ptr<Shared> s, bool* ran) {
  // Every key thread is busy first.
  for (;;) {
    {
      std::lock_guard lock(s->mu);
      if (s->started >= base::KeyThreadCount()) break;
    }
    co_await base::Sleep(std::chrono::milliseconds(5));
  }
  // The lambda holds a plain pointer: GCC 12 destroys a lambda handed to a coroutine twice,
  // and a captured shared_ptr would then be released once too often. `s` lives on here.
  Shared* sp = s.get();
  co_await base::Offload([sp, ran] {
    std::lock_guard lock(sp->mu);
    *ran = !sp->released;
  });
  {
    std::lock_guard lock(s->mu);
    s->released = true;
  }
  s->cv.notify_all();
  co_return nullptr;
}

base::ErrTask Burst(std::shared_ptr<Client> c, std::shared_ptr<Shared> s, size_t keys, bool* ran) {
  std::vector<base::ErrTask> tasks;
  for (size_t i = 0; i < keys; ++i) tasks.push_back(OneKey(c));
  tasks.push_back(ShortStep(s, ran));
  co_return co_await base::FanOut(std::move(tasks));
}

TEST(KeyThreads, KeyGenerationNeverHoldsUpTheShortSteps) {
  base::SetKeyThreads(2);
  auto s = std::make_shared<Shared>();
  auto c = std::make_shared<Client>();
  // A key generation that holds its thread until released (or 10 s have passed: then the
  // test has failed, and it ends instead of hanging).
  c->KeyGen = [s](int) -> errs::Result<base::crypto::PKeyPtr> {
    std::unique_lock lock(s->mu);
    ++s->started;
    s->cv.notify_all();
    s->cv.wait_for(lock, std::chrono::seconds(10), [&] { return s->released; });
    return {nullptr, errs::Error::New("no key here")};
  };
  // More keys than there are key threads and workers together.
  const size_t keys = base::KeyThreadCount() + 4;
  bool short_step_ran_while_keys_were_made = false;
  base::EventLoop loop;
  errs::Error err = loop.RunTask(Burst(c, s, keys, &short_step_ran_while_keys_were_made));
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(short_step_ran_while_keys_were_made);
  EXPECT_EQ(base::KeyThreadCount(), 2u);
}

TEST(KeyThreads, SparePoolSizeIsASetting) {
  auto& pool = KeyPool::Global();
  EXPECT_EQ(pool.Capacity(), KeyPool::kDefaultSpareKeys);
  pool.SetCapacity(7);
  EXPECT_EQ(pool.Capacity(), 7u);
  pool.SetCapacity(KeyPool::kDefaultSpareKeys);
}

// While a key is made for a waiting minion the pool starts none of its own; the last
// release starts the refill.
TEST(KeyThreads, SpareKeysWaitWhileKeysAreMadeForMinions) {
  KeyPool pool(1024, 1);
  pool.Hold();
  pool.Hold();
  EXPECT_FALSE(pool.Take());  // empty, and held: nothing is started
  EXPECT_FALSE(pool.Making());
  pool.Release();
  EXPECT_FALSE(pool.Making());
  pool.Release();
  EXPECT_TRUE(pool.Making() || pool.Ready() == 1);
  pool.Stop();
}

}  // namespace
}  // namespace pillarwell::datasources::vault
