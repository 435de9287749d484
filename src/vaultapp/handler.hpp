// Handler: the Vault HTTP client every operation of the Vault application client shares.
// It holds the server address and the current token, and speaks Vault's HTTP API with the
// semantics Vault's own client libraries give it:
//
//  * Read and List: a 404 whose body carries neither data nor warnings (Vault's
//    {"errors": []}) is "no reply", not an error. A 404 with data or warnings is returned
//    as a reply (a soft-deleted KV version answers that way; the KV layer turns it into
//    "secret not found").
//  * Write, JSONMergePatch and Login: a 404 is an error (with the reply beside it when the
//    body carried data or warnings).
//  * Every other status of 400 or above is a ResponseError carrying Vault's messages.
//  * A 2xx reply with an empty body is no reply.
//  * A 3xx (a standby node sending clients to the active one) is an error naming the
//    status and the Location; redirects are never followed, so the token cannot be
//    carried to another server.
//
// The token is read when a request starts and sent in the "X-Vault-Token" header, so a
// login that replaces it affects the next request, never one in flight. Login requests
// carry no token.
//
// A lost token: when Read, List, Write or JSONMergePatch gets a 403, the token recovery
// set by the owner (the Client: check the token with lookup-self, log in again when it is
// gone) is asked once; when it reports a new token in place, the request is sent once more
// with it. A 403 is Vault's answer before it acts on a request, so sending it again is safe
// for writes too. Token operations, logins and status reads never recover. Paths are relative to
// "/v1/"; empty segments are dropped, "." and ".." segments are refused (a minion ID cannot walk
// out of its mount), and every segment is percent-encoded.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/async.hpp"
#include "base/http/answer_window.hpp"
#include "base/http/client.hpp"
#include "errs/error.hpp"
#include "errs/result.hpp"
#include "vaultapp/secret.hpp"

namespace pillarwell::vaultapp {

// A Vault reply (absent for a missing path) with the request's error.
using SecretResult = errs::Result<std::optional<Secret>>;

// Called after a request sent with `used_token` was denied (403): true when a new token is
// in place and the request may be sent once more.
using TokenRecovery = std::function<asio::awaitable<bool>(std::string used_token)>;

class Handler {
 public:
  // `address` is the normalised server URL ending in "/" (requests go to address + "v1/...").
  // The TLS trust follows VAULT_CACERT and VAULT_SKIP_VERIFY when they are set, like the
  // usual Vault clients.
  Handler(base::Executor ex, std::string address);
  // For tests and tools: explicit HTTP options (their base_url is replaced by `address`).
  Handler(base::Executor ex, std::string address, base::http::ClientOptions opts);
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  const std::string& Address() const { return address_; }

  // The current token. Never log it.
  std::string Token() const;
  void SetToken(std::string token);
  void ClearToken() { SetToken(""); }
  // Set once, before the handler is shared.
  void SetTokenRecovery(TokenRecovery fn) { recovery_ = std::move(fn); }
  // Reads (GET) and listings (LIST) of paths `shared` accepts (the path without leading
  // "/") are served from `window` while it holds their answer; a success or a 404 they get
  // is kept there. A write to such a path (sent, whatever its outcome) forgets the kept
  // read, so this daemon's own writes are read back at once. Set once, before the handler
  // is shared; the window lives on the loop.
  using SharedPaths = std::function<bool(std::string_view method, std::string_view path)>;
  bool HasSharedAnswers() const { return window_ != nullptr; }
  void SetSharedAnswers(std::shared_ptr<base::http::AnswerWindow> window, SharedPaths shared) {
    window_ = std::move(window);
    shared_ = std::move(shared);
  }

  asio::awaitable<SecretResult> Read(std::string path);
  asio::awaitable<SecretResult> List(std::string path);
  asio::awaitable<SecretResult> Write(std::string path, nlohmann::json data);
  // A merge patch ("application/merge-patch+json").
  asio::awaitable<SecretResult> JSONMergePatch(std::string path, nlohmann::json data);
  // A write sent without the token (auth method logins).
  asio::awaitable<SecretResult> Login(std::string path, nlohmann::json data);

  // GET sys/init: the "initialized" flag.
  asio::awaitable<errs::Result<bool>> InitStatus();
  // GET sys/seal-status: the "sealed" flag.
  asio::awaitable<errs::Result<bool>> SealStatus();

  asio::awaitable<SecretResult> LookupSelf();
  asio::awaitable<SecretResult> RenewSelf(int64_t increment);
  asio::awaitable<errs::Error> RevokeSelf();

  // The request URL of a path (exposed for tests): address + "v1/" + the cleaned path.
  errs::Result<std::string> UrlOf(const std::string& path) const;

  base::http::Client& http() { return *http_; }

 private:
  struct Raw {
    std::string method;
    std::string url;
    int status = 0;
    std::string body;
    std::optional<std::string> location;  // the Location header of a redirect
    std::string token;                    // the token sent (never logged)
    errs::Error err;
  };
  // The error of a 3xx answer.
  static errs::Error RedirectError(const Raw& raw);
  // The outcome of an answer. `logical`: a 404 is a missing path (no reply, and an error
  // only for a write) rather than a failure.
  static SecretResult Decode(const Raw& raw, bool logical, bool is_write);
  asio::awaitable<Raw> Send(std::string method, std::string path, std::optional<std::string> body,
                            std::string content_type, bool with_token);
  // Send; a 403 with `recover` asks the token recovery and sends once more after it.
  asio::awaitable<Raw> SendRecovering(std::string method, std::string path,
                                      std::optional<std::string> body, std::string content_type,
                                      bool with_token, bool recover);
  asio::awaitable<SecretResult> Logical(std::string method, std::string path,
                                        std::optional<nlohmann::json> data,
                                        std::string content_type, bool with_token, bool recover);
  // Logical for a read of a shared path: from the window, or sent and kept there.
  asio::awaitable<SecretResult> SharedRead(std::string method, std::string path, bool with_token,
                                           bool recover);
  asio::awaitable<SecretResult> Plain(std::string method, std::string path,
                                      std::optional<nlohmann::json> data);
  asio::awaitable<errs::Result<bool>> Flag(std::string path, std::string key);

  std::string address_;
  std::unique_ptr<base::http::Client> http_;
  mutable std::mutex mu_;  // guards token_
  std::string token_;
  TokenRecovery recovery_;
  std::shared_ptr<base::http::AnswerWindow> window_;
  SharedPaths shared_;
};

}  // namespace pillarwell::vaultapp
