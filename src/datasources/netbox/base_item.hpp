// The small records every NetBox record is built from: the identity of an object or of a
// nested reference, labelled choice values, VLAN references, the paged-list envelope and
// the items of name and custom-field listings.
//
// A record that includes another derives from it: the included fields appear at the same
// level in JSON, in declaration order, before the record's own fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "datasources/netbox/json_io.hpp"

namespace pillarwell::datasources::netbox {

// Identity of every NetBox object and nested reference.
struct BaseItem {
  uint64_t NetBoxID = 0;                   // "id"
  std::optional<std::string> Name;         // "name" (omitted when empty)
  std::optional<std::string> URL;          // "url" (omitted when empty); absolute API URL
  std::optional<std::string> Display;      // "display" (omitted when empty)
  std::optional<std::string> DisplayName;  // "display_name" (omitted when empty)
  std::optional<std::string> Slug;         // "slug" (omitted when empty)
};

// A NetBox choice value. Also read from a bare string (the value) and from a numeric value,
// which older NetBox releases send, as its decimal text.
struct LabeledString {
  std::string Label;  // "label"
  std::string Value;  // "value"
};

// A numeric choice value (address families 4 and 6). Also read from a bare number.
struct NumberedValue {
  std::string Label;   // "label"
  uint64_t Value = 0;  // "value"
};

struct VlanId : BaseItem {
  uint64_t VlanID = 0;  // "vid"
};

// The paged-list envelope; "previous" is ignored.
struct BaseSearchResult {
  uint64_t Count = 0;               // "count"
  std::optional<std::string> Next;  // "next": absolute URL of the next page
};

// An item of a name listing. Type is set by the listing: 1 device, 2 virtual machine.
struct CondensedItem : BaseItem {
  uint8_t Type = 0;  // "item_type" (omitted when zero)
};

// An item read for its custom fields.
struct CustomFieldItem : CondensedItem {
  std::optional<DynMap> CustomFields;  // "custom_fields" (omitted when empty)
};

// A list envelope: the items of one page ("results").
template <class T>
struct SearchResult : BaseSearchResult {
  List<T> Results;
};

using CondensedSearchResult = SearchResult<CondensedItem>;
using CustomFieldSearchResult = SearchResult<CustomFieldItem>;

inline constexpr uint8_t kTypeServer = 1;
inline constexpr uint8_t kTypeVm = 2;

// One entry per result: DisplayName, else Display, else Name, else Slug, else "".
std::vector<std::string> GetNameList(const CondensedSearchResult* r);
// The NetBoxID of each result.
std::vector<uint64_t> GetIdList(const CondensedSearchResult* r);

errs::Error FromJson(const Json& j, BaseItem& out);
errs::Error FromJson(const Json& j, LabeledString& out);
errs::Error FromJson(const Json& j, NumberedValue& out);
errs::Error FromJson(const Json& j, VlanId& out);
errs::Error FromJson(const Json& j, BaseSearchResult& out);
errs::Error FromJson(const Json& j, CondensedItem& out);
errs::Error FromJson(const Json& j, CustomFieldItem& out);

template <class T>
errs::Error FromJson(const Json& j, SearchResult<T>& out) {
  if (auto e = FromJson(j, static_cast<BaseSearchResult&>(out))) return e;
  jsonio::Reader r(j, "SearchResult");
  r.Vec("results", out.Results);
  return r.Err();
}

// Reads the fields of BaseItem from an object reader (for records that include it).
void ReadFields(jsonio::Reader& r, BaseItem& out);
// Writes the members of BaseItem into the open object.
void WriteFields(base::gojson::Writer& w, const BaseItem& v);

void WriteJson(base::gojson::Writer& w, const BaseItem& v);
void WriteJson(base::gojson::Writer& w, const LabeledString& v);
void WriteJson(base::gojson::Writer& w, const NumberedValue& v);
void WriteJson(base::gojson::Writer& w, const VlanId& v);
void WriteJson(base::gojson::Writer& w, const CondensedItem& v);
void WriteJson(base::gojson::Writer& w, const CustomFieldItem& v);

// Renders any record with a WriteJson overload to its JSON text.
template <class T>
std::string ToJson(const T& v) {
  base::gojson::Writer w;
  WriteJson(w, v);
  return w.Take();
}

}  // namespace pillarwell::datasources::netbox
