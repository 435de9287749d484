// Conversions between Config and the four file syntaxes, and the JSON form used for the
// merge over the defaults.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "conf/config.hpp"
#include "errs/error.hpp"
#include "errs/result.hpp"

namespace pillarwell::conf {

// `c` in the JSON form of the merge: keys marked omit-when-empty are left out when their
// value is absent, empty, zero or false (a value held as optional only when absent); the
// other keys are always written, an absent record as null.
nlohmann::json ToJson(const Config& c);

// Reads `j` into `c` over its current values (see TreeReader for the rules).
errs::Error MergeJson(Config& c, const nlohmann::json& j);

// Readers of one syntax each, into `c` (normally a new, empty record). They never throw;
// any failure of the syntax or of a value's kind is returned.
errs::Error ReadJsonText(std::string_view text, Config& c);
errs::Error ReadTomlText(std::string_view text, Config& c);
errs::Error ReadYamlText(std::string_view text, Config& c);
errs::Error ReadXmlText(std::string_view text, Config& c);

// Parses a JSON text, refusing nesting deeper than `max_depth`. Never throws.
errs::Result<nlohmann::json> ParseJsonLimited(std::string_view text, int max_depth);

// A deterministic text of `c` (the JSON form with sorted keys, secrets included): equal
// texts mean equal configurations.
std::string CanonicalJson(const Config& c);

}  // namespace pillarwell::conf
