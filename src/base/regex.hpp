// Regex: a PCRE2 (8-bit) pattern that owns its compiled code. Compiled without options;
// Search looks for the expression anywhere in the text (unanchored). A Regex may be used
// from several threads at once: every search gets its own match data.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "errs/error.hpp"
#include "errs/result.hpp"

namespace pillarwell::base {

class Regex {
 public:
  Regex() = default;
  // Fails with PCRE2's message and the offset of the fault:
  // "missing closing parenthesis at offset 4".
  static errs::Result<Regex> Compile(std::string_view pattern);

  bool IsValid() const { return code_ != nullptr; }
  // True when the expression matches somewhere in `text`. An invalid Regex matches
  // nothing. A match that fails otherwise than by not matching (PCRE2's match, depth or
  // heap limit) returns false and sets `err`, naming the pattern:
  // `regular expression "(a+)+$": match limit exceeded`. Callers that must tell "no match"
  // from "could not decide" pass `err`.
  bool Search(std::string_view text, errs::Error* err = nullptr) const;
  const std::string& Pattern() const { return pattern_; }

 private:
  struct Free {
    void operator()(void* code) const;
  };
  std::string pattern_;
  std::shared_ptr<void> code_;
};

}  // namespace pillarwell::base
