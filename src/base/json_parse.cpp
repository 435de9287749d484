#include "base/json_parse.hpp"

#include <string>

namespace pillarwell::base {

bool JsonNestsDeeperThan(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return true;
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

errs::Result<nlohmann::json> ParseJson(std::string_view text, int max_depth) {
  if (JsonNestsDeeperThan(text, max_depth)) {
    return {nlohmann::json(), errs::Error::New("invalid JSON: nested deeper than " +
                                               std::to_string(max_depth) + " levels")};
  }
  try {
    return {nlohmann::json::parse(text), nullptr};
  } catch (const std::exception& e) {
    return {nlohmann::json(), errs::Error::New(std::string("invalid JSON: ") + e.what())};
  }
}

}  // namespace pillarwell::base
