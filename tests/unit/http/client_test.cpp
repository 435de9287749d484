/*
 * Drives the HTTP client on an event loop against servers started by the tests and checks what
 * goes over the wire, what comes back and how failures are worded. Requests run as coroutines that
 * store a Result, and the loop has to be running for them to advance. A request's failure travels
 * inside its Result, not as an error of the task. Server handlers run on other threads, so the
 * tests share counters and flags with them under a mutex. Where timing matters, a handler holds
 * its answer on a condition variable until a count is reached or the test releases it.
 */
#include "base/http/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>

#include "base/async.hpp"
#include "base/url.hpp"
#include "test_servers.hpp"

namespace pillarwell::base::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::HttpServer;
using ::testing::Not;
using testing::RawServer;

// Runs one request on `client` and stores its result (a FanOut task).
ErrTask Fetch(Client* client, Request req, Result* out) {
  *out = co_await client->Do(std::move(req));
  // The task itself succeeds even when the request failed; that error is in the stored result.
  co_return nullptr;
}

// Runs the loop until this one request is finished. The expectation covers only the task, so
// callers must check the result's err themselves.
Result RunOne(EventLoop& loop, Client& client, Request req) {
  Result r;
  EXPECT_FALSE(loop.RunTask(Fetch(&client, std::move(req), &r)));
  return r;
}

// Runs `n` copies of `req` at once.
std::vector<Result> RunParallel(EventLoop& loop, Client& client, Request req, size_t n) {
  // Sized before the tasks start: each one writes through a pointer to its own element, and
  // growing the vector would invalidate those pointers.
  std::vector<Result> out(n);
  EXPECT_FALSE(loop.RunTask(FanOut(n, [&](size_t i) { return Fetch(&client, req, &out[i]); })));
  return out;
}

std::string ToLowerForTest(std::string s) {
  // The cast to unsigned char matters because tolower is undefined for negative values, which a
  // byte above 127 would give where char is signed.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Leaves the method at its default, which is sent as GET.
Request Get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

// Keeps the loop busy until `pred` holds (bounded, so a broken client fails, not hangs).
ErrTask WaitUntil(std::function<bool()> pred) {
  // Gives up after 10,000 sleeps of 1 ms, so ten seconds or a little more. It returns no error
  // then either, so a test that depends on the condition has to check it again.
  for (int i = 0; i < 10'000 && !pred(); ++i) co_await Sleep(1ms);
  co_return nullptr;
}

TEST(HttpHelpers, JoinUrl) {
  struct Case {
    std::string base, rel, want;
  } cases[] = {
      {"http://h/api", "dcim/devices/", "http://h/api/dcim/devices/"},
      {"http://h/api/", "/dcim/devices/", "http://h/api/dcim/devices/"},
      {"http://h/api///", "//v1/x", "http://h/api/v1/x"},
      {"http://h/api", "", "http://h/api"},
      {"", "v1/x", "v1/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinUrl(c.base, c.rel), c.want) << c.base << " + " << c.rel;
}

// Encoding works byte by byte with upper-case hex digits, so the two bytes of ü become %C3%BC. A
// space becomes %20, not a plus sign. A code without a known text, such as 599, gives the bare
// number.
TEST(HttpHelpers, UrlEncodeAndStatusText) {
  EXPECT_EQ(UrlEncode("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(UrlEncode("a b&c=d/e?f#g+h%"), "a%20b%26c%3Dd%2Fe%3Ff%23g%2Bh%25");
  EXPECT_EQ(UrlEncode("\xc3\xbc"), "%C3%BC");
  struct Case {
    int code;
    std::string want;
  } cases[] = {{200, "200 OK"},
               {204, "204 No Content"},
               {403, "403 Forbidden"},
               {404, "404 Not Found"},
               {418, "418 I'm a teapot"},
               {503, "503 Service Unavailable"},
               {599, "599"}};
  for (const auto& c : cases) EXPECT_EQ(StatusText(c.code), c.want);
}

// An httplib server that describes each request it gets.
class EchoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
      // The target is the path and query as sent, before decoding, so the cases can compare the
      // client's encoding exactly.
      std::string desc = req.method + " " + req.target + "\n";
      for (const char* h : {"Content-Type", "Content-Length", "X-Token", "Expect"}) {
        // Brackets mark a header that is present, even with an empty value, and a dash marks an
        // absent one.
        desc += std::string(h) + "=" +
                (req.has_header(h) ? "[" + req.get_header_value(h) + "]" : "-") + "\n";
      }
      desc += "body=" + req.body;
      res.set_header("X-Echo-Method", req.method);
      res.set_content(desc, "text/plain");
    };
    auto& svr = server_.svr();
    // Announces its 2 MiB in Content-Length, so a client can refuse it before reading the body.
    svr.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(2 << 20, 'x'), "application/octet-stream");
    });
    svr.Get("/big-chunked", [](const httplib::Request&, httplib::Response& res) {
      // Sends the same 2 MiB without announcing a length, in 32 pieces of 64 KiB. The offset is
      // the number of bytes produced so far.
      res.set_chunked_content_provider("application/octet-stream",
                                       [](size_t offset, httplib::DataSink& sink) {
                                         if (offset >= (size_t{2} << 20)) {
                                           // Ends the chunked body. Returning true without this
                                           // call would have the provider asked for more.
                                           sink.done();
                                           return true;
                                         }
                                         std::string chunk(64 << 10, 'y');
                                         return sink.write(chunk.data(), chunk.size());
                                       });
    });
    svr.Post("/mirror", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.body, "application/octet-stream");
    });
    // The catch-all routes must come after the specific ones: httplib takes the first pattern that
    // matches, so registered earlier they would answer /big and /mirror too.
    svr.Get(".*", echo);
    svr.Post(".*", echo);
    svr.Put(".*", echo);
    svr.Patch(".*", echo);
    svr.Delete(".*", echo);
    server_.Start();
  }

  // A fixture member, so it outlives the Client that each test creates on its executor.
  EventLoop loop_;
  HttpServer server_;
};

