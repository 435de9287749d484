// The request side shared by everything the NetBox client fetches: the HTTP client with
// the token and the API root, the logger, the resolver table, the loaders, one GET, the
// non-success error and the paging loop. One query's copy (an ApiPtr) carries its request
// budget and object memo; the loaders take it with every read, the records never hold it.
#pragma once

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/async.hpp"
#include "base/http/answer_window.hpp"
#include "base/http/client.hpp"
#include "base/url.hpp"
#include "datasources/netbox/api_fwd.hpp"
#include "datasources/netbox/base_item.hpp"
#include "datasources/netbox/list_decoder.hpp"
#include "datasources/netbox/query_limits.hpp"
#include "datasources/netbox/resolvers.hpp"
#include "logging/logger.hpp"

namespace pillarwell::datasources::netbox {

using Query = base::QueryParams;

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

// The objects one query has read by URL: a record that several parts of the answer refer
// to (a device's site is also its addresses' prefixes' site) is requested once per query,
// and a second reader waits for the first one's answer. Lives on the loop's thread.
class ObjectMemo {
 public:
  struct Entry;
  std::map<std::string, std::shared_ptr<Entry>> entries;
};

struct Loaders;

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
  // Items asked for per list page ("limit"); 0 leaves the page size to the server.
  uint64_t page_size = 0;
  // The budget of the query this copy of the request state belongs to (null: unbounded).
  std::shared_ptr<RequestBudget> budget;
  // The objects this query has read (null: every read goes out).
  std::shared_ptr<ObjectMemo> objects;
  // Answers of shared objects that every query may be served from (null: none).
  std::shared_ptr<base::http::AnswerWindow> window;
  // The client's batching loaders, shared by every query (null: each read on its own, as
  // a record of one host needs it; see loaders.hpp).
  std::shared_ptr<Loaders> loaders;
};

// True when `url` names one object of a kind many minions share, whose answer may be served
// from the answer window: a site, site group, region, tenant or tenant group
// (".../dcim/sites/<id>/" and the like).
bool IsSharedObjectUrl(std::string_view url);

// True when `url` has the scheme, host (case-insensitive) and port (80 for http and 443
// for https when not written) of `origin`.
bool SameServer(const base::Url& origin, const base::Url& url);

// Endpoint table: short key to the path below the API root.
const std::string& EndpointPath(std::string_view key);

// One answer with the full URL it came from.
struct Fetched {
  base::http::Result result;
  std::string url;  // full request URL, query included
  // The answer window's copy of this answer and its key there (null when it is not kept).
  std::shared_ptr<const base::http::Response> kept;
  std::string kept_key;
};

// GET `url` (absolute, or a path below the API root) with the token and Accept headers.
// The returned URL is the redacted full URL. An absolute URL that does not point to the
// configured server is not requested (ErrForeignLink, naming it); every request counts
// against the query's budget.
base::Task<Fetched> Get(ApiPtr api, std::string url, Query query);

// GET of one object by URL (no query) through the query's object memo: the first reader
// of a URL fetches it, readers that come while it is in flight or after it succeeded get a
// copy of the same answer. A failed read is not kept (the next reader tries again). A shared
// object (IsSharedObjectUrl) is first looked up in the answer window, and its answer, when
// it is a success or a "not found", is kept there.
base::Task<Fetched> GetObjectOnce(ApiPtr api, std::string url);

// The answer kept in the window for `key` (a full request URL), as Get would have returned
// it; none when the window holds none (counted as a hit or a miss).
std::optional<Fetched> FromWindow(base::http::AnswerWindow& window, const std::string& key);

// The error of a non-2xx answer:
//   "<ErrApiNoSuccess> (<code>: <status text>) for '<METHOD> <url>': <body>"
// without ": <body>" when the body is empty.
errs::Error nonSuccessErr(const std::string& method, const std::string& url,
                          const base::http::Response& resp);

inline bool IsSuccess(int status) { return status >= 200 && status <= 299; }

// How a fetch failed.
enum class FailKind { kNone, kTransport, kStatus };

// The error of a 2xx answer from `url` whose body does not decode: a transport-level
// failure naming the URL.
errs::Error DecodeError(const std::string& url, const errs::Error& err);

