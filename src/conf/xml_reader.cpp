// Reader of XML configuration files (root element "config").
//
// A value is an attribute or a child element of its record's element; a list "a>b" is the
// elements b inside the child a (the list counts as given only when it has an entry).
// Repeated elements of one record are read in order into the same record; for a text the
// last one wins. Element texts are taken as written, without trimming. Booleans accept
// true/false, 1/0, t/f, T/F, TRUE/FALSE and True/False; numbers are decimal; blanks around a
// boolean or number are ignored and an empty one is false or 0.
//
// Special forms: role secrets ("roleSecrets" > "pwspec" > "pwspec" entries), shared secrets
// ("sharedSecrets" > "minionRoles" > "minionRole" > "sharedRoles" > "sharedRole" >
// "sharedKey"), roster overrides ("minions" > "minion" with a "name") and minion options
// ("opts" holding a JSON object).
#include <charconv>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "base/strings.hpp"
#include "conf/codec.hpp"
#include "conf/schema.hpp"

namespace pillarwell::conf {
namespace {

using nlohmann::json;

// XML white space (no \v or \f).
constexpr std::string_view kXmlBlanks = " \t\r\n";

bool ParseXmlBool(std::string_view s, bool* out) {
  s = base::TrimAny(s, kXmlBlanks);
  if (s.empty()) return *out = false, true;
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return *out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return *out = false, true;
  }
  return false;
}

template <class T>
bool ParseXmlUint(std::string_view s, T* out) {
  s = base::TrimAny(s, kXmlBlanks);
  if (s.empty()) return *out = 0, true;
  uint64_t u = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), u);
  if (ec != std::errc() || end != s.data() + s.size() || u > std::numeric_limits<T>::max()) {
    return false;
  }
  *out = static_cast<T>(u);
  return true;
}

