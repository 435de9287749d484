#include "datasources/netbox/token.hpp"

namespace pillarwell::datasources::netbox {

namespace {

// NetBox's token alphabet: ASCII letters and digits.
bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool AllTokenChars(std::string_view s) {
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

}  // namespace

bool HasV2Prefix(std::string_view token) { return token.starts_with(kV2TokenPrefix); }

std::string V2TokenProblem(std::string_view token) {
  if (!HasV2Prefix(token)) return "it does not begin with \"nbt_\"";
  std::string_view rest = token.substr(kV2TokenPrefix.size());
  const auto dot = rest.find('.');
  if (dot == std::string_view::npos) return "it has no \".\" between the key and the token";
  const std::string_view key = rest.substr(0, dot);
  const std::string_view secret = rest.substr(dot + 1);
  if (key.size() != kV2KeyLength || !AllTokenChars(key)) {
    return "its key (between \"nbt_\" and \".\") is not " + std::to_string(kV2KeyLength) +
           " letters and digits";
  }
  if (secret.empty() || !AllTokenChars(secret)) {
    return "its token (after the \".\") is not a run of letters and digits";
  }
  return "";
}

std::string AuthorizationValue(std::string_view token) {
  std::string out = HasV2Prefix(token) ? "Bearer " : "Token ";
  out += token;
  return out;
}

}  // namespace pillarwell::datasources::netbox
