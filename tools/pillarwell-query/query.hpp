// The client side of the socket protocol as used by pillarwell-query: building a request
// from command-line words, one request/response exchange over a UNIX socket, and rendering
// the answers for a terminal.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errs/error.hpp"
#include "socketmsg/request.hpp"
#include "socketmsg/response.hpp"

namespace pillarwell::tools::query {

// Exit statuses of the tool.
inline constexpr int kExitAck = 0;
inline constexpr int kExitNak = 1;
inline constexpr int kExitFailure = 2;

// The answers of a large roster can be big; the client allows more than the service does.
inline constexpr socketmsg::DecodeLimits kClientLimits{.max_body = 1ull << 30,
                                                       .max_elements = 1ull << 24,
                                                       .max_pairs = 1ull << 24,
                                                       .max_zero_fill = 1ull << 30};

// Parses "NAME=VALUE" (the value taken literally, '=' allowed in it) or "NAME:x=HEX" (the
// value given as hexadecimal digits, for raw bytes such as 01).
std::pair<socketmsg::FieldValuePair, errs::Error> ParsePair(std::string_view arg);

// A record: the pair "cmd"=`command` followed by `pairs` parsed with ParsePair.
std::pair<socketmsg::RequestRecord, errs::Error> MakeRecord(std::string command,
                                                            const std::vector<std::string>& pairs);

// A record from one text "COMMAND [NAME=VALUE ...]", words separated by white space.
std::pair<socketmsg::RequestRecord, errs::Error> ParseRecordSpec(std::string_view spec);

// Connects to the socket at `path` ("@name" for the abstract namespace), sends `request`
// and reads the answer until the service closes the connection. `timeout` bounds the
// connect and send, and separately the whole wait for the answer.
std::pair<std::string, errs::Error> Exchange(const std::string& path, std::string_view request,
                                             std::chrono::milliseconds timeout);

struct Rendered {
  std::string out;  // every "data" value, one per line
  std::string err;  // every "error" value, one per line, naming the request it answers
  int exit_code = kExitFailure;
};

// Renders a decoded response. With `pretty`, JSON values are indented.
Rendered Render(const socketmsg::Response& resp, bool pretty);

// Offsets, hexadecimal bytes and printable characters, 16 bytes a line.
std::string HexDump(std::string_view bytes);

// Bytes made printable: non-printable bytes as \xNN.
std::string Printable(std::string_view bytes);

}  // namespace pillarwell::tools::query