TEST_F(EchoTest, RequestShape) {
  // The base URL ends in a slash and the first case's path starts with one; the server must still
  // see a single slash. An absolute URL skips the base, and its extra query pairs are appended
  // after the ones it already has, even when a name repeats.
  Client client(loop_.executor(), {.base_url = server_.url() + "/api/"});
  struct Case {
    std::string name;
    Request req;
    std::string want;  // the server's description of what it got
  } cases[] = {
      {"relative GET with repeated, encoded query",
       {.url = "/dcim/devices/",
        .query = {{"name", "a b"}, {"name", "x&y=z"}, {"q", "\xc3\xbc/?#"}}},
       "GET /api/dcim/devices/?name=a%20b&name=x%26y%3Dz&q=%C3%BC%2F%3F%23\n"
       "Content-Type=-\nContent-Length=-\nX-Token=-\nExpect=-\nbody="},
      {"absolute URL keeps its query, headers pass",
       {.url = server_.url() + "/api/x/?limit=50&offset=50",
        .query = {{"limit", "50"}},
        .headers = {{"X-Token", "t1"}}},
       "GET /api/x/?limit=50&offset=50&limit=50\n"
       "Content-Type=-\nContent-Length=-\nX-Token=[t1]\nExpect=-\nbody="},
      {"POST body without a content type gets none",
       {.method = "POST", .url = "sys/init", .body = "{\"a\":1}"},
       "POST /api/sys/init\nContent-Type=-\nContent-Length=[7]\nX-Token=-\n"
       "Expect=-\nbody={\"a\":1}"},
      {"PUT with a content type and an empty body",
       {.method = "PUT", .url = "kv", .headers = {{"content-type", "application/json"}}},
       "PUT /api/kv\nContent-Type=[application/json]\nContent-Length=[0]\nX-Token=-\n"
       "Expect=-\nbody="},
      {"PATCH with body",
       {.method = "PATCH", .url = "kv", .body = "p"},
       "PATCH /api/kv\nContent-Type=-\nContent-Length=[1]\nX-Token=-\nExpect=-\n"
       "body=p"},
      {"DELETE without body",
       {.method = "DELETE", .url = "kv/1"},
       "DELETE /api/kv/1\nContent-Type=-\nContent-Length=-\nX-Token=-\nExpect=-\n"
       "body="},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = RunOne(loop_, client, c.req);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.value.status, 200);
    EXPECT_EQ(r.value.status_text, "200 OK");
    EXPECT_EQ(r.value.body, c.want);
    // Looked up in upper case on purpose: names are stored in lower case, as the loop below
    // checks, but can be asked for in any case.
    EXPECT_EQ(r.value.Header("X-ECHO-METHOD"), c.req.method);
    bool lower = true;
    for (const auto& [k, v] : r.value.headers) lower = lower && k == ToLowerForTest(k);
    EXPECT_TRUE(lower);
  }

  // httplib answers HEAD through the GET routes, so the reply carries the length of the
  // description but no body.
  Result head = RunOne(loop_, client, {.method = "HEAD", .url = "x"});
  ASSERT_FALSE(head.err) << head.err.Message();
  EXPECT_EQ(head.value.status, 200);
  EXPECT_EQ(head.value.body, "");
  EXPECT_TRUE(head.value.Header("content-length").has_value());
}

