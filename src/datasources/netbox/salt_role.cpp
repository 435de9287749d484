/*
 * Reads the role custom-field definition and its choice set from JSON. In SaltRole, the base
 * fields, "choices" and "choice_set" go through one Reader whose error is returned, while
 * descriptive fields go through Lenient or StringsOf and cannot fail the record. ChoiceSet is
 * strict throughout and reduces its entries to plain values.
 */
#include "datasources/netbox/salt_role.hpp"

namespace pillarwell::datasources::netbox {

using jsonio::Reader;

namespace {

// Reads a member with `read`; a failure is ignored and leaves the field as it was.
template <class F>
void Lenient(const Json& j, const char* record, F read) {
  // Each call has its own Reader, so an error recorded in it disappears with it and never reaches
  // the Reader whose Err() the caller returns.
  Reader r(j, record);
  read(r);
}

std::vector<std::string> StringsOf(const Json* v) {
  std::vector<std::string> out;
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& e : *v) {
    // Other element types are dropped one by one: ["a", 3, "b"] gives a and b.
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

errs::Error FromJson(const Json& j, SaltRole& out) {
  Reader r(j, "SaltRole");
  ReadFields(r, out);
  if (r.Err()) return r.Err();
  out.ContentTypes = StringsOf(r.Get("content_types"));
  // The fallback depends on the member being missing, not on the list being empty: a
  // "content_types" of [] stays empty even if "object_types" has entries.
  if (!r.Get("content_types")) out.ContentTypes = StringsOf(r.Get("object_types"));
  Lenient(j, "SaltRole", [&](Reader& x) {
    if (const Json* t = x.Get("type")) FromJson(*t, out.Type);
  });
  Lenient(j, "SaltRole", [&](Reader& x) { x.Str("label", out.Label); });
  Lenient(j, "SaltRole", [&](Reader& x) { x.Str("description", out.Desc); });
  Lenient(j, "SaltRole", [&](Reader& x) { x.Bool("required", out.IsRequired); });
  Lenient(j, "SaltRole", [&](Reader& x) {
    if (const Json* t = x.Get("filter_logic")) FromJson(*t, out.FilterLogic);
  });
  out.Defaults = StringsOf(r.Get("default"));
  Lenient(j, "SaltRole", [&](Reader& x) { x.Uint("weight", out.Weight); });
  Lenient(j, "SaltRole", [&](Reader& x) {
    int64_t v = 0;
    if (x.Get("validation_minimum")) {
      x.Int("validation_minimum", v);
      // Assigned only after a successful read, so a failed one leaves Min unset instead of 0.
      if (!x.Err()) out.Min = v;
    }
  });
  Lenient(j, "SaltRole", [&](Reader& x) {
    int64_t v = 0;
    if (x.Get("validation_maximum")) {
      x.Int("validation_maximum", v);
      if (!x.Err()) out.Max = v;
    }
  });
  Lenient(j, "SaltRole", [&](Reader& x) { x.Str("validation_regex", out.Regex); });
  List<std::string> choices;
  r.Vec("choices", choices);
  if (choices) out.Choices = std::move(*choices);
  r.Rec("choice_set", out.ChoiceSet);
  return r.Err();
}

errs::Error FromJson(const Json& j, ChoiceSet& out) {
  Reader r(j, "ChoiceSet");
  ReadFields(r, out);
  if (r.Err()) return r.Err();
  const Json* extra = r.Get("extra_choices");
  if (extra == nullptr) return nullptr;
  if (!extra->is_array()) return jsonio::TypeError("ChoiceSet", "extra_choices", "array", *extra);
  // Values are appended as they are read, so after an error out.Choices still holds the entries
  // before the bad one.
  for (const auto& c : *extra) {
    if (c.is_string()) {
      out.Choices.push_back(c.get<std::string>());
    } else if (c.is_array() && !c.empty() && c[0].is_string()) {
      // ["web", "Web server"] gives web; the label is not looked at, so a one-element array passes
      // too.
      out.Choices.push_back(c[0].get<std::string>());
    } else {
      return jsonio::TypeError("ChoiceSet", "extra_choices", "[value, label] pair", c);
    }
  }
  return nullptr;
}

}  // namespace pillarwell::datasources::netbox
