// Decodes arbitrary bytes as a request and as a response. Whatever decodes must encode
// again to exactly Size() bytes and decode back to the same tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "socketmsg/request.hpp"
#include "socketmsg/response.hpp"

using namespace pillarwell::socketmsg;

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

}  // namespace

// Smaller limits than the service's keep the fuzzer fast (a 64 MiB zero-filled field costs
// tens of milliseconds); the limit logic is the same.
const DecodeLimits kFuzz{.max_body = 1ull << 20, .max_elements = 1ull << 16};
// Re-encoding adds headers to what was decoded, so the second decode gets more room.
const DecodeLimits kRoomy{.max_body = 1ull << 30, .max_elements = 1ull << 24};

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
