// Helpers shared by the list elements (record groups and records) of both directions.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "errs/error.hpp"
#include "errs/result.hpp"
#include "socketmsg/field_value_pair.hpp"
#include "socketmsg/wire.hpp"

namespace pillarwell::socketmsg::detail {

template <class T>
errs::Result<std::string> Marshal(const T& v) {
  std::string out;
  out.reserve(v.Size());
  if (auto err = v.AppendTo(out)) return {std::string(), err};
  return {std::move(out), nullptr};
}

template <class Children>
uint64_t ChildrenSize(const Children& c) {
  uint64_t s = 0;
  for (const auto& x : c) s += x.Size();
  return s;
}

// Appends count, size and the children; on failure nothing is left appended.
template <class Children>
errs::Error AppendList(std::string& out, const Children& c, uint64_t max_len) {
  const size_t mark = out.size();
  errs::Error err = PutListHeader(out, c.size(), ChildrenSize(c), max_len);
  for (size_t i = 0; !err && i < c.size(); ++i) err = c[i].AppendTo(out, max_len);
  if (err) out.resize(mark);
  return err;
}

// The children of a list element: their count and the payload that holds them.
struct ListBody {
  uint32_t count = 0;
  View payload;
};

// Reads a list element's count, size and payload.
inline errs::Result<ListBody> ReadListBody(Reader& r) {
  auto [count, cerr] = r.ReadU32();
  if (cerr) return {{}, cerr};
  auto [size, serr] = r.ReadU32();
  if (serr) return {{}, serr};
  auto [payload, perr] = r.Read(size);
  if (perr) return {{}, perr};
  return {{count, payload}, nullptr};
}

// Reads a list element's count, size and payload, then `count` children with `read_child`.
template <class Child, class Vec, class ReadChild>
errs::Error ReadList(Reader& r, DecodeState& st, Vec& out, ReadChild read_child) {
  if (auto err = st.Element()) return err;
  auto [body, err] = ReadListBody(r);
  if (err) return err;
  Reader pr(body.payload);
  for (uint32_t i = 0; i < body.count; ++i) {
    Child c;
    if (auto err = read_child(pr, st, c)) return err;
    out.push_back(std::move(c));
  }
  return nullptr;
}

}  // namespace pillarwell::socketmsg::detail
