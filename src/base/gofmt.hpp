// gofmt: printf-style formatting with the verbs this system's log texts use.
//
//   %v   plain form (errors print their message, booleans true/false, absent "<nil>")
//   %s   text (a non-text value prints "%!s(<type>=<plain>)")
//   %d   decimal integer (booleans and texts print "%!d(<type>=<plain>)")
//   %#d  same as %d
//   %#v  source-like form (texts quoted, errors as their Go-like literal, lists with type)
//   %T   the value's type name
//   %%   a literal percent sign
//
// Missing values print "%!v(MISSING)" (with the verb), surplus ones are appended as
// "%!(EXTRA <type>=<plain>, ...)". Width, precision and other flags are accepted and applied
// to %v/%s/%d the way Go's fmt does for plain padding (e.g. "%5d", "%-10s").
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "errs/error.hpp"

namespace pillarwell::base::gofmt {

class Arg;

// Types of ours may define `Arg GoArg(const T&)` (found by argument-dependent lookup) to be
// formattable; Arg::Custom builds the usual result.
template <class T>
concept HasGoArg = requires(const T& t) {
  { GoArg(t) } -> std::same_as<Arg>;
};

class Arg {
 public:
  enum class Kind { kNil, kBool, kInt, kUint, kFloat, kString, kError, kList, kCustom };

  Arg() : kind_(Kind::kNil), type_("<nil>") {}
  Arg(std::nullptr_t) : Arg() {}  // NOLINT
  Arg(bool b) : kind_(Kind::kBool), type_("bool"), i_(b ? 1 : 0) {}  // NOLINT
  template <std::signed_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Arg(T v) : kind_(Kind::kInt), type_(SignedName(sizeof(T))), i_(v) {}  // NOLINT
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Arg(T v) : kind_(Kind::kUint), type_(UnsignedName(sizeof(T))), u_(v) {}  // NOLINT
  Arg(double v) : kind_(Kind::kFloat), type_("float64"), f_(v) {}  // NOLINT
  Arg(float v) : kind_(Kind::kFloat), type_("float32"), f_(v) {}   // NOLINT
  Arg(const char* s) : kind_(Kind::kString), type_("string"), s_(s ? s : "") {}  // NOLINT
  Arg(std::string s) : kind_(Kind::kString), type_("string"), s_(std::move(s)) {}  // NOLINT
  Arg(std::string_view s) : kind_(Kind::kString), type_("string"), s_(s) {}      // NOLINT
  Arg(const errs::Error& e);                                                      // NOLINT
  template <class T>
  Arg(const std::vector<T>& v) : kind_(Kind::kList), type_("[]" + ElemType(v)) {  // NOLINT
    for (const auto& x : v) list_.emplace_back(x);
  }
  template <HasGoArg T>
  Arg(const T& v) : Arg(GoArg(v)) {}  // NOLINT

  // A value of one of our own types: its plain (%v) and detailed (%#v) texts and its type
  // name (%T).
  static Arg Custom(std::string plain, std::string detailed, std::string type_name);

  Kind kind() const { return kind_; }
  const std::string& type_name() const { return type_; }
  bool bool_value() const { return i_ != 0; }
  int64_t int_value() const { return i_; }
  uint64_t uint_value() const { return u_; }
  double float_value() const { return f_; }
  const std::string& string_value() const { return s_; }
  const std::string& detailed() const { return detailed_; }
  const errs::Error& error_value() const { return err_; }
  const std::vector<Arg>& list() const { return list_; }

 private:
  static const char* SignedName(size_t n);
  static const char* UnsignedName(size_t n);
  template <class T>
  static std::string ElemType(const std::vector<T>&) {
    if constexpr (std::is_same_v<T, std::string>) return "string";
    else if constexpr (std::is_same_v<T, bool>) return "bool";
    else if constexpr (std::is_same_v<T, double>) return "float64";
    else if constexpr (std::is_same_v<T, float>) return "float32";
    else if constexpr (std::is_same_v<T, errs::Error>) return "error";
    else if constexpr (std::is_signed_v<T> && std::is_integral_v<T>) return SignedName(sizeof(T));
    else if constexpr (std::is_integral_v<T>) return UnsignedName(sizeof(T));
    else return "interface {}";
  }

  Kind kind_;
  std::string type_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  std::string s_;         // text, or the plain form of a custom value
  std::string detailed_;  // the %#v form of a custom value
  errs::Error err_;
  std::vector<Arg> list_;
};

// Formats `format` with `args`.
std::string Sprintf(std::string_view format, std::span<const Arg> args);

template <class... A>
std::string Format(std::string_view format, const A&... a) {
  if constexpr (sizeof...(A) == 0) {
    return Sprintf(format, {});
  } else {
    const Arg arr[] = {Arg(a)...};
    return Sprintf(format, arr);
  }
}

// An error whose text is `format` filled with `args`.
template <class... A>
errs::Error Errorf(std::string_view format, const A&... a) {
  return errs::Error::New(Format(format, a...));
}

}  // namespace pillarwell::base::gofmt
