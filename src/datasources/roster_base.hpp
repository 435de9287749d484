// RosterBase: the connection settings of one Salt SSH roster entry. Every field is optional:
// absent means not set, which differs from an explicit empty text, 0 or false.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "datasources/roster_minion_cfg_opts.hpp"
#include "datasources/roster_ssh_option.hpp"

namespace pillarwell::datasources {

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

}  // namespace pillarwell::datasources
