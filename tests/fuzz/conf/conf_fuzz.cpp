// Fuzz target: arbitrary bytes as a configuration file. The first byte picks the parser, the
// rest is the file. Every outcome must be a value (a configuration or an error); a loaded
// configuration must survive the check, and one read from JSON must read back from its own
// canonical text unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "conf/codec.hpp"
#include "conf/config.hpp"
#include "conf/roster_password.hpp"

using namespace pillarwell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool kInit = [] {
    conf::SetRosterPassword(std::nullopt);
    return true;
  }();
  (void)kInit;
  if (size == 0) return 0;
  static const char* const kParsers[] = {"xml", "json", "yaml", "toml"};
  const std::string parser = kParsers[data[0] % 4];
  const std::string_view contents(reinterpret_cast<const char*>(data + 1), size - 1);

  auto [c, err] = conf::NewConfFromBytes(contents, {parser});
  if (err) return 0;
  const std::string canonical = conf::CanonicalJson(*c);
  if (parser == "json") {
    auto [again, again_err] = conf::NewConfFromBytes(canonical, {"json"});
    if (again_err || conf::CanonicalJson(*again) != canonical) std::abort();
  }
  (void)c->Check();
  return 0;
}
