/*
 * Fixes which C++ values count as nil: empty pointers, optionals, std::any and errors do, while
 * plain values, containers and callables do not, even when empty or null.
 */
#include <gtest/gtest.h>

#include <any>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "check/nil.hpp"
#include "errs/error.hpp"

namespace pillarwell::check {
namespace {

void Func() {}

TEST(IsNilInterfaceTest, AbsentValuesAreNil) {
  int x = 0;
  int* null_ptr = nullptr;
  std::shared_ptr<int> null_shared;
  std::unique_ptr<std::string> null_unique;
  std::optional<int> none;
  std::any empty_any;
  EXPECT_TRUE(IsNilInterface(nullptr));
  EXPECT_TRUE(IsNilInterface(null_ptr));
  EXPECT_TRUE(IsNilInterface(null_shared));
  EXPECT_TRUE(IsNilInterface(null_unique));
  EXPECT_TRUE(IsNilInterface(none));
  EXPECT_TRUE(IsNilInterface(empty_any));
  EXPECT_TRUE(IsNilInterface(errs::Error()));

  // Holders whose content is zero: what counts is that something is present, not what it is worth.
  EXPECT_FALSE(IsNilInterface(&x));
  EXPECT_FALSE(IsNilInterface(std::make_shared<int>(0)));
  EXPECT_FALSE(IsNilInterface(std::optional<int>(0)));
  EXPECT_FALSE(IsNilInterface(std::any(0)));
  EXPECT_FALSE(IsNilInterface(errs::ErrNoMinion));
}

TEST(IsNilInterfaceTest, PlainValuesAreNeverNil) {
  // A null function pointer is treated differently from a null object pointer: it must not be nil,
  // and neither must an empty std::function.
  void (*null_func)() = nullptr;
  std::function<void()> empty_function;
  EXPECT_FALSE(IsNilInterface(0));
  // Being empty does not make a string or container nil.
  EXPECT_FALSE(IsNilInterface(std::string()));
  EXPECT_FALSE(IsNilInterface(std::vector<int>()));
  EXPECT_FALSE(IsNilInterface(std::map<std::string, int>()));
  EXPECT_FALSE(IsNilInterface(std::array<int, 0>()));
  EXPECT_FALSE(IsNilInterface(null_func));
  EXPECT_FALSE(IsNilInterface(&Func));
  EXPECT_FALSE(IsNilInterface(empty_function));
}

}  // namespace
}  // namespace pillarwell::check
