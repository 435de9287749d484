#include "base/http/client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "base/strings.hpp"
#include "base/url.hpp"
#include "metrics/metrics.hpp"

namespace pillarwell::base::http {

const errs::Error ErrShutdown = errs::Error::New("http client shut down");
const errs::Error ErrCanceled = errs::Error::New("request canceled");
const errs::Error ErrTimeout = errs::Error::New("timeout");
const errs::Error ErrBodyTooLarge = errs::Error::New("response body too large");
const errs::Error ErrBadRequest = errs::Error::New("invalid request");

namespace {

// Easy handles kept for reuse; beyond this they are freed.
constexpr size_t kIdleEasyHandles = 64;
// Upper bound of the body buffer reserved up front from a Content-Length header.
constexpr size_t kMaxReserve = size_t{64} << 20;

using base::EqualFold;
using base::ToLower;

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// RFC 9110 token characters (method and header names).
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (std::isalnum(c)) continue;
    if (std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0) continue;
    return false;
  }
  return true;
}

bool IsHeaderValue(std::string_view s) {
  for (unsigned char c : s) {
    if (c == '\r' || c == '\n' || c == 0) return false;
  }
  return true;
}

// How an error names the operation: "Get", "Post", "List".
std::string OpName(std::string_view method) {
  std::string op = ToLower(method);
  if (!op.empty() && op[0] >= 'a' && op[0] <= 'z') op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op;
}

