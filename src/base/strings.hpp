// Small text helpers of the C locale, shared by every module: ASCII white space and ASCII
// case only (bytes from 0x80 on are left as they are), so UTF-8 text passes through intact.
#pragma once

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

}  // namespace pillarwell::base
