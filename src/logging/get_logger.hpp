// GetLogger: the default-destination choice. In order: the journal when its socket accepts
// a connection; else syslog when the syslog socket exists and is not a regular file; else a
// FileLogger on the first candidate file that can be opened for appending (its directory is
// created when missing); else a StdLogger that writes nowhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/logger.hpp"

namespace pillarwell::logging {

// The prefix a destination made by GetLogger starts with.
inline constexpr std::string_view kDefaultPrefix = "Pillarwell";
// Given as the prefix, keeps kDefaultPrefix.
inline const std::string kKeepDefaultPrefix = std::string(1, '\0');

// The candidate files used when the caller gives no list.
std::vector<std::string> DefaultLogFiles();

// Chooses, creates, names and sets up the destination; see above. `candidates` absent means
// DefaultLogFiles(); an empty list skips the files. On an error of SetPrefix or Setup the
// destination is returned together with the error.
errs::Result<LoggerPtr> GetLogger(
    bool enable_debug, std::string prefix, int log_flags,
    std::optional<std::vector<std::string>> candidates = std::nullopt);

// Opens `path` for appending (creating it with mode 0600) and closes it again.
errs::Error TestOpen(const std::string& path);

// The directory part of `path`, cleaned ("." when there is none).
std::string DirName(std::string_view path);

}  // namespace pillarwell::logging
