// Glob patterns: compiling never crashes, and for valid UTF-8 a compiled pattern agrees
// with the same pattern translated to an anchored PCRE2 expression.
//
// Input: pattern, a NUL byte, then the text to match.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/glob.hpp"
#include "base/regex.hpp"

namespace {

using pillarwell::base::Glob;
using pillarwell::base::Regex;

// Strict check that the comparison below depends on: Char and CodePoint trust the lead byte and do
// not test what follows it.
bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80             ? 1
               : (c & 0xE0) == 0xC0 ? 2
               : (c & 0xF0) == 0xE0 ? 3
               : (c & 0xF8) == 0xF0 ? 4
                                    : 0;
    // The length test comes before the continuation bytes are read, so a sequence cut off at the
    // end is refused without reading past it.
    if (n == 0 || i + n > s.size()) return false;
    uint32_t v = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      v = (v << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms: the bytes C0 80 decode to 0, which fits in one byte.
    if ((n == 2 && v < 0x80) || (n == 3 && v < 0x800) || (n == 4 && v < 0x10000)) return false;
    if ((v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) return false;
    i += n;
  }
  return true;
}

// Reads one UTF-8 character at s[i] as its bytes.
std::string Char(std::string_view s, size_t* i) {
  auto c = static_cast<unsigned char>(s[*i]);
  size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
  std::string out(s.substr(*i, n));
  *i += n;
  return out;
}

uint32_t CodePoint(const std::string& ch) {
  auto c = static_cast<unsigned char>(ch[0]);
  if (ch.size() == 1) return c;
  uint32_t v = ch.size() == 2 ? (c & 0x1F) : ch.size() == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < ch.size(); ++k) v = (v << 6) | (static_cast<unsigned char>(ch[k]) & 0x3F);
  return v;
}

// A hex escape keeps characters that are special to the regex literal: "." becomes \x{2e}.
std::string Lit(uint32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "\\x{%x}", cp);
  return buf;
}

// Translates a pattern that Glob accepted; returns false where the syntaxes part ways.
bool ToRegex(std::string_view p, size_t* i, int depth, std::string* out) {
  while (*i < p.size()) {
    char c = p[*i];
    // Inside braces a comma or closing brace ends this alternative and is left unread for the
    // caller. At depth 0 both fall through and are plain characters.
    if (depth > 0 && (c == ',' || c == '}')) return true;
    if (c == '*') {
      ++*i;
      *out += "(?s:.*)";
    } else if (c == '?') {
      ++*i;
      *out += "(?s:.)";
    } else if (c == '\\') {
      ++*i;
      *out += Lit(CodePoint(Char(p, i)));
    } else if (c == '[') {
      ++*i;
      std::string cls = "[";
      if (p[*i] == '!') {
        cls += '^';
        ++*i;
      }
      // No bounds are tested here; the loop relies on Glob having compiled the pattern, so that
      // the class is closed.
      while (p[*i] != ']') {
        auto one = [&]() {
          if (p[*i] == '\\') ++*i;
          return CodePoint(Char(p, i));
        };
        uint32_t lo = one();
        cls += Lit(lo);
        // A dash forms a range only when something other than the closing bracket follows. In
        // "[a-]" it is read as a plain character on the next pass.
        if (p[*i] == '-' && *i + 1 < p.size() && p[*i + 1] != ']') {
          ++*i;
          cls += "-" + Lit(one());
        }
      }
      ++*i;
      *out += cls + "]";
    } else if (c == '{') {
      ++*i;
      *out += "(?:";
      // Each recursive call translates one alternative and stops at its delimiter, which is
      // consumed here. "{a,b}" becomes (?:\x{61}|\x{62}).
      while (true) {
        if (!ToRegex(p, i, depth + 1, out)) return false;
        char e = p[(*i)++];
        if (e == '}') break;
        *out += "|";
      }
      *out += ")";
    } else {
      *out += Lit(CodePoint(Char(p, i)));
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto nul = in.find('\0');
  // Without a NUL byte the whole input is the pattern and the text is empty.
  std::string_view pattern = in.substr(0, nul);
  std::string_view text = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  if (pattern.size() > 256 || text.size() > 256) return 0;

  auto [g, err] = Glob::Compile(pattern);
  if (err) return 0;
  // Matching runs before the UTF-8 test so that malformed bytes exercise the matcher too; only the
  // comparison needs valid text.
  bool got = g.Match(text);
  if (!ValidUtf8(pattern) || !ValidUtf8(text)) return 0;

  // (*UTF) makes the regex work on characters instead of bytes. The group and both anchors demand
  // a match of the whole text, and \z, unlike \Z, does not tolerate a trailing newline.
  std::string re = "(*UTF)\\A(?:";
  size_t i = 0;
  if (!ToRegex(pattern, &i, 0, &re)) return 0;
  re += ")\\z";
  auto [rx, rerr] = Regex::Compile(re);
  if (rerr) return 0;  // e.g. a class range PCRE2 orders differently
  pillarwell::errs::Error merr;
  bool want = rx.Search(text, &merr);
  if (merr) return 0;  // match limit: no verdict
  if (got != want) {
    std::fprintf(stderr, "glob %s vs regex %s on text of %zu bytes: glob %d regex %d\n",
                 std::string(pattern).c_str(), re.c_str(), text.size(), got, want);
    std::abort();
  }
  // A quoted text matches itself.
  auto [q, qerr] = Glob::Compile(Glob::Quote(text));
  // Quoting must give a pattern that compiles, so an error counts as a failure here, unlike for
  // the arbitrary pattern above.
  if (qerr || !q.Match(text)) std::abort();
  return 0;
}
