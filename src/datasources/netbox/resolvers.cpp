/*
 * Serves resolver addresses from three nested maps. Default fills them with built-in lists, and
 * Lookup descends one level per key part, returning a copy of the list it reaches.
 */
#include "datasources/netbox/resolvers.hpp"

namespace pillarwell::datasources::netbox {

std::vector<std::string> ResolverTable::Lookup(uint64_t site_id, bool is_private,
                                               uint64_t family) const {
  // Uses find at each level, since operator[] would insert missing keys and cannot run in a const
  // method. With the default table, site 2 already stops here with an empty list.
  auto s = Sites.find(site_id);
  if (s == Sites.end()) return {};
  auto p = s->second.find(is_private);
  if (p == s->second.end()) return {};
  auto f = p->second.find(family);
  if (f == p->second.end()) return {};
  return f->second;
}

ResolverTable ResolverTable::Default() {
  const std::vector<std::string> private4 = {"192.0.2.10", "192.0.2.11"};
  const std::vector<std::string> public4 = {"9.9.9.9", "149.112.112.112"};
  const std::vector<std::string> v6 = {"2620:fe::fe", "2620:fe::9"};
  ResolverTable t;
  for (uint64_t site : {uint64_t{1}, uint64_t{3}}) {
    t.Sites[site][true] = {{4, private4}, {6, v6}};
    t.Sites[site][false] = {{4, public4}, {6, v6}};
  }
  return t;
}

}  // namespace pillarwell::datasources::netbox
