// Small text helpers shared by every module. Trimming and case follow the C locale: ASCII
// white space and ASCII case only (bytes from 0x80 on are left as they are), so UTF-8 text
// passes through intact. DecodeRune reads one UTF-8 character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pillarwell::base {

// The ASCII white-space characters of the C locale's isspace: " \t\n\v\f\r".
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// `s` without the characters of `chars` at either end.
std::string_view TrimAny(std::string_view s, std::string_view chars);

// `s` without ASCII white space at either end.
inline std::string_view TrimSpace(std::string_view s) { return TrimAny(s, kAsciiSpace); }

// True when `s` is empty or only ASCII white space.
bool IsBlank(std::string_view s);

// `s` with the ASCII letters A-Z in lower case.
std::string ToLower(std::string_view s);

// True when `a` and `b` are equal ignoring ASCII case.
bool EqualFold(std::string_view a, std::string_view b);

// One character of UTF-8 text: its code point, or -1 when the bytes at that position are
// not valid UTF-8 (a bad lead or continuation byte, a truncated, overlong or surrogate
// sequence, a value past U+10FFFF), and its length in bytes (1 for an invalid byte).
struct Rune {
  int32_t cp;
  size_t len;
};

// Decodes the character at s[i] (i < s.size()).
Rune DecodeRune(std::string_view s, size_t i);

}  // namespace pillarwell::base
