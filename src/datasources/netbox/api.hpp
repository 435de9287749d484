// The request side shared by everything the NetBox client fetches: the HTTP client with
// the token and the API root, the logger, the resolver table, one GET, the non-success
// error and the paging loop. Records that fetch (devices, interfaces, addresses, sites)
// hold an ApiPtr as their handler.
#pragma once

#include <deque>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/async.hpp"
#include "base/http/client.hpp"
#include "base/url.hpp"
#include "datasources/netbox/api_fwd.hpp"
#include "datasources/netbox/base_item.hpp"
#include "datasources/netbox/query_limits.hpp"
#include "datasources/netbox/resolvers.hpp"
#include "logging/logger.hpp"

namespace pillarwell::datasources::netbox {

using Query = std::vector<std::pair<std::string, std::string>>;

// The request budget of one query: at most `max_requests` requests in all and at most
// `max_in_flight` at once. Lives on the loop's thread (no locks). Once a request has been
// refused the budget stays exhausted, so the rest of the query fails fast.
class RequestBudget {
 public:
  RequestBudget(size_t max_requests, size_t max_in_flight);
  RequestBudget(const RequestBudget&) = delete;
  RequestBudget& operator=(const RequestBudget&) = delete;

  // Counts one request and waits for a free slot. Fails with ErrRequestLimit when the
  // budget is spent, with the HTTP client's ErrCanceled when cancelled while waiting.
  asio::awaitable<errs::Error> Acquire();
  // Frees the slot of a request that has finished (hands it to the next waiter).
  void Release();

  bool Exhausted() const { return exhausted_; }
  // The error of a query that ran out of requests.
  errs::Error LimitError() const;
  size_t Used() const { return used_; }

 private:
  struct Waiter;
  size_t max_requests_;
  size_t max_in_flight_;
  size_t used_ = 0;
  size_t in_flight_ = 0;
  bool exhausted_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

struct Api {
  std::shared_ptr<base::http::Client> http;
  // The API root without a trailing "/" (ends in "/api").
  std::string base_url;
  // The configured server: absolute links are followed only when they point there.
  base::Url origin;
  std::string token;
  logging::LoggerPtr log;
  std::shared_ptr<const ResolverTable> resolvers;
  QueryLimits limits;
  // The budget of the query this copy of the request state belongs to (null: unbounded).
  std::shared_ptr<RequestBudget> budget;
};

// True when `url` has the scheme, host (case-insensitive) and port (80 for http and 443
// for https when not written) of `origin`.
bool SameServer(const base::Url& origin, const base::Url& url);

// Endpoint table: short key to the path below the API root.
const std::string& EndpointPath(std::string_view key);

// One answer with the full URL it came from.
struct Fetched {
  base::http::Result result;
  std::string url;  // full request URL, query included
};

// The URL a request goes to: `url` unchanged when absolute, else below the API root; the
// query appended.
std::string FullUrl(const std::string& base_url, const std::string& url, const Query& query);

// The URL with the password of its user information replaced by "xxxxx", for messages.
std::string Redacted(std::string url);

// GET `url` (absolute, or a path below the API root) with the token and Accept headers.
// The returned URL is the redacted full URL. An absolute URL that does not point to the
// configured server is not requested (ErrForeignLink, naming it); every request counts
// against the query's budget.
base::Task<Fetched> Get(ApiPtr api, std::string url, Query query);

// The error of a non-2xx answer:
//   "<ErrApiNoSuccess> (<code>: <status text>) for '<METHOD> <url>': <body>"
// without ": <body>" when the body is empty.
errs::Error nonSuccessErr(const std::string& method, const std::string& url,
                          const base::http::Response& resp);

inline bool IsSuccess(int status) { return status >= 200 && status <= 299; }

// How a fetch failed.
enum class FailKind { kNone, kTransport, kStatus };

// Decodes the body of a 2xx answer into a record. A body that does not decode is a
// transport-level failure naming the URL.
template <class T>
errs::Error DecodeInto(const Fetched& f, T& out) {
  auto [json, err] = jsonio::Parse(f.result.response.body);
  if (!err) err = FromJson(json, out);
  if (err) {
    return errs::Error::Wrap(err, "Get \"" + f.url + "\": decoding response: " + err.Message());
  }
  return nullptr;
}

// One object fetched from an absolute URL (a nested reference's "url").
template <class T>
struct ObjectResult {
  T value;
  errs::Error err;
  FailKind kind = FailKind::kNone;
};

template <class T>
base::Task<ObjectResult<T>> GetObject(ApiPtr api, std::string url) {
  ObjectResult<T> out;
  Fetched f = co_await Get(api, std::move(url), {});
  if (f.result.err) {
    out.err = f.result.err;
    out.kind = FailKind::kTransport;
  } else if (!IsSuccess(f.result.response.status)) {
    out.err = nonSuccessErr("GET", f.url, f.result.response);
    out.kind = FailKind::kStatus;
  } else if (auto e = DecodeInto(f, out.value)) {
    out.err = e;
    out.kind = FailKind::kTransport;
  }
  co_return out;
}

// The items of every page of a list query.
template <class T>
struct ListResult {
  std::vector<T> items;
  errs::Error err;
  FailKind kind = FailKind::kNone;
  std::string url;  // the URL of the failing (or last) request
};

// The paging loop: requests `path` (a key's path or an absolute URL) with `query`, then
// every "next" link unchanged, accumulating "results" in NetBox's order. With `one_page`
// only the first page is read. `op` names the operation in debug messages. A "next" link
// that was already requested ends the loop with an error instead of looping forever.
template <class T>
base::Task<ListResult<T>> PageList(ApiPtr api, std::string path, Query query, std::string op,
                                   bool one_page = false) {
  ListResult<T> out;
  std::string url = std::move(path);
  std::set<std::string> seen;
  const std::string prefix = "datasources.netbox.Client." + op + ": ";
  while (true) {
    Fetched f = co_await Get(api, url, query);
    out.url = f.url;
    if (f.result.err) {
      out.err = f.result.err;
      out.kind = FailKind::kTransport;
      co_return out;
    }
    if (!IsSuccess(f.result.response.status)) {
      out.err = nonSuccessErr("GET", f.url, f.result.response);
      out.kind = FailKind::kStatus;
      co_return out;
    }
    SearchResult<T> page;
    if (auto e = DecodeInto(f, page)) {
      out.err = e;
      out.kind = FailKind::kTransport;
      co_return out;
    }
    if (page.Results) {
      for (auto& it : *page.Results) out.items.push_back(std::move(it));
    }
    api->log->Debug(prefix + "Fetched %d of %d result(s) so far.", out.items.size(), page.Count);
    seen.insert(f.url);
    if (one_page || !page.Next) break;
    api->log->Debug(prefix + "Fetching next page: %v", Redacted(*page.Next));
    if (seen.count(Redacted(*page.Next)) != 0) {
      out.err = errs::Error::New("NetBox returned a page link that was already fetched: " +
                                 Redacted(*page.Next));
      out.kind = FailKind::kTransport;
      co_return out;
    }
    url = *page.Next;
    query.clear();
  }
  api->log->Debug(prefix + "No more pages (%d result(s)).", out.items.size());
  co_return out;
}

}  // namespace pillarwell::datasources::netbox
