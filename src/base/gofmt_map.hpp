// Go's %#v forms the formatter has no kind for: maps with text keys and nil values of a type.
// Kept out of gofmt.hpp, which nearly every file includes; only debug lines use them.
#pragma once

#include <map>
#include <string>

#include "base/gofmt.hpp"

namespace pillarwell::base::gofmt {

// A map with text keys as Go's %#v prints it, keys in order:
// map[string]string{"a":"1", "b":"2"}, map[string][]string{"k":[]string{"v"}}.
template <class V>
Arg StringMap(const std::map<std::string, V>& m) {
  const std::string type = "map[string]" + Arg(V{}).type_name();
  std::string s = type + "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) s += ", ";
    first = false;
    s += Format("%#v:%#v", k, v);
  }
  s += "}";
  return Arg::Custom(s, s, type);
}

// An absent value of `type_name` as %#v prints a nil one: "[]string(nil)".
inline Arg Nil(const std::string& type_name) {
  std::string s = type_name + "(nil)";
  return Arg::Custom(s, s, type_name);
}

}  // namespace pillarwell::base::gofmt
