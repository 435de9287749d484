#include "test_util.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "conf/roster_password.hpp"

namespace pillarwell::conf::testing {

TempDir::TempDir() {
  std::string tmpl = "/tmp/pwconfXXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(std::string_view name, std::string_view contents, mode_t mode) const {
  const std::filesystem::path p = std::filesystem::path(path_) / name;
  std::filesystem::create_directories(p.parent_path());
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << contents;
  }
  chmod(p.c_str(), mode);
  return p.string();
}

std::shared_ptr<Config> MustLoad(std::string_view text, std::string parser) {
  auto [c, err] = NewConfFromBytes(text, {parser});
  EXPECT_FALSE(err) << parser << ": " << err.Message();
  return c;
}

namespace {

// The tests never read the host's installation setting.
class NoHostRosterPassword : public ::testing::Environment {
 public:
  void SetUp() override { SetRosterPassword(std::nullopt); }
};

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new NoHostRosterPassword);

}  // namespace
}  // namespace pillarwell::conf::testing
