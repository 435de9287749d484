// URL text: an absolute URL split into its parts (for checking configured service roots),
// and the building, encoding and redaction of request URLs shared by every HTTP client.
//
// Accepted: scheme "://" [userinfo "@"] host [":" port] [path] ["?" query] ["#" fragment],
// with a scheme of a letter followed by letters, digits, "+", "-" or ".", a non-empty host
// (a bracketed IPv6 literal allowed), a decimal port, valid percent escapes and no control
// characters or blanks. Errors read `parse "<text>": <reason>`.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errs/error.hpp"
#include "errs/result.hpp"

namespace pillarwell::base {

struct Url {
  std::string scheme;    // lower case
  std::string userinfo;  // as written, without "@"
  std::string host;      // as written (IPv6 literals keep their brackets)
  std::string port;      // digits, or empty
  std::string path;      // as written, possibly empty
  std::string query;     // without "?"
  std::string fragment;  // without "#"
  // The URL as given.
  std::string text;

  const std::string& String() const { return text; }
};

errs::Result<Url> ParseUrl(std::string_view text);

// Query parameters in order; a name may repeat.
using QueryParams = std::vector<std::pair<std::string, std::string>>;

// Whether `url` starts with a scheme (a letter, then letters, digits, "+", "-", ".") and
// "://".
bool IsAbsoluteUrl(std::string_view url);
// Percent-encodes a query component (everything but letters, digits and "-._~").
std::string UrlEncode(std::string_view s);
// Joins a base URL and a relative reference the way the clients of this system need:
// exactly one "/" between them.
std::string JoinUrl(std::string_view base, std::string_view rel);
// The URL a request goes to: `url` unchanged when absolute, else joined below `base`; the
// query appended, encoded, before any fragment (after a query `url` already has).
std::string BuildUrl(std::string_view base, std::string_view url, const QueryParams& query);
// The URL with the password of its user information replaced by "xxxxx", for messages.
std::string RedactUrl(std::string_view url);
// The API root of a service as configured: trailing slashes removed, `suffix` (such as
// "/api") added unless the URL already ends in it, and one "/" at the end.
std::string ServiceRoot(std::string_view url, std::string_view suffix);
// `url` without its trailing slashes.
std::string WithoutTrailingSlashes(std::string_view url);

}  // namespace pillarwell::base
