// WorldReader: typed, exception-free access to the world file. The first problem found is
// kept in `err` (with the path of the value) and later reads return defaults.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util.hpp"

namespace pillarwell::sim {

class WorldReader {
 public:
  std::string err;
  bool Ok() const { return err.empty(); }
  void Fail(const std::string& where, const std::string& what) {
    if (err.empty()) err = where + ": " + what;
  }

  // A member that is absent or null yields `def`; a member of another type is an error.
  std::string Str(const Json& obj, const std::string& key, const std::string& where,
                  const std::string& def = "") {
    const Json* v = Get(obj, key);
    if (!v) return def;
    if (!v->is_string()) {
      Fail(where + "." + key, "expected a string");
      return def;
    }
    return v->get<std::string>();
  }
  int64_t Int(const Json& obj, const std::string& key, const std::string& where, int64_t def = 0) {
    const Json* v = Get(obj, key);
    if (!v) return def;
    if (!v->is_number_integer()) {
      Fail(where + "." + key, "expected an integer");
      return def;
    }
    return v->get<int64_t>();
  }
  double Num(const Json& obj, const std::string& key, const std::string& where, double def = 0) {
    const Json* v = Get(obj, key);
    if (!v) return def;
    if (!v->is_number()) {
      Fail(where + "." + key, "expected a number");
      return def;
    }
    return v->get<double>();
  }
  bool Bool(const Json& obj, const std::string& key, const std::string& where, bool def = false) {
    const Json* v = Get(obj, key);
    if (!v) return def;
    if (!v->is_boolean()) {
      Fail(where + "." + key, "expected a boolean");
      return def;
    }
    return v->get<bool>();
  }
  // Seconds; a number or Go duration text ("1h", "90s").
  int64_t Duration(const Json& obj, const std::string& key, const std::string& where,
                   int64_t def = 0) {
    const Json* v = Get(obj, key);
    if (!v) return def;
    int64_t s = 0;
    if (!ParseDuration(*v, &s)) {
      Fail(where + "." + key, "expected a duration");
      return def;
    }
    return s;
  }
  std::vector<std::string> StrList(const Json& obj, const std::string& key,
                                   const std::string& where) {
    std::vector<std::string> out;
    const Json* v = Get(obj, key);
    if (!v) return out;
    if (v->is_string()) {
      out.push_back(v->get<std::string>());
      return out;
    }
    if (!v->is_array()) {
      Fail(where + "." + key, "expected a list of strings");
      return out;
    }
    for (const auto& e : *v) {
      if (!e.is_string()) {
        Fail(where + "." + key, "expected a list of strings");
        return {};
      }
      out.push_back(e.get<std::string>());
    }
    return out;
  }
  // The member when it is an object (nullptr when absent/null; error when another type).
  const Json* Obj(const Json& obj, const std::string& key, const std::string& where) {
    const Json* v = Get(obj, key);
    if (!v) return nullptr;
    if (!v->is_object()) {
      Fail(where + "." + key, "expected an object");
      return nullptr;
    }
    return v;
  }
  const Json* Arr(const Json& obj, const std::string& key, const std::string& where) {
    const Json* v = Get(obj, key);
    if (!v) return nullptr;
    if (!v->is_array()) {
      Fail(where + "." + key, "expected a list");
      return nullptr;
    }
    return v;
  }
  static const Json* Get(const Json& obj, const std::string& key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
  }
};

}  // namespace pillarwell::sim