TEST_F(EchoTest, LargeBodiesBothWays) {
  Client client(loop_.executor(), {.base_url = server_.url()});
  std::string payload(20 << 20, '\0');
  // The fixed seed gives the same bytes on each run. They cover the whole byte range, NUL
  // included, so code that treats the body as a C string would cut it short.
  std::mt19937 rng(7);
  for (auto& c : payload) c = static_cast<char>(rng());
  Result r = RunOne(loop_, client, {.method = "POST", .url = "mirror", .body = payload});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.value.body.size(), payload.size());
  // Compared as a bool, because EXPECT_EQ would print both 20 MiB strings on a mismatch.
  EXPECT_TRUE(r.value.body == payload);
}

// The cap is inclusive: a 2 MiB body passes a cap of 2 MiB and fails one of 1 MiB, whether or not
// its length was announced.
TEST_F(EchoTest, BodyCap) {
  struct Case {
    std::string path;
    size_t cap;
    bool fails;
  } cases[] = {
      {"big", size_t{1} << 20, true},          // Content-Length above the cap
      {"big-chunked", size_t{1} << 20, true},  // no length: stopped while reading
      {"big", size_t{2} << 20, false},         // exactly the cap
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " cap " + std::to_string(c.cap));
    // The cap is an option of the client, so each case needs a client of its own.
    Client client(loop_.executor(), {.base_url = server_.url(), .max_response_body = c.cap});
    Result r = RunOne(loop_, client, Get(c.path));
    if (c.fails) {
      EXPECT_TRUE(errs::Is(r.err, ErrBodyTooLarge)) << r.err.Message();
      EXPECT_EQ(r.err.Message(), "Get \"" + server_.url() + "/" + c.path +
                                     "\": response body larger than " + std::to_string(c.cap) +
                                     " bytes");
      // No part of the body is handed out, even when some of it had been read before the cap was
      // hit.
      EXPECT_EQ(r.value.body, "");
    } else {
      ASSERT_FALSE(r.err) << r.err.Message();
      EXPECT_EQ(r.value.body.size(), c.cap);
    }
  }
}

