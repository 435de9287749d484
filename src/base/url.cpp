#include "base/url.hpp"

#include <cctype>

namespace pillarwell::base {
namespace {

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Checks that every "%" starts a two-digit escape; returns the faulty escape or "".
std::string BadEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      return std::string(s.substr(i, std::min<size_t>(3, s.size() - i)));
    }
  }
  return "";
}

}  // namespace

errs::Result<Url> ParseUrl(std::string_view text) {
  auto fail = [&](const std::string& why) {
    return errs::Result<Url>{Url(),
                             errs::Error::New("parse \"" + std::string(text) + "\": " + why)};
  };
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return fail("net/url: invalid control character in URL");
    if (c == ' ') return fail("invalid character \" \" in URL");
  }
  Url u;
  u.text = std::string(text);
  std::string_view rest = text;

  auto colon = rest.find(':');
  if (colon == 0) return fail("missing protocol scheme");
  if (colon == std::string_view::npos) return fail("missing protocol scheme");
  std::string_view scheme = rest.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0])))
    return fail("first path segment in URL cannot contain colon");
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return fail("first path segment in URL cannot contain colon");
    }
    u.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  rest.remove_prefix(colon + 1);
  if (rest.substr(0, 2) != "//") return fail("missing host");
  rest.remove_prefix(2);

  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) u.path = std::string(rest.substr(slash));

  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  std::string_view hostport = authority;
  if (!hostport.empty() && hostport[0] == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    u.host = std::string(hostport.substr(0, close + 1));
    hostport.remove_prefix(close + 1);
    if (!hostport.empty()) {
      if (hostport[0] != ':') {
        return fail("invalid port \"" + std::string(hostport) + "\" after host");
      }
      u.port = std::string(hostport.substr(1));
    }
  } else if (auto pc = hostport.rfind(':'); pc != std::string_view::npos) {
    u.host = std::string(hostport.substr(0, pc));
    u.port = std::string(hostport.substr(pc + 1));
  } else {
    u.host = std::string(hostport);
  }
  for (char c : u.port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      return fail("invalid port \":" + u.port + "\" after host");
    }
  }
  if (u.host.empty()) return fail("missing host");
  for (std::string_view part : {std::string_view(u.host), std::string_view(u.userinfo),
                                std::string_view(u.path), std::string_view(u.query)}) {
    if (auto bad = BadEscape(part); !bad.empty()) {
      return fail("invalid URL escape \"" + bad + "\"");
    }
  }
  return {std::move(u), nullptr};
}

bool IsAbsoluteUrl(std::string_view url) {
  auto pos = url.find("://");
  if (pos == std::string_view::npos || pos == 0) return false;
  if (!std::isalpha(static_cast<unsigned char>(url[0]))) return false;
  for (size_t i = 1; i < pos; ++i) {
    unsigned char c = url[i];
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

std::string UrlEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string JoinUrl(std::string_view base, std::string_view rel) {
  if (base.empty()) return std::string(rel);
  if (rel.empty()) return std::string(base);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  std::string out(base);
  out += '/';
  out += rel;
  return out;
}

std::string BuildUrl(std::string_view base, std::string_view url, const QueryParams& query) {
  std::string out = IsAbsoluteUrl(url) ? std::string(url) : JoinUrl(base, url);
  if (query.empty()) return out;
  std::string fragment;
  if (auto hash = out.find('#'); hash != std::string::npos) {
    fragment = out.substr(hash);
    out.resize(hash);
  }
  char sep = out.find('?') == std::string::npos ? '?' : '&';
  if (!out.empty() && (out.back() == '?' || out.back() == '&')) sep = 0;
  for (const auto& [name, value] : query) {
    if (sep != 0) out += sep;
    out += UrlEncode(name);
    out += '=';
    out += UrlEncode(value);
    sep = '&';
  }
  return out + fragment;
}

std::string WithoutTrailingSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

std::string ServiceRoot(std::string_view url, std::string_view suffix) {
  std::string out = WithoutTrailingSlashes(url);
  if (out.size() < suffix.size() ||
      out.compare(out.size() - suffix.size(), suffix.size(), suffix) != 0) {
    out += suffix;
  }
  return out + "/";
}

std::string RedactUrl(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  size_t auth = scheme_end + 3;
  size_t auth_end = url.find_first_of("/?#", auth);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  size_t at = url.rfind('@', auth_end - 1);
  if (at == std::string_view::npos || at < auth) return std::string(url);
  size_t colon = url.find(':', auth);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  std::string out(url.substr(0, colon + 1));
  out += "xxxxx";
  out += url.substr(at);
  return out;
}

}  // namespace pillarwell::base
