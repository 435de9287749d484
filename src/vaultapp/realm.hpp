// Realm derivation from a host name: the pure part of GetRealmFromFqdn.
#pragma once

#include <string>
#include <string_view>

namespace pillarwell::vaultapp {

struct RealmCandidate {
  enum class Kind {
    kNoHostLabel,  // nothing was cut from the name, or nothing is left
    kNoRealm,      // a single label is left
    kCandidate,    // `realm` holds every label after the first
  };
  Kind kind = Kind::kNoHostLabel;
  std::string realm;
};

// Lower-cases and trims `fqdn`, cuts the lower-cased `suffix` when the name ends with it,
// removes every trailing ".", and reads the candidate realm from what is left.
RealmCandidate DeriveRealmCandidate(std::string_view fqdn, std::string_view suffix);

// Joins slash-separated paths, dropping empty segments (so doubled and trailing slashes
// vanish); a leading slash of the first non-empty part is kept.
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace pillarwell::vaultapp
