#include "datasources/netbox/list_decoder.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace pillarwell::datasources::netbox {
namespace {

// Nesting deeper than this is left to the full decoder.
constexpr size_t kMaxDepth = 256;
// Integer parts longer than this are left to the full decoder (it reads them as doubles,
// which overflow to an error past about 309 digits).
constexpr size_t kMaxIntDigits = 300;

// The bytes that end a plain run of a string: the quote, the backslash, control characters
// and every byte of a multi-byte UTF-8 sequence.
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> t{};
  for (size_t c = 0; c < 256; ++c) t[c] = c == '"' || c == '\\' || c < 0x20 || c >= 0x80;
  return t;
}();

// A cursor over the text. Every method returns false on anything it does not accept; the
// position is then meaningless.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {
    // The full decoder skips a UTF-8 byte order mark at the start.
    if (s.size() >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
  }

  void Ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  // The next non-blank character (0 at the end).
  char Peek() {
    Ws();
    return p_ < end_ ? *p_ : '\0';
  }
  bool Eat(char c) {
    if (Peek() != c) return false;
    ++p_;
    return true;
  }
  bool AtEnd() {
    Ws();
    return p_ == end_;
  }
  const char* Pos() const { return p_; }

  // A string at the cursor; decoded into `out` unless it is null.
  bool String(std::string* out) {
    if (Peek() != '"') return false;
    ++p_;
    if (out) out->clear();
    while (true) {
      const char* run = p_;
      while (p_ < end_ && !kSpecial[static_cast<unsigned char>(*p_)]) ++p_;
      if (out) out->append(run, static_cast<size_t>(p_ - run));
      if (p_ >= end_) return false;
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const char* start = p_;
        if (!Utf8()) return false;
        if (out) out->append(start, static_cast<size_t>(p_ - start));
        continue;
      }
      if (!Escape(out)) return false;
    }
  }

  // Skips one value of any kind, checking it.
  bool Skip() {
    auto& stack = stack_;
    stack.clear();
    while (true) {
      // A value.
      switch (Peek()) {
        case '"':
          if (!String(nullptr)) return false;
          break;
        case '{':
          ++p_;
          if (Eat('}')) break;
          if (stack.size() >= kMaxDepth) return false;
          stack.push_back(true);
          if (!String(nullptr) || !Eat(':')) return false;
          continue;
        case '[':
          ++p_;
          if (Eat(']')) break;
          if (stack.size() >= kMaxDepth) return false;
          stack.push_back(false);
          continue;
        case 't':
          if (!Word("true")) return false;
          break;
        case 'f':
          if (!Word("false")) return false;
          break;
        case 'n':
          if (!Word("null")) return false;
          break;
        default:
          if (!Number()) return false;
      }
      // After a value: close containers until one takes another value.
      while (true) {
        if (stack.empty()) return true;
        char c = Peek();
        if (c == ',') {
          ++p_;
          if (stack.back() && (!String(nullptr) || !Eat(':'))) return false;
          break;
        }
        if ((c == '}' && stack.back()) || (c == ']' && !stack.back())) {
          ++p_;
          stack.pop_back();
          continue;
        }
        return false;
      }
    }
  }

  bool Null() {
    if (Peek() != 'n') return false;
    return Word("null");
  }

  // A plain unsigned integer literal (no sign, fraction or exponent) that fits 64 bits.
  bool Uint(uint64_t& out) {
    Ws();
    const char* start = p_;
    uint64_t v = 0;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
      auto d = static_cast<uint64_t>(*p_ - '0');
      if (v > (UINT64_MAX - d) / 10) return false;
      v = v * 10 + d;
      ++p_;
    }
    size_t n = static_cast<size_t>(p_ - start);
    if (n == 0 || (n > 1 && *start == '0')) return false;
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    out = v;
    return true;
  }

 private:
  bool Word(std::string_view w) {
    if (static_cast<size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) {
      return false;
    }
    p_ += w.size();
    return true;
  }

  bool Number() {
    if (p_ < end_ && *p_ == '-') ++p_;
    const char* digits = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    size_t n = static_cast<size_t>(p_ - digits);
    if (n == 0 || n > kMaxIntDigits || (n > 1 && *digits == '0')) return false;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      const char* frac = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == frac) return false;
    }
    // An exponent may overflow, which the full decoder reports: leave it to that one.
    return !(p_ < end_ && (*p_ == 'e' || *p_ == 'E'));
  }

  // One well-formed UTF-8 sequence of two to four bytes (no overlong forms, surrogates or
  // code points past U+10FFFF).
  bool Utf8() {
    auto at = [this](ptrdiff_t k) -> int {
      return p_ + k < end_ ? static_cast<unsigned char>(p_[k]) : -1;
    };
    auto in = [](int c, int lo, int hi) { return c >= lo && c <= hi; };
    int c0 = at(0);
    int n = 0;
    if (in(c0, 0xC2, 0xDF)) {
      n = 2;
    } else if (c0 == 0xE0) {
      if (!in(at(1), 0xA0, 0xBF)) return false;
      n = 3;
    } else if (c0 == 0xED) {
      if (!in(at(1), 0x80, 0x9F)) return false;
      n = 3;
    } else if (in(c0, 0xE1, 0xEF)) {
      n = 3;
    } else if (c0 == 0xF0) {
      if (!in(at(1), 0x90, 0xBF)) return false;
      n = 4;
    } else if (c0 == 0xF4) {
      if (!in(at(1), 0x80, 0x8F)) return false;
      n = 4;
    } else if (in(c0, 0xF1, 0xF3)) {
      n = 4;
    } else {
      return false;
    }
    for (int k = 1; k < n; ++k) {
      if (!in(at(k), 0x80, 0xBF)) return false;
    }
    p_ += n;
    return true;
  }

  bool Hex4(uint32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int k = 0; k < 4; ++k) {
      char c = *p_++;
      uint32_t d;
      if (c >= '0' && c <= '9') {
        d = static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
      out = out * 16 + d;
    }
    return true;
  }

  // An escape sequence at the cursor (on the backslash).
  bool Escape(std::string* out) {
    ++p_;
    if (p_ >= end_) return false;
    char c = *p_++;
    char plain = 0;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        plain = c;
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        return Unicode(out);
      default:
        return false;
    }
    if (out) out->push_back(plain);
    return true;
  }

  bool Unicode(std::string* out) {
    uint32_t cp;
    if (!Hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      uint32_t lo;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      if (!Hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
    }
    if (!out) return true;
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return true;
  }

  const char* p_;
  const char* end_;
  // The containers open in Skip (true for an object), kept between calls to spare an
  // allocation per skipped value.
  std::vector<bool> stack_;
};

