// ResolverTable: the built-in DNS resolvers used when a site names none of its own.
//
// Keyed by NetBox site ID, then by whether the host address is private-use, then by IP
// version. The shipped defaults (ResolverTable::Default) cover site IDs 1 and 3 with the
// same lists:
//   private IPv4  192.0.2.10, 192.0.2.11       (documentation range: replace in production)
//   public IPv4   9.9.9.9, 149.112.112.112     (Quad9)
//   IPv6 (both)   2620:fe::fe, 2620:fe::9      (Quad9)
// The table is a setting of the NetBox client (Client::Resolvers); it is read-only once the
// client is set up.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace pillarwell::datasources::netbox {

struct ResolverTable {
  // site ID -> private? -> IP version (4 or 6) -> resolver address texts
  std::map<uint64_t, std::map<bool, std::map<uint64_t, std::vector<std::string>>>> Sites;

  // The list for the key; empty when any part of the key is not in the table.
  std::vector<std::string> Lookup(uint64_t site_id, bool is_private, uint64_t family) const;

  static ResolverTable Default();
};

}  // namespace pillarwell::datasources::netbox
