// StdLogger: lines on the standard output and/or standard error streams.
#pragma once

#include "logging/line_destination.hpp"

namespace pillarwell::logging {

class StdLogger final : public LineDestination {
 public:
  StdLogger(bool enable_debug, std::string prefix, int log_flags, bool enable_stdout,
            bool enable_stderr)
      : LineDestination(enable_debug, std::move(prefix), log_flags),
        EnableStdOut(enable_stdout),
        EnableStdErr(enable_stderr) {}

  // Makes the line writer: each line goes to standard output, then standard error, as the
  // two flags say; with neither the lines are dropped. Always succeeds.
  errs::Error Setup() override;
  errs::Error Shutdown() override { return nullptr; }
  std::string TypeName() const override { return "*logging.StdLogger"; }

  // Read by Setup.
  bool EnableStdOut;
  bool EnableStdErr;
};

}  // namespace pillarwell::logging
