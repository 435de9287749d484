// Random (version 4) UUIDs in their 36-character lower-case form.
#pragma once

#include <string>

namespace pillarwell::logging {

std::string NewUUIDv4();

}  // namespace pillarwell::logging
