// Build information: the values the build stamps into the executable, turned into a
// BuildInfo record with a short version text (a semantic version where possible) and a
// detailed multi-line report.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "errs/error.hpp"
#include "errs/result.hpp"

namespace pillarwell::version {

// The ten stamped values, as the build wrote them (empty when the build did not set one).
struct Stamp {
  std::string sourceControl;       // "git"
  std::string version;             // nearest release tag ("v1.4.0")
  std::string commitHash;          // full commit id
  std::string commitShort;         // abbreviated commit id
  std::string numCommitsAfterTag;  // decimal
  std::string isDirty;             // "1" when the tree had uncommitted changes
  std::string buildTime;           // decimal seconds since 1970-01-01 UTC
  std::string buildUser;
  std::string buildSudoUser;
  std::string buildHost;
};

// The values stamped into this executable. Defined by the generated build_stamp.cpp of the
// pw_build_stamp object library, which only executables link.
const Stamp& BuildStamp();

// The zero time: 0001-01-01 00:00:00 UTC.
inline constexpr std::chrono::sys_seconds kZeroTime{std::chrono::seconds{-62135596800}};

struct BuildInfo {
  std::string TagVersion;
  uint64_t PostTagCommits = 0;
  std::string CommitHash;
  std::string CommitId;
  std::string BuildUser;
  std::string RealBuildUser;
  std::chrono::sys_seconds BuildTime = kZeroTime;
  std::string BuildHost;
  bool Dirty = false;
  std::string SourceControl;
  uint64_t Major = 0;
  uint64_t Minor = 0;
  uint64_t Patch = 0;
  std::string Pre;
  std::string Build;

  // The short version text, e.g. "v1.4.0" or "v1.4.0-0a1b2c3+3.dirty".
  std::string Short() const { return short_; }
  // The detailed report: the short text, source control, version, commits since the tag,
  // the dirty flag, the semantic version parts (when tagged) and Meta().
  std::string Detail() const;
  // Who built it, when and where, one line each.
  std::string Meta() const;
  // The stamped values under their keys ("tag", "hash", "time", ...).
  const std::map<std::string, std::string>& Raw() const { return raw_; }

 private:
  friend errs::Result<BuildInfo> Version(const Stamp& stamp);
  std::map<std::string, std::string> raw_;
  std::string short_;
};

// Builds the record from `stamp`. The error is a number that failed to parse, reported only
// when the short text is not a semantic version.
errs::Result<BuildInfo> Version(const Stamp& stamp);
// The same for the values stamped into this executable.
errs::Result<BuildInfo> Version();

// The process-wide build information, set once at start-up.
extern BuildInfo Ver;

// Semantic versions with a leading "v": "v1", "v1.2", "v1.2.3", each optionally followed by
// "-<pre-release>" and "+<build>". Returns the canonical form ("v1.2.0-rc.1": missing parts as
// 0, build metadata dropped), or an empty text when `v` is not valid.
std::string SemverCanonical(std::string_view v);

}  // namespace pillarwell::version
