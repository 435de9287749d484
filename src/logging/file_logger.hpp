// FileLogger: lines appended to a file (created with mode 0600 when missing).
#pragma once

#include "logging/line_destination.hpp"

namespace pillarwell::logging {

class FileLogger final : public LineDestination {
 public:
  FileLogger(bool enable_debug, std::string prefix, int log_flags, std::string path)
      : LineDestination(enable_debug, std::move(prefix), log_flags), Path(std::move(path)) {}
  ~FileLogger() override;

  // Opens Path for appending; on failure returns the error and keeps the previous state.
  errs::Error Setup() override;
  // Closes the file. Closing twice is fine; closing a logger that was never set up is
  // ErrInvalidArgument. Later lines are dropped.
  errs::Error Shutdown() override;
  std::string TypeName() const override { return "*logging.FileLogger"; }

  // The log file; read by Setup.
  std::string Path;

 private:
  int fd_ = -1;
  bool was_set_up_ = false;
};

}  // namespace pillarwell::logging