TEST(HttpClient, RawExchanges) {
  // The status text comes from our table, never from the server's reason phrase.
  RawServer raw([](const std::string& head) -> std::optional<std::string> {
    // The first line of the request decides which canned answer is sent.
    std::string line = head.substr(0, head.find("\r\n"));
    if (line.find("/teapot") != std::string::npos) {
      return "HTTP/1.1 404 Nope\r\nContent-Length: 2\r\nConnection: close\r\n\r\nno";
    }
    if (line.find("/drop") != std::string::npos) return "";  // closes without a word
    if (line.find("/odd") != std::string::npos) {
      return "HTTP/1.1 599 Whatever\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }
    // Two headers share a name and one is folded over two lines. The body repeats the request
    // line, which lets the LIST case check the method exactly as it was sent.
    return "HTTP/1.1 200 Fine\r\nX-Multi: a\r\nX-Multi: b\r\nX-Folded: one\r\n two\r\n"
           "Content-Length: " +
           std::to_string(line.size()) + "\r\nConnection: close\r\n\r\n" + line;
  });
  EventLoop loop;
  Client client(loop.executor(), {.base_url = raw.url()});
  struct Case {
    Request req;
    int status;
    std::string status_text;
    std::string body;
  } cases[] = {
      {{.url = "teapot"}, 404, "404 Not Found", "no"},
      {{.url = "odd"}, 599, "599", ""},
      {{.method = "LIST", .url = "v1/secret/metadata/m1"},
       200,
       "200 OK",
       "LIST /v1/secret/metadata/m1 HTTP/1.1"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.req.method + " " + c.req.url);
    Result r = RunOne(loop, client, c.req);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.value.status, c.status);
    EXPECT_EQ(r.value.status_text, c.status_text);
    EXPECT_EQ(r.value.body, c.body);
  }
  // A connection closed without an answer is a transport error, never a success.
  Result dropped = RunOne(loop, client, Get("drop"));
  ASSERT_TRUE(dropped.err);
  EXPECT_THAT(dropped.err.Message(), ::testing::StartsWith("Get \"" + raw.url() + "/drop\": "));
  // Status 0 marks that no answer arrived.
  EXPECT_EQ(dropped.value.status, 0);

  Result r = RunOne(loop, client, {.url = "plain", .headers = {{"X-Empty", ""}}});
  ASSERT_FALSE(r.err);
  // The added line break lets the search succeed even if X-Empty is the last line recorded. The
  // header must be sent although its value is empty.
  EXPECT_THAT(raw.heads().back() + "\r\n", HasSubstr("\r\nX-Empty:\r\n"));
  Headers want = {{"x-multi", "a"}, {"x-multi", "b"}, {"x-folded", "one two"}};
  // Only the first three headers are compared; the length and connection headers follow them.
  // Repeated names stay separate entries in the order received, and the folded value is joined
  // with one space.
  EXPECT_EQ(Headers(r.value.headers.begin(), r.value.headers.begin() + 3), want);
  // For a repeated header the lookup returns the first value.
  EXPECT_EQ(r.value.Header("X-Multi"), "a");
  EXPECT_EQ(r.value.Header("x-none"), std::nullopt);
}

TEST(HttpClient, KeepAliveReusesConnections) {
  std::mutex mu;
  std::set<int> peers;  // client ports the server saw: one per connection
  HttpServer server;
  server.svr().Get("/x", [&](const httplib::Request& req, httplib::Response& res) {
    {
      // Handlers for different connections can run at the same time, so the set needs the lock.
      std::lock_guard lock(mu);
      peers.insert(req.remote_port);
    }
    res.set_content("ok", "text/plain");
  });
  server.Start();
  EventLoop loop;
  Client client(loop.executor(), {.base_url = server.url(), .max_host_connections = 8});

  // These requests run one after another, so a single connection must serve all 50.
  for (int i = 0; i < 50; ++i) {
    Result r = RunOne(loop, client, Get("x"));
    ASSERT_FALSE(r.err) << r.err.Message();
  }
  EXPECT_EQ(client.ConnectionsOpened(), 1u);

  for (int round = 0; round < 3; ++round) {
    for (const auto& r : RunParallel(loop, client, Get("x"), 40)) {
      ASSERT_FALSE(r.err) << r.err.Message();
      ASSERT_EQ(r.value.body, "ok");
    }
  }
  // Only an upper bound, since how many connections open depends on how fast earlier ones become
  // free.
  EXPECT_LE(client.ConnectionsOpened(), 8u);
  std::lock_guard lock(mu);
  // Checks the client's own count against the ports the server saw.
  EXPECT_EQ(peers.size(), client.ConnectionsOpened());
}

