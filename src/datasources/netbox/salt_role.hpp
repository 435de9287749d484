// SaltRole: the custom-field definition of "salt_roles" (read only, never rendered). Its
// choices are the known role names. NetBox up to 3.5 lists them inline ("choices"); from
// 3.6 on the definition names a choice set ("choice_set"), whose "extra_choices" are
// [value, label] pairs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "datasources/netbox/base_item.hpp"

namespace pillarwell::datasources::netbox {

struct SaltRole : BaseItem {
  std::vector<std::string> ContentTypes;  // "content_types" (NetBox 4: "object_types")
  LabeledString Type;                     // "type"
  std::string Label;                      // "label"
  std::string Desc;                       // "description"
  bool IsRequired = false;                // "required"
  LabeledString FilterLogic;              // "filter_logic"
  std::vector<std::string> Defaults;      // "default" (omitted when empty)
  uint64_t Weight = 0;                    // "weight"
  std::optional<int64_t> Min;             // "validation_minimum"
  std::optional<int64_t> Max;             // "validation_maximum"
  std::string Regex;                      // "validation_regex"
  std::vector<std::string> Choices;       // "choices"
  std::optional<BaseItem> ChoiceSet;      // "choice_set"
};

// A custom-field choice set ("/extras/custom-field-choice-sets/").
struct ChoiceSet : BaseItem {
  // The values of "extra_choices" ([value, label] pairs; a bare string is its own value).
  std::vector<std::string> Choices;
};

// Fields that only describe the definition are read leniently (a value of an unexpected
// form is skipped); "choices" must be a list of strings.
// The list envelopes of these records.
using RoleSearchResult = SearchResult<SaltRole>;

errs::Error FromJson(const Json& j, SaltRole& out);
errs::Error FromJson(const Json& j, ChoiceSet& out);

}  // namespace pillarwell::datasources::netbox
