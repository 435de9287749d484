// RosterSSHOption: one OpenSSH client option of a roster entry. Its text form, in every
// syntax, is "name=value".
#pragma once

#include <string>
#include <string_view>

namespace pillarwell::datasources {

struct RosterSSHOption {
  std::string OptionName;
  std::string Value;

  // Splits at the first "=": further "=" belong to the value; no "=" gives an empty value.
  static RosterSSHOption Parse(std::string_view text) {
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) return {std::string(text), {}};
    return {std::string(text.substr(0, eq)), std::string(text.substr(eq + 1))};
  }
  std::string String() const { return OptionName + "=" + Value; }

  friend bool operator==(const RosterSSHOption&, const RosterSSHOption&) = default;
};

}  // namespace pillarwell::datasources
