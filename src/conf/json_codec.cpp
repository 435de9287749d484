// The JSON form of a Config: the writer used for the merge over the defaults and for the
// canonical text, and the reader of JSON documents (files and the merge alike).
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "conf/codec.hpp"
#include "conf/schema.hpp"
#include "conf/tree_reader.hpp"

namespace pillarwell::conf {
namespace {

using nlohmann::json;

class JsonWriter {
 public:
  template <class R>
  static json Record(const R& record) {
    JsonWriter w;
    schema::Describe(w, record);
    return std::move(w.out_);
  }

  template <class T>
  void Field(const T& value, const schema::Keys& keys) {
    if (auto v = Encode(value, keys.always)) out_[std::string(keys.json)] = std::move(*v);
  }

  template <class B>
  void Part(std::string_view, const B& base) {
    schema::Describe(*this, base);
  }

 private:
  // The value's JSON, or nothing when the key is left out.
  template <class T>
  static std::optional<json> Encode(const T& value, bool always) {
    if constexpr (schema::IsShared<T>::value || schema::IsOptional<T>::value) {
      // Held by reference: absent only when not given at all.
      if (!value) return always ? std::optional<json>(json(nullptr)) : std::nullopt;
      return Plain(*value);
    } else {
      if (!always && IsEmpty(value)) return std::nullopt;
      return Plain(value);
    }
  }

  template <class T>
  static bool IsEmpty(const T& value) {
    if constexpr (schema::kIsRecord<T>) {
      return false;
    } else if constexpr (std::is_arithmetic_v<T>) {
      return value == T{};
    } else {
      return value.empty();
    }
  }

  template <class T>
  static json Plain(const T& value) {
    if constexpr (schema::kIsRecord<T>) {
      return Record(value);
    } else if constexpr (std::is_same_v<T, datasources::RosterSSHOption>) {
      return value.String();
    } else if constexpr (schema::IsVector<T>::value) {
      json out = json::array();
      for (const auto& e : value) out.push_back(Plain(e));
      return out;
    } else if constexpr (schema::IsMap<T>::value) {
      json out = json::object();
      for (const auto& [k, v] : value) out[k] = Plain(v);
      return out;
    } else {
      return json(value);
    }
  }

  json out_ = json::object();
};

struct JsonAdapter {
  using Node = const json*;
  static constexpr bool kNestParts = false;

  static std::string_view Key(const schema::Keys& k) { return k.json; }
  static bool Lookup(const Node& n, std::string_view key, Node* out) {
    auto it = n->find(std::string(key));
    if (it == n->end()) return false;
    *out = &*it;
    return true;
  }
  static bool IsNull(const Node& n) { return n->is_null(); }
  static bool IsMap(const Node& n) { return n->is_object(); }
  static bool IsSeq(const Node& n) { return n->is_array(); }
  template <class F>
  static bool ForEachItem(const Node& n, F&& fn) {
    for (const auto& item : *n) fn(&item);
    return true;
  }
  template <class F>
  static bool ForEachEntry(const Node& n, F&& fn) {
    for (const auto& [k, v] : n->items()) fn(k, &v);
    return true;
  }
  static bool GetString(const Node& n, std::string* out) {
    if (!n->is_string()) return false;
    *out = n->get_ref<const std::string&>();
    return true;
  }
  static bool GetBool(const Node& n, bool* out) {
    if (!n->is_boolean()) return false;
    *out = n->get<bool>();
    return true;
  }
  static bool GetUint(const Node& n, uint64_t* out) {
    // Non-negative integers are stored unsigned; negative ones and fractions are refused.
    if (!n->is_number_unsigned()) return false;
    *out = n->get<uint64_t>();
    return true;
  }
  static bool GetDouble(const Node& n, double* out) {
    if (!n->is_number()) return false;
    *out = n->get<double>();
    return true;
  }
  static bool ToJson(const Node& n, json* out, int depth, size_t* budget) {
    if (depth > schema::kMaxDepth || *budget == 0) return false;
    --*budget;
    if (n->is_object()) {
      *out = json::object();
      for (const auto& [k, v] : n->items()) {
        json child;
        if (!ToJson(&v, &child, depth + 1, budget)) return false;
        (*out)[k] = std::move(child);
      }
    } else if (n->is_array()) {
      *out = json::array();
      for (const auto& v : *n) {
        json child;
        if (!ToJson(&v, &child, depth + 1, budget)) return false;
        out->push_back(std::move(child));
      }
    } else {
      *out = *n;
    }
    return true;
  }
};

struct TooDeep : std::exception {
  const char* what() const noexcept override { return "nesting too deep"; }
};

// Room for the configuration's own levels above a free-form value.
constexpr int kDocumentDepth = schema::kMaxDepth + 16;

}  // namespace

json ToJson(const Config& c) { return JsonWriter::Record(c); }

errs::Error MergeJson(Config& c, const json& j) { return TreeReader<JsonAdapter>::Read(&j, c); }

errs::Result<json> ParseJsonLimited(std::string_view text, int max_depth) {
  try {
    json::parser_callback_t limit = [max_depth](int depth, json::parse_event_t, json&) {
      if (depth > max_depth) throw TooDeep();
      return true;
    };
    return {json::parse(text.begin(), text.end(), limit), nullptr};
  } catch (const std::exception& e) {
    return {json(), errs::Error::New(std::string("invalid JSON: ") + e.what())};
  }
}

errs::Error ReadJsonText(std::string_view text, Config& c) {
  auto [doc, err] = ParseJsonLimited(text, kDocumentDepth);
  if (err) return err;
  try {
    return TreeReader<JsonAdapter>::Read(&doc, c, BudgetFor(text));
  } catch (const std::exception& e) {
    return errs::Error::New(std::string("invalid JSON configuration: ") + e.what());
  }
}

std::string CanonicalJson(const Config& c) {
  return ToJson(c).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace pillarwell::conf
