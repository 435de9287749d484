// Arbitrary text as an inventory document (the joined minion record) and as a Vault minion
// secret record.
//
// UnmarshalJSON either fails and leaves the record as it was, or gives a record whose
// rendering reads back to a record that renders the same text (the round trip). The
// Vault record's reader behaves the same on its own. A record read back also gives a
// roster entry or an error. No exception escapes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "datasources/minion.hpp"
#include "datasources/vault/minion.hpp"
#include "errs/error.hpp"

using namespace pillarwell;
using namespace pillarwell::datasources;

namespace {

#define Check(ok) CheckAt((ok), __LINE__)
void CheckAt(bool ok, int line) {
  if (ok) return;
  std::fprintf(stderr, "property at line %d failed\n", line);
  std::abort();
}

nlohmann::json CheckRendered(const std::string& text) {
  Check(text.find_first_of("<>&") == std::string::npos);
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  Check(!j.is_discarded());
  return j;
}

// A record that a failed read must leave untouched.
Minion Sentinel() {
  Minion m;
  m.ID = "sentinel";
  auto vm = std::make_shared<netbox::VM>();
  vm->Name = "sentinel-vm";
  m.NetBox = vm;
  m.Vault = std::make_shared<vault::Minion>();
  m.Vault->ID = "sentinel";
  m.Vault->RootPassword = "x";
  m.IsVirtual = true;
  return m;
}

void CheckInventory(const nlohmann::json& j) {
  Minion m = Sentinel();
  const std::string before = ToJson(m);
  const auto* netbox_before = m.NetBox.get();
  const auto* vault_before = m.Vault.get();
  if (UnmarshalJSON(j, m)) {
    Check(ToJson(m) == before && m.NetBox.get() == netbox_before && m.Vault.get() == vault_before);
    return;
  }
  Check(m.NetBox && m.Vault && m.NetBox->IsVirtual() == m.IsVirtual);
  const std::string first = ToJson(m);
  Minion again;
  Check(!UnmarshalJSON(CheckRendered(first), again));
  Check(ToJson(again) == first);

  auto [entry, err] = m.Roster({});
  if (!err) Check(entry.has_value());
}

void CheckVaultRecord(const nlohmann::json& j) {
  vault::Minion rec;
  rec.ID = "sentinel";
  rec.MonRealm = "realm";
  const std::string before = vault::ToJson(rec);
  if (vault::FromJson(j, rec)) {
    Check(vault::ToJson(rec) == before);
    return;
  }
  const std::string first = vault::ToJson(rec);
  vault::Minion again;
  Check(!vault::FromJson(CheckRendered(first), again));
  Check(vault::ToJson(again) == first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return 0;
  CheckInventory(j);
  CheckVaultRecord(j);
  if (j.is_object()) {
    if (auto it = j.find("vault"); it != j.end()) CheckVaultRecord(*it);
  }
  return 0;
}
