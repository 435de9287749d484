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

TEST(KeyThreads, KeyGenerationNeverHoldsUpTheShortSteps) {
  base::SetKeyThreads(2);
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    size_t started = 0;
  };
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
  errs::Error err = loop.RunTask([](std::shared_ptr<Client> c, std::shared_ptr<Shared> s,
                                    size_t keys, bool* ran) -> base::ErrTask {
    std::vector<base::ErrTask> tasks;
    for (size_t i = 0; i < keys; ++i) {
      tasks.push_back([](std::shared_ptr<Client> c) -> base::ErrTask {
        auto [key, kerr] = co_await c->NewKey(kMinionKeyBits);
        co_return kerr ? nullptr : errs::Error::New("a key from a generator that makes none");
      }(c));
    }
    tasks.push_back([](std::shared_ptr<Shared> s, bool* ran) -> base::ErrTask {
      // Every key thread is busy first.
      for (;;) {
        {
          std::lock_guard lock(s->mu);
          if (s->started >= base::KeyThreadCount()) break;
        }
        co_await base::Sleep(std::chrono::milliseconds(5));
      }
      co_await base::Offload([s, ran] {
        std::lock_guard lock(s->mu);
        *ran = !s->released;
      });
      {
        std::lock_guard lock(s->mu);
        s->released = true;
      }
      s->cv.notify_all();
      co_return nullptr;
    }(s, ran));
    co_return co_await base::FanOut(std::move(tasks));
  }(c, s, keys, &short_step_ran_while_keys_were_made));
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

}  // namespace
}  // namespace pillarwell::datasources::vault