// Decodes the body of a 2xx answer into a record. A body that does not decode is a
// transport-level failure naming the URL.
template <class T>
errs::Error DecodeInto(const Fetched& f, T& out) {
  auto [json, err] = jsonio::Parse(f.result.value.body);
  if (!err) err = FromJson(json, out);
  return err ? DecodeError(f.url, err) : nullptr;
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
  Fetched f = co_await GetObjectOnce(api, std::move(url));
  const auto decode = [&f] {
    ObjectResult<T> out;
    if (f.result.err) {
      out.err = f.result.err;
      out.kind = FailKind::kTransport;
    } else if (!IsSuccess(f.result.value.status)) {
      out.err = nonSuccessErr("GET", f.url, f.result.value);
      out.kind = FailKind::kStatus;
    } else if (auto e = DecodeInto(f, out.value)) {
      out.err = e;
      out.kind = FailKind::kTransport;
    }
    return out;
  };
  // Readers of one kept answer share its decoded record (only a success is shared).
  if (f.kept && api->window) {
    co_return api->window->DecodeShared<ObjectResult<T>>(
        f.kept_key, f.kept, decode, [](const ObjectResult<T>& r) { return !r.err; });
  }
  co_return decode();
}

// The items of every page of a list query.
template <class T>
struct ListResult {
  std::vector<T> items;
  errs::Error err;
  FailKind kind = FailKind::kNone;
  std::string url;  // the URL of the failing (or last) request
};

// Bodies at least this large are decoded on the worker pool: a page of a thousand full
// device records takes tens of milliseconds to decode, which the loop must not spend.
inline constexpr size_t kOffloadDecodeBytes = 64 * 1024;

// Decodes one list page; name and custom-field listings go through the decoder that reads
// only what they keep (list_decoder.hpp), falling back to the full one.
template <class T>
struct PageDecoder {
  std::string body;
  std::string url;
  std::shared_ptr<const CustomFieldKeep> keep;

  errs::Result<SearchResult<T>> operator()() const {
    SearchResult<T> page;
    if constexpr (std::is_same_v<T, CondensedItem>) {
      if (FastDecodePage(body, page)) return {std::move(page), nullptr};
      page = {};
    } else if constexpr (std::is_same_v<T, CustomFieldItem>) {
      if (FastDecodePage(body, page, keep.get())) return {std::move(page), nullptr};
      page = {};
    }
    auto [json, err] = jsonio::Parse(body);
    if (!err) err = FromJson(json, page);
    if (err) return {SearchResult<T>{}, DecodeError(url, err)};
    if constexpr (std::is_same_v<T, CustomFieldItem>) {
      if (keep) KeepCustomFields(page, *keep);
    }
    return {std::move(page), nullptr};
  }
};

// One page of a list query, fetched and decoded.
template <class T>
struct PageFetch {
  SearchResult<T> page;
  errs::Error err;
  FailKind kind = FailKind::kNone;
  std::string url;
};

template <class T>
base::Task<PageFetch<T>> FetchPage(ApiPtr api, std::string url, Query query,
                                   std::shared_ptr<const CustomFieldKeep> keep) {
  PageFetch<T> out;
  Fetched f = co_await Get(api, std::move(url), std::move(query));
  out.url = f.url;
  if (f.result.err) {
    out.err = f.result.err;
    out.kind = FailKind::kTransport;
    co_return out;
  }
  if (!IsSuccess(f.result.value.status)) {
    out.err = nonSuccessErr("GET", f.url, f.result.value);
    out.kind = FailKind::kStatus;
    co_return out;
  }
  const bool offload = f.result.value.body.size() >= kOffloadDecodeBytes;
  PageDecoder<T> decode{std::move(f.result.value.body), f.url, std::move(keep)};
  errs::Result<SearchResult<T>> res;
  if (offload) {
    res = co_await base::Offload(std::move(decode));
  } else {
    res = decode();
  }
  out.page = std::move(res.value);
  if (res.err) {
    out.err = res.err;
    out.kind = FailKind::kTransport;
  }
  co_return out;
}

template <class T>
base::ErrTask FetchPageInto(ApiPtr api, std::string url,
                            std::shared_ptr<const CustomFieldKeep> keep, PageFetch<T>* slot) {
  *slot = co_await FetchPage<T>(api, std::move(url), {}, std::move(keep));
  co_return slot->err;
}

// The links of the pages after the first, made from the first page's "next" link by
// changing its offset (NetBox's limit/offset paging): one per page up to `count` items.
// Empty when the link has no single limit and offset to go by (the pages are then
// followed one after the other). `too_many` is set, and nothing returned, when there would
// be more than `max_links`.
std::vector<std::string> OffsetLinks(const std::string& next, uint64_t count, size_t max_links,
                                     bool* too_many);