TEST(HttpClient, ConnectionCapHolds) {
  constexpr int kCap = 4;
  std::mutex mu;
  std::condition_variable cv;
  int active = 0;
  int peak = 0;
  HttpServer server;
  server.svr().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    // Counted on entry under the lock, so peak is the largest number of requests the server held
    // at once.
    peak = std::max(peak, ++active);
    // Wakes the handlers already waiting, so that they look at the new peak.
    cv.notify_all();
    // Hold the first requests until the cap is reached, so that a client opening more
    // connections than allowed is caught by the peak.
    cv.wait_for(lock, 10s, [&] { return peak >= kCap; });
    --active;
    res.set_content("ok", "text/plain");
  });
  server.Start();
  EventLoop loop;
  Client client(loop.executor(), {.base_url = server.url(), .max_host_connections = kCap});
  for (const auto& r : RunParallel(loop, client, Get("slow"), 50)) {
    ASSERT_FALSE(r.err) << r.err.Message();
  }
  // Exactly the cap: the first handlers wait until four are active, so a client that opened fewer
  // would leave them waiting out their 10 s and fail here.
  EXPECT_EQ(client.ConnectionsOpened(), size_t{kCap});
  std::lock_guard lock(mu);
  EXPECT_EQ(peak, kCap);
}

TEST(HttpClient, Timeouts) {
  // Reads the request but gives no answer and keeps the connection open, unlike an empty string,
  // which closes it.
  RawServer silent([](const std::string&) { return std::nullopt; });
  testing::FullListener full;
  EventLoop loop;
  std::string silent_url = silent.url() + "/x";
  std::string full_host = "127.0.0.1:" + std::to_string(full.port());
  // The wording tells the two limits apart. A request without an answer reports the time allowed,
  // 200ms or 1s, while a connection that was not established names the address dialled. The method
  // appears with only its first letter in upper case, so LIST reads "List".
  struct Case {
    std::string name;
    ClientOptions opts;
    Request req;
    std::string want;
  } cases[] = {
      {"client request timeout",
       {.request_timeout = 200ms},
       Get(silent_url),
       "Get \"" + silent_url + "\": request timed out after 200ms"},
      {"per-request timeout overrides the client's",
       {},
       {.method = "LIST", .url = silent_url, .timeout = 1s},
       "List \"" + silent_url + "\": request timed out after 1s"},
      {"connect timeout",
       {.connect_timeout = 200ms},
       Get("http://" + full_host + "/x"),
       "Get \"http://" + full_host + "/x\": dial tcp " + full_host + ": i/o timeout"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client for each case, because the timeouts are set in its options.
    Client client(loop.executor(), c.opts);
    Result r = RunOne(loop, client, c.req);
    EXPECT_TRUE(errs::Is(r.err, ErrTimeout)) << r.err.Message();
    EXPECT_EQ(r.err.Message(), c.want);
    EXPECT_EQ(r.value.status, 0);
  }
}

// A request that times out on a kept-alive connection did not fail to connect: the error
// names the request, as for a new connection.
TEST(HttpClient, TimeoutOnAReusedConnectionNamesTheRequest) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  HttpServer server;
  server.svr().Get("/fast", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  server.svr().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    // Holds the answer well past the client's 300 ms limit, and ends by itself after 10 s if the
    // test stops early.
    cv.wait_for(lock, 10s, [&] { return release; });
    res.set_content("late", "text/plain");
  });
  server.Start();
  EventLoop loop;
  Client client(loop.executor(), {.base_url = server.url(), .request_timeout = 300ms});
  // Leaves one idle connection for the slow request to reuse.
  ASSERT_FALSE(RunOne(loop, client, Get("fast")).err);
  Result r = RunOne(loop, client, Get("slow"));
  {
    std::lock_guard lock(mu);
    // Set only after the client has timed out. Without it the handler would wait out its 10 s and
    // delay the end of the test.
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(client.ConnectionsOpened(), 1u);  // the second request reused the connection
  EXPECT_TRUE(errs::Is(r.err, ErrTimeout)) << r.err.Message();
  EXPECT_EQ(r.err.Message(), "Get \"" + server.url() + "/slow\": request timed out after 300ms");
}