bool ParseXmlDouble(std::string_view s, double* out) {
  s = base::TrimAny(s, kXmlBlanks);
  if (s.empty()) return *out = 0, true;
  if (s.front() == '+') s.remove_prefix(1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

// All character data directly inside `e` (text and CDATA), in order.
std::string ElementText(const pugi::xml_node& e) {
  std::string out;
  for (auto child : e.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      out += child.value();
    }
  }
  return out;
}

// Values that have a text form (an attribute, or an element's text).
template <class T>
constexpr bool HasText() {
  if constexpr (schema::IsOptional<T>::value) {
    return HasText<typename T::value_type>();
  } else {
    return std::is_same_v<T, std::string> || std::is_arithmetic_v<T> ||
           std::is_same_v<T, datasources::RosterSSHOption>;
  }
}

template <class T>
constexpr bool IsOptionalRecord() {
  if constexpr (schema::IsOptional<T>::value) {
    return schema::kIsRecord<typename T::value_type>;
  } else {
    return false;
  }
}

// Lists (the "a>b" form).
template <class T>
constexpr bool IsList() {
  if constexpr (schema::IsOptional<T>::value) {
    return schema::IsVector<typename T::value_type>::value;
  } else {
    return schema::IsVector<T>::value;
  }
}

class XmlReader {
 public:
  template <class R>
  static errs::Error Read(const pugi::xml_node& element, R& record) {
    XmlReader reader;
    reader.ReadRecord(element, record);
    if (!reader.error_.empty()) return errs::Error::New(std::move(reader.error_));
    return nullptr;
  }

  template <class T>
  void Field(T& value, const schema::Keys& keys) {
    if (Failed()) return;
    key_ = keys.xml;
    if constexpr (IsList<T>()) {
      ReadList(keys, value);
    } else if constexpr (HasText<T>()) {
      if (keys.xml_kind == schema::XmlKind::kAttr) {
        auto attr = node_.attribute(std::string(keys.xml).c_str());
        if (attr) ReadText(attr.value(), value);
      } else {
        ReadElements(keys.xml, value);
      }
    } else {
      ReadElements(keys.xml, value);
    }
  }

  template <class B>
  void Part(std::string_view, B& base) {
    schema::Describe(*this, base);
  }

 private:
  XmlReader() = default;

  bool Failed() const { return !error_.empty(); }
  void Fail(std::string_view what) {
    if (!Failed()) error_ = "\"" + std::string(key_) + "\": " + std::string(what);
  }

  template <class R>
  void ReadRecord(const pugi::xml_node& element, R& record) {
    pugi::xml_node saved = node_;
    node_ = element;
    schema::Describe(*this, record);
    node_ = saved;
  }

  // A scalar from an attribute's or an element's text.
  template <class T>
  void ReadText(std::string_view text, T& value) {
    if constexpr (schema::IsOptional<T>::value) {
      typename T::value_type v{};
      ReadText(text, v);
      if (!Failed()) value = std::move(v);
    } else if constexpr (std::is_same_v<T, std::string>) {
      value = std::string(text);
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!ParseXmlBool(text, &value)) Fail("not a boolean");
    } else if constexpr (std::is_same_v<T, double>) {
      if (!ParseXmlDouble(text, &value)) Fail("not a number");
    } else if constexpr (std::is_unsigned_v<T>) {
      if (!ParseXmlUint(text, &value)) Fail("not an unsigned decimal number in range");
    } else if constexpr (std::is_same_v<T, datasources::RosterSSHOption>) {
      value = datasources::RosterSSHOption::Parse(text);
    } else {
      static_assert(sizeof(T) == 0, "no XML text form for this value type");
    }
  }

  // "a>b": every b inside every a, in order.
  template <class T>
  void ReadList(const schema::Keys& keys, T& value) {
    const std::string outer(keys.xml), inner(keys.xml_item);
    std::vector<pugi::xml_node> items;
    for (auto a : node_.children(outer.c_str())) {
      for (auto b : a.children(inner.c_str())) items.push_back(b);
    }
    if (items.empty()) return;
    if constexpr (schema::IsOptional<T>::value) {
      typename T::value_type list;
      FillList(items, list);
      if (!Failed()) value = std::move(list);
    } else {
      T list;
      FillList(items, list);
      if (!Failed()) value = std::move(list);
    }
  }

  template <class L>
  void FillList(const std::vector<pugi::xml_node>& items, L& list) {
    using E = typename L::value_type;
    for (const auto& item : items) {
      list.emplace_back();
      if constexpr (schema::kIsRecord<E>) {
        ReadRecord(item, list.back());
      } else {
        ReadText(ElementText(item), list.back());
      }
    }
  }

  template <class T>
  void ReadElements(std::string_view name, T& value) {
    const std::string tag(name);
    for (auto e : node_.children(tag.c_str())) {
      if (Failed()) return;
      ReadElement(e, value);
    }
  }

  template <class T>
  void ReadElement(const pugi::xml_node& e, T& value) {
    if constexpr (schema::IsShared<T>::value) {
      if (!value) value = std::make_shared<typename T::element_type>();
      ReadRecord(e, *value);
    } else if constexpr (IsOptionalRecord<T>()) {
      if (!value) value.emplace();
      ReadRecord(e, *value);
    } else if constexpr (std::is_same_v<T, std::optional<datasources::RosterMinionCfgOpts>>) {
      ReadMinionOptions(e, value);
    } else if constexpr (std::is_same_v<T, pwgen::PwSpec>) {
      ReadRoleSecrets(e, value);
    } else if constexpr (std::is_same_v<T, datasources::vault::SharedSecrets>) {
      ReadSharedSecrets(e, value);
    } else if constexpr (std::is_same_v<T, datasources::CfgRosterMinions>) {
      ReadMinions(e, value);
    } else if constexpr (HasText<T>()) {
      ReadText(ElementText(e), value);
    } else {
      static_assert(sizeof(T) == 0, "no XML element form for this value type");
    }
  }

  // The element's text is a JSON object.
  void ReadMinionOptions(const pugi::xml_node& e,
                         std::optional<datasources::RosterMinionCfgOpts>& value) {
    auto [doc, err] = ParseJsonLimited(ElementText(e), schema::kMaxDepth);
    if (err) return Fail(err.Message());
    if (!doc.is_object()) return Fail("not a JSON object");
    if (!value) value.emplace();
    for (auto& [k, v] : doc.items()) value->insert_or_assign(k, std::move(v));
  }

  // One outer "pwspec" whose "pwspec" children are the entries; of several outer ones the
  // last that yields an entry is kept.
  static void ReadRoleSecrets(const pugi::xml_node& e, pwgen::PwSpec& value) {
    for (auto outer : e.children("pwspec")) {
      pwgen::PwSpec entries;
      for (auto entry : outer.children("pwspec")) {
        std::string key = entry.attribute("secretKey").value();
        if (key.empty()) continue;
        entries.insert_or_assign(std::move(key), ElementText(entry));
      }
      if (!entries.empty()) value = std::move(entries);
    }
  }

  static void ReadSharedSecrets(const pugi::xml_node& e, datasources::vault::SharedSecrets& value) {
    for (auto roles : e.children("minionRoles")) {
      for (auto minion_role : roles.children("minionRole")) {
        auto& shared = value[minion_role.attribute("role").value()];
        for (auto shared_roles : minion_role.children("sharedRoles")) {
          for (auto shared_role : shared_roles.children("sharedRole")) {
            std::vector<std::string> keys;
            for (auto key : shared_role.children("sharedKey")) keys.push_back(ElementText(key));
            shared.insert_or_assign(shared_role.attribute("role").value(), std::move(keys));
          }
        }
      }
    }
  }

  void ReadMinions(const pugi::xml_node& e, datasources::CfgRosterMinions& value) {
    for (auto minion : e.children("minion")) {
      std::string name = minion.attribute("name").value();
      if (name.empty()) continue;
      datasources::MinionOverride entry;
      ReadRecord(minion, entry);
      if (Failed()) return;
      value.insert_or_assign(std::move(name), std::move(entry));
    }
  }

  pugi::xml_node node_;
  std::string_view key_;
  std::string error_;
};

}  // namespace

errs::Error ReadXmlText(std::string_view text, Config& c) {
  try {
    pugi::xml_document doc;
    const auto result = doc.load_buffer(text.data(), text.size(), pugi::parse_default);
    if (!result) return errs::Error::New(std::string("invalid XML: ") + result.description());
    const auto root = doc.document_element();
    if (std::strcmp(root.name(), "config") != 0) {
      return errs::Error::New("invalid XML: the root element is not \"config\"");
    }
    return XmlReader::Read(root, c);
  } catch (const std::exception& e) {
    return errs::Error::New(std::string("invalid XML: ") + e.what());
  }
}

}  // namespace pillarwell::conf
