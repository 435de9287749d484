/*
 * Turns the stamped texts into a BuildInfo and renders it. Version copies the texts, parses the
 * commit count and the build time, and joins the short text; where SemverCanonical accepts that
 * text, the version numbers are read back from the canonical form. A number that failed to parse
 * is therefore judged last, once the short text is known. Meta and Detail work from the finished
 * record, and FormatUtc does its calendar arithmetic in plain integers.
 */
#include "version/build_info.hpp"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <vector>

#include "base/gofmt.hpp"
#include "base/strings.hpp"

namespace pillarwell::version {

BuildInfo Ver;

namespace {

using base::gofmt::Errorf;
using base::gofmt::Format;

// Empty text is refused, which is what makes ParseInt reject a lone "+" or "-" once the sign is
// removed.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Decimal unsigned integer, digits only.
errs::Result<uint64_t> ParseUint(std::string_view s) {
  uint64_t v = 0;
  if (!AllDigits(s)) return {0, Errorf("strconv.ParseUint: parsing %q: invalid syntax", s)};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) {
    return {0, Errorf("strconv.ParseUint: parsing %q: value out of range", s)};
  }
  return {v, nullptr};
}

// Decimal signed integer with an optional sign.
errs::Result<int64_t> ParseInt(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (!AllDigits(digits)) return {0, Errorf("strconv.ParseInt: parsing %q: invalid syntax", s)};
  uint64_t u = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
  // The negative side reaches one further: 2^63 is allowed after a minus sign, 2^63 - 1 otherwise.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (ec != std::errc() || p != digits.data() + digits.size() || u > limit) {
    return {0, Errorf("strconv.ParseInt: parsing %q: value out of range", s)};
  }
  // Negating in unsigned arithmetic avoids signed overflow for a magnitude of 2^63, which has no
  // positive int64_t counterpart.
  return {neg ? static_cast<int64_t>(~u + 1) : static_cast<int64_t>(u), nullptr};
}

// A number of a semantic version: digits without a leading zero (unless it is "0").
bool SemverNumber(std::string_view s) { return AllDigits(s) && (s.size() == 1 || s[0] != '0'); }

// The cast matters where char is signed: a negative value other than EOF is undefined behaviour
// for isalnum.
bool IdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; }

// Dot-separated identifiers; pre-release numeric identifiers may not have a leading zero.
bool Identifiers(std::string_view s, bool pre) {
  if (s.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (id.empty()) return false;
    for (char c : id) {
      if (!IdentChar(c)) return false;
    }
    // "rc.01" fails here, while "rc.0" and "rc.01a" pass, the last because it is not all digits.
    if (pre && AllDigits(id) && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Gives at least one element, an empty one for empty text, so callers may read the first without a
// check. The pieces are views into `s`, whose text must outlive them.
std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// Go's time layout "2006-01-02 15:04:05 -0700 MST" for a UTC time.
std::string FormatUtc(std::chrono::sys_seconds t) {
  int64_t secs = t.time_since_epoch().count();
  // Rounds towards the earlier day, since plain division would round towards zero. For -1 second
  // this gives day -1 and a remainder of 86399, which is 23:59:59 on 1969-12-31.
  int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  int64_t rem = secs - days * 86400;
  // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
  int64_t z = days + 719468;
  // An era is 400 years, or 146097 days. The shift above makes eras start on 1 March of year 0,
  // which puts the leap day at the end of each counted year.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0; five months from March make 153 days, and the formula spreads
  // their 30 and 31 day lengths.
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the counted year that began the March before. Day 0 arrives
  // here as year 1969, month 1, day 1 and becomes 1970-01-01.
  if (m <= 2) ++y;
  char year[32];
  // The sign is written apart because the width of %04lld would count it: year -5 prints as
  // "-0005", not "-005".
  if (y < 0) {
    std::snprintf(year, sizeof(year), "-%04lld", static_cast<long long>(-y));
  } else {
    std::snprintf(year, sizeof(year), "%04lld", static_cast<long long>(y));
  }
  char buf[160];
  std::snprintf(buf, sizeof(buf), "%s-%02lld-%02lld %02lld:%02lld:%02lld +0000 UTC", year,
                static_cast<long long>(m), static_cast<long long>(d),
                static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                static_cast<long long>(rem % 60));
  return buf;
}

}  // namespace

std::string SemverCanonical(std::string_view v) {
  if (v.empty() || v[0] != 'v') return "";
  std::string_view rest = v.substr(1);
  // Split off build metadata, then the pre-release.
  std::string_view build, pre;
  // The flags tell a missing part from an empty one: "v1.0.0" is valid, but "v1.0.0-" and
  // "v1.0.0+" are not.
  bool has_build = false, has_pre = false;
  // The plus sign must be split off first, because build metadata may contain dashes: "v1.2.3+a-b"
  // has no pre-release.
  if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
    build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    has_build = true;
  }
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    pre = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    has_pre = true;
  }
  if (has_build && !Identifiers(build, false)) return "";
  if (has_pre && !Identifiers(pre, true)) return "";
  auto nums = SplitDots(rest);
  if (nums.size() > 3) return "";
  for (auto n : nums) {
    if (!SemverNumber(n)) return "";
  }
  std::string out = "v" + std::string(nums[0]);
  out += "." + std::string(nums.size() > 1 ? nums[1] : "0");
  out += "." + std::string(nums.size() > 2 ? nums[2] : "0");
  if (has_pre) out += "-" + std::string(pre);
  return out;
}

