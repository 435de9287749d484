// Helpers of the configuration tests: temporary files and loading from text.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "conf/config.hpp"

namespace pillarwell::conf::testing {

// A private directory under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes `contents` to `name` below the directory (creating parent folders) and returns
  // the full path.
  std::string Write(std::string_view name, std::string_view contents, mode_t mode = 0644) const;

 private:
  std::string path_;
};

// Parses `text` with one parser; fails the test when it does not load.
std::shared_ptr<Config> MustLoad(std::string_view text, std::string parser);

// The smallest XML file that passes the check.
inline constexpr char kMinimalXml[] = R"(<config>
  <data>
    <netbox>
      <baseUrl>https://netbox.example.net</baseUrl>
      <token>0123456789abcdef0123456789abcdef01234567</token>
    </netbox>
    <licenses>
      <baseUrl>https://licenses.example.net</baseUrl>
      <token>89abcdef0123456789abcdef0123456789abcdef</token>
    </licenses>
    <vault>
      <mountPoint>salt</mountPoint>
      <domainSuffix>example.net</domainSuffix>
      <fallbackRealm>default</fallbackRealm>
      <appRole roleID="00000000-0000-4000-8000-000000000001"
               secretID="00000000-0000-4000-8000-000000000002"/>
    </vault>
  </data>
  <daemon><uds enable="true"/></daemon>
</config>)";

}  // namespace pillarwell::conf::testing