std::string FormatDuration(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The awaiting side of a transfer, type-erased. Completion is always posted, so the caller
// resumes outside of any curl call.
class Completion {
 public:
  virtual ~Completion() = default;
  virtual asio::cancellation_slot Slot() = 0;
  virtual void Complete(Result r) = 0;
};

template <class Handler>
class CompletionFor final : public Completion {
 public:
  CompletionFor(Handler h, const asio::any_io_executor& fallback)
      : handler_(std::move(h)), ex_(asio::get_associated_executor(handler_, fallback)) {}
  asio::cancellation_slot Slot() override {
    return asio::get_associated_cancellation_slot(handler_);
  }
  void Complete(Result r) override {
    asio::post(
        ex_, [h = std::move(handler_), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
  }

 private:
  Handler handler_;
  asio::any_io_executor ex_;
};

// Parts of a URL an error message needs.
struct UrlInfo {
  std::string host;
  std::string port;
  bool https = false;
  bool loopback = false;
};

errs::Error ParseUrlInfo(const std::string& url, UrlInfo* info) {
  CURLU* u = curl_url();
  if (u == nullptr) return errs::Error::New("out of memory");
  auto cleanup = [u] { curl_url_cleanup(u); };
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    std::string msg = curl_url_strerror(rc);
    cleanup();
    return errs::Error::New("parse URL: " + msg);
  }
  auto get = [u](CURLUPart part, unsigned flags) -> std::optional<std::string> {
    char* p = nullptr;
    if (curl_url_get(u, part, &p, flags) != CURLUE_OK || p == nullptr) return std::nullopt;
    std::string s(p);
    curl_free(p);
    return s;
  };
  std::string scheme = ToLower(get(CURLUPART_SCHEME, 0).value_or(""));
  if (scheme != "http" && scheme != "https") {
    cleanup();
    return errs::Error::New("unsupported protocol scheme \"" + scheme + "\"");
  }
  info->https = scheme == "https";
  info->host = get(CURLUPART_HOST, 0).value_or("");
  info->port = get(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  std::string h = ToLower(info->host);
  info->loopback = h == "localhost" || h.rfind("127.", 0) == 0 || h == "[::1]";
  cleanup();
  return nullptr;
}

}  // namespace

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

std::string QuotedBody(std::string_view body) {
  if (body.size() <= kMaxQuotedBody) return std::string(body);
  size_t cut = kMaxQuotedBody;
  // Back off over continuation bytes to the start of the sequence the cut falls in.
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  return std::string(body.substr(0, cut)) + " ... (" + std::to_string(body.size() - cut) +
         " more bytes)";
}

std::string StatusText(int status) {
  std::string_view phrase = ReasonPhrase(status);
  std::string text = std::to_string(status);
  if (!phrase.empty()) {
    text += ' ';
    text += phrase;
  }
  return text;
}

std::optional<std::string> Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

namespace {

// One transfer in flight. Owned by Client::Impl::transfers_, found by id.
struct Transfer {
  uint64_t id = 0;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string method;
  std::string url;
  UrlInfo info;
  std::string body;  // the request body; curl reads it in place
  std::chrono::milliseconds timeout{0};
  Response resp;
  size_t max_body = 0;
  bool body_too_large = false;
  bool head = false;
  // Set once curl has a connection for the request (new or reused, TLS done) and is about
  // to send it: a timeout after that is the request's, not the connection's.
  bool sending = false;
  std::unique_ptr<Completion> completion;
  asio::cancellation_slot slot;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  // A read others may join while it waits for a connection (empty: none), and the callers
  // that joined it; each gets a copy of the result.
  std::string share_key;
  struct Joiner {
    uint64_t id = 0;
    std::unique_ptr<Completion> completion;
    asio::cancellation_slot slot;
  };
  std::vector<Joiner> joiners;
  // Keeps the loop running while the transfer is in flight.
  asio::any_io_executor work;
  char errbuf[CURL_ERROR_SIZE] = {};

  std::string Prefix() const { return OpName(method) + " \"" + RedactUrl(url) + "\": "; }
};

// One of curl's sockets watched by the loop. The loop watches a duplicate of curl's
// descriptor, so Asio never closes (or changes the epoll registration of) curl's own fd.
struct SocketWatch {
  SocketWatch(const asio::any_io_executor& ex, uint64_t g) : sd(ex), gen(g) {}
  ~SocketWatch() {
    if (sd.is_open()) {
      // release() removes the duplicate from epoll while it is still open; closing it
      // alone would leave the registration behind as long as curl's fd lives.
      int fd = sd.release();
      ::close(fd);
    }
  }
  asio::posix::stream_descriptor sd;
  uint64_t gen;
  int want = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
  bool reading = false;
  bool writing = false;
};

}  // namespace

struct Client::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor e, ClientOptions o) : ex(std::move(e)), opts(std::move(o)), timer(ex) {
    GlobalInit();
    multi = curl_multi_init();
    if (multi == nullptr) return;
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::OnSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::OnTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, long{CURLPIPE_MULTIPLEX});
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS,
                      static_cast<long>(opts.max_host_connections));
    // curl's default cache size follows the number of transfers in flight, so the end of
    // a burst would close the connections the next burst needs.
    if (opts.max_host_connections > 0) {
      curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(opts.max_host_connections));
    }
  }

  ~Impl() {
    // Normally Shutdown() ran already (from ~Client); this covers a failed start-up.
    closed = true;
    if (multi != nullptr) curl_multi_cleanup(multi);
    for (CURL* e : idle_easy) curl_easy_cleanup(e);
  }

  static asio::awaitable<Result> Do(std::shared_ptr<Impl> self, Request req) {
    auto init = [self, req = std::move(req)](auto handler) mutable {
      using H = decltype(handler);
      self->Start(std::move(req), std::make_unique<CompletionFor<H>>(std::move(handler), self->ex));
    };
    // Two statements on purpose: with the initiation written as a temporary inside the
    // co_await expression, GCC 12 destroys it twice.
    auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
        std::move(init), asio::use_awaitable);
    co_return co_await std::move(op);
  }

  void Start(Request req, std::unique_ptr<Completion> completion) {
    auto t = std::make_unique<Transfer>();
    t->method = std::move(req.method);
    t->body = std::move(req.body);
    t->timeout = req.timeout.value_or(opts.request_timeout);
    t->max_body = opts.max_response_body;
    t->head = t->method == "HEAD";
    t->completion = std::move(completion);
    t->url = BuildUrl(opts.base_url, req.url, req.query);

    if (closed || multi == nullptr) {
      Fail(std::move(t), ErrShutdown, "http client shut down");
      return;
    }
    if (!IsToken(t->method)) {
      Fail(std::move(t), ErrBadRequest, "invalid method \"" + t->method + "\"");
      return;
    }
    if (!IsAbsoluteUrl(t->url)) {
      Fail(std::move(t), ErrBadRequest, "relative URL without a base URL");
      return;
    }
    if (auto err = ParseUrlInfo(t->url, &t->info); err) {
      Fail(std::move(t), ErrBadRequest, err.Message());
      return;
    }
    bool has_content_type = false;
    for (const auto& [name, value] : req.headers) {
      // Header values may be secrets: an error names the header, never its value.
      if (!IsToken(name)) {
        Fail(std::move(t), ErrBadRequest, "invalid header field name \"" + name + "\"");
        return;
      }
      if (!IsHeaderValue(value)) {
        Fail(std::move(t), ErrBadRequest, "invalid header field value for \"" + name + "\"");
        return;
      }
      if (EqualFold(name, "content-type")) has_content_type = true;
      // "Name;" is curl's way to send a header with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      if (!AddHeader(*t, line.c_str())) {
        Fail(std::move(t), nullptr, "out of memory");
        return;
      }
    }
    // curl would add a form content type to bodies, and "Expect: 100-continue" (a wait of
    // up to a second) to large ones.
    bool ok = has_content_type || AddHeader(*t, "Content-Type:");
    ok = ok && AddHeader(*t, "Expect:");
    if (ok && opts.share_waiting_reads && t->body.empty() &&
        (t->method == "GET" || t->method == "LIST")) {
      t->share_key = ShareKey(*t, req);
      if (Join(*t)) return;
    }
    t->id = next_id++;
    t->easy = ok ? TakeEasy() : nullptr;
    if (t->easy == nullptr) {
      Fail(std::move(t), nullptr, "out of memory");
      return;
    }
    Configure(*t);
    t->work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    if (!t->share_key.empty()) waiting_reads[t->share_key] = t->id;

    asio::cancellation_slot slot = t->completion->Slot();
    uint64_t id = t->id;
    CURL* easy = t->easy;
    transfers.emplace(id, std::move(t));
    if (CURLMcode mc = curl_multi_add_handle(multi, easy); mc != CURLM_OK) {
      auto node = transfers.extract(id);
      Fail(std::move(node.mapped()), nullptr,
           std::string("curl_multi_add_handle: ") + curl_multi_strerror(mc));
      return;
    }
    if (slot.is_connected()) {
      transfers[id]->slot = slot;
      // The cancellation handler only posts: the removal then runs on the loop, outside
      // the emitter and outside any curl call, and may clear this slot safely.
      slot.assign([weak = weak_from_this(), id](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        auto self = weak.lock();
        if (!self) return;
        asio::post(self->ex, [weak, id] {
          if (auto s = weak.lock()) s->Cancel(id);
        });
      });
    }
  }

  static bool AddHeader(Transfer& t, const char* line) {
    curl_slist* next = curl_slist_append(t.header_list, line);
    if (next == nullptr) return false;
    t.header_list = next;
    return true;
  }

  void Configure(Transfer& t) {
    CURL* e = t.easy;
    curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PRIVATE, reinterpret_cast<char*>(static_cast<uintptr_t>(t.id)));
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::OnWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &Impl::OnSockopt);
    curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, this);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Impl::OnCloseSocket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Impl::OnPrereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(t.timeout.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_2TLS});
    if (t.info.https) {
      // Prefer waiting for a connection that may multiplex over opening another one.
      curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    }
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, opts.verify_tls ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, opts.verify_tls ? 2L : 0L);
    if (!opts.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, opts.ca_file.c_str());
    if (t.max_body > 0) {
      curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.max_body));
    }
    // Loopback is never sent through a proxy from the environment.
    if (t.info.loopback) curl_easy_setopt(e, CURLOPT_PROXY, "");

    // A write goes on a connection of its own. On a kept-alive connection that the server
    // closes before answering, curl sends the request again on a new connection when it got
    // no byte back; for a write that the server may already have carried out (a certificate
    // issued, a secret version written) that is a second write. On a fresh connection a drop
    // is an error the caller sees. The connection is kept afterwards for later requests.
    const bool write = t.method == "POST" || t.method == "PUT" || t.method == "PATCH";
    if (write) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    bool send_body = !t.body.empty() || write;
    if (send_body) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.body.data());
      if (t.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t.method.c_str());
    } else if (t.head) {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (t.method != "GET") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t.method.c_str());
    }
  }

  void Shutdown() {
    if (closed) return;
    closed = true;
    auto pending = std::move(transfers);
    transfers.clear();
    for (auto& [id, t] : pending) {
      curl_multi_remove_handle(multi, t->easy);
      Fail(std::move(t), ErrShutdown, "http client shut down");
    }
    for (CURL* e : idle_easy) curl_easy_cleanup(e);
    idle_easy.clear();
    if (multi != nullptr) {
      curl_multi_cleanup(multi);
      multi = nullptr;
    }
    timer.cancel();
    sockets.clear();
  }

  // What identical reads have in common (the request's own parts, not its caller).
  static std::string ShareKey(const Transfer& t, const Request& req) {
    std::string key = t.method + '\n' + t.url + '\n' + std::to_string(t.timeout.count());
    for (const auto& [name, value] : req.headers) {
      key += '\n';
      key += name;
      key += ": ";
      key += value;
    }
    return key;
  }

  // Joins `t` to an identical read that still waits for a connection; false when there is
  // none (then `t` goes out on its own).
  bool Join(Transfer& t) {
    auto it = waiting_reads.find(t.share_key);
    if (it == waiting_reads.end()) return false;
    auto leader = transfers.find(it->second);
    if (leader == transfers.end() || leader->second->sending) {
      waiting_reads.erase(it);
      return false;
    }
    Transfer& l = *leader->second;
    Transfer::Joiner j;
    j.id = next_id++;
    j.completion = std::move(t.completion);
    j.slot = j.completion->Slot();
    if (j.slot.is_connected()) {
      j.slot.assign(
          [weak = weak_from_this(), lid = l.id, jid = j.id](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            auto self = weak.lock();
            if (!self) return;
            asio::post(self->ex, [weak, lid, jid] {
              if (auto s = weak.lock()) s->CancelJoiner(lid, jid);
            });
          });
    }
    l.joiners.push_back(std::move(j));
    ++shared_reads;
    metrics::CountShared(metrics::Shared::HttpRead);
    if (t.header_list != nullptr) {
      curl_slist_free_all(t.header_list);
      t.header_list = nullptr;
    }
    return true;
  }

  // A caller that joined a read stops waiting for it; the read goes on for the others.
  void CancelJoiner(uint64_t leader_id, uint64_t joiner_id) {
    auto it = transfers.find(leader_id);
    if (it == transfers.end()) return;
    auto& joiners = it->second->joiners;
    for (auto j = joiners.begin(); j != joiners.end(); ++j) {
      if (j->id != joiner_id) continue;
      auto completion = std::move(j->completion);
      if (j->slot.is_connected()) j->slot.clear();
      joiners.erase(j);
      Result r;
      r.err = errs::Error::Wrap(ErrCanceled, it->second->Prefix() + "request canceled");
      completion->Complete(std::move(r));
      return;
    }
  }

  void Cancel(uint64_t id) {
    auto it = transfers.find(id);
    if (it == transfers.end()) return;
    if (!it->second->joiners.empty()) {
      // Others wait for this read: the first of them takes it over, and only the caller
      // that went away is answered now.
      Transfer& t = *it->second;
      auto gone = std::move(t.completion);
      if (t.slot.is_connected()) t.slot.clear();
      Transfer::Joiner next = std::move(t.joiners.front());
      t.joiners.erase(t.joiners.begin());
      t.completion = std::move(next.completion);
      t.slot = next.slot;
      if (t.slot.is_connected()) {
        t.slot.assign([weak = weak_from_this(), id](asio::cancellation_type type) {
          if (type == asio::cancellation_type::none) return;
          auto self = weak.lock();
          if (!self) return;
          asio::post(self->ex, [weak, id] {
            if (auto s = weak.lock()) s->Cancel(id);
          });
        });
      }
      Result r;
      r.err = errs::Error::Wrap(ErrCanceled, t.Prefix() + "request canceled");
      gone->Complete(std::move(r));
      return;
    }
    auto t = std::move(it->second);
    transfers.erase(it);
    curl_multi_remove_handle(multi, t->easy);
    Fail(std::move(t), ErrCanceled, "request canceled");
  }

  // Completes a transfer with an error wrapping `cause` (a new plain error when null).
  void Fail(std::unique_ptr<Transfer> t, const errs::Error& cause, const std::string& what) {
    std::string msg = t->Prefix() + what;
    Result r;
    r.err = cause ? errs::Error::Wrap(cause, std::move(msg)) : errs::Error::New(std::move(msg));
    Finish(std::move(t), std::move(r));
  }

  void Finish(std::unique_ptr<Transfer> t, Result r) {
    metrics::CountBackend(static_cast<metrics::Service>(opts.service), t->method,
                          r.err ? 0 : r.value.status,
                          std::chrono::steady_clock::now() - t->started);
    if (t->slot.is_connected()) t->slot.clear();
    if (t->easy != nullptr) ReturnEasy(t->easy);
    if (t->header_list != nullptr) curl_slist_free_all(t->header_list);
    if (!t->share_key.empty()) {
      auto it = waiting_reads.find(t->share_key);
      if (it != waiting_reads.end() && it->second == t->id) waiting_reads.erase(it);
    }
    auto completion = std::move(t->completion);
    auto joiners = std::move(t->joiners);
    t.reset();
    for (auto& j : joiners) {
      if (j.slot.is_connected()) j.slot.clear();
      j.completion->Complete(r);
    }
    completion->Complete(std::move(r));
  }

  CURL* TakeEasy() {
    if (!idle_easy.empty()) {
      CURL* e = idle_easy.back();
      idle_easy.pop_back();
      return e;
    }
    return curl_easy_init();
  }

  void ReturnEasy(CURL* e) {
    curl_easy_reset(e);
    if (!closed && idle_easy.size() < kIdleEasyHandles) {
      idle_easy.push_back(e);
    } else {
      curl_easy_cleanup(e);
    }
  }

  // Collects finished transfers. Runs after every curl_multi_socket_action.
  void Drain() {
    if (multi == nullptr) return;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode code = msg->data.result;
      char* priv = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv);
      auto it = transfers.find(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(priv)));
      if (it == transfers.end()) {
        curl_multi_remove_handle(multi, easy);
        continue;
      }
      auto t = std::move(it->second);
      transfers.erase(it);
      Complete(std::move(t), code);
    }
  }

  void Complete(std::unique_ptr<Transfer> t, CURLcode code) {
    CURL* e = t->easy;
    if (code == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
      curl_multi_remove_handle(multi, e);
      Result r;
      r.value = std::move(t->resp);
      r.value.status = static_cast<int>(status);
      r.value.status_text = StatusText(r.value.status);
      Finish(std::move(t), std::move(r));
      return;
    }
    std::string hostport = t->info.host + ":" + t->info.port;
    if (char* ip = nullptr;
        curl_easy_getinfo(e, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip && *ip) {
      std::string s(ip);
      hostport = (s.find(':') != std::string::npos ? "[" + s + "]" : s) + ":" + t->info.port;
    }
    curl_off_t connect_time = 0;
    curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connect_time);
    curl_off_t app_connect_time = 0;
    curl_easy_getinfo(e, CURLINFO_APPCONNECT_TIME_T, &app_connect_time);
    long os_errno = 0;
    curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
    curl_multi_remove_handle(multi, e);

    std::string detail = t->errbuf[0] != 0 ? std::string(t->errbuf) : curl_easy_strerror(code);
    switch (code) {
      case CURLE_COULDNT_CONNECT: {
        std::string cause =
            os_errno != 0 ? ToLower(std::strerror(static_cast<int>(os_errno))) : detail;
        Fail(std::move(t), nullptr, "dial tcp " + hostport + ": connect: " + cause);
        return;
      }
      case CURLE_COULDNT_RESOLVE_HOST:
        Fail(std::move(t), nullptr,
             "dial tcp: lookup " + t->info.host + ": could not resolve host");
        return;
      case CURLE_OPERATION_TIMEDOUT:
        // A reused connection has no connect time of this transfer: only `sending` tells
        // that the connection was there and the request itself timed out.
        if (t->sending) {
          std::string what = "request timed out after " + FormatDuration(t->timeout);
          Fail(std::move(t), ErrTimeout, what);
        } else if (connect_time == 0) {
          Fail(std::move(t), ErrTimeout, "dial tcp " + hostport + ": i/o timeout");
        } else if (t->info.https && app_connect_time == 0) {
          Fail(std::move(t), ErrTimeout, "tls: handshake timeout");
        } else {
          std::string what = "request timed out after " + FormatDuration(t->timeout);
          Fail(std::move(t), ErrTimeout, what);
        }
        return;
      case CURLE_FILESIZE_EXCEEDED:
      case CURLE_WRITE_ERROR:
        if (code == CURLE_FILESIZE_EXCEEDED || t->body_too_large) {
          std::string what = "response body larger than " + std::to_string(t->max_body) + " bytes";
          Fail(std::move(t), ErrBodyTooLarge, what);
          return;
        }
        break;
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CACERT_BADFILE:
        Fail(std::move(t), nullptr, "tls: " + detail);
        return;
      default:
        break;
    }
    Fail(std::move(t), nullptr, detail);
  }

  // --- curl callbacks: they touch our own state and the loop, never libcurl. ---

  static int OnPrereq(void* userp, char*, char*, int, int) {
    static_cast<Transfer*>(userp)->sending = true;
    return CURL_PREREQFUNC_OK;
  }

  static int OnSocket(CURL*, curl_socket_t s, int what, void* userp, void*) {
    auto* self = static_cast<Impl*>(userp);
    if (what == CURL_POLL_REMOVE) {
      // curl no longer waits on the socket, but a kept-alive connection comes back with the
      // next request: the watch (and its duplicate in epoll) stays until curl closes the
      // socket, which saves a dup, two epoll updates and a close per request.
      if (auto it = self->sockets.find(s); it != self->sockets.end()) {
        it->second->want = 0;
        asio::error_code ec;
        it->second->sd.cancel(ec);
      }
      return 0;
    }
    if (self->closed) return 0;
    auto& w = self->sockets[s];
    if (!w) {
      int fd = ::fcntl(s, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) {
        self->sockets.erase(s);
        return -1;
      }
      auto watch = std::make_unique<SocketWatch>(self->ex, self->next_gen++);
      asio::error_code ec;
      watch->sd.assign(fd, ec);
      if (ec) {
        ::close(fd);
        self->sockets.erase(s);
        return -1;
      }
      w = std::move(watch);
    }
    w->want = what;
    self->Arm(s, *w);
    return 0;
  }

  static int OnTimer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    if (timeout_ms < 0) {
      self->timer.cancel();
      self->timer_armed = false;
      return 0;
    }
    if (self->closed) return 0;
    // curl asks for a new deadline on nearly every step of every transfer. Re-arming the
    // timer each time costs a system call (the reactor's timerfd), so a deadline is moved
    // only when the new one is earlier: a wait that ends early costs one socket action,
    // after which curl names its next deadline. "Now" goes through the loop, not the
    // timer: curl wants to be called soon, but not from inside this callback.
    if (timeout_ms == 0) {
      if (!self->soon_posted) {
        self->soon_posted = true;
        asio::post(self->ex, [weak = self->weak_from_this()] {
          if (auto s = weak.lock()) {
            s->soon_posted = false;
            s->OnTimeout();
          }
        });
      }
      return 0;
    }
    auto when = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    if (self->timer_armed && when >= self->timer.expiry()) return 0;
    self->timer.expires_at(when);
    self->timer_armed = true;
    uint64_t gen = ++self->timer_gen;
    self->timer.async_wait([weak = self->weak_from_this(), gen](asio::error_code ec) {
      if (ec) return;
      if (auto s = weak.lock()) {
        if (s->timer_gen == gen) s->timer_armed = false;
        s->OnTimeout();
      }
    });
    return 0;
  }

  static size_t OnWrite(char* data, size_t size, size_t nmemb, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    size_t n = size * nmemb;
    if (n > t->max_body - std::min(t->max_body, t->resp.body.size())) {
      t->body_too_large = true;
      return 0;  // not n: curl fails the transfer
    }
    t->resp.body.append(data, n);
    return n;
  }

  static size_t OnHeader(char* data, size_t size, size_t nitems, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    size_t n = size * nitems;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    auto& headers = t->resp.headers;
    if (line.rfind("HTTP/", 0) == 0) {
      headers.clear();  // a new response head (after an interim 1xx)
      return n;
    }
    if (line.empty()) {
      if (!t->head && t->resp.body.empty()) Reserve(*t);
      return n;
    }
    if (line.front() == ' ' || line.front() == '\t') {  // obsolete line folding
      if (!headers.empty()) {
        headers.back().second += ' ';
        headers.back().second += TrimOws(line);
      }
      return n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    headers.emplace_back(ToLower(TrimOws(line.substr(0, colon))),
                         std::string(TrimOws(line.substr(colon + 1))));
    return n;
  }

  // Sizes the body buffer from Content-Length, within the body cap and a sane bound.
  static void Reserve(Transfer& t) {
    auto cl = t.resp.Header("content-length");
    if (!cl) return;
    size_t len = 0;
    for (char c : *cl) {
      if (c < '0' || c > '9' || len > kMaxReserve) return;
      len = len * 10 + static_cast<size_t>(c - '0');
    }
    t.resp.body.reserve(std::min({len, t.max_body, kMaxReserve}));
  }

  // curl closes one of its sockets: the watch's duplicate goes first (it would keep the
  // connection open otherwise).
  static int OnCloseSocket(void* userp, curl_socket_t s) {
    static_cast<Impl*>(userp)->sockets.erase(s);
    return ::close(s);
  }

  static int OnSockopt(void* userp, curl_socket_t, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) {
      static_cast<Impl*>(userp)->connections.fetch_add(1, std::memory_order_relaxed);
    }
    return CURL_SOCKOPT_OK;
  }

  // --- loop side ---

  void Arm(curl_socket_t s, SocketWatch& w) {
    auto weak = weak_from_this();
    uint64_t gen = w.gen;
    if ((w.want & CURL_POLL_IN) && !w.reading) {
      w.reading = true;
      w.sd.async_wait(asio::posix::stream_descriptor::wait_read,
                      [weak, s, gen](asio::error_code ec) {
                        if (auto self = weak.lock()) self->OnReady(s, gen, false, ec);
                      });
    }
    if ((w.want & CURL_POLL_OUT) && !w.writing) {
      w.writing = true;
      w.sd.async_wait(asio::posix::stream_descriptor::wait_write,
                      [weak, s, gen](asio::error_code ec) {
                        if (auto self = weak.lock()) self->OnReady(s, gen, true, ec);
                      });
    }
  }

  // A socket is ready. The watch is looked up again by fd and generation: the one the
  // wait was started on may be gone, and the fd may now be another connection.
  void OnReady(curl_socket_t s, uint64_t gen, bool write, asio::error_code ec) {
    auto it = sockets.find(s);
    if (it == sockets.end() || it->second->gen != gen) return;
    SocketWatch& w = *it->second;
    (write ? w.writing : w.reading) = false;
    if (ec == asio::error::operation_aborted || closed) return;
    int mask = write ? CURL_POLL_OUT : CURL_POLL_IN;
    if (!ec && (w.want & mask) == 0) return;  // curl no longer waits for this direction
    int flags = ec ? CURL_CSELECT_ERR : (write ? CURL_CSELECT_OUT : CURL_CSELECT_IN);
    int running = 0;
    curl_multi_socket_action(multi, s, flags, &running);
    Drain();
    if (ec || closed) return;
    it = sockets.find(s);
    if (it != sockets.end() && it->second->gen == gen) Arm(s, *it->second);
  }

  void OnTimeout() {
    if (closed || multi == nullptr) return;
    int running = 0;
    curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    Drain();
  }

  asio::any_io_executor ex;
  ClientOptions opts;
  CURLM* multi = nullptr;
  asio::steady_timer timer;
  // A wait on `timer` is pending; `timer_gen` tells the current wait from replaced ones.
  bool timer_armed = false;
  uint64_t timer_gen = 0;
  // An immediate socket action is posted to the loop.
  bool soon_posted = false;
  std::unordered_map<curl_socket_t, std::unique_ptr<SocketWatch>> sockets;
  std::unordered_map<uint64_t, std::unique_ptr<Transfer>> transfers;
  // Reads others may join, by ShareKey: the transfer that went out for them.
  std::unordered_map<std::string, uint64_t> waiting_reads;
  size_t shared_reads = 0;
  std::vector<CURL*> idle_easy;
  uint64_t next_id = 1;
  uint64_t next_gen = 1;
  bool closed = false;
  std::atomic<size_t> connections{0};
};

Client::Client(asio::any_io_executor ex, ClientOptions opts)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(opts))) {}

Client::~Client() { impl_->Shutdown(); }

asio::awaitable<Result> Client::Do(Request req) {
  // Not a coroutine itself: the request holds the state, not this Client, which may be
  // destroyed while the request is in flight (or before it starts).
  return Impl::Do(impl_, std::move(req));
}

void Client::Shutdown() { impl_->Shutdown(); }

const ClientOptions& Client::options() const { return impl_->opts; }

size_t Client::ConnectionsOpened() const {
  return impl_->connections.load(std::memory_order_relaxed);
}

size_t Client::InFlight() const { return impl_->transfers.size(); }

size_t Client::SharedReads() const { return impl_->shared_reads; }

}  // namespace pillarwell::base::http