TEST(HttpClient, TransportAndRequestErrors) {
  EventLoop loop;
  std::string refused = "127.0.0.1:" + std::to_string(testing::ClosedPort());
  Client client(loop.executor(), {});
  struct Case {
    Request req;
    // Null where no particular error kind is expected; the loop then compares only the message.
    errs::Error is;
    std::string want;
  } cases[] = {
      {Get("http://" + refused + "/x"), nullptr,
       "Get \"http://" + refused + "/x\": dial tcp " + refused + ": connect: connection refused"},
      {Get("http://user:hunter2@" + refused + "/x"), nullptr,
       "Get \"http://user:xxxxx@" + refused + "/x\": dial tcp " + refused +
           ": connect: connection refused"},
      {Get("relative/path"), ErrBadRequest,
       "Get \"relative/path\": relative URL without a base URL"},
      {Get("ftp://127.0.0.1/x"), ErrBadRequest,
       "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {{.method = "GE T", .url = "http://127.0.0.1/"},
       ErrBadRequest,
       "Ge t \"http://127.0.0.1/\": invalid method \"GE T\""},
      {{.url = "http://127.0.0.1/", .headers = {{"X-Vault-Token", "s3cr3t\r\nX-Evil: 1"}}},
       ErrBadRequest,
       "Get \"http://127.0.0.1/\": invalid header field value for \"X-Vault-Token\""},
      {{.url = "http://127.0.0.1/", .headers = {{"Bad Name", "v"}}},
       ErrBadRequest,
       "Get \"http://127.0.0.1/\": invalid header field name \"Bad Name\""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.req.url);
    // One client serves all cases, so a refused request must not spoil the next one.
    Result r = RunOne(loop, client, c.req);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Message(), c.want);
    if (c.is) {
      EXPECT_TRUE(errs::Is(r.err, c.is));
    }
    // Checked for every case: the message may name the offending header or URL but must not repeat
    // a header value or a password. The password in a URL is shown as xxxxx.
    EXPECT_THAT(r.err.Message(), Not(HasSubstr("s3cr3t")));
    EXPECT_THAT(r.err.Message(), Not(HasSubstr("hunter2")));
  }
  // Requests that failed early must not stay registered as running.
  EXPECT_EQ(client.InFlight(), 0u);
}

TEST(HttpClient, CancelRemovesTheTransfer) {
  RawServer silent([](const std::string&) { return std::nullopt; });
  HttpServer fast;
  fast.svr().Get("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  fast.Start();
  EventLoop loop;
  Client client(loop.executor(), {});

  std::optional<Result> cancelled;
  // The coroutine uses its captures through the lambda object, a temporary that lasts until
  // RunTask returns. Storing the task to run it later would leave those references dangling.
  EXPECT_FALSE(loop.RunTask([&]() -> ErrTask {
    cancelled = co_await WithDeadline(client.Do(Get(silent.url() + "/hang")), 100ms);
    co_return nullptr;
  }()));
  // Empty means the deadline passed first; a request that failed by itself would have left a
  // Result with an error.
  EXPECT_FALSE(cancelled.has_value());
  EXPECT_EQ(client.InFlight(), 0u);
  // The connection of the removed transfer is closed, not left hanging.
  EXPECT_FALSE(loop.RunTask(WaitUntil([&] { return silent.closed_by_client() == 1; })));
  // Checked again because WaitUntil returns in the same way when it gives up.
  EXPECT_EQ(silent.closed_by_client(), 1u);

  // The client must remain usable after a transfer was removed.
  Result r = RunOne(loop, client, Get(fast.url() + "/x"));
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.value.body, "ok");
}

