/*
 * Reads the small NetBox records from JSON and writes them back. ReadFields and WriteFields handle
 * the shared identity members, so a record that derives from BaseItem calls them first and then
 * adds its own members at the same level. The readers leave problems in the Reader and return them
 * at the end through Err(), so a record counts as read only when that error is null. Two list
 * helpers turn a listing into plain names or ids.
 */
#include "datasources/netbox/base_item.hpp"

#include "base/gojson.hpp"

namespace pillarwell::datasources::netbox {

using base::gojson::Writer;
using jsonio::Reader;

void ReadFields(Reader& r, BaseItem& out) {
  r.Uint("id", out.NetBoxID);
  r.OptStr("name", out.Name);
  r.OptStr("url", out.URL);
  r.OptStr("display", out.Display);
  r.OptStr("display_name", out.DisplayName);
  r.OptStr("slug", out.Slug);
}

// Needs an object already opened by the caller and leaves it open, so that VlanId can put "vid"
// beside "id". The id is written even when it is 0.
void WriteFields(Writer& w, const BaseItem& v) {
  w.Key("id").Uint(v.NetBoxID);
  jsonio::OptStrOmit(w, "name", v.Name);
  jsonio::OptStrOmit(w, "url", v.URL);
  jsonio::OptStrOmit(w, "display", v.Display);
  jsonio::OptStrOmit(w, "display_name", v.DisplayName);
  jsonio::OptStrOmit(w, "slug", v.Slug);
}

errs::Error FromJson(const Json& j, BaseItem& out) {
  // Tags of old NetBox releases are bare names.
  if (j.is_string()) {
    // Only Name is filled here; NetBoxID keeps its earlier value, 0 in a fresh record.
    out.Name = j.get<std::string>();
    return nullptr;
  }
  Reader r(j, "BaseItem");
  ReadFields(r, out);
  return r.Err();
}

errs::Error FromJson(const Json& j, LabeledString& out) {
  if (j.is_string()) {
    out.Value = j.get<std::string>();
    return nullptr;
  }
  Reader r(j, "LabeledString");
  // The type is tested first because Value is text: a JSON number 4 is stored as "4", while
  // anything else goes through the string read.
  if (const Json* v = r.Get("value"); v && v->is_number()) {
    out.Value = base::gojson::Dump(*v);
  } else {
    r.Str("value", out.Value);
  }
  r.Str("label", out.Label);
  return r.Err();
}

errs::Error FromJson(const Json& j, NumberedValue& out) {
  // A bare 4 sets Value to 4 and leaves Label untouched.
  if (j.is_number()) return jsonio::ToUint(j, out.Value, "NumberedValue", "value");
  Reader r(j, "NumberedValue");
  r.Uint("value", out.Value);
  r.Str("label", out.Label);
  return r.Err();
}

errs::Error FromJson(const Json& j, VlanId& out) {
  Reader r(j, "VlanId");
  ReadFields(r, out);
  r.Uint("vid", out.VlanID);
  return r.Err();
}

namespace {
void ReadEnvelope(Reader& r, BaseSearchResult& out) {
  r.Uint("count", out.Count);
  r.OptStr("next", out.Next);
}
}  // namespace

errs::Error FromJson(const Json& j, BaseSearchResult& out) {
  Reader r(j, "BaseSearchResult");
  ReadEnvelope(r, out);
  return r.Err();
}

errs::Error FromJson(const Json& j, CondensedItem& out) {
  Reader r(j, "CondensedItem");
  ReadFields(r, out);
  // Read into a wide integer so that the range can be checked before narrowing. With 300 the error
  // is set, yet the cast still stores 44, so the record must not be used after an error.
  uint64_t t = 0;
  r.Uint("item_type", t);
  if (t > 255) {
    r.SetErr(
        jsonio::TypeError("CondensedItem", "item_type", "8-bit unsigned", *r.Get("item_type")));
  }
  out.Type = static_cast<uint8_t>(t);
  return r.Err();
}

errs::Error FromJson(const Json& j, CustomFieldItem& out) {
  // The cast selects the CondensedItem overload; without it this function would call itself
  // without end.
  if (auto e = FromJson(j, static_cast<CondensedItem&>(out))) return e;
  Reader r(j, "CustomFieldItem");
  r.Map("custom_fields", out.CustomFields);
  return r.Err();
}

// Keeps the order and length of the results, so entry i belongs to entry i of GetIdList. The tests
// ask whether a field is present, not whether it has text.
std::vector<std::string> GetNameList(const CondensedSearchResult* r) {
  std::vector<std::string> out;
  if (r == nullptr || !r->Results) return out;
  out.reserve(r->Results->size());
  for (const auto& it : *r->Results) {
    if (it.DisplayName) {
      out.push_back(*it.DisplayName);
    } else if (it.Display) {
      out.push_back(*it.Display);
    } else if (it.Name) {
      out.push_back(*it.Name);
    } else if (it.Slug) {
      out.push_back(*it.Slug);
    } else {
      out.emplace_back();
    }
  }
  return out;
}

std::vector<uint64_t> GetIdList(const CondensedSearchResult* r) {
  std::vector<uint64_t> out;
  if (r == nullptr || !r->Results) return out;
  for (const auto& it : *r->Results) out.push_back(it.NetBoxID);
  return out;
}

void WriteJson(Writer& w, const BaseItem& v) {
  w.BeginObject();
  WriteFields(w, v);
  w.EndObject();
}

void WriteJson(Writer& w, const LabeledString& v) {
  w.BeginObject().Key("label").String(v.Label).Key("value").String(v.Value).EndObject();
}

void WriteJson(Writer& w, const NumberedValue& v) {
  w.BeginObject().Key("label").String(v.Label).Key("value").Uint(v.Value).EndObject();
}

void WriteJson(Writer& w, const VlanId& v) {
  w.BeginObject();
  WriteFields(w, v);
  w.Key("vid").Uint(v.VlanID);
  w.EndObject();
}

void WriteJson(Writer& w, const CondensedItem& v) {
  w.BeginObject();
  WriteFields(w, v);
  if (v.Type != 0) w.Key("item_type").Uint(v.Type);
  w.EndObject();
}

void WriteJson(Writer& w, const CustomFieldItem& v) {
  w.BeginObject();
  WriteFields(w, v);
  if (v.Type != 0) w.Key("item_type").Uint(v.Type);
  jsonio::MapOmit(w, "custom_fields", v.CustomFields);
  w.EndObject();
}

}  // namespace pillarwell::datasources::netbox
