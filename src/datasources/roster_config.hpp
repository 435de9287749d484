// The Salt SSH roster records: the settings of one entry (RosterBase), an entry with its
// host (RosterMinion), a configured per-minion override (MinionOverride) and the roster
// section of the configuration (RosterConfig: defaults and overrides).
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pillarwell::datasources {

// RosterSSHOption: one OpenSSH client option of a roster entry. Its text form, in every
// syntax, is "name=value".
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

// RosterMinionCfgOpts: Salt minion configuration options of a roster entry (any JSON value).
using RosterMinionCfgOpts = std::map<std::string, nlohmann::json>;

// RosterBase: the connection settings of one Salt SSH roster entry. Every field is optional:
// absent means not set, which differs from an explicit empty text, 0 or false.
struct RosterBase {
  std::optional<std::string> User;
  std::optional<std::string> Password;
  std::optional<uint16_t> Port;
  std::optional<bool> DoSudo;
  std::optional<std::string> SudoUser;
  std::optional<bool> DoTTY;
  std::optional<std::string> PrivateKey;
  std::optional<std::string> KeyPasswd;
  // Seconds.
  std::optional<uint64_t> Timeout;
  std::optional<RosterMinionCfgOpts> MinionOptions;
  std::optional<std::string> ThinDir;
  std::optional<uint64_t> CmdUmask;
  std::optional<std::string> PrepScript;
  std::optional<std::vector<std::string>> PrepScriptArgs;
  std::optional<std::string> PathEnv;
  std::optional<std::vector<RosterSSHOption>> SshOptions;
};

// RosterMinion: one Salt SSH roster entry, the host to connect to and its settings.
struct RosterMinion : RosterBase {
  std::optional<std::string> Host;
};

// MinionOverride: the configured roster settings of one minion, applied over the defaults.
struct MinionOverride : RosterMinion {
  // JSON keys of RosterBase whose default is dropped for this minion.
  std::vector<std::string> UnsetDefaults;
};

// CfgRosterMinions: minion ID -> configured roster override.
using CfgRosterMinions = std::map<std::string, MinionOverride>;

// RosterConfig: roster defaults and per-minion overrides.
struct RosterConfig {
  std::optional<RosterBase> Defaults;
  CfgRosterMinions Minions;
};

}  // namespace pillarwell::datasources
