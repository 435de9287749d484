// ParseJson: reads a JSON document that came from outside (an answer of NetBox, Vault or
// the license service) without throwing and with bounded nesting.
//
// nlohmann parses and destroys documents of any depth without recursion, but copying a
// value, dumping it, our writer and our record readers recurse once per level: a body of a
// few megabytes of "[[[[..." overflowed the stack of whoever touched it. A document is
// therefore refused before it is parsed when it nests deeper than the limit.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "errs/error.hpp"
#include "errs/result.hpp"

namespace pillarwell::base {

// Far above any document the services send (a NetBox device with config context nests
// about ten levels), far below what a thread's stack takes.
inline constexpr int kMaxJsonDepth = 512;

// True when a container of `text` opens more than `max_depth` levels deep. Counts the
// brackets outside strings only; a text that is not JSON may give either answer.
bool JsonNestsDeeperThan(std::string_view text, int max_depth);

// The document, or an error: "invalid JSON: <parser's reason>", or "invalid JSON: nested
// deeper than <max_depth> levels". Never throws.
errs::Result<nlohmann::json> ParseJson(std::string_view text, int max_depth = kMaxJsonDepth);

}  // namespace pillarwell::base
