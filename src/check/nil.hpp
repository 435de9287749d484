// IsNilInterface: the "is there no value here" test for values of any type.
//
// True for nullptr, a null raw pointer to an object, a null smart pointer
// (std::shared_ptr, std::unique_ptr and the like), an empty std::optional or std::any, and an
// object that reports itself null through IsNull() (such as errs::Error). False for every
// other value: C++ containers are values and never null, and functions (function pointers,
// std::function) count as values too, as do zero numbers and empty texts.
#pragma once

#include <any>
#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>

namespace pillarwell::check {

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
concept SmartPointer = requires(const T& p) {
  typename T::element_type;
  { p.get() } -> std::convertible_to<const volatile void*>;
};

template <class T>
concept SelfNull = requires(const T& v) {
  { v.IsNull() } -> std::convertible_to<bool>;
};

}  // namespace detail

template <class T>
bool IsNilInterface(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_null_pointer_v<U>) {
    return true;
  } else if constexpr (std::is_pointer_v<U>) {
    if constexpr (std::is_function_v<std::remove_pointer_t<U>>) {
      return false;
    } else {
      return v == nullptr;
    }
  } else if constexpr (detail::SmartPointer<U>) {
    return v.get() == nullptr;
  } else if constexpr (detail::IsOptional<U>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<U, std::any>) {
    return !v.has_value();
  } else if constexpr (detail::SelfNull<U>) {
    return v.IsNull();
  } else {
    return false;
  }
}

}  // namespace pillarwell::check
