// NetBoxSim: the requests. Routing, token authentication, API roots, details, and lists
// (filtered by netbox_filters.cpp, then ordered, paged and rendered). The objects come
// from netbox_world.cpp, pre-rendered with kBase where the request's base URL goes.
#include "netbox_sim.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include "netbox_filters.hpp"
#include "netbox_world.hpp"

namespace pillarwell::sim {
namespace {

using netbox::kBase;
using netbox::NbObj;
using netbox::ParseBoolParam;
using netbox::ParseInt;
using netbox::Select;
using netbox::Selection;
using netbox::Table;

// Python's urllib.parse.quote_plus.
std::string QuotePlus(const std::string& s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  size_t pos = 0;
  for (;;) {
    size_t at = s.find(from, pos);
    if (at == std::string::npos) break;
    out.append(s, pos, at - pos);
    out += to;
    pos = at + from.size();
  }
  out.append(s, pos, std::string::npos);
  s.swap(out);
}

}  // namespace

struct NetBoxSim::Impl {
  netbox::World w;
  // Scheme and authority written into links instead of the request's own ("" = the
  // request's Host): `link_base` for every link, `next_link_base` for next/previous only.
  // For clients that must not follow links to another server.
  mutable std::mutex links_mu;
  std::string link_base;
  std::string next_link_base;

  std::string BaseFor(const HttpRequest& req) const {
    {
      std::lock_guard lock(links_mu);
      if (!link_base.empty()) return link_base + w.base_path;
    }
    std::string host = req.host.empty() ? "127.0.0.1" : req.host;
    return "http://" + host + w.base_path;
  }

  std::string NextBase(const std::string& base) const {
    std::lock_guard lock(links_mu);
    return next_link_base.empty() ? base : next_link_base + w.base_path;
  }

  void Detail(HttpResponse& res, const std::string& body_text, const std::string& base) const {
    std::string out = body_text;
    ReplaceAll(out, kBase, base);
    res.Json(200, std::move(out));
  }

  void Reply(HttpResponse& res, int status, const Json& j) const { res.Json(status, j.dump()); }

  static Json DetailError(const std::string& msg) { return Json{{"detail", msg}}; }

  bool HasToken(const std::string& token) const {
    return std::find(w.tokens.begin(), w.tokens.end(), token) != w.tokens.end();
  }

  // The token check of the Authorization header: "" when the request may go on (`anonymous`
  // set when it carries no credentials NetBox looks at), otherwise NetBox's reason for a 403.
  // The header is split at runs of blanks; its first word is the scheme, case-insensitive.
  std::string Authenticate(const std::string& header, bool* anonymous) const {
    std::vector<std::string> words;
    for (const auto& chunk : SplitString(header, ' ')) {
      for (const auto& part : SplitString(chunk, '\t')) {
        if (!part.empty()) words.push_back(part);
      }
    }
    const std::string scheme = words.empty() ? "" : ToLower(words[0]);
    if (!w.prof.AtLeast(4, 5)) {
      // Before 4.5: Django REST framework's token check, the scheme "Token" only.
      if (scheme != "token") {
        *anonymous = true;
        return "";
      }
      if (words.size() == 1) return "Invalid token header. No credentials provided.";
      if (words.size() > 2) return "Invalid token header. Token string should not contain spaces.";
      return HasToken(words[1]) ? "" : "Invalid token";
    }
    // 4.5 and later: "Token" and "Bearer" alike; the value's "nbt_" prefix, not the scheme,
    // makes it a v2 token.
    if (scheme != "token" && scheme != "bearer") {
      *anonymous = true;
      return "";
    }
    if (words.size() != 2) {
      return "Invalid authorization header: Must be in the form \"Bearer <key>.<token>\" or "
             "\"Token <token>\"";
    }
    const std::string& value = words[1];
    if (!StartsWith(value, "nbt_")) return HasToken(value) ? "" : "Invalid v1 token";
    if (value.find('.') == std::string::npos) {
      return "Invalid authorization header: Could not parse key from v2 token. Did you mean to "
             "use 'Token' instead of 'Bearer'?";
    }
    return HasToken(value) ? "" : "Invalid v2 token";
  }

  std::string PageLink(const std::string& base, const std::string& path, const QueryParams& query,
                       int limit, int offset, bool with_offset) const {
    std::map<std::string, std::vector<std::string>> params;
    for (const auto& [k, v] : query) {
      if (k == "limit" || k == "offset") continue;
      params[k].push_back(v);
    }
    params["limit"] = {std::to_string(limit)};
    if (with_offset) params["offset"] = {std::to_string(offset)};
    std::string q;
    for (const auto& [k, vs] : params) {
      for (const auto& v : vs) {
        if (!q.empty()) q += "&";
        q += QuotePlus(k) + "=" + QuotePlus(v);
      }
    }
    return base + "/api/" + path + "/?" + q;
  }

