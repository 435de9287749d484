// The journal's native protocol over its datagram socket (the path comes from
// GetSystemPaths()). An entry is a list of FIELD=value pairs; values with a newline use the
// binary form (FIELD, newline, 64-bit little-endian length, value, newline). An entry too
// big for one datagram is passed as a sealed memory file, as journald expects.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errs/error.hpp"

namespace pillarwell::logging {

using JournalFields = std::vector<std::pair<std::string, std::string>>;

// Serialises `fields` in the native protocol.
std::string EncodeJournalEntry(const JournalFields& fields);

// True when a datagram socket can be created and connected to the journal socket.
bool JournalAvailable();

// A datagram socket for sending journal entries; safe to use from several threads.
class JournalConnection {
 public:
  JournalConnection() = default;
  ~JournalConnection();
  JournalConnection(const JournalConnection&) = delete;
  JournalConnection& operator=(const JournalConnection&) = delete;

  // Sends one entry to the journal socket named by GetSystemPaths() at the time of the call.
  errs::Error Send(const JournalFields& fields);

 private:
  errs::Error EnsureSocket();
  std::mutex mu_;
  int fd_ = -1;
};

}  // namespace pillarwell::logging
