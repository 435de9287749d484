#include "vaultapp/secret.hpp"

#include "base/gofmt.hpp"
#include "base/json_parse.hpp"
#include "errs/result.hpp"

namespace pillarwell::vaultapp {
namespace {

using base::gofmt::Errorf;
using nlohmann::json;

errs::Error KindError(std::string_view key, std::string_view want) {
  return Errorf("vault reply: %#v is not %s", std::string(key), std::string(want));
}

// Reads an optional text/number/bool member; null and absent leave `out` unchanged.
errs::Error ReadString(const json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_string()) return KindError(key, "a string");
  *out = it->get<std::string>();
  return nullptr;
}

errs::Error ReadInt(const json& obj, const char* key, int64_t* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t{INT64_MAX}) {
    return KindError(key, "a number in the range of int64");
  }
  if (it->is_number_integer()) {
    *out = it->get<int64_t>();
    return nullptr;
  }
  if (it->is_number_float()) {
    // Truncated like a Go conversion; out of the range of int64 the cast is undefined.
    const double d = it->get<double>();
    if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      *out = static_cast<int64_t>(d);
      return nullptr;
    }
    return KindError(key, "a number in the range of int64");
  }
  return KindError(key, "a number");
}

errs::Error ReadBool(const json& obj, const char* key, bool* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_boolean()) return KindError(key, "a boolean");
  *out = it->get<bool>();
  return nullptr;
}

errs::Error ReadStrings(const json& obj, const char* key, std::vector<std::string>* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  // Some documented replies carry "" for an empty warning list.
  if (it->is_string() && it->get<std::string>().empty()) return nullptr;
  if (!it->is_array()) return KindError(key, "a list of strings");
  for (const auto& e : *it) {
    if (!e.is_string()) return KindError(key, "a list of strings");
    out->push_back(e.get<std::string>());
  }
  return nullptr;
}

}  // namespace

const nlohmann::json* Secret::Get(std::string_view key) const {
  if (!Data.is_object()) return nullptr;
  auto it = Data.find(key);
  if (it == Data.end()) return nullptr;
  return &*it;
}

errs::Result<std::optional<Secret>> ParseSecret(std::string_view body) {
  bool blank = true;
  for (char c : body) {
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') {
      blank = false;
      break;
    }
  }
  if (blank) return {std::nullopt, nullptr};
  // Too deep a document is refused unparsed: Data is copied and dumped recursively.
  if (base::JsonNestsDeeperThan(body, base::kMaxJsonDepth)) {
    return {std::nullopt, errs::Error::New("vault reply: invalid JSON: nested deeper than " +
                                           std::to_string(base::kMaxJsonDepth) + " levels")};
  }
  json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return {std::nullopt, errs::Error::New("vault reply: invalid JSON")};
  if (!doc.is_object()) return {std::nullopt, errs::Error::New("vault reply: not a JSON object")};
  Secret s;
  errs::Error err;
  if ((err = ReadString(doc, "request_id", &s.RequestID)) ||
      (err = ReadString(doc, "lease_id", &s.LeaseID)) ||
      (err = ReadInt(doc, "lease_duration", &s.LeaseDuration)) ||
      (err = ReadBool(doc, "renewable", &s.Renewable)) ||
      (err = ReadStrings(doc, "warnings", &s.Warnings))) {
    return {std::nullopt, err};
  }
  if (auto it = doc.find("data"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return {std::nullopt, KindError("data", "an object")};
    s.Data = std::move(*it);
  }
  if (auto it = doc.find("auth"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return {std::nullopt, KindError("auth", "an object")};
    SecretAuth a;
    if ((err = ReadString(*it, "client_token", &a.ClientToken)) ||
        (err = ReadString(*it, "accessor", &a.Accessor)) ||
        (err = ReadStrings(*it, "policies", &a.Policies)) ||
        (err = ReadInt(*it, "lease_duration", &a.LeaseDuration)) ||
        (err = ReadBool(*it, "renewable", &a.Renewable))) {
      return {std::nullopt, err};
    }
    s.Auth = std::move(a);
  }
  return {std::move(s), nullptr};
}

errs::Result<bool> TokenIsRenewable(const std::optional<Secret>& s) {
  if (!s) return {false, nullptr};
  if (s->Auth && s->Auth->Renewable) return {true, nullptr};
  const json* v = s->Get("renewable");
  if (!v || v->is_null()) return {false, nullptr};
  if (v->is_boolean()) return {v->get<bool>(), nullptr};
  if (v->is_string()) {
    const std::string& t = v->get_ref<const std::string&>();
    if (t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True") {
      return {true, nullptr};
    }
    if (t == "0" || t == "f" || t == "F" || t == "false" || t == "FALSE" || t == "False") {
      return {false, nullptr};
    }
    return {false, Errorf("could not parse %#v as a boolean", t)};
  }
  if (v->is_number_integer()) return {v->get<int64_t>() != 0, nullptr};
  return {false, Errorf("could not parse %s as a boolean", v->dump())};
}

}  // namespace pillarwell::vaultapp
