#include "base/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace pillarwell::base {
namespace {

std::string ErrorText(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof(buf));
  if (n < 0) return "PCRE2 error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

}  // namespace

void Regex::Free::operator()(void* code) const { pcre2_code_free(static_cast<pcre2_code*>(code)); }

errs::Result<Regex> Regex::Compile(std::string_view pattern) {
  int errcode = 0;
  PCRE2_SIZE erroffset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), 0,
                                   &errcode, &erroffset, nullptr);
  if (code == nullptr) {
    return {Regex(),
            errs::Error::New(ErrorText(errcode) + " at offset " + std::to_string(erroffset))};
  }
  Regex re;
  re.pattern_ = std::string(pattern);
  re.code_ = std::shared_ptr<void>(code, Free());
  return {std::move(re), nullptr};
}

bool Regex::Search(std::string_view text, errs::Error* err) const {
  if (!code_) return false;
  auto* code = static_cast<const pcre2_code*>(code_.get());
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
      pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free);
  if (!md) {
    if (err) *err = errs::Error::New("regex: out of memory");
    return false;
  }
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md.get(),
                       nullptr);
  if (rc >= 0) return true;
  if (rc != PCRE2_ERROR_NOMATCH && err) {
    *err = errs::Error::New("regular expression \"" + pattern_ + "\": " + ErrorText(rc));
  }
  return false;
}

}  // namespace pillarwell::base
