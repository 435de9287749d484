// Loading, merging, cleaning up and checking the configuration.
#include "conf/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "base/strings.hpp"
#include "conf/codec.hpp"
#include "conf/roster_password.hpp"
#include "conf/validation.hpp"
#include "logging/null_logger.hpp"
#include "multierr/multi_error.hpp"
#include "paths/paths.hpp"

namespace pillarwell::conf {
namespace {

// One attempt with one parser name; an unknown name fails like a syntax error.
errs::Error ParseAs(std::string_view name, std::string_view contents, Config& c) {
  if (name == "xml") return ReadXmlText(contents, c);
  if (name == "json") return ReadJsonText(contents, c);
  if (name == "yaml" || name == "yml") return ReadYamlText(contents, c);
  if (name == "toml" || name == "ini" || name == "conf") return ReadTomlText(contents, c);
  return errs::Error::New("unknown parser name");
}

// The clean-up of the data sources that needs no network and cannot fail: the defaults of
// the Vault client (URL normalisation errors are left to validation to name).
errs::Error CleanupDataSourcesLocal(datasources::DataSources& d) {
  if (d.Vault) d.Vault->ApplyDefaults();
  return nullptr;
}

errs::Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return {{}, paths::NewPathError("open", path, errno)};
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      close(fd);
      return {{}, paths::NewPathError("read", path, e)};
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return {std::move(data), nullptr};
}

}  // namespace

void Config::SetLogger(std::vector<logging::LoggerPtr> loggers) {
  log = logging::FirstLogger(loggers);
  if (Data) Data->SetLogger({log});
  if (Listeners) Listeners->SetLogger({log});
  log->Debug("conf.Config.SetLogger: Added log to Config.");
}

errs::Error Config::CleanupLocal() {
  if (!log) SetLogger({});
  multierr::Collector errors;
  if (Data) errors.Add(CleanupDataSourcesLocal(*Data));
  if (Listeners) errors.Add(Listeners->Cleanup());
  return errors.ToError();
}

base::ErrTask Config::Cleanup() {
  if (!log) SetLogger({});
  auto lg = log;
  lg->Debug("conf.Config.Cleanup: Performing cleanup tasks.");
  std::vector<base::ErrTask> tasks;
  if (Data) {
    tasks.push_back(
        [](std::shared_ptr<datasources::DataSources> d, logging::LoggerPtr lg) -> base::ErrTask {
          lg->Debug("conf.Config.Cleanup: Cleaning up data handlers.");
          if (auto err = co_await d->Cleanup()) {
            lg->Err("conf.Config.Cleanup: Received error when cleaning up data handlers: %v", err);
            co_return err;
          }
          lg->Debug("conf.Config.Cleanup: Cleaned up data handlers successfully.");
          co_return nullptr;
        }(Data, lg));
  }
  if (Listeners) {
    tasks.push_back(
        [](std::shared_ptr<server::daemon::Listener> l, logging::LoggerPtr lg) -> base::ErrTask {
          lg->Debug("conf.Config.Cleanup: Cleaning up listening servers.");
          if (auto err = l->Cleanup()) co_return err;
          lg->Debug("conf.Config.Cleanup: Cleaned up listening servers successfully.");
          co_return nullptr;
        }(Listeners, lg));
  }
  if (auto err = co_await base::FanOut(std::move(tasks))) co_return err;
  lg->Debug("conf.Config.Cleanup: Cleanup completed.");
  co_return nullptr;
}

base::ErrTask Config::Check() {
  if (!log) SetLogger({});
  auto lg = log;
  lg->Debug("conf.Config.Check: Performing checks.");
  lg->Debug("conf.Config.Check: Sanitizing config before validation.");
  if (auto err = co_await Cleanup()) {
    lg->Err("conf.Config.Check: Received error when cleaning up configuration: %v", err);
    co_return err;
  }
  lg->Debug("conf.Config.Check: Sanitizing done.");
  lg->Debug("conf.Config.Check: Validating configuration.");
  if (auto err = Validate(*this)) {
    lg->Err("conf.Config.Check: Received error when validating configuration: %v", err);
    co_return err;
  }
  lg->Debug("conf.Config.Check: Validation passed.");
  lg->Debug("conf.Config.Check: Checks and validation passed.");
  co_return nullptr;
}

errs::Error Config::CheckLocal() {
  if (auto err = CleanupLocal()) return err;
  return Validate(*this);
}

std::string ParserForPath(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = file.rfind('.');
  const std::string ext =
      dot == std::string_view::npos ? std::string() : base::ToLower(file.substr(dot));
  if (ext == ".xml") return "xml";
  if (ext == ".json") return "json";
  if (ext == ".yml" || ext == ".yaml") return "yaml";
  return "toml";
}

errs::Result<std::shared_ptr<Config>> NewConfFromBytes(std::string_view contents,
                                                       std::vector<std::string> parsers) {
  // The installation's default roster password is part of the defaults.
  if (auto err = LoadRosterPassword()) return {nullptr, err};
  // A fresh copy of the defaults, through their JSON form.
  auto merged = std::make_shared<Config>();
  if (auto err = MergeJson(*merged, ToJson(DefaultConf()))) return {nullptr, err};

  if (parsers.empty()) parsers.push_back("toml");
  bool parsed = false;
  Config file;
  for (const auto& name : parsers) {
    file = Config();
    if (!ParseAs(base::ToLower(name), contents, file)) {
      parsed = true;
      break;
    }
  }
  if (!parsed) return {nullptr, errs::ErrUnknownParser};

  if (auto err = MergeJson(*merged, ToJson(file))) return {nullptr, err};
  return {std::move(merged), nullptr};
}

errs::Result<std::shared_ptr<Config>> NewConf(std::string path,
                                              std::vector<logging::LoggerPtr> loggers) {
  if (auto err = paths::RealPath(path)) return {nullptr, err};
  auto [contents, read_err] = ReadWholeFile(path);
  if (read_err) return {nullptr, read_err};
  auto [c, err] = NewConfFromBytes(contents, {ParserForPath(path)});
  if (err) return {nullptr, err};
  c->SetLogger(std::move(loggers));
  c->confPath = std::move(path);
  return {std::move(c), nullptr};
}

}  // namespace pillarwell::conf
