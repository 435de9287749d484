#include "vaultapp/realm.hpp"

#include <cctype>

namespace pillarwell::vaultapp {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

RealmCandidate DeriveRealmCandidate(std::string_view fqdn, std::string_view suffix) {
  std::string name = Lower(Trim(fqdn));
  if (!suffix.empty()) {
    std::string sfx = Lower(suffix);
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
