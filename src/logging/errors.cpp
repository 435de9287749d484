/*
 * Defines the logging error values, each built once during program start-up and compared by
 * identity, so returning code must use these objects rather than build new ones with the same
 * text.
 */
#include "logging/errors.hpp"

#include "base/gofmt.hpp"

namespace pillarwell::logging {

const errs::Error ErrExistingLogger =
    errs::Error::New("a Logger with that identifier already exists; please remove it first");
const errs::Error ErrNoEntry =
    errs::Error::New("the Logger specified to be removed does not exist");
const errs::Error ErrInvalidFile = errs::Error::New(
    "a FileLogger was requested but the file does not exist and cannot be created");
const errs::Error ErrNoSysD = errs::Error::New(
    "a systemd (journald) Logger was requested but systemd is unavailable on this system");
const errs::Error ErrNoSyslog =
    errs::Error::New("a Syslog Logger was requested but Syslog is unavailable on this system");
// The path is formatted in here, once, so the text does not follow the socket configured at run
// time.
const errs::Error ErrInvalidDevLog = base::gofmt::Errorf(
    "a Syslog Logger was requested but %v is not a valid logger handle", "/dev/log");
const errs::Error ErrInvalidArgument = errs::Error::New("invalid argument");

}  // namespace pillarwell::logging
