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

// A control character: C0 (U+0000-U+001F), DEL or C1 (U+0080-U+009F).
bool IsControl(int32_t cp);

// White space as Unicode (and Python's str.strip, which NetBox applies to filter values)
// counts it: the ASCII white space, U+001C-U+001F, U+0085, U+00A0, U+1680, U+2000-U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000.
bool IsUnicodeSpace(int32_t cp);

// The one escaping of text that came from outside (a client's request, a backend's answer)
// before it goes into a log line, so that it can neither start a line of its own nor send
// terminal sequences: \a \b \f \n \r \t \v, other ASCII controls and DEL as \xNN, C1
// controls, U+2028, U+2029 and U+FEFF as \uNNNN, each byte of invalid UTF-8 as \xNN, and the
// backslash doubled; other characters are kept. With `quote` set, that character is
// escaped too (gofmt's %#v quoting is this function between double quotes).
std::string EscapeForLog(std::string_view s, char quote = '\0');

}  // namespace pillarwell::base
