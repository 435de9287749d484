#include "socketmsg/request.hpp"

#include <algorithm>
#include <memory>

#include "socketmsg/list_codec.hpp"

namespace pillarwell::socketmsg {
using detail::AppendList;
using detail::ChildrenSize;
using detail::Marshal;

uint64_t RequestRecord::Size() const { return 8 + ChildrenSize(Pairs); }

errs::Result<std::string> RequestRecord::MarshalBinary() const { return Marshal(*this); }

errs::Error RequestRecord::AppendTo(std::string& out, uint64_t max_len) const {
  return AppendList(out, Pairs, max_len);
}

errs::Error RequestRecord::UnmarshalBinary(std::string_view b, const DecodeLimits& limits) {
  Pairs.clear();
  detail::DecodeState st{limits};
  detail::Reader r(detail::View::Of(b));
  return detail::ReadChildRecord(r, st, *this);
}

uint64_t RequestRecordGroup::Size() const { return 8 + ChildrenSize(Records); }

errs::Result<std::string> RequestRecordGroup::MarshalBinary() const { return Marshal(*this); }

errs::Error RequestRecordGroup::AppendTo(std::string& out, uint64_t max_len) const {
  return AppendList(out, Records, max_len);
}

errs::Error RequestRecordGroup::UnmarshalBinary(std::string_view b, const DecodeLimits& limits) {
  Records.clear();
  detail::DecodeState st{limits};
  detail::Reader r(detail::View::Of(b));
  return detail::ReadChildGroup(r, st, *this);
}

uint64_t Request::Size() const { return 12 + ChildrenSize(RecordGroups) + (Checksum ? 5 : 0); }

errs::Result<std::string> Request::MarshalBinary(uint64_t max_len) {
  std::string body(HdrBODYSTART);
  for (const auto& g : RecordGroups) {
    if (auto err = g.AppendTo(body, max_len)) return {std::string(), err};
  }
  body.append(HdrBODYEND);
  const uint64_t body_size = body.size() - 2;
  if (RecordGroups.size() > max_len || body_size > max_len) {
    return {std::string(), ErrFieldTooLong};
  }
  std::string out;
  out.reserve(body.size() + 15);
  if (Checksum) {
    Checksum = Crc32(body);
    out.append(HdrCKSUM);
    detail::PutU32(out, *Checksum);
  }
  out.append(HdrMSGSTART);
  detail::PutU32(out, static_cast<uint32_t>(RecordGroups.size()));
  detail::PutU32(out, static_cast<uint32_t>(body_size));
  out.append(body);
  out.append(HdrMSGEND);
  return {std::move(out), nullptr};
}

errs::Error Request::UnmarshalBinary(std::string_view b, const DecodeLimits& limits) {
  return UnmarshalReceived(b, b.size(), limits);
}

errs::Error Request::UnmarshalReceived(std::string_view received, uint64_t length,
                                       const DecodeLimits& limits) {
  if (length == 0) return nullptr;
  Checksum.reset();
  RecordGroups.clear();
  detail::DecodeState st{limits};
  detail::View all = detail::View::Of(received);
  all.real = std::min<uint64_t>(all.real, length);
  all.total = length;
  detail::Reader r(all);

  auto [first, err] = r.Read(1);
  if (err) return err;
  if (first.At(0) == static_cast<uint8_t>(HdrCKSUM[0])) {
    auto [sum, serr] = r.ReadU32();
    if (serr) return serr;
    Checksum = sum;
    if (auto [start, merr] = r.Read(1); merr) return merr;
  }
  auto [groups, gerr] = r.ReadU32();
  if (gerr) return gerr;
  auto [body_size, berr] = r.ReadU32();
  if (berr) return berr;
  if (body_size > limits.max_body) return ErrMsgTooLarge;
  auto [body, rerr] = r.Read(uint64_t{body_size} + 2);
  if (rerr) return rerr;
  if (Checksum && body.Crc32() != *Checksum) return errs::ErrBadCksum;

  detail::Reader br(body);
  (void)br.Read(1);  // body start; its value is not checked
  for (uint32_t i = 0; i < groups; ++i) {
    RequestRecordGroup g;
    if (auto e = detail::ReadChildGroup(br, st, g)) return e;
    RecordGroups.push_back(std::move(g));
  }
  return nullptr;
}

void Request::StampConnId(const Uuid& id) {
  connId_ = id;
  auto shared = std::make_shared<const Uuid>(id);
  for (auto& g : RecordGroups) {
    g.SetConnId(id);
    for (auto& rec : g.Records) {
      rec.SetConnId(id);
      for (auto& p : rec.Pairs) p.SetConnId(shared);
    }
  }
}

namespace detail {

errs::Error ReadChildRecord(Reader& r, DecodeState& st, RequestRecord& out) {
  if (auto err = st.Element()) return err;
  auto [body, err] = ReadListBody(r);
  if (err) return err;
  return ReadPairList(body.payload, body.count, st, out.Pairs);
}

errs::Error ReadChildGroup(Reader& r, DecodeState& st, RequestRecordGroup& out) {
  return ReadList<RequestRecord>(r, st, out.Records, ReadChildRecord);
}

}  // namespace detail
}  // namespace pillarwell::socketmsg
