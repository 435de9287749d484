#include "licenses_sim.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>

#include "world_reader.hpp"

namespace pillarwell::sim {
namespace {

const char* kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                       "Thursday", "Friday", "Saturday"};
const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                         "July",    "August",   "September", "October", "November", "December"};

struct Date {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
};

// "2024-03-09" or "2024-03-09 14:05:00".
bool ParseDateText(const std::string& text, bool with_time, Date* out) {
  Date d;
  int n = with_time ? sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &d.y, &d.mo, &d.d, &d.h,
                             &d.mi, &d.s)
                    : sscanf(text.c_str(), "%4d-%2d-%2d", &d.y, &d.mo, &d.d);
  if (n != (with_time ? 6 : 3)) return false;
  if (d.mo < 1 || d.mo > 12 || d.d < 1 || d.d > 31 || d.h > 23 || d.mi > 59 || d.s > 59)
    return false;
  *out = d;
  return true;
}

struct Row {
  Json data;  // rendered row
  std::string created_sort;
  std::map<std::string, std::string> filter;  // filter name → value
  std::string search_text;
};

}  // namespace

std::string PhpDate(const std::string& format, int year, int month, int day, int hour, int minute,
                    int second) {
  tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = 12;
  timegm(&t);  // fills tm_wday
  int wday = t.tm_wday;
  char buf[48];
  std::string out;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    switch (c) {
      case 'd':
        snprintf(buf, sizeof buf, "%02d", day);
        out += buf;
        break;
      case 'D':
        out += std::string(kDays[wday]).substr(0, 3);
        break;
      case 'S':
        out += (day % 10 == 1 && day != 11)   ? "st"
               : (day % 10 == 2 && day != 12) ? "nd"
               : (day % 10 == 3 && day != 13) ? "rd"
                                              : "th";
        break;
      case 'j':
        out += std::to_string(day);
        break;
      case 'l':
        out += kDays[wday];
        break;
      case 'N':
        out += std::to_string(wday == 0 ? 7 : wday);
        break;
      case 'w':
        out += std::to_string(wday);
        break;
      case 'F':
        out += kMonths[month - 1];
        break;
      case 'm':
        snprintf(buf, sizeof buf, "%02d", month);
        out += buf;
        break;
      case 'M':
        out += std::string(kMonths[month - 1]).substr(0, 3);
        break;
      case 'n':
        out += std::to_string(month);
        break;
      case 'y':
        snprintf(buf, sizeof buf, "%02d", year % 100);
        out += buf;
        break;
      case 'Y':
        out += std::to_string(year);
        break;
      case 'a':
        out += hour < 12 ? "am" : "pm";
        break;
      case 'A':
        out += hour < 12 ? "AM" : "PM";
        break;
      case 'g':
        out += std::to_string(hour % 12 == 0 ? 12 : hour % 12);
        break;
      case 'G':
        out += std::to_string(hour);
        break;
      case 'h':
        snprintf(buf, sizeof buf, "%02d", hour % 12 == 0 ? 12 : hour % 12);
        out += buf;
        break;
      case 'H':
        snprintf(buf, sizeof buf, "%02d", hour);
        out += buf;
        break;
      case 'i':
        snprintf(buf, sizeof buf, "%02d", minute);
        out += buf;
        break;
      case 's':
        snprintf(buf, sizeof buf, "%02d", second);
        out += buf;
        break;
      case '\\':
        if (i + 1 < format.size()) out.push_back(format[++i]);
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

struct LicensesSim::Impl {
  std::vector<std::string> tokens;
  bool modern = true;
  std::string date_format = "Y-m-d";
  std::string time_format = "h:i A";
  int max_results = 500;
  std::vector<Row> rows;
  WorldReader r;

  Json DateObj(const std::string& text, const std::string& where) {
    if (text.empty()) return nullptr;
    Date d;
    if (!ParseDateText(text, false, &d)) {
      r.Fail(where, "expected YYYY-MM-DD");
      return nullptr;
    }
    char iso[48];
    snprintf(iso, sizeof iso, "%04d-%02d-%02d", d.y, d.mo, d.d);
    Json j;
    j["date"] = iso;
    j["formatted"] = PhpDate(date_format, d.y, d.mo, d.d);
    return j;
  }

  Json DateTimeObj(const std::string& text, const std::string& where) {
    if (text.empty()) return nullptr;
    Date d;
    if (!ParseDateText(text, true, &d)) {
      r.Fail(where, "expected YYYY-MM-DD HH:MM:SS");
      return nullptr;
    }
    char iso[64];
    snprintf(iso, sizeof iso, "%04d-%02d-%02d %02d:%02d:%02d", d.y, d.mo, d.d, d.h, d.mi, d.s);
    Json j;
    j["datetime"] = iso;
    j["formatted"] = PhpDate(date_format + " " + time_format, d.y, d.mo, d.d, d.h, d.mi, d.s);
    return j;
  }

  std::map<std::string, std::map<std::string, int64_t>> ids;  // kind → name → id

  Json Named(const Json& in, const std::string& key, const std::string& where, Row* row) {
    std::string name = r.Str(in, key, where);
    if (name.empty()) {
      row->filter[key + "_id"] = "";
      return nullptr;
    }
    auto& kind = ids[key];
    auto it = kind.find(name);
    int64_t id = it == kind.end() ? static_cast<int64_t>(kind.size()) + 1 : it->second;
    kind[name] = id;
    row->filter[key + "_id"] = std::to_string(id);
    Json j;
    j["id"] = id;
    j["name"] = name;
    return j;
  }

  void Build(const Json& w) {
    const Json* list = r.Arr(w, "rows", "licenses");
    if (!list) return;
    int64_t next_id = 1;
    std::string now;
    {
      time_t t = time(nullptr);
      tm parts{};
      gmtime_r(&t, &parts);
      char buf[32];
      strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &parts);
      now = buf;
    }
    for (const auto& in : *list) {
      std::string where = "licenses.rows";
      Row row;
      int64_t id = r.Int(in, "id", where, next_id);
      next_id = std::max(next_id, id + 1);
      std::string name = r.Str(in, "name", where);
      if (name.empty()) r.Fail(where, "name missing");
      std::string created = r.Str(in, "created_at", where, now);
      std::string updated = r.Str(in, "updated_at", where, created);
      int64_t seats = r.Int(in, "seats", where, 1);
      int64_t free_seats = r.Int(in, "free_seats", where, seats);
      std::string cost = r.Str(in, "purchase_cost", where);
      Json& j = row.data;
      j["id"] = id;
      j["name"] = name;
      j["company"] = Named(in, "company", where, &row);
      j["manufacturer"] = Named(in, "manufacturer", where, &row);
      j["product_key"] = r.Str(in, "product_key", where);
      j["order_number"] = r.Str(in, "order_number", where);
      j["purchase_order"] = r.Str(in, "purchase_order", where);
      j["purchase_date"] = DateObj(r.Str(in, "purchase_date", where), where + ".purchase_date");
      if (modern) {
        j["termination_date"] =
            DateObj(r.Str(in, "termination_date", where), where + ".termination_date");
        j["depreciation"] = Named(in, "depreciation", where, &row);
      }
      j["purchase_cost"] = cost.empty() ? Json(nullptr) : Json(cost);
      if (modern) j["purchase_cost_numeric"] = cost.empty() ? Json(nullptr) : Json(cost);
      j["notes"] = r.Str(in, "notes", where);
      j["expiration_date"] =
          DateObj(r.Str(in, "expiration_date", where), where + ".expiration_date");
      j["seats"] = seats;
      j["free_seats_count"] = free_seats;
      if (modern) j["min_amt"] = nullptr;
      j["license_name"] = r.Str(in, "license_name", where);
      j["license_email"] = r.Str(in, "license_email", where);
      if (modern) j["reassignable"] = r.Bool(in, "reassignable", where, true);
      j["maintained"] = r.Bool(in, "maintained", where, false);
      j["supplier"] = Named(in, "supplier", where, &row);
      if (modern) j["category"] = Named(in, "category", where, &row);
      j["created_at"] = DateTimeObj(created, where + ".created_at");
      j["updated_at"] = DateTimeObj(updated, where + ".updated_at");
      if (modern) j["deleted_at"] = nullptr;
      j["user_can_checkout"] = r.Bool(in, "user_can_checkout", where, free_seats > 0);
      if (modern) j["disabled"] = false;
      Json actions;
      for (const char* a : {"checkout", "checkin", "clone", "update", "delete"}) {
        actions[a] = true;
      }
      if (const Json* given = r.Obj(in, "available_actions", where)) {
        for (auto it = given->begin(); it != given->end(); ++it) actions[it.key()] = it.value();
      }
      j["available_actions"] = actions;
      row.created_sort = created;
      row.filter["name"] = name;
      row.filter["license_name"] = j["license_name"];
      row.filter["license_email"] = j["license_email"];
      row.filter["product_key"] = j["product_key"];
      row.filter["order_number"] = j["order_number"];
      row.filter["purchase_order"] = j["purchase_order"];
      row.search_text = ToLower(
          name + "\n" + j["product_key"].get<std::string>() + "\n" + j["notes"].get<std::string>() +
          "\n" + j["order_number"].get<std::string>() + "\n" +
          j["license_name"].get<std::string>() + "\n" + j["license_email"].get<std::string>());
      rows.push_back(std::move(row));
    }
  }

  void Error(HttpResponse& res, int status, const std::string& message) const {
    Json j;
    j["status"] = "error";
    j["message"] = message;
    res.Json(status, j.dump());
  }
};

LicensesSim::LicensesSim() : impl_(std::make_unique<Impl>()) {}
LicensesSim::~LicensesSim() = default;

std::unique_ptr<LicensesSim> LicensesSim::Create(const Json& world, std::string* err) {
  std::unique_ptr<LicensesSim> sim(new LicensesSim());
  Impl& s = *sim->impl_;
  const Json empty = Json::object();
  const Json& w = world.is_object() ? world : empty;
  WorldReader& r = s.r;
  s.tokens = r.StrList(w, "tokens", "licenses");
  std::string token = r.Str(w, "token", "licenses");
  if (!token.empty()) s.tokens.insert(s.tokens.begin(), token);
  if (s.tokens.empty()) s.tokens.push_back(RandomAlnum(40));
  std::string style = r.Str(w, "style", "licenses", "v8");
  if (style != "v4" && style != "v8") r.Fail("licenses.style", "expected v4 or v8");
  s.modern = style == "v8";
  s.date_format = r.Str(w, "date_format", "licenses", "Y-m-d");
  s.time_format = r.Str(w, "time_format", "licenses", "h:i A");
  s.max_results = static_cast<int>(r.Int(w, "max_results", "licenses", 500));
  if (r.Ok()) s.Build(w);
  if (!r.Ok()) {
    *err = r.err;
    return nullptr;
  }
  return sim;
}

std::string LicensesSim::Token() const { return impl_->tokens[0]; }

std::string LicensesSim::ErrorBody(int status) const {
  Json j;
  j["status"] = "error";
  j["message"] =
      status == 401 ? "Unauthorized." : "Simulated failure (" + std::to_string(status) + ")";
  return j.dump();
}

void LicensesSim::Handle(const HttpRequest& req, HttpResponse& res) {
  const Impl& s = *impl_;
  std::string auth = req.Header("Authorization");
  std::string token = StartsWith(auth, "Bearer ") ? TrimSpace(auth.substr(7)) : "";
  if (token.empty() || std::find(s.tokens.begin(), s.tokens.end(), token) == s.tokens.end()) {
    return s.Error(res, 401, "Unauthorized.");
  }
  std::string path = req.path;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path != "/api/v1/licenses" && !StartsWith(path, "/api/v1/licenses/")) {
    Json j;
    j["status"] = "error";
    j["message"] =
        "404 endpoint not found. Please check the API reference at "
        "https://snipe-it.readme.io/reference to find a valid API endpoint.";
    j["payload"] = nullptr;
    return res.Json(404, j.dump());
  }
  if (req.method != "GET" && req.method != "HEAD") {
    return s.Error(res, 405, "Method not allowed.");
  }
  if (path != "/api/v1/licenses") {
    std::string id = path.substr(std::string("/api/v1/licenses/").size());
    for (const auto& row : s.rows) {
      if (std::to_string(row.data["id"].get<int64_t>()) == id)
        return res.Json(200, row.data.dump());
    }
    Json j;
    j["status"] = "error";
    j["messages"] = "License not found";
    j["payload"] = nullptr;
    return res.Json(200, j.dump());
  }
  // Filters.
  std::vector<const Row*> hits;
  std::string search = ToLower(req.Param("search"));
  for (const auto& row : s.rows) {
    bool ok = true;
    for (const auto& [k, v] : row.filter) {
      if (req.HasParam(k) && !req.Param(k).empty() && req.Param(k) != v) ok = false;
    }
    if (!search.empty() && row.search_text.find(search) == std::string::npos) ok = false;
    if (ok) hits.push_back(&row);
  }
  // Sorting: Snipe-IT defaults to created_at, newest first.
  std::string sort = req.Param("sort");
  bool asc = req.Param("order") == "asc";
  static const std::vector<std::string> kSortable = {"id",
                                                     "name",
                                                     "purchase_cost",
                                                     "expiration_date",
                                                     "purchase_order",
                                                     "order_number",
                                                     "notes",
                                                     "purchase_date",
                                                     "product_key",
                                                     "license_name",
                                                     "license_email",
                                                     "free_seats_count",
                                                     "seats",
                                                     "termination_date",
                                                     "created_at",
                                                     "updated_at"};
  if (std::find(kSortable.begin(), kSortable.end(), sort) == kSortable.end()) sort = "created_at";
  std::stable_sort(hits.begin(), hits.end(), [&](const Row* a, const Row* b) {
    const Json& x = a->data.contains(sort) ? a->data[sort] : Json(nullptr);
    const Json& y = b->data.contains(sort) ? b->data[sort] : Json(nullptr);
    return asc ? x < y : y < x;
  });
  int limit = s.max_results;
  int64_t l = std::atoll(req.Param("limit").c_str());
  if (l != 0 && std::llabs(l) <= s.max_results) limit = static_cast<int>(std::llabs(l));
  size_t offset =
      static_cast<size_t>(std::max<int64_t>(0, std::atoll(req.Param("offset").c_str())));
  if (offset > hits.size()) offset = hits.size();
  std::string out = "{\"total\":" + std::to_string(hits.size()) + ",\"rows\":[";
  for (size_t i = offset, n = 0; i < hits.size() && n < static_cast<size_t>(limit); ++i, ++n) {
    if (n) out += ",";
    out += hits[i]->data.dump();
  }
  out += "]}";
  res.Json(200, std::move(out));
}

}  // namespace pillarwell::sim
