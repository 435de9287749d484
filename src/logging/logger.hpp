// Logger: the logging interface every component holds.
//
// The eight severity operations take a message and, optionally, values. Without values the
// message is written literally; with values it is a format text for base::gofmt. Severity
// operations never end the process; destinations that can fail to deliver (journal,
// syslog) return the failure.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/gofmt.hpp"
#include "base/source_location.hpp"
#include "errs/error.hpp"
#include "errs/result.hpp"

namespace pillarwell::logging {

enum class Severity : int {
  kEmerg = 0,
  kAlert = 1,
  kCrit = 2,
  kErr = 3,
  kWarning = 4,
  kNotice = 5,
  kInfo = 6,
  kDebug = 7,
};

// A set of severities as bits: emergency 1, alert 2, critical 4, error 8, warning 16,
// notice 32, informational 64, debug 128.
struct logPrio {
  uint32_t bits = 0;
  // True when any bit of `other` is also set here.
  bool HasFlag(logPrio other) const { return (bits & other.bits) != 0; }
  static constexpr uint32_t Bit(Severity s) { return 1u << static_cast<int>(s); }
};

// The plain line logger ToLogger returns: every Write is passed on as one message, without
// formatting, to the backend's severity operation for each bit of its priority set.
class LineLogger {
 public:
  virtual ~LineLogger() = default;
  virtual errs::Error Write(std::string_view line) = 0;
};

// A message text together with the place in the source that logs it. Built implicitly from
// any text at the call site, so `logger->Info("x: %v", v)` records the caller's file and line
// (shown by line destinations with flag 8 or 16).
struct LogMsg {
  template <std::convertible_to<std::string_view> S>
  LogMsg(const S& s,  // NOLINT: implicit on purpose
         base::SourceLocation where = base::SourceLocation::current())
      : text(s), where(where) {}
  std::string_view text;
  base::SourceLocation where;
};

class Logger : public std::enable_shared_from_this<Logger> {
 public:
  virtual ~Logger() = default;

  // Writes one message. `args` is null when the caller gave no values (literal message).
  virtual errs::Error Log(Severity sev, std::string_view msg,
                          const std::span<const base::gofmt::Arg>* args) = 0;
  // The same with the caller's source location. Destinations that show it override this;
  // the default ignores the location.
  virtual errs::Error LogAt(Severity sev, std::string_view msg,
                            const std::span<const base::gofmt::Arg>* args,
                            const base::SourceLocation& where) {
    (void)where;
    return Log(sev, msg, args);
  }

  virtual errs::Error DoDebug(bool enable) = 0;
  virtual bool GetDebug() const = 0;
  virtual errs::Result<std::string> GetPrefix() const = 0;
  virtual errs::Error SetPrefix(std::string prefix) = 0;
  virtual errs::Error Setup() = 0;
  virtual errs::Error Shutdown() = 0;
  virtual std::shared_ptr<LineLogger> ToLogger(logPrio prio) = 0;
  // The type name "%T" prints for this destination (e.g. "*logging.FileLogger").
  virtual std::string TypeName() const = 0;

  template <class... A>
  errs::Error Emerg(LogMsg msg, const A&... a) {
    return Call(Severity::kEmerg, msg, a...);
  }
  template <class... A>
  errs::Error Alert(LogMsg msg, const A&... a) {
    return Call(Severity::kAlert, msg, a...);
  }
  template <class... A>
  errs::Error Crit(LogMsg msg, const A&... a) {
    return Call(Severity::kCrit, msg, a...);
  }
  template <class... A>
  errs::Error Err(LogMsg msg, const A&... a) {
    return Call(Severity::kErr, msg, a...);
  }
  template <class... A>
  errs::Error Warning(LogMsg msg, const A&... a) {
    return Call(Severity::kWarning, msg, a...);
  }
  template <class... A>
  errs::Error Notice(LogMsg msg, const A&... a) {
    return Call(Severity::kNotice, msg, a...);
  }
  template <class... A>
  errs::Error Info(LogMsg msg, const A&... a) {
    return Call(Severity::kInfo, msg, a...);
  }
  template <class... A>
  errs::Error Debug(LogMsg msg, const A&... a) {
    return Call(Severity::kDebug, msg, a...);
  }

 private:
  template <class... A>
  errs::Error Call(Severity sev, const LogMsg& msg, const A&... a) {
    if constexpr (sizeof...(A) == 0) {
      return LogAt(sev, msg.text, nullptr, msg.where);
    } else {
      const base::gofmt::Arg arr[] = {base::gofmt::Arg(a)...};
      std::span<const base::gofmt::Arg> sp(arr);
      return LogAt(sev, msg.text, &sp, msg.where);
    }
  }
};

using LoggerPtr = std::shared_ptr<Logger>;

// Loggers as format values: "%T" prints the destination's type name (as does "%v").
inline base::gofmt::Arg GoArg(const Logger& l) {
  return base::gofmt::Arg::Custom(l.TypeName(), l.TypeName(), l.TypeName());
}
inline base::gofmt::Arg GoArg(const LoggerPtr& l) {
  if (!l) return base::gofmt::Arg();
  return GoArg(*l);
}

}  // namespace pillarwell::logging
