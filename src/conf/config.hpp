// Config: the root configuration record, read from one file and merged over the built-in
// defaults (DefaultConf), then checked (clean-up and validation) before the service runs.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async.hpp"
#include "datasources/data_sources.hpp"
#include "datasources/roster_config.hpp"
#include "errs/error.hpp"
#include "errs/result.hpp"
#include "logging/logger.hpp"
#include "server/daemon/listener.hpp"

namespace pillarwell::conf {

struct Config {
  std::shared_ptr<datasources::DataSources> Data;
  std::optional<datasources::RosterConfig> Roster;
  std::shared_ptr<server::daemon::Listener> Listeners;

  // Where this configuration logs (set by SetLogger).
  logging::LoggerPtr log;
  // Canonical path of the file this configuration was read from (empty when parsed from
  // memory).
  std::string confPath;

  // Keeps the first non-null logger of `loggers` (a logger that discards everything when
  // there is none) and hands it to the sections that are present.
  void SetLogger(std::vector<logging::LoggerPtr> loggers);

  // Normalises the configured values section by section, in parallel; absent sections are
  // skipped. The data side logs in to Vault (with the configured AppRole) and parses the
  // role secrets.
  base::ErrTask Cleanup();

  // Cleanup, then validation. A validation failure is a ValidationError listing every
  // failed field, one line each.
  base::ErrTask Check();

  // The clean-up steps that need no network (defaults, URL normalisation), then
  // validation: what a configuration file can be checked for on its own (tests, tools).
  errs::Error CheckLocal();

 private:
  errs::Error CleanupLocal();
};

// The built-in defaults: a new record on every call.
Config DefaultConf();

// Loads the configuration file at `path` (the parser follows the file name's extension),
// gives it the first non-null logger of `loggers` and records its canonical path.
errs::Result<std::shared_ptr<Config>> NewConf(std::string path,
                                              std::vector<logging::LoggerPtr> loggers);

// Parses `contents` with the first of `parsers` that accepts it ("xml", "json", "yaml",
// "yml", "toml", "ini", "conf"; none given means "toml") and merges the result over a fresh
// copy of the defaults. Contents that no parser accepts give errs::ErrUnknownParser.
errs::Result<std::shared_ptr<Config>> NewConfFromBytes(std::string_view contents,
                                                       std::vector<std::string> parsers);

// The parser name for a configuration file path, from the extension of its last element.
std::string ParserForPath(std::string_view path);

}  // namespace pillarwell::conf
