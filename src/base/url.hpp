// Url: an absolute URL split into its parts, for checking configured service roots.
//
// Accepted: scheme "://" [userinfo "@"] host [":" port] [path] ["?" query] ["#" fragment],
// with a scheme of a letter followed by letters, digits, "+", "-" or ".", a non-empty host
// (a bracketed IPv6 literal allowed), a decimal port, valid percent escapes and no control
// characters or blanks. Errors read `parse "<text>": <reason>`.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "errs/error.hpp"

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

std::pair<Url, errs::Error> ParseUrl(std::string_view text);

}  // namespace pillarwell::base
