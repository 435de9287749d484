/*
 * Converts between UTF-8 text and ordered lists of code points, and supplies the fixed character
 * classes that passwords draw from. GetCharsetJson checks a JSON value and hands it to GetCharset,
 * which sends texts and bytes through FromText and DecodeUtf8 and takes code points as they are.
 * String goes the other way through AppendUtf8. These conversions keep order and duplicates, which
 * sortDedupe gives up. The combined classes are put together from the simpler ones.
 */
#include "pwgen/char_set.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "pwgen/errors.hpp"

namespace pillarwell::pwgen {
namespace {

constexpr Char kReplacement = 0xFFFD;

// Both ends are included. last must be below the largest Char value, or ++c would wrap to 0 and
// the loop would not end.
CharSet Range(Char first, Char last) {
  std::vector<Char> v;
  for (Char c = first; c <= last; ++c) v.push_back(c);
  return CharSet(std::move(v));
}

// Takes pointers because an initializer_list cannot hold references.
CharSet Concat(std::initializer_list<const CharSet*> parts) {
  CharSet out;
  for (const auto* p : parts) out.Append(*p);
  return out;
}

// The four stretches of printable ASCII around the digits and letters: 15 + 7 + 6 + 4 = 32
// characters.
CharSet BuildSymbols() {
  CharSet s = Range(0x21, 0x2F);
  s.Append(Range(0x3A, 0x40));
  s.Append(Range(0x5B, 0x60));
  s.Append(Range(0x7B, 0x7E));
  return s;
}

// Windows-1252 0x80-0x9F, by byte; 0 marks the five undefined bytes.
constexpr Char kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 0x80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,       // 0x88
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 0x90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,  // 0x98
};

// The table gives 32 - 5 = 27 characters and the loop 94 - 1 = 93, together 120.
CharSet BuildExtended() {
  std::vector<Char> v;
  for (Char c : kCp1252High) {
    if (c != 0) v.push_back(c);
  }
  // 0xA0-0xFE map to the same code points; no-break space and soft hyphen are left out.
  for (Char c = 0xA1; c <= 0xFE; ++c) {
    if (c != 0xAD) v.push_back(c);
  }
  return CharSet(std::move(v));
}

// The default bounds fit an ordinary continuation byte; DecodeUtf8 narrows them for the second
// byte only.
bool Continuation(uint8_t b, uint8_t lo = 0x80, uint8_t hi = 0xBF) { return b >= lo && b <= hi; }

}  // namespace

// pos must be less than s.size(), since the first byte is read without a test. The byte count
// returned is at least 1, so a loop that adds it to its position moves forward.
std::pair<Char, size_t> DecodeUtf8(std::string_view s, size_t pos) {
  const size_t left = s.size() - pos;
  const auto at = [&](size_t i) { return static_cast<uint8_t>(s[pos + i]); };
  const uint8_t b0 = at(0);
  if (b0 < 0x80) return {b0, 1};
  // Allowed range of the second byte, which rules out overlong forms, surrogates and code
  // points above U+10FFFF.
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kReplacement, 1};
  }
  // The length test comes first and keeps at(1) inside the text. A bad or cut-off sequence uses up
  // just its first byte and decoding resumes at the next one, so E2 82 at the end of a text gives
  // two U+FFFD.
  if (left < need || !Continuation(at(1), lo, hi)) return {kReplacement, 1};
  for (size_t i = 2; i < need; ++i) {
    if (!Continuation(at(i))) return {kReplacement, 1};
  }
  // The mask keeps the payload bits of the first byte, and each further byte adds six. For E2 82
  // AC, need is 3 and the mask 0x0F, so c goes 0x2, 0x82, 0x20AC.
  Char c = b0 & (0xFF >> (need + 1));
  for (size_t i = 1; i < need; ++i) c = (c << 6) | (at(i) & 0x3F);
  return {c, need};
}

void AppendUtf8(std::string& out, Char c) {
  // Replaced before the length is chosen, so a surrogate or an out-of-range value comes out as the
  // three bytes of U+FFFD.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // For example, 0xE9 becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

CharSet CharSet::FromText(std::string_view text) {
  std::vector<Char> v;
  // A character takes at least one byte, so the byte count is enough room.
  v.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto [c, n] = DecodeUtf8(text, i);
    v.push_back(c);
    i += n;
  }
  return CharSet(std::move(v));
}

bool CharSet::Contains(Char c) const {
  return std::find(chars_.begin(), chars_.end(), c) != chars_.end();
}