// Runs `req` with a deadline; a cancelled request leaves `out` empty.
ErrTask FetchWithin(Client* client, Request req, std::chrono::milliseconds d,
                    std::optional<Result>* out) {
  *out = co_await WithDeadline(client->Do(std::move(req)), d);
  co_return nullptr;
}

// Identical reads that wait for the one connection share one request; reads that differ in
// a header, writes, and reads made once the connection is free go out on their own. A
// caller that goes away (the first one included) leaves the others their answer.
TEST(HttpClient, IdenticalWaitingReadsShareOneRequest) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Counts arrivals by method and X-T value, so reads that were merged show up as one.
  std::map<std::string, int> seen;
  HttpServer server;
  server.svr().Get("/held", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    ++seen["held"];
    // Waiting releases the mutex, so the other handlers and the test can still take it.
    cv.wait_for(lock, 10s, [&] { return release; });
    res.set_content("held", "text/plain");
  });
  server.svr().Get("/r", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    ++seen["GET " + req.get_header_value("X-T")];
    res.set_content("r" + req.get_header_value("X-T"), "text/plain");
  });
  server.svr().Put("/r", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    ++seen["PUT"];
    res.set_content("put", "text/plain");
  });
  server.Start();
  EventLoop loop;
  Client client(loop.executor(),
                {.base_url = server.url(), .max_host_connections = 1, .share_waiting_reads = true});
  // The X-T value makes reads alike or different: two reads with "a" can share a request, one with
  // "b" cannot.
  auto read = [](std::string method, std::string t) {
    Request r;
    r.method = std::move(method);
    r.url = "r";
    r.headers.push_back({"X-T", std::move(t)});
    return r;
  };

  // The one connection is busy with /held; everything below waits for it.
  Result held;
  size_t done = 0;
  auto count = [&](errs::Error) { ++done; };
  Spawn(loop.executor(), Fetch(&client, Get("held"), &held), count);
  // The reads may start only once the server holds this request. Otherwise one of them could take
  // the single connection and nothing would have to wait.
  EXPECT_FALSE(loop.RunTask(WaitUntil([&] {
    std::lock_guard lock(mu);
    return seen["held"] == 1;
  })));
  constexpr size_t kReads = 6;
  std::vector<std::optional<Result>> reads(kReads);
  for (size_t i = 0; i < kReads; ++i) {
    // The first (which went out for the others) and the third go away early.
    auto within = (i == 0 || i == 2) ? 50ms : 20s;
    Spawn(loop.executor(), FetchWithin(&client, read("GET", "a"), within, &reads[i]), count);
  }
  std::optional<Result> other, write;
  Spawn(loop.executor(), FetchWithin(&client, read("GET", "b"), 20s, &other), count);
  Spawn(loop.executor(), FetchWithin(&client, read("PUT", "a"), 20s, &write), count);
  // Both callers finish at their 50 ms deadline while the connection is still held, so they leave
  // before any answer exists.
  EXPECT_FALSE(loop.RunTask(WaitUntil([&] { return done == 2; })));  // the two that went away
  // Six equal reads need one request, so five of them share it. The "b" read and the PUT do not
  // count.
  EXPECT_EQ(client.SharedReads(), kReads - 1);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // Nine tasks in all: six reads, the held request, the "b" read and the PUT.
  EXPECT_FALSE(loop.RunTask(WaitUntil([&] { return done == kReads + 3; })));
  ASSERT_EQ(done, kReads + 3);
  for (size_t i = 0; i < kReads; ++i) {
    SCOPED_TRACE(i);
    if (i == 0 || i == 2) {
      EXPECT_FALSE(reads[i].has_value());
      continue;
    }
    ASSERT_TRUE(reads[i].has_value());
    ASSERT_FALSE(reads[i]->err) << reads[i]->err.Message();
    EXPECT_EQ(reads[i]->value.body, "ra");
  }
  ASSERT_TRUE(other && write && !other->err && !write->err);
  EXPECT_EQ(other->value.body, "rb");
  EXPECT_EQ(write->value.body, "put");
  // A read made while nothing waits goes out on its own.
  Result again = RunOne(loop, client, read("GET", "a"));
  ASSERT_FALSE(again.err);
  std::lock_guard lock(mu);
  // One request for the whole group and one for the later read. The group's request went out
  // although the caller that started it had left.
  EXPECT_EQ(seen["GET a"], 2);
  EXPECT_EQ(seen["GET b"], 1);
  EXPECT_EQ(seen["PUT"], 1);
}

