#include "vaultapp/realm.hpp"

#include "base/strings.hpp"

namespace pillarwell::vaultapp {
RealmCandidate DeriveRealmCandidate(std::string_view fqdn, std::string_view suffix) {
  std::string name = base::ToLower(base::TrimSpace(fqdn));
  if (!suffix.empty()) {
    std::string sfx = base::ToLower(suffix);
    if (name.size() >= sfx.size() && name.compare(name.size() - sfx.size(), sfx.size(), sfx) == 0) {
      name.resize(name.size() - sfx.size());
    }
  }
  while (!name.empty() && name.back() == '.') name.pop_back();
  RealmCandidate out;
  if (name.size() == fqdn.size() || name.empty()) return out;
  size_t dot = name.find('.');
  if (dot == std::string::npos) {
    out.kind = RealmCandidate::Kind::kNoRealm;
    return out;
  }
  out.kind = RealmCandidate::Kind::kCandidate;
  out.realm = name.substr(dot + 1);
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  std::string out;
  bool seen = false;
  for (std::string_view part : {a, b}) {
    if (part.empty()) continue;
    if (!seen && part.front() == '/') out.push_back('/');
    seen = true;
    size_t i = 0;
    while (i <= part.size()) {
      size_t j = part.find('/', i);
      if (j == std::string_view::npos) j = part.size();
      std::string_view seg = part.substr(i, j - i);
      i = j + 1;
      if (seg.empty()) continue;
      if (!out.empty() && out.back() != '/') out += '/';
      out.append(seg.data(), seg.size());
    }
  }
  return out;
}

}  // namespace pillarwell::vaultapp
