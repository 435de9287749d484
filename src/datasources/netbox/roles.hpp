// Role names are dotted paths: web.frontend.nginx has the parents web and web.frontend.
// These functions explode, de-duplicate and sort role lists (by byte value).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace pillarwell::datasources::netbox {

// Every prefix of the dot-separated pieces: "a.b.c" gives a, a.b, a.b.c (empty pieces
// stay: "a..b" gives a, a., a..b).
std::vector<std::string> splitParentRoles(const std::string& role);
// Removes duplicates and sorts ascending by byte value.
std::vector<std::string> dedupeSortRoles(std::vector<std::string> roles);
// Concatenates the lists and sorts the result; an empty input gives an absent list.
std::optional<std::vector<std::string>> flattenRoles(
    const std::vector<std::vector<std::string>>& lists);
// The de-duplicated, sorted union of the parent explosions of all names; an empty or absent
// input gives an absent list.
std::optional<std::vector<std::string>> explodeDedupeRoles(
    const std::optional<std::vector<std::string>>& roles);

}  // namespace pillarwell::datasources::netbox
