#include "netbox_filters.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <utility>

#include "net.hpp"

namespace pillarwell::sim::netbox {
namespace {

std::string Lower(const std::string& s) { return ToLower(s); }

bool StrLookup(const std::string& lookup, const std::string& have, const std::string& want) {
  if (lookup.empty() || lookup == "n") return have == want;
  std::string h = Lower(have), w = Lower(want);
  if (lookup == "ic" || lookup == "nic") return h.find(w) != std::string::npos;
  if (lookup == "ie" || lookup == "nie") return h == w;
  if (lookup == "isw" || lookup == "nisw") return StartsWith(h, w);
  if (lookup == "iew" || lookup == "niew") return EndsWith(h, w);
  return false;
}

bool NegatedLookup(const std::string& lookup) {
  return lookup == "n" || lookup == "nic" || lookup == "nie" || lookup == "nisw" ||
         lookup == "niew";
}

const std::set<std::string> kStrLookups = {"n",   "ic",   "nic", "ie",   "nie",
                                           "isw", "nisw", "iew", "niew", "empty"};
const std::set<std::string> kIntLookups = {"n", "gt", "gte", "lt", "lte"};

}  // namespace

bool ParseBoolParam(const std::string& v, bool* out) {
  std::string l = ToLower(v);
  if (l == "true" || l == "1") {
    *out = true;
    return true;
  }
  if (l == "false" || l == "0") {
    *out = false;
    return true;
  }
  return false;
}

bool ParseInt(const std::string& v, int64_t* out) {
  if (v.empty()) return false;
  char* end = nullptr;
  long long n = strtoll(v.c_str(), &end, 10);
  if (*end != '\0') return false;
  *out = n;
  return true;
}

bool Matches(const World& world, const Table& t, const NbObj& o, const std::string& param,
             const std::vector<std::string>& values, std::string* bad) {
  // Custom fields.
  if (StartsWith(param, "cf_")) {
    std::string name = param.substr(3);
    const CfDef* def = nullptr;
    for (const auto& c : world.cfs) {
      if (c.name == name) def = &c;
    }
    if (!def || !o.cf.contains(name) || def->filter_logic == "disabled") return true;
    const Json& v = o.cf[name];
    for (const auto& want : values) {
      if (want == "null" && v.is_null()) return true;
      if (v.is_null()) continue;
      if (def->type == "multiselect") {
        for (const auto& e : v) {
          if (e.is_string() && e.get<std::string>() == want) return true;
        }
      } else if (def->type == "boolean") {
        bool b;
        if (ParseBoolParam(want, &b) && v.is_boolean() && v.get<bool>() == b) return true;
      } else if (v.is_string()) {
        const std::string have = v.get<std::string>();
        bool loose = def->filter_logic == "loose" &&
                     (def->type == "text" || def->type == "longtext" || def->type == "url");
        if (loose ? Lower(have).find(Lower(want)) != std::string::npos : have == want) return true;
      } else if (v.is_number()) {
        char* end = nullptr;
        double d = strtod(want.c_str(), &end);
        if (*end == '\0' && d == v.get<double>()) return true;
      }
    }
    return false;
  }
  // Network filters of prefixes and addresses.
  if (t.search_ipnet) {
    if (param == "family") {
      for (const auto& v : values) {
        if (v == std::to_string(o.net->family)) return true;
      }
      return false;
    }
    if (param == "mask_length") {
      for (const auto& v : values) {
        if (v == std::to_string(o.net->len)) return true;
      }
      return false;
    }
    if (t.path == "ipam/prefixes" && (param == "prefix" || param == "contains" ||
                                      param == "within" || param == "within_include")) {
      for (const auto& v : values) {
        auto q = ParseIpNet(v);
        if (!q) continue;  // NetBox answers an empty list for unparsable values
        if (param == "prefix") {
          if (v.find('/') != std::string::npos && o.net->SameNetwork(q->Network())) return true;
        } else if (param == "contains") {
          if (o.net->Contains(v.find('/') == std::string::npos ? *q : q->Network())) return true;
        } else if (param == "within") {
          if (q->Contains(*o.net) && q->len < o.net->len) return true;
        } else if (q->Contains(*o.net)) {
          return true;
        }
      }
      return false;
    }
    if (t.path == "ipam/ip-addresses" && (param == "address" || param == "parent")) {
      for (const auto& v : values) {
        auto q = ParseIpNet(v);
        if (!q) continue;
        if (param == "parent") {
          IpNet host = *o.net;
          host.len = host.Bits();
          if (q->Network().Contains(host)) return true;
        } else if (o.net->addr == q->addr && o.net->family == q->family &&
                   (v.find('/') == std::string::npos || o.net->len == q->len)) {
          return true;
        }
      }
      return false;
    }
  }
  if (param == "q") {
    for (const auto& v : values) {
      std::string w = Lower(v);
      for (const char* k : {"name", "serial", "description", "slug", "model", "dns_name"}) {
        auto it = o.attrs.find(k);
        if (it == o.attrs.end()) continue;
        for (const auto& have : it->second) {
          if (Lower(have).find(w) != std::string::npos) return true;
        }
      }
      if (o.net && Lower(o.net->Text()).find(w) != std::string::npos) return true;
    }
    return false;
  }
  // Lookup suffix.
  std::string base = param, lookup;
  size_t dunder = param.rfind("__");
  if (dunder != std::string::npos) {
    base = param.substr(0, dunder);
    lookup = param.substr(dunder + 2);
  }
  auto spec_it = t.filters.find(base);
  if (spec_it == t.filters.end()) return true;  // unknown filters are ignored
  const FilterSpec& spec = spec_it->second;
  auto attr_it = o.attrs.find(base);
  static const std::vector<std::string> kNone;
  const std::vector<std::string>& have = attr_it == o.attrs.end() ? kNone : attr_it->second;
  switch (spec.kind) {
    case FKind::kString: {
      if (!lookup.empty() && !kStrLookups.count(lookup)) return true;
      if (lookup == "empty") {
        bool want;
        if (!ParseBoolParam(values[0], &want)) {
          *bad = param;
          return false;
        }
        bool empty = have.empty() || have[0].empty() || have[0] == "null";
        return empty == want;
      }
      bool neg = NegatedLookup(lookup);
      for (const auto& v : values) {
        for (const auto& h : have) {
          if (StrLookup(lookup, h, v)) return !neg;
        }
      }
      return neg;
    }
    case FKind::kInt: {
      if (!lookup.empty() && !kIntLookups.count(lookup)) return true;
      for (const auto& v : values) {
        int64_t want;
        if (!ParseInt(v, &want)) {
          *bad = param;
          return false;
        }
      }
      bool neg = lookup == "n";
      for (const auto& v : values) {
        int64_t want = 0, h = 0;
        ParseInt(v, &want);
        for (const auto& hs : have) {
          if (!ParseInt(hs, &h)) continue;
          bool m = lookup.empty() || lookup == "n" ? h == want
                   : lookup == "gt"                ? h > want
                   : lookup == "gte"               ? h >= want
                   : lookup == "lt"                ? h < want
                                                   : h <= want;
          if (m) return !neg;
        }
      }
      return neg;
    }
    case FKind::kBool: {
      bool want;
      if (!ParseBoolParam(values.back(), &want)) {
        *bad = param;
        return false;
      }
      return !have.empty() && have[0] == (want ? "true" : "false");
    }
    case FKind::kChoice:
    case FKind::kFk: {
      if (!lookup.empty() && lookup != "n") return true;
      for (const auto& v : values) {
        if (v == "null") continue;
        bool valid;
        if (spec.kind == FKind::kChoice) {
          valid = std::find(spec.choices.begin(), spec.choices.end(), v) != spec.choices.end();
        } else {
          auto ref = world.tables.find(spec.table);
          valid = ref != world.tables.end() && ref->second.index.count(spec.key) &&
                  ref->second.index.at(spec.key).count(v);
        }
        if (!valid) {
          *bad = param + "\x1f" + v;
          return false;
        }
      }
      bool neg = lookup == "n";
      for (const auto& v : values) {
        if (std::find(have.begin(), have.end(), v) != have.end()) return !neg;
      }
      return neg;
    }
  }
  return true;
}

Selection Select(const World& world, const Table& t, const QueryParams& query) {
  static const std::set<std::string> kReserved = {"limit",  "offset", "brief",   "ordering",
                                                  "format", "fields", "exclude", "omit"};
  Selection sel;
  // Group the filters.
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;
  for (const auto& [key, v] : query) {
    const std::string& k = key;
    if (kReserved.count(k)) continue;
    auto it =
        std::find_if(filters.begin(), filters.end(), [&](const auto& f) { return f.first == k; });
    if (it == filters.end()) {
      filters.push_back({k, {v}});
    } else {
      it->second.push_back(v);
    }
  }
  // Seed the candidates from an exact, indexed filter when there is one.
  std::vector<size_t> candidates;
  bool seeded = false;
  for (const auto& [k, vals] : filters) {
    auto spec = t.filters.find(k);
    if (spec == t.filters.end() || spec->second.kind == FKind::kBool) continue;
    auto idx = t.index.find(k);
    if (idx == t.index.end()) continue;
    std::set<size_t> seen;
    for (const auto& v : vals) {
      auto hit = idx->second.find(v);
      if (hit == idx->second.end()) continue;
      seen.insert(hit->second.begin(), hit->second.end());
    }
    candidates.assign(seen.begin(), seen.end());
    seeded = true;
    break;
  }
  if (!seeded) {
    candidates.resize(t.objs.size());
    for (size_t i = 0; i < candidates.size(); ++i) candidates[i] = i;
  }
  // Validate every filter once (against the first object or an empty one).
  {
    static const NbObj kEmpty;
    for (const auto& [k, vals] : filters) {
      std::string bad;
      Matches(world, t, t.objs.empty() ? kEmpty : t.objs[0], k, vals, &bad);
      if (!bad.empty()) {
        size_t sep = bad.find('\x1f');
        Json err = Json::object();
        if (sep == std::string::npos) {
          err[bad] = Json::array({"Enter a valid value."});
        } else {
          err[bad.substr(0, sep)] = Json::array({"Select a valid choice. " + bad.substr(sep + 1) +
                                                 " is not one of the available choices."});
        }
        sel.error = std::move(err);
        return sel;
      }
    }
  }
  for (size_t i : candidates) {
    bool ok = true;
    std::string bad;
    for (const auto& [k, vals] : filters) {
      if (!Matches(world, t, t.objs[i], k, vals, &bad)) {
        ok = false;
        break;
      }
    }
    if (ok) sel.hits.push_back(i);
  }
  return sel;
}

}  // namespace pillarwell::sim::netbox
