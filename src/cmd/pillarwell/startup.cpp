#include "cmd/pillarwell/startup.hpp"

#include <malloc.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "cmd/pillarwell/config_check.hpp"
#include "cmd/pillarwell/service_run.hpp"
#include "logging/multi_logger.hpp"
#include "logging/null_logger.hpp"
#include "logging/system_paths.hpp"
#include "metrics/metrics.hpp"
#include "paths/paths.hpp"
#include "version/build_info.hpp"

namespace pillarwell::cmd {
namespace {

bool IsBoolShort(char c) { return c == 'v' || c == 'V' || c == 'd' || c == 'h' || c == 't'; }

// Brings the forms the parser does not know into ones it does, or rejects them:
// "-c=path" (also grouped, "-dc=path") becomes "-c" "path"; a value given to a boolean option
// ("--version=1", "-v=1") is an error.
std::pair<std::vector<std::string>, std::string> Normalize(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  bool options_done = false;
  for (const std::string& arg : in) {
    if (options_done || arg == "--") {
      options_done = true;
      out.push_back(arg);
      continue;
    }
    if (arg.starts_with("--")) {
      size_t eq = arg.find('=');
      std::string name = arg.substr(0, eq);
      if (eq != std::string::npos &&
          (name == "--version" || name == "--detail" || name == "--debug" || name == "--help" ||
           name == "--test" || name == "--check-backends")) {
        return {{}, "option " + name + " takes no value"};
      }
      if (name == "--config" && eq == arg.size() - 1) {
        out.push_back(name);  // "--config=": an empty path, not the next argument
        out.push_back("");
        continue;
      }
      out.push_back(arg);
      continue;
    }
    if (arg.size() > 1 && arg[0] == '-') {
      size_t i = 1;
      while (i < arg.size() && IsBoolShort(arg[i])) ++i;
      if (i < arg.size() && arg[i] == '=') {
        return {{}, std::string("option -") + arg[i - 1] + " takes no value"};
      }
      if (i + 1 < arg.size() && arg[i] == 'c' && arg[i + 1] == '=') {
        out.push_back(arg.substr(0, i + 1));
        out.push_back(arg.substr(i + 2));  // may be empty: "-c=" gives an empty path
        continue;
      }
    }
    out.push_back(arg);
  }
  return {out, ""};
}

}  // namespace

ParseResult ParseArgs(const std::vector<std::string>& argv, Args& args, std::ostream& out,
                      std::ostream& err) {
  CLI::App app{
      "Pillarwell answers Salt master modules with pillar and roster data gathered from "
      "NetBox, Vault and the license inventory.",
      "pillarwell"};
  app.set_help_flag("-h,--help", "Print this help text and exit.");
  app.add_flag("-v,--version", args.Version, "Print the version and exit.")
      ->disable_flag_override();
  app.add_flag("-V,--detail", args.DetailVersion, "Print detailed version info and exit.")
      ->disable_flag_override();
  app.add_option("-c,--config", args.Config, "Specify the path to Pillarwell configuration file.")
      ->capture_default_str();
  app.add_flag("-d,--debug", args.DoDebug,
               "If specified, enable debug logging. This WILL log VERY sensitive information, so "
               "be careful!")
      ->disable_flag_override();
  app.add_flag("-t,--test", args.Test,
               "Check the configuration file and exit: print \"configuration OK\" or every "
               "problem found; exit status 0 or 2. Contacts no outside service.")
      ->disable_flag_override();
  app.add_flag("--check-backends", args.CheckBackends,
               "Check the configuration as -t does (implied), then log in to Vault and reach "
               "NetBox and the license service once each, naming the ones that fail.")
      ->disable_flag_override();
  // Non-option arguments, and everything after "--", are accepted and ignored.
  std::vector<std::string> ignored;
  app.add_option("args", ignored)->group("");

  auto [normalized, problem] = Normalize(argv);
  if (!problem.empty()) {
    err << problem << "\n";
    return {ParseStatus::kFailed, errs::Error::New(problem)};
  }
  // CLI11 takes the arguments in reverse order.
  std::vector<std::string> reversed(normalized.rbegin(), normalized.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return {ParseStatus::kExit, nullptr};
  } catch (const CLI::RequiredError& e) {
    err << e.what() << "\n";
    return {ParseStatus::kExit, nullptr};
  } catch (const CLI::ParseError& e) {
    err << e.what() << "\n";
    return {ParseStatus::kFailed, errs::Error::New(e.what())};
  }
  return {ParseStatus::kOk, nullptr};
}

std::vector<std::string> LogCandidates() {
  if (const char* env = std::getenv("PILLARWELL_LOG_FILES")) {
    std::vector<std::string> out;
    std::string list = env;
    size_t start = 0;
    while (start <= list.size() && !list.empty()) {
      size_t colon = list.find(':', start);
      std::string item = list.substr(start, colon == std::string::npos ? colon : colon - start);
      if (!item.empty()) out.push_back(item);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    return out;
  }
  return {"/var/log/pillarwell.log", "~/logs/pillarwell.log"};
}

// Every command builds and frees its backend bodies and answers (a NetBox page of 1,000
// records is megabytes). By default glibc hands freed memory at the top of the heap back at
// once and serves large blocks from fresh mappings, so the next command faults the same pages
// in again; on a virtual machine that costs more than parsing them. Keep up to
// kKeepFreeBytes of freed heap for reuse, and take blocks up to the largest threshold
// mallopt(3) documents from the heap. The socket listener still trims the heap when it goes idle
// after a burst, so memory comes back once the work is done.
constexpr int kKeepFreeBytes = 64 << 20;
constexpr int kHeapBlockBytes = 32 << 20;

void TuneHeap() {
  ::mallopt(M_TRIM_THRESHOLD, kKeepFreeBytes);
  ::mallopt(M_MMAP_THRESHOLD, kHeapBlockBytes);
}

void ApplyEnvironmentOverrides() {
  logging::SystemPaths sp = logging::GetSystemPaths();
  if (const char* j = std::getenv("PILLARWELL_JOURNAL_SOCKET"); j && *j) sp.journal_socket = j;
  if (const char* s = std::getenv("PILLARWELL_SYSLOG_SOCKET"); s && *s) sp.syslog_sockets = {s};
  logging::SetSystemPaths(sp);
}

std::string AbortLine(const errs::Error& err, std::time_t now) {
  struct tm tm {};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &tm);
  return std::string(stamp) + " " + err.Message();
}

void Abort(const errs::Error& err) {
  std::cout.flush();
  std::string text = AbortLine(err, std::time(nullptr)) + "\npanic: " + err.Message() + "\n";
  std::fflush(nullptr);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  // No clean-up: other threads may still run, and the logger is already shut down.
  std::_Exit(2);
}

int RunCheck(const Args& args) {
  // The check prints its findings itself; the components' log lines go to standard error
  // with -d only, never to the service's journal or log file.
  logging::LoggerPtr log = std::make_shared<logging::NullLogger>();
  if (args.DoDebug) {
    auto multi = std::make_shared<logging::MultiLogger>(true, "Pillarwell");
    if (auto err = multi->AddStdLogger("stderr", false, true, kDebugLogFlags)) Abort(err);
    log = multi;
  }
  int status = CheckConfiguration(args.Config, args.CheckBackends, log, std::cout, std::cerr);
  log->Shutdown();
  return status;
}

int Main(int argc, char** argv) {
  std::vector<std::string> argv_rest(argv + (argc > 0 ? 1 : 0), argv + argc);
  Args args;
  ParseResult parsed = ParseArgs(argv_rest, args, std::cout, std::cerr);
  if (parsed.value == ParseStatus::kExit) return 0;
  if (parsed.value == ParseStatus::kFailed) Abort(parsed.err);

  auto [info, verr] = version::Version();
  if (verr) Abort(verr);
  version::Ver = info;
  metrics::SetBuildLabels({info.Short(), info.CommitHash});
  if (args.Version) {
    std::cout << version::Ver.Short() << "\n" << std::flush;
    return 0;
  }
  if (args.DetailVersion) {
    std::cout << version::Ver.Detail() << "\n" << std::flush;
    return 0;
  }

  if (args.Test || args.CheckBackends) return RunCheck(args);

  TuneHeap();
  ApplyEnvironmentOverrides();
  auto logger = std::make_shared<logging::MultiLogger>(args.DoDebug, "Pillarwell");
  if (auto err = logger->AddDefaultLogger("default", args.DoDebug ? kDebugLogFlags : kLogFlags,
                                          LogCandidates())) {
    Abort(err);
  }
  logger->Debug("main: Version:\n%v", version::Ver.Detail());
  logger->Debug("main: Canonizing config: %v", args.Config);
  std::string conf_path = args.Config;
  auto [exists, err] = paths::RealPathExists(conf_path);
  if (err) {
    logger->Crit("Error when canonizing config path: %v", err);
    logger->Shutdown();
    Abort(err);
  }
  if (!exists) {
    logger->Crit("Error when checking config path: %v", errs::ErrMissingConf);
    logger->Shutdown();
    Abort(errs::ErrMissingConf);
  }
  logger->Info("main: Canonical config path: %v", conf_path);
  return RunService(conf_path, logger);
}

}  // namespace pillarwell::cmd
