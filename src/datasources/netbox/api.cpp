/*
 * Sends the GET requests of a query and decides which of them have to go out at all. Get refuses
 * links to a foreign server, takes a slot from the query's budget, and gives it back when the
 * request ends. GetObjectOnce sits above it and tries the answer window shared between queries,
 * then the query's own memo, before it calls Get. OffsetLinks works out the later pages of a
 * listing from the first page's link, so that they can be fetched in parallel. Budget and memo are
 * plain state without locks, so they must be used from the loop's thread.
 */
#include "datasources/netbox/api.hpp"

#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <map>
#include <optional>

#include "base/gofmt.hpp"
#include "base/http/client.hpp"
#include "base/strings.hpp"
#include "datasources/netbox/token.hpp"

namespace pillarwell::datasources::netbox {

const std::string& EndpointPath(std::string_view key) {
  // Built once; read-only afterwards.
  static const std::map<std::string, std::string, std::less<>> kPaths = {
      {"servers", "/dcim/devices/"},
      {"servers_ifaces", "/dcim/interfaces/"},
      {"ip", "/ipam/ip-addresses/"},
      {"ip_prefix", "/ipam/prefixes/"},
      {"vms", "/virtualization/virtual-machines/"},
      {"vms_ifaces", "/virtualization/interfaces/"},
      {"cf", "/extras/custom-fields/"},
  };
  // Static because the function returns a reference: an unknown key yields this empty string, not
  // an error.
  static const std::string kNone;
  auto it = kPaths.find(key);
  return it == kPaths.end() ? kNone : it->second;
}

errs::Error DecodeError(const std::string& url, const errs::Error& err) {
  return errs::Error::Wrap(err, "Get \"" + url + "\": decoding response: " + err.Message());
}

const errs::Error ErrRequestLimit = errs::Error::New("too many NetBox requests for one query");
const errs::Error ErrTooManyRoles = errs::Error::New("too many role names for one query");
const errs::Error ErrForeignLink =
    errs::Error::New("NetBox returned a link to another server than the configured one");

struct RequestBudget::Waiter {
  // The timer serves as a wake-up signal and not as a clock: its expiry lies at the end of time,
  // so the wait ends only by a cancel.
  explicit Waiter(base::Executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  bool granted = false;
};

// At least one slot is needed. With zero, the first request would queue with no running request
// left to release a slot to it.
RequestBudget::RequestBudget(size_t max_requests, size_t max_in_flight)
    : max_requests_(max_requests), max_in_flight_(std::max<size_t>(max_in_flight, 1)) {}

asio::awaitable<errs::Error> RequestBudget::Acquire() {
  // The flag is sticky and is set by the first refusal, so later calls fail without looking at the
  // counter.
  if (exhausted_ || used_ >= max_requests_) {
    exhausted_ = true;
    co_return LimitError();
  }
  // Counted before the wait, so queued requests already take their share of the maximum.
  ++used_;
  if (in_flight_ < max_in_flight_) {
    ++in_flight_;
    co_return nullptr;
  }
  // Shared ownership keeps the timer alive for this coroutine after Release has taken the waiter
  // out of the queue.
  auto w = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  waiters_.push_back(w);
  asio::error_code ec;
  co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // A slot handed over by Release is ours even if a cancellation came at the same time.
  if (w->granted) co_return nullptr;
  // Reached only without a grant, so the waiter is still queued. Left there, it would later be
  // handed a slot that nobody gives back.
  waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
  co_return errs::Error::Wrap(base::http::ErrCanceled,
                              "waiting for a free NetBox request slot: canceled");
}

void RequestBudget::Release() {
  if (!waiters_.empty()) {
    // Waiters are served in order of arrival. `in_flight_` stays unchanged, because the slot
    // changes hands without becoming free, and `granted` must be set before the cancel so that the
    // woken coroutine can tell a grant from a cancellation.
    auto w = std::move(waiters_.front());
    waiters_.pop_front();
    w->granted = true;  // the slot passes straight to the waiter
    w->timer.cancel();
    return;
  }
  if (in_flight_ > 0) --in_flight_;
}

errs::Error RequestBudget::LimitError() const {
  return errs::Error::Wrap(ErrRequestLimit,
                           base::gofmt::Format("%v: it needs more than %d requests; narrow it down",
                                               ErrRequestLimit, max_requests_));
}

namespace {

std::string PortOf(const base::Url& u) {
  if (!u.port.empty()) {
    size_t k = 0;
    while (k + 1 < u.port.size() && u.port[k] == '0') ++k;  // "080" is port 80
    return u.port.substr(k);
  }
  // A missing port is filled in from the scheme, so an https link without a port matches an origin
  // written with 443.
  if (u.scheme == "http") return "80";
  if (u.scheme == "https") return "443";
  return "";
}

// Releases a request slot when the request is over, however it ended.
struct SlotGuard {
  RequestBudget* budget;
  ~SlotGuard() {
    if (budget) budget->Release();
  }
};

}  // namespace

bool SameServer(const base::Url& origin, const base::Url& url) {
  return base::EqualFold(origin.scheme, url.scheme) && base::EqualFold(origin.host, url.host) &&
         PortOf(origin) == PortOf(url);
}

base::Task<Fetched> Get(ApiPtr api, std::string url, Query query) {
  Fetched out;
  // Must be built before `url` and `query` are moved into the request. Errors and logs use this
  // redacted form.
  out.url = base::RedactUrl(base::BuildUrl(api->base_url, url, query));
  // The check comes before the budget and the Authorization header: a foreign link costs no
  // request and never receives the token. Relative paths go to the configured root and need no
  // check.
  if (base::IsAbsoluteUrl(url) && !api->origin.scheme.empty()) {
    auto [link, perr] = base::ParseUrl(url);
    if (perr || !SameServer(api->origin, link)) {
      std::string server = api->origin.scheme + "://" + api->origin.host;
      if (!api->origin.port.empty()) server += ":" + api->origin.port;
      out.result.err = errs::Error::Wrap(
          ErrForeignLink, base::gofmt::Format("%v: not following \"%v\" (the configured server "
                                              "is %v)",
                                              ErrForeignLink, base::RedactUrl(url), server));
      co_return out;
    }
  }
  RequestBudget* budget = api->budget.get();
  if (budget) {
    if (auto err = co_await budget->Acquire()) {
      out.result.err = err;
      co_return out;
    }
  }
  // Created only after Acquire has succeeded, so a refused request releases nothing. The raw
  // pointer stays valid because the coroutine holds `api` until after the guard is destroyed.
  SlotGuard slot{budget};
  base::http::Request req;
  req.method = "GET";
  req.url = std::move(url);
  req.query = std::move(query);
  req.headers = {{"Authorization", AuthorizationValue(api->token)}, {"Accept", "application/json"}};
  out.result = co_await api->http->Do(std::move(req));
  co_return out;
}

bool IsSharedObjectUrl(std::string_view url) {
  // The path: after "scheme://host" when absolute, without a query or fragment.
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    auto slash = url.find('/', scheme + 3);
    url = slash == std::string_view::npos ? std::string_view() : url.substr(slash);
  }
  // For "/api/dcim/sites/12/?x=1" this leaves "/api/dcim/sites/12/"; the steps below split off
  // "12" as the id and compare the rest, "/api/dcim/sites/", with the kinds.
  url = url.substr(0, url.find_first_of("?#"));
  // ".../<kind>/<digits>/"
  if (url.size() < 3 || url.back() != '/') return false;
  url.remove_suffix(1);
  auto id_at = url.rfind('/');
  if (id_at == std::string_view::npos || id_at + 1 == url.size()) return false;
  for (char c : url.substr(id_at + 1)) {
    if (c < '0' || c > '9') return false;
  }
  url = url.substr(0, id_at + 1);
  for (std::string_view kind : {"/dcim/sites/", "/dcim/site-groups/", "/dcim/regions/",
                                "/tenancy/tenants/", "/tenancy/tenant-groups/"}) {
    // The leading slash in each kind makes it match whole path segments only, whatever prefix the
    // API root has.
    if (url.ends_with(kind)) return true;
  }
  return false;
}

namespace {

// GET `url` and keep its answer in the window when it is a success or a "not found".
base::Task<Fetched> GetIntoWindow(ApiPtr api, base::http::AnswerWindow* window, std::string key,
                                  std::string url) {
  if (!window) co_return co_await Get(api, std::move(url), {});
  // Taken before the request, so the window gets the time of sending and not that of the answer's
  // arrival.
  const auto sent = window->Now();
  Fetched f = co_await Get(api, std::move(url), {});
  const int status = f.result.value.status;
  // A 404 is kept because it is an answer about the object; transport errors and other statuses
  // are not, so the next read asks again.
  if (!f.result.err && (IsSuccess(status) || status == 404)) {
    f.kept = window->Put(key, f.result.value, sent);
    if (f.kept) f.kept_key = key;
  }
  co_return f;
}

}  // namespace

struct ObjectMemo::Entry {
  explicit Entry(base::Executor ex) : done(std::move(ex)) {}
  Fetched fetched;
  base::Event done;
};

base::Task<Fetched> GetObjectOnce(ApiPtr api, std::string url) {
  std::string key = base::BuildUrl(api->base_url, url, {});
  base::http::AnswerWindow* window =
      api->window && IsSharedObjectUrl(key) ? api->window.get() : nullptr;
  if (window) {
    // A hit returns before the memo and the budget are touched, so it costs the query no request.
    if (auto hit = FromWindow(*window, key)) co_return std::move(*hit);
  }
  ObjectMemo* memo = api->objects.get();
  if (!memo) co_return co_await GetIntoWindow(api, window, std::move(key), std::move(url));
  if (auto it = memo->entries.find(key); it != memo->entries.end()) {
    auto entry = it->second;
    // The entry may still be in flight; Wait holds this reader until the first one has stored its
    // answer. The local shared pointer keeps the entry alive even if it leaves the map meanwhile.
    co_await entry->done.Wait();
    co_return entry->fetched;
  }
  auto entry = std::make_shared<ObjectMemo::Entry>(co_await asio::this_coro::executor);
  // Entered before the fetch suspends, so that a second reader of the same URL finds it and waits
  // instead of sending its own request.
  memo->entries.emplace(key, entry);
  entry->fetched = co_await GetIntoWindow(api, window, key, std::move(url));
  const bool keep = !entry->fetched.result.err && IsSuccess(entry->fetched.result.value.status);
  // Failures leave the map before the waiters wake, so a later reader starts a new request. Those
  // already waiting still get this failure. A 404 leaves the memo too, though the window may keep
  // it.
  if (!keep) {
    auto it = memo->entries.find(key);
    if (it != memo->entries.end() && it->second == entry) memo->entries.erase(it);
  }
  entry->done.Set();
  co_return entry->fetched;
}

std::optional<Fetched> FromWindow(base::http::AnswerWindow& window, const std::string& key) {
  auto hit = window.Find(key);
  if (!hit) return std::nullopt;
  Fetched f;
  f.url = base::RedactUrl(key);
  f.result.value = *hit;
  f.kept = std::move(hit);
  f.kept_key = key;
  return f;
}

bool HasParam(const Query& query, std::string_view name) {
  for (const auto& kv : query) {
    if (kv.first == name) return true;
  }
  return false;
}

namespace {

// A decimal number without sign; false for anything else.
bool ParseCount(std::string_view s, uint64_t& out) {
  // Any 19-digit number fits into 64 bits, while one of 20 digits may not, so the length test
  // rules out overflow.
  if (s.empty() || s.size() > 19) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::vector<std::string> OffsetLinks(const std::string& next, uint64_t count, size_t max_links,
                                     bool* too_many) {
  *too_many = false;
  auto q = next.find('?');
  // Every empty return from here on, except for too many pages, makes the caller follow the "next"
  // links one by one.
  if (q == std::string::npos || next.find('#') != std::string::npos) return {};
  // The query's parameters, split at "&"; the offset's place is remembered.
  std::vector<std::string_view> params;
  std::string_view rest = std::string_view(next).substr(q + 1);
  while (true) {
    auto amp = rest.find('&');
    params.push_back(rest.substr(0, amp));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  size_t offset_at = params.size();
  uint64_t limit = 0, offset = 0;
  int limits = 0, offsets = 0;
  for (size_t k = 0; k < params.size(); ++k) {
    std::string_view p = params[k];
    if (p.starts_with("limit=")) {
      ++limits;
      if (!ParseCount(p.substr(6), limit)) return {};
    } else if (p.starts_with("offset=")) {
      ++offsets;
      offset_at = k;
      if (!ParseCount(p.substr(7), offset)) return {};
    } else if (p == "limit" || p == "offset") {
      return {};
    }
  }
  // Repeated parameters would make the offset ambiguous. A zero limit would divide by zero below,
  // and an offset at or past `count` would wrap the unsigned subtraction.
  if (limits != 1 || offsets != 1 || limit == 0 || offset >= count) return {};
  // Rounds up: with count 250, limit 100 and offset 100 there are (150 + 99) / 100 = 2 pages, at
  // offsets 100 and 200.
  const uint64_t pages = (count - offset + limit - 1) / limit;
  // Tested before anything is reserved, so a huge `count` from the server allocates nothing.
  if (pages > max_links) {
    *too_many = true;
    return {};
  }
  std::vector<std::string> out;
  out.reserve(pages);
  const std::string head = next.substr(0, q + 1);
  for (uint64_t k = 0; k < pages; ++k) {
    std::string link = head;
    for (size_t i = 0; i < params.size(); ++i) {
      if (i) link += '&';
      if (i == offset_at) {
        link += "offset=" + std::to_string(offset + k * limit);
      } else {
        // Other parameters are copied byte for byte and in order, so filters and their escaping
        // stay as the server wrote them.
        link += params[i];
      }
    }
    out.push_back(std::move(link));
  }
  return out;
}

errs::Error nonSuccessErr(const std::string& method, const std::string& url,
                          const base::http::Response& resp) {
  if (resp.body.empty()) {
    return base::gofmt::Errorf("%v (%d: %v) for '%v %v'", errs::ErrApiNoSuccess, resp.status,
                               resp.status_text, method, url);
  }
  return base::gofmt::Errorf("%v (%d: %v) for '%v %v': %v", errs::ErrApiNoSuccess, resp.status,
                             resp.status_text, method, url, base::http::QuotedBody(resp.body));
}

}  // namespace pillarwell::datasources::netbox
