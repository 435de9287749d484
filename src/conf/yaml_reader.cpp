// Reader of YAML configuration files. Base parts of a record are nested mappings under the
// part's name ("basenet", "basetls", ...).
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>

#include "conf/codec.hpp"
#include "conf/tree_reader.hpp"

namespace pillarwell::conf {
namespace {

using nlohmann::json;

// Accepts one leading plus, then digits to the end of the text. from_chars takes no minus for an
// unsigned type, so "-1" fails; "12x" fails because parsing stops early, though *out already holds
// 12 by then.
bool ParseUint(std::string_view s, uint64_t* out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

// No plus is stripped here: ResolveScalar tries ParseUint first, which has already taken "+5", so
// this one is left with the negative numbers.
bool ParseInt(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

bool ParseDouble(std::string_view s, double* out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

// The YAML 1.1 boolean words, as the consumers of minion options (Salt) read them.
bool ParseYamlBool(std::string_view s, bool* out) {
  for (std::string_view t : {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"}) {
    if (s == t) return *out = true, true;
  }
  for (std::string_view f : {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"}) {
    if (s == f) return *out = false, true;
  }
  return false;
}

// A plain scalar's value by the core schema; quoted and !!str scalars stay text.
json ResolveScalar(const YAML::Node& n) {
  const std::string& s = n.Scalar();
  const std::string& tag = n.Tag();
  // yaml-cpp tags quoted and block scalars "!", so "yes" in quotes stays text while a plain yes
  // becomes true.
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return s;
  bool b = false;
  if (ParseYamlBool(s, &b)) return b;
  uint64_t u = 0;
  // Unsigned goes first so that values above the int64_t maximum, up to 18446744073709551615, are
  // kept exactly.
  if (ParseUint(s, &u)) return u;
  int64_t i = 0;
  if (ParseInt(s, &i)) return i;
  double d = 0;
  // Text without a point or exponent is not tried as a double. The integer 18446744073709551616
  // overflows both parsers above and so stays text instead of losing digits, while 1e3 becomes
  // 1000.0.
  if (s.find_first_of(".eE") != std::string::npos && ParseDouble(s, &d)) return d;
  return s;
}

// A handle on a YAML node. Assigning a YAML::Node to another changes the node it refers to
// inside the document; this handle rebinds instead.
class YamlNode {
 public:
  YamlNode() = default;
  YamlNode(const YAML::Node& n) : n_(n) {}  // NOLINT: implicit on purpose
  YamlNode(const YamlNode& other) : n_(other.n_) {}
  YamlNode& operator=(const YamlNode& other) {
    // reset rebinds n_ to the other node. Plain assignment would write into the document, so a
    // Lookup into a handle already in use would overwrite the node it referred to.
    n_.reset(other.n_);
    return *this;
  }
  const YAML::Node& operator*() const { return n_; }
  const YAML::Node* operator->() const { return &n_; }

 private:
  YAML::Node n_;
};

struct YamlAdapter {
  using Node = YamlNode;
  static constexpr bool kNestParts = true;

  static std::string_view Key(const schema::Keys& k) { return k.yaml; }
  static bool Lookup(const Node& n, std::string_view key, Node* out) {
    if (!n->IsMap()) return false;
    // On a const node operator[] adds nothing: a missing key gives an undefined node. A key with
    // an empty value is defined, so it counts as found.
    const YAML::Node child = (*n)[std::string(key)];
    if (!child.IsDefined()) return false;
    *out = child;
    return true;
  }
  static bool IsNull(const Node& n) { return n->IsNull(); }
  static bool IsMap(const Node& n) { return n->IsMap(); }
  static bool IsSeq(const Node& n) { return n->IsSequence(); }
  template <class F>
  static bool ForEachItem(const Node& n, F&& fn) {
    for (const auto& item : *n) fn(Node(item));
    return true;
  }
  template <class F>
  static bool ForEachEntry(const Node& n, F&& fn) {
    for (const auto& kv : *n) {
      // Entries before a non-scalar key have already gone to fn when this returns false.
      if (!kv.first.IsScalar()) return false;
      fn(kv.first.Scalar(), Node(kv.second));
    }
    return true;
  }
  static bool GetString(const Node& n, std::string* out) {
    if (!n->IsScalar()) return false;
    *out = n->Scalar();
    return true;
  }
  static bool GetBool(const Node& n, bool* out) {
    return n->IsScalar() && YAML::convert<bool>::decode(*n, *out);
  }
  static bool GetUint(const Node& n, uint64_t* out) {
    return n->IsScalar() && ParseUint(n->Scalar(), out);
  }
  static bool GetDouble(const Node& n, double* out) {
    return n->IsScalar() && ParseDouble(n->Scalar(), out);
  }
  // Copies the subtree depth first. depth grows per level, while budget is one counter for the
  // whole tree, so an aliased node is charged each time it is reached. With a budget of 2, {a: 1,
  // b: 2} spends one on the mapping and one on a, then fails at b; 3 is enough. On false *out may
  // be half built.
  static bool ToJson(const Node& node, json* out, int depth, size_t* budget) {
    const YAML::Node& n = *node;
    if (depth > schema::kMaxDepth || *budget == 0) return false;
    --*budget;
    if (n.IsMap()) {
      *out = json::object();
      for (const auto& kv : n) {
        if (!kv.first.IsScalar()) return false;
        json child;
        if (!ToJson(Node(kv.second), &child, depth + 1, budget)) return false;
        (*out)[kv.first.Scalar()] = std::move(child);
      }
    } else if (n.IsSequence()) {
      *out = json::array();
      for (const auto& v : n) {
        json child;
        if (!ToJson(Node(v), &child, depth + 1, budget)) return false;
        out->push_back(std::move(child));
      }
    } else if (n.IsScalar()) {
      *out = ResolveScalar(n);
    } else {
      *out = nullptr;
    }
    return true;
  }
};

}  // namespace

errs::Error ReadYamlText(std::string_view text, Config& c) {
  try {
    // yaml-cpp reports syntax errors by throwing; the catch turns these, and exceptions thrown
    // while reading the tree, into the returned error.
    const YAML::Node doc = YAML::Load(std::string(text));
    return TreeReader<YamlAdapter>::Read(YamlNode(doc), c, BudgetFor(text));
  } catch (const std::exception& e) {
    return errs::Error::New(std::string("invalid YAML: ") + e.what());
  }
}

}  // namespace pillarwell::conf
