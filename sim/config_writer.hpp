// Writes a Pillarwell configuration file that points at running simulators, in the syntax
// its file name's extension names (.xml, .toml/.ini/.conf, .yaml/.yml, .json).
#pragma once

#include <string>

#include "util.hpp"

namespace pillarwell::sim {

struct ConfigParams {
  std::string netbox_url;
  std::string netbox_token;
  std::string licenses_url;
  std::string licenses_token;
  std::string vault_url;
  std::string approle_mount = "approle";
  std::string role_id;
  std::string secret_id;
  std::string mount_point;
  std::string domain_suffix;
  std::string fallback_realm;
  Json role_secrets = nullptr;    // {"secret key": "role[:spec]"}
  Json shared_secrets = nullptr;  // {"minion role": {"shared role": ["key", ...]}}
  std::string pfx_password;
  std::string socket_path;
};

// "xml", "toml", "yaml" or "json" for a file name; "toml" for other extensions, like the
// daemon's own choice.
std::string ConfigSyntaxFor(const std::string& path);
// Renders the configuration; "" and *err on failure.
std::string RenderConfig(const ConfigParams& p, const std::string& syntax, std::string* err);

}  // namespace pillarwell::sim
