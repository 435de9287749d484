// pillarwell-query: sends one request to a Pillarwell socket and prints the answers.
#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "query.hpp"

namespace q = pillarwell::tools::query;
namespace sm = pillarwell::socketmsg;

namespace {

// A raw string, so its line breaks and alignment reach the help text as typed. The exit statuses
// listed at its end must agree with what main returns.
constexpr const char* kFooter = R"(Pairs:
  NAME=VALUE      the value is sent as written (it may contain '=')
  NAME:x=HEX      the value is given in hexadecimal, e.g. objecttype:x=02 sends one byte 0x02

Commands understood by the service:
  inventory  ptrn=MINION                                  the minion's full record
  roster     ptrn=TARGET [method=glob|regex|literal]      Salt SSH roster entries
  rolelst    [--sub]                                      the known role names
  roles      [role=A,B] [filter=KEY:VALUE]... [objecttype:x=01|02|03] [--sub]
                                                          role name -> minion IDs

Examples:
  pillarwell-query --pretty inventory ptrn=web01.example.net
  pillarwell-query roster 'ptrn=web*' method=glob
  pillarwell-query --sub rolelst
  pillarwell-query roles role=web,db filter=site:ams1 objecttype:x=02
  pillarwell-query inventory ptrn=web01 --record 'inventory ptrn=web02'

Answers: each "data" value is printed on standard output, one per line (in the order the
service finished them); each "error" is printed on standard error with the pairs of the
request it answers.

Exit status: 0 every answer succeeded; 1 the service answered with at least one error;
2 usage error, connection failure, timeout, or an answer that could not be decoded.)";

}  // namespace

// Parses the options, builds one request, exchanges it for an answer and prints that. Every
// failure up to the decoding returns kExitFailure; after that Render decides the exit status.
int main(int argc, char** argv) {
  CLI::App app{
      "Sends one request to a Pillarwell UNIX socket and prints the answers. The request\n"
      "holds one record: the pair cmd=COMMAND followed by the NAME=VALUE pairs given.",
      "pillarwell-query"};
  app.footer(kFooter);
  app.get_formatter()->column_width(28);

  // Used when neither the option nor the environment variable PILLARWELL_SOCKET gives a path; the
  // option wins over the variable.
  std::string socket_path = "/run/pillarwell/server.sock";
  bool no_checksum = false;
  bool pretty = false;
  bool hex = false;
  bool sub = false;
  double timeout_s = 60;
  std::vector<std::string> records;
  std::string command;
  std::vector<std::string> pairs;

  app.add_option("-s,--socket", socket_path, "Path of the service's socket (@NAME: abstract)")
      ->type_name("PATH")
      ->envname("PILLARWELL_SOCKET")
      ->capture_default_str();
  app.add_flag("--no-checksum", no_checksum, "Send the request without a CRC-32 checksum");
  app.add_flag("--sub", sub,
               "Add the pair sub=0x01 to the record\n(role commands: include parent roles)");
  // An option that fills a vector would otherwise take the words after it as well. With extra
  // arguments off, each -r takes one word, and in "-r 'inventory ptrn=web02' rolelst" the command
  // is still rolelst.
  app.add_option("-r,--record", records,
                 "Send a further record in the same request: 'COMMAND [NAME=VALUE ...]'\n"
                 "(words separated by spaces; repeatable)")
      ->type_name("SPEC")
      ->allow_extra_args(false);
  app.add_flag("-p,--pretty", pretty, "Indent the JSON answers");
  app.add_flag("-x,--hex", hex, "Dump the raw request and answer bytes to standard error");
  app.add_option("-t,--timeout", timeout_s, "Seconds to wait for the connection and the answer")
      ->type_name("SECONDS")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("COMMAND", command, "Command to run (the value of the cmd pair)")
      ->required()
      ->type_name("");
  app.add_option("PAIRS", pairs, "Arguments of the command as NAME=VALUE pairs")->type_name("");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // A request for help also arrives as a ParseError, with code 0, and counts as success. The
    // library's other codes are folded into kExitFailure to keep to the documented statuses.
    const int rc = app.exit(e);
    return rc == 0 ? q::kExitAck : q::kExitFailure;
  }

  sm::Request req;
  // Giving the field a value is what asks for a checksum; --no-checksum leaves it as constructed.
  if (!no_checksum) req.Checksum = 0;
  req.RecordGroups.resize(1);
  // A reference into RecordGroups, so that vector must not be resized while `group` is in use. The
  // main command goes in first, the -r records follow in the order given.
  auto& group = req.RecordGroups[0].Records;
  {
    auto [rec, err] = q::MakeRecord(command, pairs);
    if (err) {
      std::cerr << "pillarwell-query: " << err.Message() << "\n";
      return q::kExitFailure;
    }
    // The value is the single byte 0x01, not the character "1". Only the main record gets it; the
    // -r records are sent as written.
    if (sub) rec.Pairs.emplace_back("sub", std::string(1, '\x01'));
    group.push_back(std::move(rec));
  }
  // One bad record ends the program before anything is sent, so the service does not see part of a
  // request.
  for (const auto& spec : records) {
    auto [rec, err] = q::ParseRecordSpec(spec);
    if (err) {
      std::cerr << "pillarwell-query: " << err.Message() << "\n";
      return q::kExitFailure;
    }
    group.push_back(std::move(rec));
  }

  auto [request, merr] = req.MarshalBinary();
  if (merr) {
    std::cerr << "pillarwell-query: cannot encode the request: " << merr.Message() << "\n";
    return q::kExitFailure;
  }
  if (hex) std::cerr << "request (" << request.size() << " bytes):\n" << q::HexDump(request);

  // The cast drops what is below a millisecond: 0.5 gives 500 ms, 1.2345 gives 1234 ms.
  const auto timeout = std::chrono::milliseconds(static_cast<int64_t>(timeout_s * 1000));
  auto [answer, xerr] = q::Exchange(socket_path, request, timeout);
  // Dumped before the error is looked at, so bytes that Exchange returned along with an error can
  // still be seen.
  if (hex) std::cerr << "answer (" << answer.size() << " bytes):\n" << q::HexDump(answer);
  if (xerr) {
    std::cerr << "pillarwell-query: " << xerr.Message() << "\n";
    return q::kExitFailure;
  }
  // Tested before decoding, so that a connection closed without an answer gets its own message
  // instead of a decoding error.
  if (answer.empty()) {
    std::cerr << "pillarwell-query: " << socket_path
              << " closed the connection without answering\n";
    return q::kExitFailure;
  }
  sm::Response resp;
  if (auto err = resp.UnmarshalBinary(answer, q::kClientLimits)) {
    std::cerr << "pillarwell-query: cannot decode the answer: " << err.Message() << "\n";
    return q::kExitFailure;
  }
  q::Rendered r = q::Render(resp, pretty);
  // Data and errors go to separate streams, so standard output can be piped on without error text.
  // It is flushed first, which puts the data ahead of the errors on a terminal.
  std::cout << r.out << std::flush;
  std::cerr << r.err << std::flush;
  return r.exit_code;
}