// True when the query has a parameter of that name.
bool HasParam(const Query& query, std::string_view name);

// Adds one page to the result; false (with the result's error set) when it failed.
template <class T>
bool TakePage(ListResult<T>& out, PageFetch<T>& p, const Api& api, const std::string& prefix) {
  out.url = p.url;
  if (p.err) {
    out.err = p.err;
    out.kind = p.kind;
    return false;
  }
  if (p.page.Results) {
    if (out.items.empty()) {
      out.items = std::move(*p.page.Results);
    } else {
      // Geometric growth: an exact reservation per page would move every item read so far
      // once per page.
      const size_t need = out.items.size() + p.page.Results->size();
      if (need > out.items.capacity()) {
        out.items.reserve(std::max(need, 2 * out.items.capacity()));
      }
      for (auto& it : *p.page.Results) out.items.push_back(std::move(it));
    }
    p.page.Results.reset();
  }
  api.log->Debug(prefix + "Fetched %d of %d result(s) so far.", out.items.size(), p.page.Count);
  return true;
}

// The paging loop: requests `path` (a key's path or an absolute URL) with `query`, asking
// for pages of the configured size ("limit"; not added when the query has one, nor for a
// single page). When the first page names the next one by offset, the remaining pages are
// built from that link and fetched in parallel (within the query's request slots); else,
// and after the last of them should more have appeared meanwhile, every "next" link is
// followed unchanged. "results" are accumulated in NetBox's order. With `one_page` only
// the first page is read. `op` names the operation in debug messages. A "next" link that
// was already requested ends the loop with an error instead of looping forever. `keep`
// limits the custom fields kept by custom-field listings.
template <class T>
base::Task<ListResult<T>> PageList(ApiPtr api, std::string path, Query query, std::string op,
                                   bool one_page = false,
                                   std::shared_ptr<const CustomFieldKeep> keep = nullptr) {
  ListResult<T> out;
  std::set<std::string> seen;
  const std::string prefix = "datasources.netbox.Client." + op + ": ";
  if (!one_page && api->page_size > 0 && !HasParam(query, "limit")) {
    query.emplace_back("limit", std::to_string(api->page_size));
  }
  auto first = co_await FetchPage<T>(api, std::move(path), std::move(query), keep);
  if (!TakePage(out, first, *api, prefix)) co_return out;
  seen.insert(first.url);
  std::optional<std::string> next = std::move(first.page.Next);
  if (one_page) next.reset();
  if (next) {
    bool too_many = false;
    auto links = OffsetLinks(*next, first.page.Count, api->limits.max_requests, &too_many);
    if (too_many) {
      out.err = api->budget ? api->budget->LimitError() : ErrRequestLimit;
      out.kind = FailKind::kTransport;
      co_return out;
    }
    if (!links.empty()) {
      api->log->Debug(prefix + "Fetching %d more page(s) in parallel.", links.size());
      std::vector<PageFetch<T>> pages(links.size());
      std::vector<base::ErrTask> tasks;
      tasks.reserve(links.size());
      for (size_t k = 0; k < links.size(); ++k) {
        tasks.push_back(FetchPageInto<T>(api, links[k], keep, &pages[k]));
      }
      // Each page's error is in its slot; the first one in page order is reported.
      co_await base::FanOut(std::move(tasks));
      size_t total = out.items.size();
      for (const auto& p : pages) total += p.page.Results ? p.page.Results->size() : 0;
      out.items.reserve(total);
      for (auto& p : pages) {
        if (!TakePage(out, p, *api, prefix)) co_return out;
        seen.insert(p.url);
      }
      next = std::move(pages.back().page.Next);
    }
  }
  while (next) {
    api->log->Debug(prefix + "Fetching next page: %v", base::RedactUrl(*next));
    if (seen.count(base::RedactUrl(*next)) != 0) {
      out.err = errs::Error::New("NetBox returned a page link that was already fetched: " +
                                 base::RedactUrl(*next));
      out.kind = FailKind::kTransport;
      co_return out;
    }
    auto p = co_await FetchPage<T>(api, std::move(*next), {}, keep);
    if (!TakePage(out, p, *api, prefix)) co_return out;
    seen.insert(p.url);
    next = std::move(p.page.Next);
  }
  api->log->Debug(prefix + "No more pages (%d result(s)).", out.items.size());
  co_return out;
}

}  // namespace pillarwell::datasources::netbox
