// CharSet: an ordered list of characters (Unicode code points) passwords are drawn from.
// Duplicates are allowed and make a character more likely to be drawn.
//
// Text form: the characters in order, as UTF-8. Read from text, each invalid UTF-8 byte
// becomes U+FFFD. Also here: the fixed character classes, the combined sets and GetCharset.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "errs/error.hpp"
#include "errs/result.hpp"
#include "pwgen/random_source.hpp"

namespace pillarwell::pwgen {

// One character: a Unicode code point.
using Char = char32_t;

// A character to look for with CharSet::Has: a Char, a code point, a byte (its value is the
// code point) or a text of exactly one byte.
using CharLike = std::variant<Char, int32_t, uint8_t, std::string>;

// Characters in one of the forms GetCharset takes: a text, a list of texts (joined without
// separator), a list of code points, or a list of bytes (read as UTF-8).
using CharsetSource =
    std::variant<std::string, std::vector<std::string>, std::vector<Char>, std::vector<uint8_t>>;

class CharSet {
 public:
  CharSet() = default;
  explicit CharSet(std::vector<Char> chars) : chars_(std::move(chars)) {}
  // The characters of UTF-8 text in order.
  static CharSet FromText(std::string_view text);

  const std::vector<Char>& Chars() const { return chars_; }
  bool Empty() const { return chars_.empty(); }
  size_t Len() const { return chars_.size(); }
  // Ordering by code point, and exchange, for sorting by index.
  bool Less(size_t i, size_t j) const { return chars_[i] < chars_[j]; }
  void Swap(size_t i, size_t j) { std::swap(chars_[i], chars_[j]); }

  bool Contains(Char c) const;
  // Whether the character is in the set; a text that is not exactly one byte long gives
  // ErrBadType.
  errs::Result<bool> Has(const CharLike& c) const;

  // One character drawn uniformly; an empty set gives ErrEmptyCharsets.
  errs::Result<Char> RandChar(RandomSource& src) const;
  errs::Result<Char> RandChar() const { return RandChar(SystemRandom()); }

  void Append(const CharSet& other);

  // The text form.
  std::string String() const;
  errs::Result<std::string> MarshalText() const { return {String(), nullptr}; }
  // Replaces the characters with those of `text`; empty text leaves the set unchanged.
  errs::Error UnmarshalText(std::string_view text);

  friend bool operator==(const CharSet&, const CharSet&) = default;

 private:
  std::vector<Char> chars_;
};

// UTF-8 helpers shared by the generator.
// Appends the UTF-8 form of `c`; code points that cannot be encoded give U+FFFD.
void AppendUtf8(std::string& out, Char c);
// Decodes one character at `pos`: (character, bytes used); an invalid byte is (U+FFFD, 1).
std::pair<Char, size_t> DecodeUtf8(std::string_view s, size_t pos);

// The characters of `src` in order, duplicates kept.
errs::Result<CharSet> GetCharset(const CharsetSource& src);
// The same from a dynamic value: a string, an array of strings, or an array of code points
// (integers 0 to 0x10FFFF). Anything else gives ErrBadType.
errs::Result<CharSet> GetCharsetJson(const nlohmann::json& v);

// The distinct characters of `set`, sorted by code point.
CharSet sortDedupe(const CharSet& set);

// Fixed classes.
const CharSet& UpperChars();     // A-Z
const CharSet& LowerChars();     // a-z
const CharSet& DigitChars();     // 0-9
const CharSet& SymbolChars();    // the 32 ASCII punctuation characters, in code order
const CharSet& ExtendedChars();  // the 120 printable Windows-1252 characters of 0x80-0xFE
// Combined sets.
const CharSet& AlphaChars();      // upper, lower (52)
const CharSet& AlphaNumChars();   // upper, lower, digits (62)
const CharSet& SafeAsciiChars();  // upper, lower, digits, symbols (94)
const CharSet& AllSymbolChars();  // symbols, extended symbols (152)

}  // namespace pillarwell::pwgen
