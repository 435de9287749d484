#include "datasources/netbox/api.hpp"

#include <map>

#include "base/gofmt.hpp"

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
  static const std::string kNone;
  auto it = kPaths.find(key);
  return it == kPaths.end() ? kNone : it->second;
}

namespace {

bool IsAbsolute(std::string_view url) {
  auto pos = url.find("://");
  if (pos == std::string_view::npos || pos == 0) return false;
  for (size_t i = 0; i < pos; ++i) {
    char c = url[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string FullUrl(const std::string& base_url, const std::string& url, const Query& query) {
  std::string out = IsAbsolute(url) ? url : base::http::JoinUrl(base_url, url);
  if (query.empty()) return out;
  std::string fragment;
  if (auto hash = out.find('#'); hash != std::string::npos) {
    fragment = out.substr(hash);
    out.resize(hash);
  }
  char sep = out.find('?') == std::string::npos ? '?' : '&';
  if (!out.empty() && (out.back() == '?' || out.back() == '&')) sep = 0;
  for (const auto& [k, v] : query) {
    if (sep != 0) out += sep;
    out += base::http::UrlEncode(k);
    out += '=';
    out += base::http::UrlEncode(v);
    sep = '&';
  }
  return out + fragment;
}

std::string Redacted(std::string url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  auto host_end = url.find_first_of("/?#", scheme + 3);
  auto at = url.rfind('@', host_end);
  if (at == std::string::npos || at < scheme + 3) return url;
  auto colon = url.find(':', scheme + 3);
  if (colon == std::string::npos || colon > at) return url;
  return url.replace(colon + 1, at - colon - 1, "xxxxx");
}

base::Task<Fetched> Get(ApiPtr api, std::string url, Query query) {
  Fetched out;
  out.url = Redacted(FullUrl(api->base_url, url, query));
  base::http::Request req;
  req.method = "GET";
  req.url = std::move(url);
  req.query = std::move(query);
  req.headers = {{"Authorization", "Token " + api->token}, {"Accept", "application/json"}};
  out.result = co_await api->http->Do(std::move(req));
  co_return out;
}

errs::Error nonSuccessErr(const std::string& method, const std::string& url,
                          const base::http::Response& resp) {
  if (resp.body.empty()) {
    return base::gofmt::Errorf("%v (%d: %v) for '%v %v'", errs::ErrApiNoSuccess, resp.status,
                               resp.status_text, method, url);
  }
  return base::gofmt::Errorf("%v (%d: %v) for '%v %v': %v", errs::ErrApiNoSuccess, resp.status,
                             resp.status_text, method, url, resp.body);
}

}  // namespace pillarwell::datasources::netbox
