// Loading, merging, cleaning up and checking the configuration.
#include "conf/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "conf/codec.hpp"
#include "conf/roster_password.hpp"
#include "conf/validation.hpp"
#include "logging/null_logger.hpp"
#include "multierr/multi_error.hpp"
#include "paths/paths.hpp"

namespace pillarwell::conf {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// One attempt with one parser name; an unknown name fails like a syntax error.
errs::Error ParseAs(std::string_view name, std::string_view contents, Config& c) {
  if (name == "xml") return ReadXmlText(contents, c);
  if (name == "json") return ReadJsonText(contents, c);
  if (name == "yaml" || name == "yml") return ReadYamlText(contents, c);
  if (name == "toml" || name == "ini" || name == "conf") return ReadTomlText(contents, c);
  return errs::Error::New("unknown parser name");
}

// The data sources' own clean-up. For now that is the Vault client's defaults; the NetBox
// URL normalisation and the rest of the Vault clean-up (URL normalisation, role secrets,
// login) are called from here once those clients carry them.
errs::Error CleanupDataSources(datasources::DataSources& d) {
  if (d.Vault) d.Vault->ApplyDefaults();
  return nullptr;
}

// The listener set's own clean-up; the listeners have nothing to normalise yet.
errs::Error CleanupListeners(server::daemon::Listener&) { return nullptr; }

std::pair<std::string, errs::Error> ReadWholeFile(const std::string& path) {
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
  // The data sources and the listener set receive the logger here once they hold one.
  log->Debug("conf.Config.SetLogger: Added log to Config.");
}

errs::Error Config::Cleanup() {
  if (!log) SetLogger({});
  log->Debug("conf.Config.Cleanup: Performing cleanup tasks.");
  multierr::Collector errors;
  if (Data) {
    log->Debug("conf.Config.Cleanup: Cleaning up data handlers.");
    if (auto err = CleanupDataSources(*Data)) {
      log->Err("conf.Config.Cleanup: Received error when cleaning up data handlers: %v", err);
      errors.Add(err);
    } else {
      log->Debug("conf.Config.Cleanup: Cleaned up data handlers successfully.");
    }
  }
  if (Listeners) {
    log->Debug("conf.Config.Cleanup: Cleaning up listening servers.");
    if (auto err = CleanupListeners(*Listeners)) {
      errors.Add(err);
    } else {
      log->Debug("conf.Config.Cleanup: Cleaned up listening servers successfully.");
    }
  }
  if (!errors.IsEmpty()) return errors.ToError();
  log->Debug("conf.Config.Cleanup: Cleanup completed.");
  return nullptr;
}

errs::Error Config::Check() {
  if (!log) SetLogger({});
  log->Debug("conf.Config.Check: Performing checks.");
  log->Debug("conf.Config.Check: Sanitizing config before validation.");
  if (auto err = Cleanup()) {
    log->Err("conf.Config.Check: Received error when cleaning up configuration: %v", err);
    return err;
  }
  log->Debug("conf.Config.Check: Sanitizing done.");
  log->Debug("conf.Config.Check: Validating configuration.");
  if (auto err = Validate(*this)) {
    log->Err("conf.Config.Check: Received error when validating configuration: %v", err);
    return err;
  }
  log->Debug("conf.Config.Check: Validation passed.");
  log->Debug("conf.Config.Check: Checks and validation passed.");
  return nullptr;
}

std::string ParserForPath(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = base.rfind('.');
  const std::string ext = dot == std::string_view::npos ? std::string() : Lower(base.substr(dot));
  if (ext == ".xml") return "xml";
  if (ext == ".json") return "json";
  if (ext == ".yml" || ext == ".yaml") return "yaml";
  return "toml";
}

std::pair<std::shared_ptr<Config>, errs::Error> NewConfFromBytes(std::string_view contents,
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
    if (!ParseAs(Lower(name), contents, file)) {
      parsed = true;
      break;
    }
  }
  if (!parsed) return {nullptr, errs::ErrUnknownParser};

  if (auto err = MergeJson(*merged, ToJson(file))) return {nullptr, err};
  return {std::move(merged), nullptr};
}

std::pair<std::shared_ptr<Config>, errs::Error> NewConf(std::string path,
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
