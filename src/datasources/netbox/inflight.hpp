// Identical role queries in flight at the same time share one NetBox fetch and one answer.
//
// Salt masters ask for the role list and the role map of a large estate often and in
// bursts (every runner, every orchestration). A query whose key (operation and arguments)
// matches one already in flight does not fetch again: it waits for that one and gets a copy
// of its result, error included (`base::SingleFlight`, whose contract applies: nothing is
// cached; a cancelled first caller hands nothing on and a waiter fetches again). A waiter
// that is cancelled stops waiting with ErrCanceled.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async.hpp"
#include "base/http/client.hpp"
#include "base/single_flight.hpp"
#include "datasources/netbox/client.hpp"
#include "errs/error.hpp"

namespace pillarwell::datasources::netbox {

template <class T>
using Flights = base::SingleFlight<std::string, Result<T>>;

// The role queries of one client in flight, by key.
struct InFlight {
  Flights<std::optional<std::vector<std::string>>> roles;
  Flights<RoleMinions> role_minions;
};

// Runs `fetch` unless a query of the same key is in flight in `owner`'s `member`, whose result
// it then shares. The call keeps `owner` alive.
template <class T>
base::Task<Result<T>> Coalesce(std::shared_ptr<InFlight> owner, Flights<T> InFlight::*member,
                               std::string key, base::Task<Result<T>> fetch) {
  std::shared_ptr<Flights<T>> flights(owner, &(owner.get()->*member));
  return Flights<T>::Do(
      std::move(flights), std::move(key), std::move(fetch),
      Result<T>{T{}, errs::Error::Wrap(base::http::ErrCanceled,
                                       "waiting for the same NetBox query in flight: canceled")});
}

}  // namespace pillarwell::datasources::netbox
