/*
 * Turns dotted role names into sorted lists, with or without their parents. splitParentRoles
 * yields the prefixes of one name, and explodeDedupeRoles feeds them into a RoleSet, whose ordered
 * set both sorts and drops duplicates. flattenRoles only joins and sorts, so a name found in two
 * lists appears twice.
 */
#include "datasources/netbox/roles.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <shared_mutex>

namespace pillarwell::datasources::netbox {
namespace {

// The merged role set, guarded by a reader/writer lock so that explosions may be merged
// from several threads.
class RoleSet {
 public:
  void Add(const std::string& role) {
    std::unique_lock lock(mu_);
    roles_.insert(role);
  }
  std::vector<std::string> Sorted() const {
    std::shared_lock lock(mu_);
    return {roles_.begin(), roles_.end()};
  }

 private:
  mutable std::shared_mutex mu_;
  std::set<std::string> roles_;
};

}  // namespace

std::vector<std::string> splitParentRoles(const std::string& role) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    auto dot = role.find('.', pos);
    if (dot == std::string::npos) break;
    // The prefix starts at 0, not at pos, so each piece carries its ancestors: "a.b.c" yields a,
    // then a.b, and the push after the loop adds the full name.
    out.push_back(role.substr(0, dot));
    pos = dot + 1;
  }
  out.push_back(role);
  return out;
}

std::vector<std::string> dedupeSortRoles(std::vector<std::string> roles) {
  std::sort(roles.begin(), roles.end());
  // std::unique removes only adjacent equals, so the sort has to come first.
  roles.erase(std::unique(roles.begin(), roles.end()), roles.end());
  return roles;
}

std::optional<std::vector<std::string>> flattenRoles(
    const std::vector<std::vector<std::string>>& lists) {
  std::vector<std::string> out;
  for (const auto& l : lists) out.insert(out.end(), l.begin(), l.end());
  if (out.empty()) return std::nullopt;
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::vector<std::string>> explodeDedupeRoles(
    const std::optional<std::vector<std::string>>& roles) {
  if (!roles || roles->empty()) return std::nullopt;
  RoleSet set;
  for (const auto& r : *roles) {
    for (const auto& p : splitParentRoles(r)) set.Add(p);
  }
  return set.Sorted();
}

}  // namespace pillarwell::datasources::netbox
