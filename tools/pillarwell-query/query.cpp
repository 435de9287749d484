/*
 * Turns command-line words into request records, carries already encoded request bytes over a UNIX
 * stream socket, and formats a decoded response as text plus an exit code. ParseRecordSpec splits
 * a text and hands the words to MakeRecord, which runs ParsePair on each word after the command.
 * Exchange deals in raw bytes only, so encoding a record and decoding the answer happen between
 * these functions. Fallible functions return a value with an error, where nullptr means success,
 * and the functions share no mutable state.
 */
#include "query.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

namespace pillarwell::tools::query {
namespace {

using socketmsg::FieldValuePair;
using socketmsg::RequestRecord;

errs::Error SysError(const std::string& what, int err) {
  return errs::Error::New(what + ": " + std::strerror(err));
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Closes the descriptor on every path.
struct Fd {
  // -1 means no descriptor, so a failed socket() leaves the destructor nothing to close.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::pair<FieldValuePair, errs::Error> ParsePair(std::string_view arg) {
  // Splitting at the first '=' lets the value hold more of them: "a=b=c" gives name "a" and value
  // "b=c". An empty name is refused, an empty value is accepted.
  const size_t eq = arg.find('=');
  if (eq == std::string_view::npos || eq == 0) {
    return {{}, errs::Error::New("pair '" + std::string(arg) + "' is not NAME=VALUE")};
  }
  std::string_view name = arg.substr(0, eq);
  std::string_view value = arg.substr(eq + 1);
  // The length test keeps the name from becoming empty: ":x=01" is taken as a literal pair named
  // ":x".
  if (name.size() > 2 && name.substr(name.size() - 2) == ":x") {
    name.remove_suffix(2);
    // The even length also guards the loop below, which reads value[i + 1] without its own bounds
    // check.
    if (value.size() % 2 != 0) {
      return {{},
              errs::Error::New("pair '" + std::string(arg) +
                               "': a hexadecimal value needs an even number of digits")};
    }
    std::string raw;
    for (size_t i = 0; i < value.size(); i += 2) {
      const int hi = HexDigit(value[i]);
      const int lo = HexDigit(value[i + 1]);
      if (hi < 0 || lo < 0) {
        return {{},
                errs::Error::New("pair '" + std::string(arg) + "': the value is not hexadecimal")};
      }
      // For "id:x=01ff" the passes append bytes 0x01 (0*16+1) and 0xff (15*16+15).
      raw.push_back(static_cast<char>(hi * 16 + lo));
    }
    return {FieldValuePair(std::string(name), std::move(raw)), nullptr};
  }
  return {FieldValuePair(std::string(name), std::string(value)), nullptr};
}

std::pair<RequestRecord, errs::Error> MakeRecord(std::string command,
                                                 const std::vector<std::string>& pairs) {
  RequestRecord rec;
  if (command.empty()) return {rec, errs::Error::New("the command is empty")};
  rec.Pairs.emplace_back("cmd", std::move(command));
  for (const auto& p : pairs) {
    auto [pair, err] = ParsePair(p);
    // The first bad pair stops the work, and the record returned with the error holds only the
    // pairs before it.
    if (err) return {rec, err};
    rec.Pairs.push_back(std::move(pair));
  }
  return {rec, nullptr};
}

// There is no quoting, so a literal value cannot contain white space. The hexadecimal form can
// carry it: "note:x=612062" yields "a b".
std::pair<RequestRecord, errs::Error> ParseRecordSpec(std::string_view spec) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < spec.size()) {
    while (i < spec.size() && std::isspace(static_cast<unsigned char>(spec[i]))) ++i;
    size_t j = i;
    while (j < spec.size() && !std::isspace(static_cast<unsigned char>(spec[j]))) ++j;
    // j equals i only when trailing white space has used up the text, so no empty word is stored.
    if (j > i) words.emplace_back(spec.substr(i, j - i));
    i = j;
  }
  if (words.empty()) return {RequestRecord(), errs::Error::New("empty --record")};
  std::string command = words.front();
  words.erase(words.begin());
  return MakeRecord(std::move(command), words);
}

std::pair<std::string, errs::Error> Exchange(const std::string& path, std::string_view request,
                                             std::chrono::milliseconds timeout) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Rejecting a size equal to sun_path keeps one byte free for the terminating NUL of a file
  // system path.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    return {"", errs::Error::New("invalid socket path '" + path + "'")};
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (path[0] == '@') addr.sun_path[0] = '\0';
  // A file system path counts its NUL, while an abstract name ends exactly at the given length
  // because further zero bytes would become part of the name. "/tmp/s" adds 6 + 1 bytes, "@name"
  // adds 5.
  const socklen_t addr_len =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (path[0] != '@'));

  Fd s{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return {"", SysError("socket", errno)};
  // 1500 ms becomes 1 s and 500000 us. The option is set before connect because on Linux the send
  // timeout also limits a blocking connect.
  timeval tv{};
  tv.tv_sec = timeout.count() / 1000;
  tv.tv_usec = (timeout.count() % 1000) * 1000;
  ::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&addr), addr_len) != 0) {
    return {"", SysError("connect to " + path, errno)};
  }
  for (size_t sent = 0; sent < request.size();) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end the
    // process. send may accept only part of the data, hence the loop.
    const ssize_t n = ::send(s.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {"", SysError("send to " + path, errno)};
    }
    sent += static_cast<size_t>(n);
  }

  // The clock for the answer starts once the request is fully sent. Each pass recomputes the time
  // left, so signals and slowly arriving pieces do not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string answer;
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      char secs[32];
      std::snprintf(secs, sizeof secs, "%gs", static_cast<double>(timeout.count()) / 1000);
      return {answer, errs::Error::New("no complete answer from " + path + " within " + secs)};
    }
    pollfd pfd{s.fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return {answer, SysError("poll", errno)};
    }
    // Going round again lets the deadline check at the top produce the timeout error.
    if (ready == 0) continue;
    const ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return {answer, SysError("receive from " + path, errno)};
    }
    // The peer closing its side is the only end-of-answer mark. Failures from the deadline onwards
    // return the bytes received so far along with the error.
    if (n == 0) break;
    answer.append(buf, static_cast<size_t>(n));
    // Checked after appending, so the answer can pass the limit by at most one buffer before it is
    // refused.
    if (answer.size() > kClientLimits.max_body + 64) {
      return {answer, errs::Error::New("answer from " + path + " is too large")};
    }
  }
  return {answer, nullptr};
}

