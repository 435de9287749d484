// Identical role queries in flight at the same time share one NetBox fetch and one answer.
//
// Salt masters ask for the role list and the role map of a large estate often and in
// bursts (every runner, every orchestration). A query whose key (operation and arguments)
// matches one already in flight does not fetch again: it waits for that one and gets a copy
// of its result, error included. The entry is removed when the fetch ends, so nothing is
// cached: a query that starts after the fetch ended fetches anew.
//
// The first caller runs the fetch itself (no detached work). Should that caller be
// cancelled, its result is not handed on: the waiters find the entry gone and the first of
// them runs the fetch again. A waiter that is cancelled stops waiting with ErrCanceled.
// Lives on the loop's thread like everything else of the client (no locks).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async.hpp"
#include "base/http/client.hpp"
#include "datasources/netbox/client.hpp"
#include "errs/error.hpp"

namespace pillarwell::datasources::netbox {

template <class T>
struct Flight {
  explicit Flight(base::Executor ex) : done(std::move(ex)) {}
  base::Event done;
  std::pair<T, errs::Error> result;
  // The fetch did not end normally (its caller was cancelled): run it again.
  bool retry = true;
};

template <class T>
using FlightMap = std::map<std::string, std::shared_ptr<Flight<T>>>;

template <class T>
struct FlightGuard {
  FlightMap<T>* map;
  const std::string* key;
  std::shared_ptr<Flight<T>> flight;
  ~FlightGuard() {
    auto it = map->find(*key);
    if (it != map->end() && it->second == flight) map->erase(it);
    flight->done.Set();
  }
};

// Runs `fetch` unless a query of the same key is in flight, whose result it then shares.
// `owner` keeps `map` alive.
template <class T, class Owner>
base::Task<std::pair<T, errs::Error>> Coalesce(std::shared_ptr<Owner> owner, FlightMap<T>* map,
                                               std::string key,
                                               base::Task<std::pair<T, errs::Error>> fetch) {
  while (true) {
    auto it = map->find(key);
    if (it == map->end()) break;
    auto flight = it->second;
    co_await flight->done.Wait();
    if (!flight->done.IsSet()) {
      co_return std::pair<T, errs::Error>{
          T{}, errs::Error::Wrap(base::http::ErrCanceled,
                                 "waiting for the same NetBox query in flight: canceled")};
    }
    if (!flight->retry) co_return flight->result;
  }
  auto flight = std::make_shared<Flight<T>>(co_await asio::this_coro::executor);
  map->emplace(key, flight);
  FlightGuard<T> guard{map, &key, flight};
  auto res = co_await std::move(fetch);
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() == asio::cancellation_type::none) {
    flight->result = res;
    flight->retry = false;
  }
  (void)owner;
  co_return res;
}

// The role queries of one client in flight, by key.
struct InFlight {
  FlightMap<std::optional<std::vector<std::string>>> roles;
  FlightMap<RoleMinions> role_minions;
};

}  // namespace pillarwell::datasources::netbox
