// Reader of TOML configuration files.
#include <toml++/toml.h>

#include <cstdint>
#include <exception>
#include <sstream>
#include <string>
#include <string_view>

#include "conf/codec.hpp"
#include "conf/tree_reader.hpp"

namespace pillarwell::conf {
namespace {

using nlohmann::json;

struct TomlAdapter {
  using Node = const toml::node*;
  static constexpr bool kNestParts = false;

  static std::string_view Key(const schema::Keys& k) { return k.toml; }
  static bool Lookup(const Node& n, std::string_view key, Node* out) {
    const auto* t = n->as_table();
    if (t == nullptr) return false;
    const toml::node* found = t->get(key);
    if (found == nullptr) return false;
    *out = found;
    return true;
  }
  // TOML has no null.
  static bool IsNull(const Node&) { return false; }
  static bool IsMap(const Node& n) { return n->is_table(); }
  static bool IsSeq(const Node& n) { return n->is_array(); }
  template <class F>
  static bool ForEachItem(const Node& n, F&& fn) {
    for (const auto& item : *n->as_array()) fn(&item);
    return true;
  }
  template <class F>
  static bool ForEachEntry(const Node& n, F&& fn) {
    for (const auto& [k, v] : *n->as_table()) fn(std::string(k.str()), &v);
    return true;
  }
  static bool GetString(const Node& n, std::string* out) {
    const auto* s = n->as_string();
    if (s == nullptr) return false;
    *out = s->get();
    return true;
  }
  static bool GetBool(const Node& n, bool* out) {
    const auto* b = n->as_boolean();
    if (b == nullptr) return false;
    *out = b->get();
    return true;
  }
  static bool GetUint(const Node& n, uint64_t* out) {
    const auto* i = n->as_integer();
    if (i == nullptr || i->get() < 0) return false;
    *out = static_cast<uint64_t>(i->get());
    return true;
  }
  static bool GetDouble(const Node& n, double* out) {
    if (const auto* f = n->as_floating_point()) {
      *out = f->get();
      return true;
    }
    if (const auto* i = n->as_integer()) {
      *out = static_cast<double>(i->get());
      return true;
    }
    return false;
  }
  static bool ToJson(const Node& n, json* out, int depth, size_t* budget) {
    if (depth > schema::kMaxDepth || *budget == 0) return false;
    --*budget;
    if (const auto* t = n->as_table()) {
      *out = json::object();
      for (const auto& [k, v] : *t) {
        json child;
        if (!ToJson(&v, &child, depth + 1, budget)) return false;
        (*out)[std::string(k.str())] = std::move(child);
      }
    } else if (const auto* a = n->as_array()) {
      *out = json::array();
      for (const auto& v : *a) {
        json child;
        if (!ToJson(&v, &child, depth + 1, budget)) return false;
        out->push_back(std::move(child));
      }
    } else if (const auto* s = n->as_string()) {
      *out = s->get();
    } else if (const auto* i = n->as_integer()) {
      *out = i->get();
    } else if (const auto* f = n->as_floating_point()) {
      *out = f->get();
    } else if (const auto* b = n->as_boolean()) {
      *out = b->get();
    } else {
      // Dates and times: their TOML text.
      std::ostringstream text;
      n->visit([&](const auto& v) { text << v; });
      *out = text.str();
    }
    return true;
  }
};

}  // namespace

errs::Error ReadTomlText(std::string_view text, Config& c) {
  try {
    toml::table doc = toml::parse(text);
    const toml::node* root = &doc;
    return TreeReader<TomlAdapter>::Read(root, c, BudgetFor(text));
  } catch (const toml::parse_error& e) {
    return errs::Error::New(std::string("invalid TOML: ") + std::string(e.description()));
  } catch (const std::exception& e) {
    return errs::Error::New(std::string("invalid TOML: ") + e.what());
  }
}

}  // namespace pillarwell::conf
