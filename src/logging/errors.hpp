// The error values of the logging component.
#pragma once

#include "errs/error.hpp"

namespace pillarwell::logging {

extern const errs::Error ErrExistingLogger;
extern const errs::Error ErrNoEntry;
extern const errs::Error ErrInvalidFile;
extern const errs::Error ErrNoSysD;
extern const errs::Error ErrNoSyslog;
// "a Syslog Logger was requested but /dev/log is not a valid logger handle"; the path is the
// usual syslog socket even when another one was configured for tests.
extern const errs::Error ErrInvalidDevLog;
// The shutdown of a FileLogger that was never set up (the system's "invalid argument").
extern const errs::Error ErrInvalidArgument;

}  // namespace pillarwell::logging
