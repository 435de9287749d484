// Decodes arbitrary bytes as a request and as a response. Whatever decodes must encode
// again to exactly Size() bytes and decode back to the same tree. The same bytes also go
// through the listener's incremental reader in pieces: what it keeps must be what arrived,
// and decoding it with its missing tail counted must equal decoding the zero-filled message.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/listener/request_framer.hpp"
#include "socketmsg/request.hpp"
#include "socketmsg/response.hpp"

using namespace pillarwell::socketmsg;
using pillarwell::server::listener::RequestFramer;
namespace errs = pillarwell::errs;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool SameRequest(const Request& a, const Request& b) {
  if (a.RecordGroups.size() != b.RecordGroups.size()) return false;
  for (size_t g = 0; g < a.RecordGroups.size(); ++g) {
    const auto& ra = a.RecordGroups[g].Records;
    const auto& rb = b.RecordGroups[g].Records;
    if (ra.size() != rb.size()) return false;
    for (size_t r = 0; r < ra.size(); ++r) {
      if (ra[r].Pairs != rb[r].Pairs) return false;
    }
  }
  return true;
}

bool SameResponse(const Response& a, const Response& b) {
  if (a.Status != b.Status || a.RecordGroups.size() != b.RecordGroups.size()) return false;
  for (size_t g = 0; g < a.RecordGroups.size(); ++g) {
    const auto& ra = a.RecordGroups[g].Records;
    const auto& rb = b.RecordGroups[g].Records;
    if (ra.size() != rb.size()) return false;
    for (size_t r = 0; r < ra.size(); ++r) {
      if (ra[r].Pairs.size() != rb[r].Pairs.size()) return false;
      for (size_t p = 0; p < ra[r].Pairs.size(); ++p) {
        if (!(ra[r].Pairs[p].Primary == rb[r].Pairs[p].Primary) ||
            ra[r].Pairs[p].OriginalFieldValues != rb[r].Pairs[p].OriginalFieldValues) {
          return false;
        }
      }
    }
  }
  return true;
}

// Feeds `in` to a framer in pieces of 1..16 bytes (chosen by the first byte), as a peer
// that then closes its side would send them.
void CheckFramer(std::string_view in, const DecodeLimits& limits) {
  if (in.empty()) return;
  const size_t piece = 1 + static_cast<uint8_t>(in[0]) % 16;
  in.remove_prefix(1);
  RequestFramer f(limits.max_body);
  size_t pos = 0;
  while (f.Next() && pos < in.size()) {
    const size_t n = std::min<size_t>({f.Next()->missing, piece, in.size() - pos});
    if (f.Feed(in.substr(pos, n))) {
      Check(f.AnnouncedBodySize() > limits.max_body && !f.Next());
      return;
    }
    pos += n;
  }
  if (f.Next()) f.FinishAtEof();
  Check(!f.Next());
  // The buffer holds what arrived (header zeros at most), never the announced size.
  const std::string& got = f.Buffer();
  Check(got.size() >= pos && got.size() <= pos + 13);
  Check(std::string_view(got).substr(0, pos) == in.substr(0, pos));
  Check(got.capacity() <= std::max<size_t>(2 * got.size(), 256) + 16);

  const std::string full = got + std::string(f.MissingBytes(), '\0');
  Request whole;
  errs::Error whole_err = whole.UnmarshalBinary(full, limits);
  Request received;
  errs::Error received_err = received.UnmarshalReceived(got, f.MessageLength(), limits);
  Check(whole_err.Message() == received_err.Message());
  if (!whole_err) Check(SameRequest(whole, received) && whole.Checksum == received.Checksum);
  // Without a zero-fill allowance the result is the same or the end of the data.
  DecodeLimits strict = limits;
  strict.max_zero_fill = 0;
  Request no_zeros;
  errs::Error strict_err = no_zeros.UnmarshalReceived(got, f.MessageLength(), strict);
  if (!strict_err) {
    Check(!whole_err && SameRequest(whole, no_zeros));
  } else {
    Check(strict_err == ErrEOF || strict_err.Message() == whole_err.Message());
  }
}

}  // namespace

// Smaller limits than the service's keep the fuzzer fast (zero-filled fields and long pair
// lists are materialised, and the framer check builds the zero-filled message to compare
// with); the limit logic is the same.
const DecodeLimits kFuzz{.max_body = 1ull << 14,
                         .max_elements = 1ull << 10,
                         .max_pairs = 1ull << 10,
                         .max_zero_fill = 1ull << 14};
// Re-encoding adds headers to what was decoded, so the second decode gets more room.
const DecodeLimits kRoomy{.max_body = 1ull << 30,
                          .max_elements = 1ull << 24,
                          .max_pairs = 1ull << 24,
                          .max_zero_fill = 1ull << 30};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  Request req;
  if (!req.UnmarshalBinary(in, kFuzz) && size > 0) {
    auto [bytes, err] = req.MarshalBinary();
    Check(!err);
    Check(bytes.size() == req.Size());
    Request back;
    Check(!back.UnmarshalBinary(bytes, kRoomy));
    Check(back.Checksum == req.Checksum);
    Check(SameRequest(req, back));
  }

  CheckFramer(in, kFuzz);

  Response resp;
  if (!resp.UnmarshalBinary(in, kFuzz) && size > 0) {
    auto [bytes, err] = resp.MarshalBinary();
    Check(!err);
    Check(bytes.size() == resp.Size());
    Response back;
    Check(!back.UnmarshalBinary(bytes, kRoomy));
    Check(SameResponse(resp, back));
  }
  return 0;
}