// Walks the members of an object at the cursor, calling `member(key)` with the cursor on
// each value; `member` reads or skips the value.
template <class F>
bool Members(Scanner& s, std::string& key, F&& member) {
  if (!s.Eat('{')) return false;
  if (s.Eat('}')) return true;
  while (true) {
    if (!s.String(&key) || !s.Eat(':')) return false;
    if (!member(std::string_view(key))) return false;
    if (s.Eat(',')) continue;
    return s.Eat('}');
  }
}

bool OptString(Scanner& s, std::optional<std::string>& out) {
  if (s.Peek() == 'n') {
    out.reset();
    return s.Null();
  }
  std::string v;
  if (!s.String(&v)) return false;
  out = std::move(v);
  return true;
}

// An unsigned integer or null (0), as the full decoder reads "id" and "count".
bool UintOrNull(Scanner& s, uint64_t& out) {
  if (s.Peek() == 'n') {
    out = 0;
    return s.Null();
  }
  return s.Uint(out);
}

bool Kept(const CustomFieldKeep* keep, std::string_view key) {
  return keep == nullptr || std::find(keep->begin(), keep->end(), key) != keep->end();
}

bool CustomFields(Scanner& s, std::optional<DynMap>& out, const CustomFieldKeep* keep) {
  if (s.Peek() == 'n') {
    out.reset();
    return s.Null();
  }
  DynMap m;
  std::string key;
  bool ok = Members(s, key, [&](std::string_view k) {
    if (!Kept(keep, k)) return s.Skip();
    s.Ws();
    const char* start = s.Pos();
    if (!s.Skip()) return false;
    // Kept values are small (a role list): the full parser builds them.
    Json v = Json::parse(start, s.Pos(), nullptr, false);
    if (v.is_discarded()) return false;
    m[std::string(k)] = std::move(v);
    return true;
  });
  if (!ok) return false;
  out = std::move(m);
  return true;
}

bool Item(Scanner& s, CondensedItem& item, std::optional<DynMap>* cf, const CustomFieldKeep* keep) {
  std::string key;
  return Members(s, key, [&](std::string_view k) {
    if (k == "id") return UintOrNull(s, item.NetBoxID);
    if (k == "name") return OptString(s, item.Name);
    if (k == "url") return OptString(s, item.URL);
    if (k == "display") return OptString(s, item.Display);
    if (k == "display_name") return OptString(s, item.DisplayName);
    if (k == "slug") return OptString(s, item.Slug);
    if (k == "item_type") {
      uint64_t t = 0;
      if (!UintOrNull(s, t) || t > 255) return false;
      item.Type = static_cast<uint8_t>(t);
      return true;
    }
    if (cf != nullptr && k == "custom_fields") return CustomFields(s, *cf, keep);
    return s.Skip();
  });
}

template <class T>
bool Page(std::string_view body, SearchResult<T>& out, const CustomFieldKeep* keep) {
  Scanner s(body);
  std::string key;
  bool ok = Members(s, key, [&](std::string_view k) {
    if (k == "count") return UintOrNull(s, out.Count);
    if (k == "next") return OptString(s, out.Next);
    if (k != "results") return s.Skip();
    if (s.Peek() == 'n') {
      out.Results.reset();
      return s.Null();
    }
    if (!s.Eat('[')) return false;
    auto& items = out.Results.emplace();
    if (s.Eat(']')) return true;
    while (true) {
      T& item = items.emplace_back();
      std::optional<DynMap>* cf = nullptr;
      if constexpr (std::is_same_v<T, CustomFieldItem>) cf = &item.CustomFields;
      if (!Item(s, item, cf, keep)) return false;
      if (s.Eat(',')) continue;
      return s.Eat(']');
    }
  });
  return ok && s.AtEnd();
}

}  // namespace

bool FastDecodePage(std::string_view body, SearchResult<CondensedItem>& out) {
  return Page(body, out, nullptr);
}

bool FastDecodePage(std::string_view body, SearchResult<CustomFieldItem>& out,
                    const CustomFieldKeep* keep) {
  return Page(body, out, keep);
}

void KeepCustomFields(SearchResult<CustomFieldItem>& page, const CustomFieldKeep& keep) {
  if (!page.Results) return;
  for (auto& item : *page.Results) {
    if (!item.CustomFields) continue;
    for (auto it = item.CustomFields->begin(); it != item.CustomFields->end();) {
      if (Kept(&keep, it->first)) {
        ++it;
      } else {
        it = item.CustomFields->erase(it);
      }
    }
  }
}

}  // namespace pillarwell::datasources::netbox
