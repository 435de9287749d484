// NetBox list pages: the decoder of name and custom-field listings never crashes, and
// whenever it takes a page the full decoder takes it too and reads the same records.
//
// Input: a page body. Tip: seed with pages of the simulator (any listing answer).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <type_traits>

#include "datasources/netbox/list_decoder.hpp"

namespace {

using namespace pillarwell::datasources::netbox;

template <class T>
std::string Render(const SearchResult<T>& page) {
  std::string out = std::to_string(page.Count) + "|" + page.Next.value_or("<null>") + "|";
  if (!page.Results) return out + "<null>";
  for (const auto& it : *page.Results) out += ToJson(it) + ";";
  return out;
}

// Aborts when the fast decoder took the page and the full one refuses it or reads other
// records.
template <class T>
void Compare(const std::string& body, const SearchResult<T>& fast, const CustomFieldKeep* keep) {
  auto [json, err] = jsonio::Parse(body);
  SearchResult<T> full;
  if (!err) err = FromJson(json, full);
  if (err) abort();
  if constexpr (std::is_same_v<T, CustomFieldItem>) {
    if (keep) KeepCustomFields(full, *keep);
  } else {
    (void)keep;
  }
  if (Render(fast) != Render(full)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  static const CustomFieldKeep kRoles{"salt_roles"};
  SearchResult<CondensedItem> names;
  if (FastDecodePage(body, names)) Compare(body, names, nullptr);
  for (const CustomFieldKeep* keep : {static_cast<const CustomFieldKeep*>(nullptr), &kRoles}) {
    SearchResult<CustomFieldItem> items;
    if (FastDecodePage(body, items, keep)) Compare(body, items, keep);
  }
  return 0;
}
