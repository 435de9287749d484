#include "socketmsg/field_value_pair.hpp"

namespace pillarwell::socketmsg {

errs::Result<std::string> FieldValuePair::MarshalBinary() const {
  std::string out;
  out.reserve(Size());
  if (auto err = AppendTo(out)) return {std::string(), err};
  return {std::move(out), nullptr};
}

errs::Error FieldValuePair::AppendTo(std::string& out, uint64_t max_len) const {
  if (Name.Size() > max_len || Value.Size() > max_len) return ErrFieldTooLong;
  detail::PutU32(out, static_cast<uint32_t>(Name.Size()));
  detail::PutU32(out, static_cast<uint32_t>(Value.Size()));
  out.append(Name.Bytes());
  out.append(Value.Bytes());
  return nullptr;
}

errs::Error FieldValuePair::UnmarshalBinary(std::string_view b, const DecodeLimits& limits) {
  Name = FieldName();
  Value = FieldValue();
  detail::DecodeState st{limits};
  detail::Reader r(detail::View::Of(b));
  auto [n, err] = r.ReadU32();
  if (err) return err;
  auto [v, verr] = r.ReadU32();
  if (verr) return verr;
  if (n > 0) {
    auto [name, e] = r.Read(n);
    if (e) return e;
    if (auto be = st.Bytes(name)) return be;
    Name = FieldName(name.Materialize());
  }
  if (v > 0) {
    auto [value, e] = r.Read(v);
    if (e) return e;
    if (auto be = st.Bytes(value)) return be;
    Value = FieldValue(value.Materialize());
  }
  return nullptr;
}

namespace detail {

errs::Error ReadChildPair(Reader& r, DecodeState& st, FieldValuePair& out) {
  if (auto err = st.Pair()) return err;
  auto [n, err] = r.ReadU32();
  if (err) return err;
  auto [v, verr] = r.ReadU32();
  if (verr) return verr;
  const uint64_t len = uint64_t{n} + v;
  auto [payload, perr] = r.Read(len);
  if (perr) return perr;
  if (auto be = st.Bytes(payload)) return be;
  if (n > 0) out.Name = FieldName(payload.Slice(0, n).Materialize());
  if (v > 0) out.Value = FieldValue(payload.Slice(n, v).Materialize());
  return nullptr;
}

errs::Error ReadPairList(View payload, uint32_t count, DecodeState& st,
                         std::vector<FieldValuePair>& out) {
  Reader r(payload);
  for (uint32_t i = 0; i < count; ++i) {
    FieldValuePair p;
    if (auto err = ReadChildPair(r, st, p)) return err;
    out.push_back(std::move(p));
  }
  return nullptr;
}

errs::Error PutListHeader(std::string& out, uint64_t count, uint64_t size, uint64_t max_len) {
  if (count > max_len || size > max_len) return ErrFieldTooLong;
  PutU32(out, static_cast<uint32_t>(count));
  PutU32(out, static_cast<uint32_t>(size));
  return nullptr;
}

}  // namespace detail
}  // namespace pillarwell::socketmsg
