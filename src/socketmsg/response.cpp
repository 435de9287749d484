#include "socketmsg/response.hpp"

#include <cstdio>

#include "base/strings.hpp"
#include "multierr/multi_error.hpp"
#include "socketmsg/list_codec.hpp"

namespace pillarwell::socketmsg {
namespace {

using detail::AppendList;
using detail::ChildrenSize;
using detail::DecodeState;
using detail::Marshal;
using detail::Reader;

errs::Error ReadChildRespPair(Reader& r, DecodeState& st, ResponseFieldValuePair& out) {
  if (auto err = detail::ReadChildPair(r, st, out.Primary)) return err;
  auto [body, err] = detail::ReadListBody(r);
  if (err) return err;
  return detail::ReadPairList(body.payload, body.count, st, out.OriginalFieldValues);
}

errs::Error ReadChildRespRecord(Reader& r, DecodeState& st, ResponseRecord& out) {
  return detail::ReadList<ResponseFieldValuePair>(r, st, out.Pairs, ReadChildRespPair);
}

errs::Error ReadChildRespGroup(Reader& r, DecodeState& st, ResponseRecordGroup& out) {
  return detail::ReadList<ResponseRecord>(r, st, out.Records, ReadChildRespRecord);
}

struct BodyResult {
  uint64_t groups = 0;
  multierr::Collector errors;
};

// Appends 0x02, every group that can be encoded, 0x03.
BodyResult AppendBody(const std::vector<ResponseRecordGroup>& groups, uint64_t max_len,
                      std::string& out) {
  BodyResult b;
  out.append(HdrBODYSTART);
  for (const auto& g : groups) {
    if (auto err = g.AppendTo(out, max_len)) {
      b.errors.Add(err);
      continue;
    }
    ++b.groups;
  }
  out.append(HdrBODYEND);
  return b;
}

void PatchU32(std::string& out, size_t at, uint32_t v) {
  std::string b;
  detail::PutU32(b, v);
  out.replace(at, 4, b);
}

// A pair name for logs: quoted and escaped like every outside text in a log line.
std::string QuoteName(std::string_view s) { return "\"" + base::EscapeForLog(s, '"') + "\""; }

}  // namespace

uint64_t ResponseFieldValuePair::Size() const {
  return Primary.Size() + 8 + ChildrenSize(OriginalFieldValues);
}

errs::Result<std::string> ResponseFieldValuePair::MarshalBinary() const { return Marshal(*this); }

errs::Error ResponseFieldValuePair::AppendTo(std::string& out, uint64_t max_len) const {
  const size_t mark = out.size();
  errs::Error err = Primary.AppendTo(out, max_len);
  if (!err) err = AppendList(out, OriginalFieldValues, max_len);
  if (err) out.resize(mark);
  return err;
}

errs::Error ResponseFieldValuePair::UnmarshalBinary(std::string_view b,
                                                    const DecodeLimits& limits) {
  Primary = FieldValuePair();
  OriginalFieldValues.clear();
  DecodeState st{limits};
  Reader r(detail::View::Of(b));
  return ReadChildRespPair(r, st, *this);
}

uint64_t ResponseRecord::Size() const { return 8 + ChildrenSize(Pairs); }

errs::Result<std::string> ResponseRecord::MarshalBinary() const { return Marshal(*this); }

errs::Error ResponseRecord::AppendTo(std::string& out, uint64_t max_len) const {
  return AppendList(out, Pairs, max_len);
}

errs::Error ResponseRecord::UnmarshalBinary(std::string_view b, const DecodeLimits& limits) {
  Pairs.clear();
  DecodeState st{limits};
  Reader r(detail::View::Of(b));
  return ReadChildRespRecord(r, st, *this);
}

uint64_t ResponseRecordGroup::Size() const { return 8 + ChildrenSize(Records); }

errs::Result<std::string> ResponseRecordGroup::MarshalBinary() const { return Marshal(*this); }

errs::Error ResponseRecordGroup::AppendTo(std::string& out, uint64_t max_len) const {
  return AppendList(out, Records, max_len);
}

errs::Error ResponseRecordGroup::UnmarshalBinary(std::string_view b, const DecodeLimits& limits) {
  Records.clear();
  DecodeState st{limits};
  Reader r(detail::View::Of(b));
  return ReadChildRespGroup(r, st, *this);
}

uint64_t Response::Size() const { return 18 + ChildrenSize(RecordGroups); }

void Response::RespStat() {
  Status = kStatusACK;
  for (const auto& g : RecordGroups) {
    for (const auto& rec : g.Records) {
      for (const auto& p : rec.Pairs) {
        const auto& name = p.Primary.Name.String();
        if (name.size() != 5) continue;
        std::string lower = name;
        for (auto& c : lower) {
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        if (lower == "error") {
          Status = kStatusNAK;
          return;
        }
      }
    }
  }
}

errs::Result<Response::Body> Response::GenChecksum(uint64_t max_len) {
  std::string body;
  body.reserve(ChildrenSize(RecordGroups) + 2);
  BodyResult b = AppendBody(RecordGroups, max_len, body);
  Checksum = Crc32(body);
  return {{Checksum, std::move(body)}, b.errors.ToError()};
}

errs::Result<std::string> Response::MarshalBinary(uint64_t max_len) {
  // Header with the checksum, count and size patched in once the body is written.
  constexpr size_t kHeader = 15;
  std::string out;
  out.reserve(Size());
  out.push_back(static_cast<char>(Status));
  out.append(HdrCKSUM);
  out.append(4, '\0');
  out.append(HdrMSGSTART);
  out.append(8, '\0');
  BodyResult b = AppendBody(RecordGroups, max_len, out);
  const uint64_t body_size = out.size() - kHeader - 2;
  if (b.groups > max_len || body_size > max_len) {
    Status = kStatusNAK;
    b.errors.Add(ErrFieldTooLong);
    return {std::string(), b.errors.ToError()};
  }
  if (Status == kStatusACK && !b.errors.IsEmpty()) Status = kStatusNAK;
  Checksum = Crc32(std::string_view(out).substr(kHeader));
  out[0] = static_cast<char>(Status);
  PatchU32(out, 2, Checksum);
  PatchU32(out, 7, static_cast<uint32_t>(b.groups));
  PatchU32(out, 11, static_cast<uint32_t>(body_size));
  out.append(HdrMSGEND);
  return {std::move(out), b.errors.ToError()};
}

errs::Error Response::UnmarshalBinary(std::string_view b, const DecodeLimits& limits) {
  if (b.empty()) return nullptr;
  Checksum = 0;
  RecordGroups.clear();
  DecodeState st{limits};
  Reader r(detail::View::Of(b));

  auto [status, err] = r.Read(1);
  if (err) return err;
  Status = status.At(0);
  auto [marker, merr] = r.Read(1);
  if (merr) return merr;
  if (marker.At(0) != static_cast<uint8_t>(HdrCKSUM[0])) return errs::ErrBadSocketHdr;
  auto [sum, serr] = r.ReadU32();
  if (serr) return serr;
  Checksum = sum;
  if (auto [start, e] = r.Read(1); e) return e;
  auto [groups, gerr] = r.ReadU32();
  if (gerr) return gerr;
  auto [body_size, berr] = r.ReadU32();
  if (berr) return berr;
  if (body_size > limits.max_body) return ErrMsgTooLarge;
  auto [body, rerr] = r.Read(uint64_t{body_size} + 2);
  if (rerr) return rerr;
  if (body.Crc32() != Checksum) return errs::ErrBadCksum;

  Reader br(body);
  (void)br.Read(1);  // body start; its value is not checked
  for (uint32_t i = 0; i < groups; ++i) {
    ResponseRecordGroup g;
    if (auto e = ReadChildRespGroup(br, st, g)) return e;
    RecordGroups.push_back(std::move(g));
  }
  return nullptr;
}

std::string Response::Summary() const {
  char head[96];
  std::snprintf(head, sizeof head, "status %u (%s), checksum 0x%08x, %zu group(s)",
                static_cast<unsigned>(Status),
                Status == kStatusACK   ? "ACK"
                : Status == kStatusNAK ? "NAK"
                                       : "?",
                Checksum, RecordGroups.size());
  std::string out = head;
  for (size_t g = 0; g < RecordGroups.size(); ++g) {
    const auto& recs = RecordGroups[g].Records;
    out += "\n  group " + std::to_string(g) + ": " + std::to_string(recs.size()) + " record(s)";
    for (size_t r = 0; r < recs.size(); ++r) {
      out += "\n    record " + std::to_string(r) + ":";
      for (const auto& p : recs[r].Pairs) {
        out += " " + QuoteName(p.Primary.Name.String()) + " (" +
               std::to_string(p.Primary.Value.Size()) + " bytes)";
        if (!p.OriginalFieldValues.empty()) {
          out += " echoing";
          for (const auto& o : p.OriginalFieldValues) {
            out += " " + QuoteName(o.Name.String()) + " (" + std::to_string(o.Value.Size()) +
                   " bytes)";
          }
        }
        out += ";";
      }
    }
  }
  return out;
}

}  // namespace pillarwell::socketmsg
