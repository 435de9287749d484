// Bounds on the work one query may cause in NetBox. A query is one call of a Client query
// operation, or the steps of one QueryScope (a lookup, its completion and tenant); the socket
// commands run one or two of them each. Without these bounds a single request naming
// thousands of roles, or a filter selecting a large estate, could make the daemon send tens
// of thousands of NetBox requests at once and hold every answer in memory.
#pragma once

#include <cstddef>

#include "errs/error.hpp"

namespace pillarwell::datasources::netbox {

// The most prefixes a prefix listing may hold to be used for later lookups (a larger one
// answers only the lookups that waited for it).
inline constexpr size_t kMaxListedPrefixes = 20000;

struct QueryLimits {
  // NetBox requests one query may send (pages, nested objects and population included).
  // A query that needs more fails with ErrRequestLimit.
  size_t max_requests = 20000;
  // Requests of one query in flight at once; the others wait for a free slot.
  size_t max_in_flight = 32;
  // Role names one role-map query may search, counted after de-duplication and, when
  // parent roles are added, after adding them. More fail with ErrTooManyRoles.
  size_t max_roles = 1000;
  // Bytes of one role name (NetBox keeps choice values to 100 characters).
  size_t max_role_length = 256;
  // Role names sent in one role search request (the custom-field filter repeated), and
  // the bytes of those names together; a longer list goes out in several requests.
  size_t roles_per_request = 50;
  size_t role_bytes_per_request = 2048;
};

// A query needed more NetBox requests than QueryLimits::max_requests.
extern const errs::Error ErrRequestLimit;
// A role-map query named more roles than QueryLimits::max_roles, or a role name longer
// than QueryLimits::max_role_length.
extern const errs::Error ErrTooManyRoles;
// NetBox answered with a link ("next", or an object's "url") to another server than the
// configured one; the token is never sent there.
extern const errs::Error ErrForeignLink;

}  // namespace pillarwell::datasources::netbox
