#include "vaultapp/handler.hpp"

#include <cstdlib>
#include <string_view>

#include "base/gofmt.hpp"
#include "base/json_parse.hpp"
#include "errs/result.hpp"
#include "vaultapp/response_error.hpp"

namespace pillarwell::vaultapp {
namespace {

using base::gofmt::Errorf;
using nlohmann::json;

base::http::ClientOptions EnvOptions() {
  base::http::ClientOptions o;
  o.share_waiting_reads = true;
  if (const char* ca = std::getenv("VAULT_CACERT"); ca && *ca) o.ca_file = ca;
  if (const char* skip = std::getenv("VAULT_SKIP_VERIFY"); skip && *skip) {
    std::string_view v(skip);
    o.verify_tls = !(v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True");
  }
  return o;
}

// Characters kept as they are in a path segment (unreserved plus the sub-delimiters, ':'
// and '@' that paths may carry); everything else is percent-encoded.
bool KeepInPath(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

Handler::Handler(base::Executor ex, std::string address)
    : Handler(std::move(ex), std::move(address), EnvOptions()) {}

Handler::Handler(base::Executor ex, std::string address, base::http::ClientOptions opts)
    : address_(std::move(address)) {
  opts.base_url = address_;
  opts.service = base::http::ClientOptions::Service::Vault;
  http_ = std::make_unique<base::http::Client>(std::move(ex), std::move(opts));
}

std::string Handler::Token() const {
  std::lock_guard lock(mu_);
  return token_;
}

void Handler::SetToken(std::string token) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
}

errs::Result<std::string> Handler::UrlOf(const std::string& path) const {
  std::string out = address_ + "v1";
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string_view seg(path.data() + i, j - i);
    i = j + 1;
    if (seg.empty()) continue;
    if (seg == "." || seg == "..") {
      return {"",
              Errorf("invalid Vault path %#v: \".\" and \"..\" segments are not allowed", path)};
    }
    out += '/';
    for (unsigned char c : seg) {
      if (KeepInPath(c)) {
        out += static_cast<char>(c);
      } else {
        static const char* kHex = "0123456789ABCDEF";
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  }
  return {out, nullptr};
}

asio::awaitable<Handler::Raw> Handler::Send(std::string method, std::string path,
                                            std::optional<std::string> body,
                                            std::string content_type, bool with_token) {
  Raw raw;
  raw.method = method;
  auto [url, err] = UrlOf(path);
  raw.url = url;
  if (err) {
    raw.err = err;
    co_return raw;
  }
  base::http::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers.emplace_back("X-Vault-Request", "true");
  if (with_token) {
    raw.token = Token();
    if (!raw.token.empty()) req.headers.emplace_back("X-Vault-Token", raw.token);
  }
  if (body) {
    req.headers.emplace_back("Content-Type", std::move(content_type));
    req.body = std::move(*body);
  }
  base::http::Result res = co_await http_->Do(std::move(req));
  if (res.err) {
    raw.err = res.err;
    co_return raw;
  }
  raw.status = res.value.status;
  raw.body = std::move(res.value.body);
  raw.location = res.value.Header("Location");
  co_return raw;
}

asio::awaitable<Handler::Raw> Handler::SendRecovering(std::string method, std::string path,
                                                      std::optional<std::string> body,
                                                      std::string content_type, bool with_token,
                                                      bool recover) {
  Raw raw = co_await Send(method, path, body, content_type, with_token);
  if (!recover || !with_token || !recovery_ || raw.err || raw.status != 403 || raw.token.empty()) {
    co_return raw;
  }
  TokenRecovery recovery = recovery_;
  bool renewed = co_await recovery(raw.token);
  if (!renewed) co_return raw;
  co_return co_await Send(std::move(method), std::move(path), std::move(body),
                          std::move(content_type), with_token);
}

errs::Error Handler::RedirectError(const Raw& raw) {
  std::string status = base::http::StatusText(raw.status);
  if (!raw.location) {
    return Errorf("%s %s: Vault answered %v without a Location; redirects are not followed",
                  raw.method, raw.url, status);
  }
  return Errorf(
      "%s %s: Vault answered %v to %#v; redirects are not followed (the token is never sent "
      "to another address): point the client at the active node",
      raw.method, raw.url, status, *raw.location);
}

SecretResult Handler::Decode(const Raw& raw, bool logical, bool is_write) {
  if (raw.err) return SecretResult{std::nullopt, raw.err};
  if (raw.status >= 300 && raw.status < 400) return SecretResult{std::nullopt, RedirectError(raw)};
  if (logical && raw.status == 404) {
    auto [s, perr] = ParseSecret(raw.body);
    errs::Error status_err = ResponseError::FromReply(raw.method, raw.url, raw.status, raw.body);
    if (perr) return SecretResult{std::nullopt, status_err};
    if (s && (!s->Warnings.empty() || (s->Data.is_object() && !s->Data.empty()))) {
      // A write keeps the status error beside the reply.
      return SecretResult{std::move(s), is_write ? status_err : nullptr};
    }
    // Reads and lists of a missing path: no reply and no error. Writes fail.
    return SecretResult{std::nullopt, is_write ? status_err : nullptr};
  }
  if (raw.status < 200 || raw.status >= 400) {
    return SecretResult{std::nullopt,
                        ResponseError::FromReply(raw.method, raw.url, raw.status, raw.body)};
  }
  auto [s, perr] = ParseSecret(raw.body);
  if (perr) {
    return SecretResult{
        std::nullopt, errs::Error::Wrap(perr, raw.method + " " + raw.url + ": " + perr.Message())};
  }
  return SecretResult{std::move(s), nullptr};
}

asio::awaitable<SecretResult> Handler::Logical(std::string method, std::string path,
                                               std::optional<json> data, std::string content_type,
                                               bool with_token, bool recover) {
  const bool is_write = data.has_value();
  std::string erase_after;
  if (window_ && shared_) {
    std::string_view clean = path;
    while (!clean.empty() && clean.front() == '/') clean.remove_prefix(1);
    if (!is_write && shared_(method, clean)) {
      co_return co_await SharedRead(std::move(method), std::string(clean), with_token, recover);
    }
    if (is_write && shared_("GET", clean)) erase_after = "vault GET /" + std::string(clean);
  }
  std::optional<std::string> body;
  if (data) body = Dump(*data);
  Raw raw = co_await SendRecovering(std::move(method), std::move(path), std::move(body),
                                    std::move(content_type), with_token, recover);
  // Also after a failed write: a check-and-set conflict must read the current version.
  if (!erase_after.empty()) window_->Erase(erase_after);
  co_return Decode(raw, true, is_write);
}

asio::awaitable<SecretResult> Handler::SharedRead(std::string method, std::string path,
                                                  bool with_token, bool recover) {
  const std::string key = "vault " + method + " /" + path;
  // Readers of one kept answer share its decoded form.
  const auto every = [](const SecretResult&) { return true; };
  if (auto hit = window_->Find(key)) {
    co_return window_->DecodeShared<SecretResult>(
        key, hit,
        [&] {
          Raw raw;
          raw.method = method;
          raw.url = UrlOf(path).value;
          raw.status = hit->status;
          raw.body = hit->body;
          return Decode(raw, true, false);
        },
        every);
  }
  const auto sent = window_->Now();
  Raw raw = co_await SendRecovering(method, path, std::nullopt, "", with_token, recover);
  const auto decode = [&] { return Decode(raw, true, false); };
  if (!raw.err && ((raw.status >= 200 && raw.status < 300) || raw.status == 404)) {
    base::http::Response answer;
    answer.status = raw.status;
    answer.body = raw.body;
    if (auto kept = window_->Put(key, std::move(answer), sent)) {
      co_return window_->DecodeShared<SecretResult>(key, kept, decode, every);
    }
  }
  co_return decode();
}

asio::awaitable<SecretResult> Handler::Plain(std::string method, std::string path,
                                             std::optional<json> data) {
  std::optional<std::string> body;
  if (data) body = Dump(*data);
  Raw raw =
      co_await Send(std::move(method), std::move(path), std::move(body), "application/json", true);
  co_return Decode(raw, false, data.has_value());
}

asio::awaitable<SecretResult> Handler::Read(std::string path) {
  return Logical("GET", std::move(path), std::nullopt, "", true, true);
}

asio::awaitable<SecretResult> Handler::List(std::string path) {
  return Logical("LIST", std::move(path), std::nullopt, "", true, true);
}

asio::awaitable<SecretResult> Handler::Write(std::string path, json data) {
  return Logical("PUT", std::move(path), std::move(data), "application/json", true, true);
}

asio::awaitable<SecretResult> Handler::JSONMergePatch(std::string path, json data) {
  return Logical("PATCH", std::move(path), std::move(data), "application/merge-patch+json", true,
                 true);
}

asio::awaitable<SecretResult> Handler::Login(std::string path, json data) {
  return Logical("PUT", std::move(path), std::move(data), "application/json", false, false);
}

asio::awaitable<errs::Result<bool>> Handler::Flag(std::string path, std::string key) {
  Raw raw = co_await Send("GET", std::move(path), std::nullopt, "", true);
  if (raw.err) co_return errs::Result<bool>{false, raw.err};
  if (raw.status >= 300 && raw.status < 400) {
    co_return errs::Result<bool>{false, RedirectError(raw)};
  }
  if (raw.status < 200 || raw.status >= 400) {
    co_return errs::Result<bool>{
        false, ResponseError::FromReply(raw.method, raw.url, raw.status, raw.body)};
  }
  auto [doc, perr] = base::ParseJson(raw.body);
  if (perr || !doc.is_object()) {
    co_return errs::Result<bool>{
        false, Errorf("%s %s: vault reply: not a JSON object", raw.method, raw.url)};
  }
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) co_return errs::Result<bool>{false, nullptr};
  if (!it->is_boolean()) {
    co_return errs::Result<bool>{
        false, Errorf("%s %s: vault reply: %#v is not a boolean", raw.method, raw.url, key)};
  }
  co_return errs::Result<bool>{it->get<bool>(), nullptr};
}

asio::awaitable<errs::Result<bool>> Handler::InitStatus() {
  return Flag("sys/init", "initialized");
}

asio::awaitable<errs::Result<bool>> Handler::SealStatus() {
  return Flag("sys/seal-status", "sealed");
}

asio::awaitable<SecretResult> Handler::LookupSelf() {
  return Plain("GET", "auth/token/lookup-self", std::nullopt);
}

asio::awaitable<SecretResult> Handler::RenewSelf(int64_t increment) {
  return Plain("PUT", "auth/token/renew-self", json{{"increment", increment}});
}

asio::awaitable<errs::Error> Handler::RevokeSelf() {
  SecretResult r = co_await Plain("PUT", "auth/token/revoke-self", std::nullopt);
  co_return r.err;
}

}  // namespace pillarwell::vaultapp
