// BatchLoader: reads of one kind of NetBox list (devices by name, interfaces by host, ...)
// keyed by one filter value, gathered into multi-value requests while the kind is busy.
//
// A key asked for goes out at once in its own request while fewer than `max_in_flight`
// requests of the kind are in flight. Keys asked for while the kind is at that limit wait,
// and the next free slot sends them together in one request that repeats the filter (NetBox
// ORs repeated values: `?device_id=1&device_id=2`), at most `max_keys` keys and
// `max_query_bytes` of filter text per request. Batching therefore never delays a key that
// could go out alone. A key already waiting or in flight is not asked again: the second
// caller gets the same answer. Nothing is kept once the answer is handed out.
//
// Every page of a request is read; the items are handed to the keys `key_of` names for
// them, in NetBox's order. A request of a single key hands it every item, so the caller
// sees what NetBox answered (and can judge items that do not match). A failed request fails
// every key it carried with its error.
//
// The request goes out with the request state of the first key's query, on that query's
// budget; a key whose query has spent its budget is answered with that query's limit error
// and does not hold up the others. The request runs detached from the callers, so a caller
// that stops waiting (cancelled) takes no other caller's answer with it.
//
// Lives on the loop's thread (no locks).
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/async.hpp"
#include "base/http/client.hpp"
#include "datasources/netbox/api.hpp"

namespace pillarwell::datasources::netbox {

// How many keys one request of a batching loader carries, and how many of its requests may
// be in flight before keys gather.
struct BatchLimits {
  size_t max_keys = 50;
  size_t max_query_bytes = 2048;
  size_t max_in_flight = 2;
};

template <class Item>
class BatchLoader {
 public:
  struct Spec {
    std::string path;    // list endpoint (a key's path below the API root)
    std::string filter;  // the filter the keys are values of
    std::string op;      // names the operation in debug lines
    // The keys an item answers (e.g. the id of its device); "" = none.
    std::function<std::string(const Item&)> key_of;
  };
  using Limits = BatchLimits;

  BatchLoader(Spec spec, Limits limits) : spec_(std::move(spec)), limits_(limits) {
    if (limits_.max_keys == 0) limits_.max_keys = 1;
    if (limits_.max_in_flight == 0) limits_.max_in_flight = 1;
  }
  BatchLoader(const BatchLoader&) = delete;
  BatchLoader& operator=(const BatchLoader&) = delete;

  // The items of `key`, with the error of the request that read them.
  static base::Task<ListResult<Item>> Get(std::shared_ptr<BatchLoader> self, ApiPtr api,
                                          std::string key) {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Entry> entry;
    if (auto it = self->entries_.find(key); it != self->entries_.end()) {
      entry = it->second;
    } else {
      entry = std::make_shared<Entry>(ex);
      entry->key = key;
      entry->api = std::move(api);
      self->entries_.emplace(key, entry);
      self->queue_.push_back(entry);
      Pump(self, ex);
    }
    co_await entry->done.Wait();
    if (!entry->done.IsSet()) {
      ListResult<Item> out;
      out.err = errs::Error::Wrap(base::http::ErrCanceled,
                                  "waiting for a batched NetBox request: canceled");
      out.kind = FailKind::kTransport;
      co_return out;
    }
    co_return entry->result;
  }

  // Requests of this kind in flight, and keys waiting.
  size_t InFlight() const { return in_flight_; }
  size_t Waiting() const { return queue_.size(); }

 private:
  struct Entry {
    explicit Entry(base::Executor ex) : done(std::move(ex)) {}
    std::string key;
    ApiPtr api;
    ListResult<Item> result;
    base::Event done;
  };
  using EntryPtr = std::shared_ptr<Entry>;

  // Sends waiting keys while the kind has free slots.
  static void Pump(const std::shared_ptr<BatchLoader>& self, const base::Executor& ex) {
    while (self->in_flight_ < self->limits_.max_in_flight && !self->queue_.empty()) {
      std::vector<EntryPtr> batch;
      size_t bytes = 0;
      while (!self->queue_.empty() && batch.size() < self->limits_.max_keys) {
        const EntryPtr& next = self->queue_.front();
        const size_t cost = self->spec_.filter.size() + next->key.size() + 2;
        if (!batch.empty() && bytes + cost > self->limits_.max_query_bytes) break;
        bytes += cost;
        batch.push_back(next);
        self->queue_.pop_front();
      }
      ++self->in_flight_;
      base::Spawn(ex, Send(self, std::move(batch), ex));
    }
  }

  // Answers `e` and forgets it.
  void Finish(const EntryPtr& e) {
    auto it = entries_.find(e->key);
    if (it != entries_.end() && it->second == e) entries_.erase(it);
    e->api.reset();
    e->done.Set();
  }

  static base::ErrTask Send(std::shared_ptr<BatchLoader> self, std::vector<EntryPtr> batch,
                            base::Executor ex) {
    // A key whose query has spent its budget gets that query's error, not a request.
    std::vector<EntryPtr> live;
    for (auto& e : batch) {
      if (e->api && e->api->budget && e->api->budget->Exhausted()) {
        e->result.err = e->api->budget->LimitError();
        e->result.kind = FailKind::kTransport;
        self->Finish(e);
      } else {
        live.push_back(e);
      }
    }
    if (!live.empty()) {
      Query q;
      for (const auto& e : live) q.emplace_back(self->spec_.filter, e->key);
      ListResult<Item> list = co_await PageList<Item>(live.front()->api, self->spec_.path,
                                                      std::move(q), self->spec_.op);
      if (live.size() == 1) {
        live.front()->result = std::move(list);
      } else {
        std::map<std::string, Entry*> by_key;
        for (auto& e : live) {
          e->result.err = list.err;
          e->result.kind = list.kind;
          e->result.url = list.url;
          by_key.emplace(e->key, e.get());
        }
        if (!list.err) {
          for (auto& it : list.items) {
            auto k = by_key.find(self->spec_.key_of(it));
            if (k != by_key.end()) k->second->result.items.push_back(std::move(it));
          }
        }
      }
      for (auto& e : live) self->Finish(e);
    }
    --self->in_flight_;
    Pump(self, ex);
    co_return nullptr;
  }

  Spec spec_;
  Limits limits_;
  size_t in_flight_ = 0;
  std::deque<EntryPtr> queue_;
  std::map<std::string, EntryPtr> entries_;
};

}  // namespace pillarwell::datasources::netbox
