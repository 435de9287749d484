// Glob: shell-style name patterns without separator characters (a "*" also matches ".").
//
// Syntax:
//   *        any run of characters, also the empty one
//   ?        exactly one character
//   [abc]    one character of the class; [a-z] a range; [!...] the negated class. A
//            backslash escapes the next character inside a class too; an empty class
//            ("[]" or "[!]") is an error.
//   {a,b*}   one of the comma-separated alternatives, each a pattern of its own (nesting
//            allowed up to a fixed depth)
//   \x       the character x literally
// A "}" or "," outside braces is an ordinary character. Characters are UTF-8 code points;
// each byte of invalid UTF-8 counts as one character of its own.
//
// A pattern matches the whole text. Matching simulates the compiled automaton over all
// states at once, so its time is linear in the text for a given pattern (no backtracking
// blow-up on patterns like "*a*a*a*b").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errs/error.hpp"
#include "errs/result.hpp"

namespace pillarwell::base {

class Glob {
 public:
  // Deepest nesting of braces a pattern may have.
  static constexpr int kMaxDepth = 32;

  // An empty matcher that matches only the empty text.
  Glob();
  static errs::Result<Glob> Compile(std::string_view pattern);

  bool Match(std::string_view text) const;
  const std::string& Pattern() const { return pattern_; }

  // Escapes every special character of `text` so that it matches only itself.
  static std::string Quote(std::string_view text);

 private:
  struct Range {
    uint32_t lo, hi;
  };
  struct Class {
    bool negated = false;
    std::vector<Range> ranges;
    bool Has(uint32_t c) const;
  };
  enum class Op : uint8_t { kChar, kAny, kClass, kSplit, kJmp, kMatch };
  struct Inst {
    Op op;
    uint32_t arg = 0;  // the character or the class index
    int x = 0, y = 0;  // jump targets
  };
  class Parser;

  std::string pattern_;
  std::vector<Inst> prog_;
  std::vector<Class> classes_;
};

}  // namespace pillarwell::base