errs::Result<BuildInfo> Version(const Stamp& stamp) {
  BuildInfo b;
  b.raw_ = {
      {"sourceControl", stamp.sourceControl},
      {"tag", stamp.version},
      {"hash", stamp.commitHash},
      {"shortHash", stamp.commitShort},
      {"postTagCommits", stamp.numCommitsAfterTag},
      {"dirty", stamp.isDirty},
      {"time", stamp.buildTime},
      {"user", stamp.buildUser},
      {"sudoUser", stamp.buildSudoUser},
      {"host", stamp.buildHost},
  };
  b.TagVersion = stamp.version;
  b.CommitHash = stamp.commitHash;
  b.CommitId = stamp.commitShort;
  b.BuildUser = stamp.buildUser;
  b.RealBuildUser = stamp.buildSudoUser;
  b.BuildHost = stamp.buildHost;
  b.SourceControl = stamp.sourceControl;

  // Parse failures are kept rather than returned at once, so the rest of the record is filled in
  // either way; a failed number leaves its field at the default.
  errs::Error failure;
  if (!base::IsBlank(stamp.numCommitsAfterTag)) {
    auto [n, err] = ParseUint(stamp.numCommitsAfterTag);
    if (err) {
      failure = err;
    } else {
      b.PostTagCommits = n;
    }
  }
  if (!base::IsBlank(stamp.buildTime)) {
    auto [secs, err] = ParseInt(stamp.buildTime);
    failure = err;  // replaces the count's failure; a good time clears it
    if (!err) b.BuildTime = std::chrono::sys_seconds{std::chrono::seconds{secs}};
  }

  // Just the text "1" marks the build as dirty; "true" or an empty value does not.
  b.Dirty = base::ToLower(stamp.isDirty) == "1";

  // Without a tag the text is the source control name and the full hash, such as "git-" plus the
  // hash. That lacks the leading "v", so the version numbers stay 0.
  std::string s = b.TagVersion.empty() ? b.SourceControl : b.TagVersion;
  if (b.TagVersion.empty()) {
    b.Pre = b.CommitHash;
    s += "-" + b.Pre;
  } else if (b.PostTagCommits > 0) {
    b.Pre = b.CommitId;
    s += "-" + b.Pre;
  }
  // A dirty tree exactly on tag v1.4.0 has no pre-release part and gives "v1.4.0+0.dirty".
  if (b.PostTagCommits > 0 || b.Dirty) {
    b.Build = std::to_string(b.PostTagCommits) + (b.Dirty ? ".dirty" : "");
    s += "+" + b.Build;
  }
  b.short_ = s;

  std::string canonical = SemverCanonical(s);
  if (!canonical.empty()) {
    // The canonical form has at least three dotted fields, so the indexes below exist. The third
    // may still carry the start of the pre-release, so its leading digits are taken alone.
    auto fields = SplitDots(canonical);  // "v1", "2", "3-rc", "1", ...
    b.Major = ParseUint(fields[0].substr(1)).value;
    b.Minor = ParseUint(fields[1]).value;
    std::string_view patch = fields[2];
    size_t digits = 0;
    while (digits < patch.size() && patch[digits] >= '0' && patch[digits] <= '9') ++digits;
    if (digits > 0 && (digits == patch.size() || patch[digits] == '-' || patch[digits] == '+')) {
      b.Patch = ParseUint(patch.substr(0, digits)).value;
    }
    // A usable version outweighs a bad number: tag "v1.4.0" with the count "x" gives "v1.4.0" and
    // no error.
    failure = nullptr;
  }
  return {std::move(b), failure};
}

// A RealBuildUser that is set and differs from BuildUser is listed first, with BuildUser shown as
// the sudo account; otherwise one line is enough. A build time that was never set prints as
// 0001-01-01 00:00:00 +0000 UTC.
std::string BuildInfo::Meta() const {
  std::string out;
  if (!RealBuildUser.empty() && RealBuildUser != BuildUser) {
    out += Format("Real Build User: %v\n", RealBuildUser);
    out += Format("Sudo Build User: %v\n", BuildUser);
  } else {
    out += Format("Build User: %v\n", BuildUser);
  }
  out += Format("Build Time: %v\n", FormatUtc(BuildTime));
  out += Format("Build Host: %v\n", BuildHost);
  return out;
}

std::string BuildInfo::Detail() const {
  std::string out = Format("%v\n\n", short_);
  out += Format("====\nSource Control: %v\n", SourceControl);
  if (TagVersion.empty()) {
    out += Format("Version: (Unversioned)\nCommit Hash: %v\n", CommitHash);
  } else if (PostTagCommits > 0) {
    out += Format("Version Base: %v\nCommit Hash: %v\n", TagVersion, CommitHash);
  } else {
    out += Format("Version: %v\n", TagVersion);
  }
  // Without a tag there is no base to name, so the abbreviated commit id stands in its place.
  out += Format("# of Commits Since %v: %v\n", TagVersion.empty() ? CommitId : TagVersion,
                PostTagCommits);
  out += std::string("Uncommitted/Unstaged Changes: ") +
         (Dirty ? "yes (dirty/monkeypatched build)\n" : "no (clean build)\n");
  if (!TagVersion.empty()) {
    out += Format("====\nMajor: %v\nMinor: %v\nPatch: %v\n", Major, Minor, Patch);
  }
  out += "====\n";
  out += Meta();
  return out;
}

}  // namespace pillarwell::version