Rendered Render(const socketmsg::Response& resp, bool pretty) {
  Rendered r;
  for (const auto& g : resp.RecordGroups) {
    for (const auto& rec : g.Records) {
      for (const auto& p : rec.Pairs) {
        const std::string& name = p.Primary.Name.String();
        const std::string& value = p.Primary.Value.String();
        if (name == "error") {
          std::string about;
          // The original fields become the context of the message, as in "error (cmd=get id=7):
          // ..."; without them the prefix is plain "error: ".
          for (const auto& o : p.OriginalFieldValues) {
            if (!about.empty()) about += ' ';
            about += Printable(o.Name.String()) + "=" + Printable(o.Value.String());
          }
          r.err += about.empty() ? "error: " : "error (" + about + "): ";
          r.err += value + "\n";
          continue;
        }
        std::string text = value;
        if (pretty) {
          // With exceptions off, a value that is not JSON comes back as discarded and is printed
          // unchanged. Parsed objects are printed with sorted keys, so their order may differ from
          // the one received.
          auto doc = nlohmann::json::parse(value, nullptr, /*allow_exceptions=*/false);
          if (!doc.is_discarded()) text = doc.dump(2);
        }
        if (name != "data") text = Printable(name) + ": " + text;
        r.out += text + "\n";
      }
    }
  }
  // Only the response status decides the exit code; error pairs in an acknowledged response do not
  // change it.
  r.exit_code = resp.Status == socketmsg::kStatusACK ? kExitAck : kExitNak;
  return r;
}

std::string HexDump(std::string_view bytes) {
  std::string out;
  char line[96];
  for (size_t off = 0; off < bytes.size(); off += 16) {
    int n = std::snprintf(line, sizeof line, "%08zx ", off);
    out.append(line, static_cast<size_t>(n));
    std::string ascii;
    for (size_t i = 0; i < 16; ++i) {
      if (off + i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[off + i]);
        n = std::snprintf(line, sizeof line, " %02x", c);
        ascii.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '.');
      } else {
        // Three blanks stand in for each missing byte, the width of " %02x", so the text column
        // stays aligned. With 18 bytes the second line starts at 00000010 and has 14 such gaps.
        n = std::snprintf(line, sizeof line, "   ");
      }
      out.append(line, static_cast<size_t>(n));
    }
    out += "  |" + ascii + "|\n";
  }
  return out;
}

std::string Printable(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    // The backslash is escaped too, as \x5c, so that literal text looking like an escape cannot be
    // confused with an escaped byte.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      // Five bytes hold the backslash, the x, two digits and the NUL. Iterating as unsigned char
      // keeps 0xff at two digits rather than a sign-extended number.
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

}  // namespace pillarwell::tools::query
