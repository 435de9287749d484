// NetBox API tokens: the two kinds NetBox knows and the Authorization header each is sent in.
//
// NetBox 4.5 and later create "v2" tokens, "nbt_<key>.<token>": the fixed prefix "nbt_", a
// key of 12 letters and digits that names the token, a ".", and the secret token of letters
// and digits (40 when NetBox generates it). They are sent as "Authorization: Bearer
// nbt_<key>.<token>". The legacy "v1" tokens, 40 hexadecimal characters, are sent as
// "Authorization: Token <token>"; NetBox deprecates them and drops them in 5.0.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pillarwell::datasources::netbox {

// The fixed beginning of every v2 token.
inline constexpr std::string_view kV2TokenPrefix = "nbt_";
// The length of a v2 token's key (NetBox's key column holds exactly this many).
inline constexpr size_t kV2KeyLength = 12;

// True when the value begins with "nbt_": NetBox reads such a value as a v2 token.
bool HasV2Prefix(std::string_view token);

// Why a value that begins with "nbt_" is not a well-formed v2 token: "" when it is one,
// otherwise a short reason that never quotes the value.
std::string V2TokenProblem(std::string_view token);

// The value of the Authorization header for a configured token: "Bearer <token>" for a
// value with the v2 prefix, "Token <token>" for anything else. Secret: never log it.
std::string AuthorizationValue(std::string_view token);

}  // namespace pillarwell::datasources::netbox