// Both ways to end a client with requests in flight: Shutdown() and destruction.
TEST(HttpClient, ShutdownFailsRequestsInFlight) {
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroy" : "shutdown");
    RawServer silent([](const std::string&) { return std::nullopt; });
    EventLoop loop;
    // Held by pointer so that the test can destroy the client while its requests are still
    // running.
    auto client = std::make_unique<Client>(loop.executor(), ClientOptions{});
    constexpr size_t kN = 5;
    std::vector<Result> results(kN);
    size_t done = 0;
    for (size_t i = 0; i < kN; ++i) {
      Spawn(loop.executor(), Fetch(client.get(), Get(silent.url() + "/x"), &results[i]),
            [&](errs::Error) { ++done; });
    }
    // Ends the client only after the server has received all five requests, so that they are truly
    // in flight.
    EXPECT_FALSE(loop.RunTask(WaitUntil([&] { return silent.heads().size() == kN; })));
    ASSERT_EQ(silent.heads().size(), kN);
    if (destroy) {
      // The waiting tasks outlive the client and must still be resumed, each with the shutdown
      // error.
      client.reset();
    } else {
      client->Shutdown();
      // Holds as soon as Shutdown returns, before the loop runs again.
      EXPECT_EQ(client->InFlight(), 0u);
    }
    EXPECT_FALSE(loop.RunTask(WaitUntil([&] { return done == kN; })));
    ASSERT_EQ(done, kN);
    for (const auto& r : results) {
      EXPECT_TRUE(errs::Is(r.err, ErrShutdown)) << r.err.Message();
      EXPECT_EQ(r.err.Message(), "Get \"" + silent.url() + "/x\": http client shut down");
    }
    // Only a client that was shut down still exists here. It must refuse new requests with the
    // same error.
    if (!destroy) {
      Result late = RunOne(loop, *client, Get(silent.url() + "/late"));
      EXPECT_TRUE(errs::Is(late.err, ErrShutdown));
    }
  }
}

TEST(HttpClient, TlsVerification) {
  testing::TestCert cert;
  HttpServer server(std::make_unique<httplib::SSLServer>(cert.cert(), cert.key()));
  server.svr().Get("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secure", "text/plain");
  });
  server.Start();
  EventLoop loop;
  // The same server certificate is refused by default, accepted when its own file is given as the
  // CA, and accepted when verification is off.
  struct Case {
    std::string name;
    ClientOptions opts;
    bool ok;
  } cases[] = {
      {"untrusted self-signed certificate", {}, false},
      {"trusted through ca_file", {.ca_file = cert.pem_path()}, true},
      {"verification off", {.verify_tls = false}, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled in here so that the table lists only the TLS options that differ.
    c.opts.base_url = server.url();
    Client client(loop.executor(), c.opts);
    Result r = RunOne(loop, client, Get("x"));
    if (c.ok) {
      ASSERT_FALSE(r.err) << r.err.Message();
      EXPECT_EQ(r.value.body, "secure");
    } else {
      ASSERT_TRUE(r.err);
      // Checks only the text up to "tls: ", since the reason after it comes from the TLS library.
      EXPECT_THAT(r.err.Message(), HasSubstr("Get \"" + server.url() + "/x\": tls: "));
    }
  }
}

}  // namespace
}  // namespace pillarwell::base::http