  void List(const Table& t, const HttpRequest& req, HttpResponse& res,
            const std::string& base) const;
};

void NetBoxSim::Impl::List(const Table& t, const HttpRequest& req, HttpResponse& res,
                           const std::string& base) const {
  Selection sel = Select(w, t, req.query);
  if (!sel.error.is_null()) return Reply(res, 400, sel.error);
  std::vector<size_t>& hits = sel.hits;
  // Ordering.
  std::string ordering = req.Param("ordering");
  if (!ordering.empty()) {
    bool desc = ordering[0] == '-';
    std::string field = desc ? ordering.substr(1) : ordering;
    std::stable_sort(hits.begin(), hits.end(), [&](size_t a, size_t b) {
      const Json& x = t.objs[a].full.contains(field) ? t.objs[a].full[field] : Json(nullptr);
      const Json& y = t.objs[b].full.contains(field) ? t.objs[b].full[field] : Json(nullptr);
      bool less = x < y;
      bool greater = y < x;
      return desc ? greater : less;
    });
  }
  // Paging.
  int limit = w.page_size;
  if (req.HasParam("limit")) {
    int64_t l;
    if (ParseInt(req.Param("limit"), &l) && l >= 0) {
      limit = l == 0 ? w.max_page_size : static_cast<int>(std::min<int64_t>(l, w.max_page_size));
    }
  }
  int offset = 0;
  if (req.HasParam("offset")) {
    int64_t o;
    if (ParseInt(req.Param("offset"), &o) && o > 0) offset = static_cast<int>(o);
  }
  size_t count = hits.size();
  bool brief = false;
  if (req.HasParam("brief")) ParseBoolParam(req.Param("brief"), &brief);
  std::vector<std::string> fields, exclude;
  for (const auto& f : SplitString(req.Param("fields"), ',')) {
    if (!TrimSpace(f).empty()) fields.push_back(TrimSpace(f));
  }
  for (const auto& f : SplitString(req.Param("exclude"), ',')) {
    if (!TrimSpace(f).empty()) exclude.push_back(TrimSpace(f));
  }
  std::string out = "{\"count\":" + std::to_string(count) + ",\"next\":";
  if (static_cast<size_t>(offset) + limit < count) {
    out += Json(PageLink(NextBase(base), t.path, req.query, limit, offset + limit, true)).dump();
  } else {
    out += "null";
  }
  out += ",\"previous\":";
  if (offset > 0) {
    int prev = offset - limit;
    out += Json(PageLink(NextBase(base), t.path, req.query, limit, prev > 0 ? prev : 0, prev > 0))
               .dump();
  } else {
    out += "null";
  }
  out += ",\"results\":[";
  for (size_t i = offset, n = 0; i < count && n < static_cast<size_t>(limit); ++i, ++n) {
    if (n) out += ",";
    const NbObj& o = t.objs[hits[i]];
    if (!fields.empty() || !exclude.empty()) {
      Json j = Json::object();
      const Json& src = brief ? o.brief : o.full;
      for (auto it = src.begin(); it != src.end(); ++it) {
        bool keep =
            fields.empty() || std::find(fields.begin(), fields.end(), it.key()) != fields.end();
        if (std::find(exclude.begin(), exclude.end(), it.key()) != exclude.end()) keep = false;
        if (keep) j[it.key()] = it.value();
      }
      out += j.dump();
    } else {
      out += brief ? o.brief_text : o.full_text;
    }
  }
  out += "]}";
  ReplaceAll(out, kBase, base);
  res.Json(200, std::move(out));
}

NetBoxSim::NetBoxSim() : impl_(std::make_unique<Impl>()) {}
NetBoxSim::~NetBoxSim() = default;

std::unique_ptr<NetBoxSim> NetBoxSim::Create(const Json& world, std::string* err) {
  std::unique_ptr<NetBoxSim> sim(new NetBoxSim());
  Impl& s = *sim->impl_;
  if (!netbox::BuildWorld(world, &s.w, err)) return nullptr;
  s.link_base = s.w.link_base;
  s.next_link_base = s.w.next_link_base;
  return sim;
}

std::string NetBoxSim::ErrorBody(int status) const {
  if (status == 403) return R"({"detail":"Authentication credentials were not provided."})";
  if (status == 404) return R"({"detail":"Not found."})";
  if (status >= 500) {
    Json j;
    j["error"] = "Simulated server error";
    j["exception"] = "SimulatedFailure";
    j["netbox_version"] = impl_->w.version;
    j["python_version"] = "3.11.2";
    return j.dump();
  }
  return Json{{"detail", "Simulated failure (" + std::to_string(status) + ")."}}.dump();
}

std::string NetBoxSim::Token() const { return impl_->w.tokens[0]; }
std::string NetBoxSim::BasePath() const { return impl_->w.base_path; }
std::string NetBoxSim::Version() const { return impl_->w.version; }

size_t NetBoxSim::Count(const std::string& endpoint) const {
  auto it = impl_->w.tables.find(endpoint);
  return it == impl_->w.tables.end() ? 0 : it->second.objs.size();
}

void NetBoxSim::SetLinkBase(std::string base, bool next_only) {
  std::lock_guard lock(impl_->links_mu);
  while (!base.empty() && base.back() == '/') base.pop_back();
  (next_only ? impl_->next_link_base : impl_->link_base) = std::move(base);
}

void NetBoxSim::Handle(const HttpRequest& req, HttpResponse& res) {
  const Impl& s = *impl_;
  char api_version[32];
  snprintf(api_version, sizeof api_version, "%d.%d", s.w.prof.major, s.w.prof.minor);
  res.headers["API-Version"] = api_version;
  res.headers["Vary"] = "Accept, Cookie, Origin";
  res.headers["X-Content-Type-Options"] = "nosniff";
  std::string prefix = s.w.base_path + "/api/";
  if (req.path == s.w.base_path + "/api") {
    res.status = 301;
    res.headers["Location"] = s.BaseFor(req) + "/api/";
    return;
  }
  if (!StartsWith(req.path, prefix)) {
    return s.Reply(res, 404, Impl::DetailError("Not found."));
  }
  // Token authentication.
  bool anonymous = false;
  if (std::string refused = s.Authenticate(req.Header("Authorization"), &anonymous);
      !refused.empty()) {
    return s.Reply(res, 403, Impl::DetailError(refused));
  }
  if (anonymous && s.w.login_required) {
    return s.Reply(res, 403, Impl::DetailError("Authentication credentials were not provided."));
  }
  if (req.method != "GET" && req.method != "HEAD") {
    res.headers["Allow"] = "GET, HEAD";
    return s.Reply(res, 405, Impl::DetailError("Method \"" + req.method + "\" not allowed."));
  }
  std::string rel = req.path.substr(prefix.size());
  std::string base = s.BaseFor(req);
  if (rel.empty()) {
    Json j;
    std::set<std::string> apps;
    for (const auto& [path, t] : s.w.tables) apps.insert(path.substr(0, path.find('/')));
    for (const auto& a : apps) j[a] = base + "/api/" + a + "/";
    j["status"] = base + "/api/status/";
    return s.Reply(res, 200, j);
  }
  if (rel == "status/") {
    Json j;
    j["django-version"] = "5.0.9";
    j["installed-apps"] = Json::object();
    j["netbox-version"] = s.w.version;
    j["plugins"] = Json::object();
    j["python-version"] = "3.11.2";
    j["rq-workers-running"] = 1;
    return s.Reply(res, 200, j);
  }
  if (rel.back() != '/') {
    res.status = 301;
    res.headers["Location"] =
        base + "/api/" + rel + "/" + (req.raw_query.empty() ? "" : "?" + req.raw_query);
    return;
  }
  rel.pop_back();
  auto parts = SplitString(rel, '/');
  if (parts.size() == 1) {
    Json j = Json::object();
    for (const auto& [path, t] : s.w.tables) {
      if (StartsWith(path, parts[0] + "/"))
        j[path.substr(parts[0].size() + 1)] = base + "/api/" + path + "/";
    }
    if (j.empty()) return s.Reply(res, 404, Impl::DetailError("Not found."));
    return s.Reply(res, 200, j);
  }
  if (parts.size() < 2 || parts.size() > 3)
    return s.Reply(res, 404, Impl::DetailError("Not found."));
  auto it = s.w.tables.find(parts[0] + "/" + parts[1]);
  if (it == s.w.tables.end()) return s.Reply(res, 404, Impl::DetailError("Not found."));
  const Table& t = it->second;
  if (parts.size() == 2) return s.List(t, req, res, base);
  int64_t id;
  if (!ParseInt(parts[2], &id)) return s.Reply(res, 404, Impl::DetailError("Not found."));
  auto obj = t.by_id.find(id);
  if (obj == t.by_id.end()) return s.Reply(res, 404, Impl::DetailError("Not found."));
  s.Detail(res, t.objs[obj->second].full_text, base);
}

}  // namespace pillarwell::sim
