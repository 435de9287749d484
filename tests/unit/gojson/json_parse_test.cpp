#include "base/json_parse.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pillarwell::base {
namespace {

std::string Nested(int depth, std::string_view inner = "1") {
  std::string s;
  for (int i = 0; i < depth; ++i) s += i % 2 ? "[" : "{\"k\":";
  s += inner;
  for (int i = depth - 1; i >= 0; --i) s += i % 2 ? "]" : "}";
  return s;
}

TEST(ParseJson, NestingUpToTheLimitIsRead) {
  auto [doc, err] = ParseJson(Nested(kMaxJsonDepth));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(doc.is_object());
}

// Deeper documents are refused before parsing: copying or dumping them recursed once per
// level and overflowed the stack.
TEST(ParseJson, DeeperNestingIsAnError) {
  for (int depth : {kMaxJsonDepth + 1, 200000}) {
    auto [doc, err] = ParseJson(Nested(depth));
    ASSERT_TRUE(err) << depth;
    EXPECT_EQ(err.Message(), "invalid JSON: nested deeper than 512 levels");
    EXPECT_TRUE(doc.is_null());
  }
}

TEST(ParseJson, BracketsInStringsDoNotCount) {
  const std::string deep_text =
      "\"" + std::string(2000, '[') + "\\\"" + std::string(2000, '{') + "\"";
  EXPECT_FALSE(JsonNestsDeeperThan(deep_text, 1));
  auto [doc, err] = ParseJson("[" + deep_text + "]", 1);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(doc[0].get<std::string>().size(), 4001u);
  // An escaped backslash ends before the quote: the brackets after it count.
  EXPECT_TRUE(JsonNestsDeeperThan(R"(["\\",[[1]]])", 2));
}

TEST(ParseJson, SyntaxErrorsAreErrorsNotExceptions) {
  for (const char* text : {"", "{", "[1,]", "nul", "\"\xff\"", "1e999"}) {
    auto [doc, err] = ParseJson(text);
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.Message().rfind("invalid JSON: ", 0), 0u) << err.Message();
  }
}

}  // namespace
}  // namespace pillarwell::base
