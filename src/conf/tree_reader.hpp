// TreeReader: reads a JSON, TOML or YAML document tree into configuration records, with the
// semantics of a read over existing values:
//   - a key that is absent leaves the value alone;
//   - null removes a record, an optional value, a list or a map (a plain text or number is
//     left alone);
//   - a record present on both sides is read into key by key;
//   - a map is read into entry by entry (an entry is replaced as a whole);
//   - a list is replaced as a whole.
// Unknown keys are ignored. A value of the wrong kind fails the whole read.
//
// The adapter A gives access to one syntax's tree:
//   using Node;                            cheap handle
//   static constexpr bool kNestParts;      base parts nested under their own key (YAML)
//   static std::string_view Key(const schema::Keys&);
//   static bool Lookup(const Node&, std::string_view key, Node* out);
//   static bool IsNull(const Node&), IsMap(const Node&), IsSeq(const Node&);
//   static bool ForEachItem(const Node&, fn(const Node&));
//   static bool ForEachEntry(const Node&, fn(std::string key, const Node&));
//   static bool GetString(const Node&, std::string*), GetBool(const Node&, bool*),
//               GetUint(const Node&, uint64_t*), GetDouble(const Node&, double*);
//   static bool ToJson(const Node&, nlohmann::json*, int depth, size_t* budget);
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "conf/schema.hpp"
#include "errs/error.hpp"

namespace pillarwell::conf {

// Most values one read may produce. A text without aliases has fewer values than bytes, so
// the readers of texts pass a budget of about their size: a YAML alias bomb (anchors reused
// many times over) then fails at once instead of multiplying work and memory.
inline constexpr size_t kMaxValues = 1'000'000;
inline size_t BudgetFor(std::string_view text) { return text.size() + 1024; }

template <class A>
class TreeReader {
 public:
  using Node = typename A::Node;

  // Reads the document `root` into `record`, producing at most `budget` values.
  template <class R>
  static errs::Error Read(const Node& root, R& record, size_t budget = kMaxValues) {
    TreeReader reader;
    reader.budget_ = budget;
    reader.ReadRecord(root, record);
    if (!reader.error_.empty()) return errs::Error::New(std::move(reader.error_));
    return nullptr;
  }

  template <class T>
  void Field(T& value, const schema::Keys& keys) {
    if (Failed()) return;
    Node child;
    if (!A::Lookup(node_, A::Key(keys), &child)) return;
    path_.push_back(keys.field);
    if (A::IsNull(child)) {
      Clear(value);
    } else {
      ReadValue(child, value);
    }
    path_.pop_back();
  }

  template <class B>
  void Part(std::string_view name, B& base) {
    if (Failed()) return;
    if constexpr (A::kNestParts) {
      Node child;
      if (!A::Lookup(node_, name, &child) || A::IsNull(child)) return;
      ReadRecord(child, base);
    } else {
      schema::Describe(*this, base);
    }
  }

 private:
  TreeReader() = default;

  bool Failed() const { return !error_.empty(); }

  void Fail(std::string_view expected) {
    if (Failed()) return;
    std::string where;
    for (auto p : path_) {
      if (!where.empty()) where += '.';
      where += p;
    }
    error_ =
        (where.empty() ? std::string("document") : where) + ": expected " + std::string(expected);
  }

  bool Spend() {
    if (budget_ == 0) {
      Fail("fewer values");
      return false;
    }
    --budget_;
    return true;
  }

  template <class R>
  void ReadRecord(const Node& n, R& record) {
    if (!Spend()) return;
    if (!A::IsMap(n)) return Fail("a table");
    Node saved = node_;
    node_ = n;
    schema::Describe(*this, record);
    node_ = saved;
  }

  template <class T>
  static void Clear(T& value) {
    if constexpr (schema::IsShared<T>::value || schema::IsOptional<T>::value) {
      value.reset();
    } else if constexpr (schema::IsVector<T>::value || schema::IsMap<T>::value) {
      value.clear();
    }
  }

  template <class T>
  void ReadValue(const Node& n, T& value) {
    if (Failed() || !Spend()) return;
    if constexpr (schema::IsShared<T>::value) {
      if (!value) value = std::make_shared<typename T::element_type>();
      ReadValue(n, *value);
    } else if constexpr (schema::IsOptional<T>::value) {
      using E = typename T::value_type;
      if constexpr (schema::kIsRecord<E> || schema::IsMap<E>::value) {
        if (!value) value.emplace();
        ReadValue(n, *value);
      } else {
        E v{};
        ReadValue(n, v);
        if (!Failed()) value = std::move(v);
      }
    } else if constexpr (schema::kIsRecord<T>) {
      ReadRecord(n, value);
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!A::GetString(n, &value)) Fail("a text");
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!A::GetBool(n, &value)) Fail("a boolean");
    } else if constexpr (std::is_same_v<T, double>) {
      if (!A::GetDouble(n, &value)) Fail("a number");
    } else if constexpr (std::is_unsigned_v<T>) {
      uint64_t u = 0;
      if (!A::GetUint(n, &u) || u > std::numeric_limits<T>::max()) {
        return Fail("an unsigned integer in range");
      }
      value = static_cast<T>(u);
    } else if constexpr (std::is_same_v<T, datasources::RosterSSHOption>) {
      std::string text;
      if (!A::GetString(n, &text)) return Fail("a text");
      value = datasources::RosterSSHOption::Parse(text);
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
      if (!A::ToJson(n, &value, 0, &budget_)) Fail("a value of limited size and depth");
    } else if constexpr (schema::IsVector<T>::value) {
      if (!A::IsSeq(n)) return Fail("a list");
      T out;
      A::ForEachItem(n, [&](const Node& item) {
        if (Failed()) return;
        out.emplace_back();
        if (!A::IsNull(item)) ReadValue(item, out.back());
      });
      if (!Failed()) value = std::move(out);
    } else if constexpr (schema::IsMap<T>::value) {
      if (!A::IsMap(n)) return Fail("a table");
      const bool ok = A::ForEachEntry(n, [&](std::string key, const Node& v) {
        if (Failed()) return;
        typename T::mapped_type entry{};
        if (!A::IsNull(v)) ReadValue(v, entry);
        if (!Failed()) value.insert_or_assign(std::move(key), std::move(entry));
      });
      if (!ok) Fail("a table with text keys");
    } else {
      static_assert(sizeof(T) == 0, "no reader for this value type");
    }
  }

  Node node_{};
  std::vector<std::string_view> path_;
  std::string error_;
  size_t budget_ = kMaxValues;
};

}  // namespace pillarwell::conf
