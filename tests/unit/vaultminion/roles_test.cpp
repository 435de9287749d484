// Role passwords, cluster secrets with their overrides, shared secrets and tenant secrets of a
// minion's record, against the Vault simulator's data.
#include "fixture.hpp"

namespace pillarwell::datasources::vault::testing {
namespace {

class RolesTest : public MinionTest {
 protected:
  // The record of `id`, told its tenant and roles.
  MinionPtr Applied(const std::string& id, std::vector<std::string> roles, std::string group = "",
                    std::string tenant = "") {
    auto [m, err] = GetCreate(id);
    EXPECT_FALSE(err) << err.Message();
    if (!m) return nullptr;
    errs::Error aerr;
    m->ApplyTenant(group, tenant);
    Loader loader(client_);
    Run([&]() -> asio::awaitable<void> { aerr = co_await loader.ApplyRoles(m.get(), roles); });
    EXPECT_FALSE(aerr) << aerr.Message();
    return m;
  }
};

bool IsAlnum(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

TEST_F(RolesTest, RolePasswordsAreGeneratedOnceStoredAndThenTaken) {
  const std::string id = "db01.dc1.example.com";
  const std::string path = "minion/dc1/" + id;
  auto m = Applied(id, {"db"});
  ASSERT_TRUE(m && m->RoleValues);
  const auto& db = (*m->RoleValues)["db"];
  ASSERT_TRUE(db.count("db_pass") && db.count("db_admin"));
  const std::string pass = db.at("db_pass").get<std::string>();
  EXPECT_EQ(pass.size(), 20u);  // "l20,L20,s": exactly 20 letters and digits
  EXPECT_TRUE(IsAlnum(pass));
  const std::string admin = db.at("db_admin").get<std::string>();
  EXPECT_GE(admin.size(), 12u);  // no pwspec: the default one
  EXPECT_LE(admin.size(), 15u);
  json stored = Stored(path);
  EXPECT_TRUE(stored["db_pass"].get<std::string>() == pass);
  EXPECT_TRUE(stored["db_admin"].get<std::string>() == admin);
  EXPECT_FALSE(m->IsChanged());

  sim_->Control().ClearLog();
  auto again = Applied(id, {"db"});
  ASSERT_TRUE(again);
  EXPECT_EQ(Count("PATCH "), 0u);
  EXPECT_EQ(Count("PUT "), 0u);
  EXPECT_TRUE((*again->RoleValues)["db"] == db);
  // Claimed keys are not "other values".
  EXPECT_FALSE(again->OtherValues->count("db_pass"));
  // A role password is merged into the role's pillar over the cluster's value.
  EXPECT_TRUE((*again->MergedValues)["db"]["db_pass"] == pass);
}

TEST_F(RolesTest, ClusterSecretsTakeTheMostSpecificWholeMap) {
  struct Case {
    std::string id, group, tenant, role;
    json want;  // null: no cluster values for the role
  } cases[] = {
      {"w1.dc1.example.com", "", "", "web", {{"a", 1}, {"b", 2}}},
      // A tenant override replaces the default whole: "b" does not carry over.
      {"w2.dc1.example.com", "Customers", "Acme Corp", "web", {{"a", 7}}},
      // A minion override beats everything.
      {"web01.dc1.example.com", "Customers", "Acme Corp", "web", {{"a", 9}}},
      // A tenant-group override beats a tenant override.
      {"d1.dc1.example.com",
       "Customers",
       "Acme Corp",
       "db",
       {{"user", "cust"}, {"password", "group-pw"}}},
      {"d2.dc1.example.com", "Customers", "", "db", {{"user", "cust"}, {"password", "group-pw"}}},
      // A tenant without its group gets no tenant override.
      {"d3.dc1.example.com",
       "",
       "Acme Corp",
       "db",
       {{"user", "app"}, {"password", "default-pw"}, {"port", 5432}}},
      {"n1.dc1.example.com", "", "", "nothing", nullptr},
  };
  for (const auto& c : cases) {
    auto m = Applied(c.id, {c.role}, c.group, c.tenant);
    ASSERT_TRUE(m) << c.id;
    if (c.want.is_null()) {
      EXPECT_TRUE(!m->ClusterValues || !m->ClusterValues->count(c.role)) << c.id;
      continue;
    }
    ASSERT_TRUE(m->ClusterValues && m->ClusterValues->count(c.role)) << c.id;
    json got = json::object();
    for (const auto& [k, v] : m->ClusterValues->at(c.role)) got[k] = v;
    EXPECT_TRUE(got == c.want) << c.id;
  }
}

TEST_F(RolesTest, SharedSecretsCopyListedKeysOfAnotherRole) {
  // "app" receives "password" and "user" of role db's cluster secret: the tenant-group
  // override applies, a minion override would not; the key "missing" is skipped.
  auto m = Applied("app01.dc1.example.com", {"app"}, "Customers", "Acme Corp");
  ASSERT_TRUE(m && m->SharedValues);
  const auto& shared = m->SharedValues->at("app");
  ASSERT_TRUE(shared.count("db"));
  EXPECT_EQ(shared.at("db").size(), 2u);
  EXPECT_TRUE(shared.at("db").at("password") == "group-pw");
  EXPECT_TRUE(shared.at("db").at("user") == "cust");

  // A key added twice keeps its first value and is reported by name only.
  m->lockAddShared("app", {{"db", {{"password", "second"}}}}, log_.get());
  EXPECT_TRUE(m->lockGetShared()->at("app").at("db").at("password") == "group-pw");
  EXPECT_TRUE(log_->Has(
      "datasources.vault.Minion.lockAddShared: WARNING: Encountered duplicate key! MID "
      "'app01.dc1.example.com', role 'app', shared role 'db', key 'password'; skipping."));
  EXPECT_FALSE(log_->Has("second"));
}

TEST_F(RolesTest, TenantSecretsAreNamedRelativeToTheirRoot) {
  auto [m, err] = GetCreate("t1.dc1.example.com");
  ASSERT_FALSE(err) << err.Message();
  errs::Error gerr, terr, uerr;
  Loader loader(client_);
  Run([&]() -> asio::awaitable<void> {
    gerr = co_await loader.GetTenantGroupSecrets(m.get(), "Customers");
    terr = co_await loader.GetTenantSecrets(m.get(), "Customers", "Acme Corp");
    uerr = co_await loader.GetTenantSecrets(m.get(), "Customers", "Nobody");
  });
  ASSERT_FALSE(gerr) << gerr.Message();
  ASSERT_FALSE(terr) << terr.Message();
  ASSERT_FALSE(uerr) << uerr.Message();
  // The root that is also a folder gives the empty name and its children.
  ASSERT_TRUE(m->TenantGroupValues);
  EXPECT_TRUE(*m->TenantGroupValues ==
              (ValueMap{{"", {{"tier", "gold"}}}, {"sla/hours", {{"h", 24}}}}));
  ASSERT_TRUE(m->TenantValues);
  EXPECT_TRUE(*m->TenantValues == (ValueMap{{"x", {{"k", "x"}}}, {"y/z", {{"k", "z"}}}}));
}

TEST(SharedVaultRead, OnlyReadsEveryMinionShares) {
  const struct {
    const char* method;
    const char* path;
    bool shared;
  } cases[] = {
      {"LIST", "saltstack/metadata/minion", true},
      {"LIST", "saltstack/metadata/minion/", true},
      {"GET", "saltstack/data/services/db.pg", true},
      {"LIST", "saltstack/metadata/services", true},
      {"LIST", "saltstack/metadata/services/", true},
      {"GET", "saltstack/data/common/tenant_group_services/Customers/db.pg", true},
      {"GET", "saltstack/data/common/tenants/Customers/Acme Corp", true},
      {"LIST", "saltstack/metadata/common/tenant_groups/Customers", true},
      {"GET", "pki_dc1/cert/ca_chain", true},
      {"GET", "shared_services/data/monitoring/dc1", true},
      // A minion's own data is always read fresh.
      {"GET", "saltstack/data/minion/dc1/db01.dc1.example.com", false},
      {"LIST", "saltstack/metadata/minion/dc1", false},
      {"GET", "saltstack/data/minion_services/dc1/web01/web.frontend", false},
      {"LIST", "saltstack/metadata/minion_services/dc1/web01", false},
      {"GET", "pki_dc1/cert/1a-2b", false},
      {"GET", "pki_dc1/other/cert/ca_chain", false},
      {"GET", "shared_services/data/monitoring/dc1/db01.dc1.example.com", false},
      {"GET", "shared_services/data/monitoring/", false},
      {"LIST", "shared_services/metadata/monitoring/dc1", false},
      // Writes, other mounts and other methods never.
      {"PUT", "saltstack/data/services/db.pg", false},
      {"LIST", "saltstack/data/services/db.pg", false},
      {"GET", "saltstack2/data/services/db.pg", false},
      {"GET", "other/saltstack/data/services/db.pg", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSharedVaultRead("saltstack", c.method, c.path), c.shared)
        << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace pillarwell::datasources::vault::testing