errs::Result<bool> CharSet::Has(const CharLike& c) const {
  if (const auto* ch = std::get_if<Char>(&c)) return {Contains(*ch), nullptr};
  if (const auto* cp = std::get_if<int32_t>(&c)) {
    // The sign is tested before the cast, which would turn a negative number into a large code
    // point.
    return {*cp >= 0 && Contains(static_cast<Char>(*cp)), nullptr};
  }
  if (const auto* b = std::get_if<uint8_t>(&c)) return {Contains(*b), nullptr};
  const auto& text = std::get<std::string>(c);
  if (text.size() != 1) return {false, ErrBadType};
  // The byte's value is taken as the code point without UTF-8 decoding, so the single byte 0xE9
  // looks for U+00E9.
  return {Contains(static_cast<uint8_t>(text[0])), nullptr};
}

errs::Result<Char> CharSet::RandChar(RandomSource& src) const {
  // Tested before drawing, because an empty list has no valid index.
  if (chars_.empty()) return {0, ErrEmptyCharsets};
  auto [i, err] = saferRandInt(chars_.size(), src);
  if (err) return {0, err};
  return {chars_[i], nullptr};
}

void CharSet::Append(const CharSet& other) {
  chars_.insert(chars_.end(), other.chars_.begin(), other.chars_.end());
}

std::string CharSet::String() const {
  std::string out;
  out.reserve(chars_.size());
  for (Char c : chars_) AppendUtf8(out, c);
  return out;
}

errs::Error CharSet::UnmarshalText(std::string_view text) {
  if (!text.empty()) *this = FromText(text);
  return nullptr;
}

errs::Result<CharSet> GetCharset(const CharsetSource& src) {
  return std::visit(
      [](const auto& v) -> errs::Result<CharSet> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return {CharSet::FromText(v), nullptr};
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          // Joins before decoding, so a character whose bytes are split over two strings is still
          // read whole: "\xC3" and "\xA9" give U+00E9.
          std::string joined;
          for (const auto& s : v) joined += s;
          return {CharSet::FromText(joined), nullptr};
        } else if constexpr (std::is_same_v<T, std::vector<Char>>) {
          return {CharSet(v), nullptr};
        } else {
          return {CharSet::FromText(
                      std::string_view(reinterpret_cast<const char*>(v.data()), v.size())),
                  nullptr};
        }
      },
      src);
}

errs::Result<CharSet> GetCharsetJson(const nlohmann::json& v) {
  if (v.is_string()) return GetCharset(v.get<std::string>());
  if (!v.is_array()) return {CharSet(), ErrBadType};
  if (v.empty()) return {CharSet(), nullptr};
  // The first element settles which kind the array must hold; a mixed array ends in ErrBadType.
  if (v.front().is_string()) {
    std::vector<std::string> texts;
    for (const auto& e : v) {
      if (!e.is_string()) return {CharSet(), ErrBadType};
      texts.push_back(e.get<std::string>());
    }
    return GetCharset(texts);
  }
  std::vector<Char> chars;
  for (const auto& e : v) {
    // True for signed and unsigned integers alike, but not for a floating-point number such as
    // 65.0.
    if (!e.is_number_integer()) return {CharSet(), ErrBadType};
    if (e.is_number_unsigned()) {
      auto u = e.get<uint64_t>();
      // Compared at 64 bits, before the cast to Char could cut a huge number down to a valid code
      // point: 0x100000041 would turn into 0x41.
      if (u > 0x10FFFF) return {CharSet(), ErrBadType};
      chars.push_back(static_cast<Char>(u));
    } else {
      auto i = e.get<int64_t>();
      if (i < 0 || i > 0x10FFFF) return {CharSet(), ErrBadType};
      chars.push_back(static_cast<Char>(i));
    }
  }
  return GetCharset(chars);
}

CharSet sortDedupe(const CharSet& set) {
  std::vector<Char> v = set.Chars();
  // std::unique removes only neighbouring equals, so the sort has to come first: "caab" becomes
  // "aabc", then "abc".
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return CharSet(std::move(v));
}

// Built on first use (thread-safe) and only read afterwards.
const CharSet& UpperChars() {
  static const CharSet s = Range('A', 'Z');
  return s;
}
const CharSet& LowerChars() {
  static const CharSet s = Range('a', 'z');
  return s;
}
const CharSet& DigitChars() {
  static const CharSet s = Range('0', '9');
  return s;
}
const CharSet& SymbolChars() {
  static const CharSet s = BuildSymbols();
  return s;
}
const CharSet& ExtendedChars() {
  static const CharSet s = BuildExtended();
  return s;
}
const CharSet& AlphaChars() {
  // Going through the accessors makes sure that the parts are built before they are joined.
  static const CharSet s = Concat({&UpperChars(), &LowerChars()});
  return s;
}
const CharSet& AlphaNumChars() {
  static const CharSet s = Concat({&AlphaChars(), &DigitChars()});
  return s;
}
const CharSet& SafeAsciiChars() {
  static const CharSet s = Concat({&AlphaNumChars(), &SymbolChars()});
  return s;
}
const CharSet& AllSymbolChars() {
  static const CharSet s = Concat({&SymbolChars(), &ExtendedChars()});
  return s;
}

}  // namespace pillarwell::pwgen
