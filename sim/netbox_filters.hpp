// Filters of the NetBox simulator's list endpoints: which objects of a table the query of a
// list request selects, with NetBox's lookups (`name__ic`, `id__gte`, `tag__n`, ...), custom
// field filters (`cf_<name>`), network filters of prefixes and addresses, `q`, and
// NetBox's 400 answers to invalid values. Pure functions over the world's records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "http_server.hpp"
#include "netbox_world.hpp"

namespace pillarwell::sim::netbox {

// Query values as NetBox reads them: "true"/"1"/"false"/"0" (any case); a whole decimal
// integer. False when `v` is not one.
bool ParseBoolParam(const std::string& v, bool* out);
bool ParseInt(const std::string& v, int64_t* out);

// Applies one filter parameter (all its values) of a list of `t` to the object `o`. False
// when `o` is filtered out; an invalid value also sets `bad`: the parameter, or for an
// unknown choice or reference "<parameter>\x1f<value>". Unknown parameters and lookups
// match everything (NetBox ignores them).
bool Matches(const World& world, const Table& t, const NbObj& o, const std::string& param,
             const std::vector<std::string>& values, std::string* bad);

struct Selection {
  std::vector<size_t> hits;  // indexes into t.objs, in table order
  Json error;                // null, or NetBox's 400 body naming the invalid filter
};

// The objects of `t` that every filter of `query` selects. The paging, ordering and
// field parameters are left to the caller. Indexed exact filters seed the candidates.
Selection Select(const World& world, const Table& t, const QueryParams& query);

}  // namespace pillarwell::sim::netbox
