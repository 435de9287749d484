// The minion record against the Vault simulator: creation, filling, write-back, stability,
// certificates, concurrent first requests, deleted secrets and realm derivation.
#include <regex>
#include <set>

#include "fixture.hpp"
#include "vaultapp/errors.hpp"

namespace pillarwell::datasources::vault::testing {
namespace {

bool IsAlnum32(const std::string& s) {
  return s.size() == 32 &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

TEST_F(MinionTest, NewMinionIsCreatedFilledWrittenOnceAndThenStable) {
  const std::string id = "new01.dc1.example.com";
  const std::string path = "minion/dc1/" + id;
  sim_->Control().ClearLog();
  auto [m, err] = GetCreate(id);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(m);

  // Created with the marker alone (check-and-set 0), then filled with one merge patch.
  json record = sim_->Vault().KvRecord("saltstack", path);
  ASSERT_TRUE(record.is_object());
  json first = record["versions"]["1"]["data"];
  ASSERT_EQ(first.size(), 1u) << first.dump();
  EXPECT_TRUE(
      std::regex_match(first["created_by_Pillarwell"].get<std::string>(),
                       std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,9})? \+0000 UTC)")));
  EXPECT_EQ(Count("PUT /v1/saltstack/data/" + path), 1u);
  EXPECT_EQ(Count("PATCH /v1/saltstack/data/" + path), 1u);
  EXPECT_EQ(*keygens_, 1);

  // What the record serves is what Vault stores.
  json stored = Stored(path);
  ASSERT_TRUE(m->RootPassword);
  EXPECT_TRUE(*m->RootPassword == stored["root_password"].get<std::string>());
  EXPECT_GE(m->RootPassword->size(), 12u);
  EXPECT_LE(m->RootPassword->size(), 15u);
  ASSERT_TRUE(m->SaltKeys);
  const std::string& key = m->SaltKeys->Private.Text;
  EXPECT_TRUE(key == stored["minion_key"].get<std::string>());
  EXPECT_EQ(key.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
  EXPECT_NE(key.back(), '\n');
  EXPECT_EQ(m->SaltKeys->Public.rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);
  ASSERT_TRUE(m->Cert);
  EXPECT_EQ(m->Cert->Serial, stored["x509_serial"].get<std::string>());
  EXPECT_TRUE(m->Cert->Key == stored["x509_key"].get<std::string>());
  // The issuing CA and the root of the realm's engine.
  json ca = sim_->Vault().PkiCa("pki_dc1");
  ASSERT_TRUE(m->Cert->Issuers);
  ASSERT_EQ(m->Cert->Issuers->size(), 1u);
  auto trim = [](std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    return s;
  };
  EXPECT_EQ((*m->Cert->Issuers)[0], trim(ca["intermediate"].get<std::string>()));
  EXPECT_EQ(m->Cert->Root, trim(ca["root"].get<std::string>()));
  EXPECT_TRUE(m->Cert->HasServer);
  EXPECT_FALSE(m->Cert->PFX.empty());
  EXPECT_EQ(m->Cert->PfxPassword, "ropewalk");
  // Monitoring keys: the minion's generated and stored, the realm's read.
  ASSERT_TRUE(m->MonPassword);
  EXPECT_TRUE(IsAlnum32(*m->MonPassword));
  EXPECT_TRUE(*m->MonPassword ==
              Stored("monitoring/dc1/" + id, "shared_services")["nsca_ng_psk"].get<std::string>());
  EXPECT_TRUE(m->MonRealmPassword ==
              std::optional<std::string>("realm-key-dc1-0123456789abcdefgh"));
  EXPECT_EQ(m->MonRealm, std::optional<std::string>("dc1"));
  // Only the creation marker is left unclaimed.
  ASSERT_TRUE(m->OtherValues);
  EXPECT_EQ(m->OtherValues->size(), 1u);
  EXPECT_TRUE(m->OtherValues->count("created_by_Pillarwell"));
  EXPECT_FALSE(m->IsChanged());

  // The next lookup generates nothing and writes nothing.
  sim_->Control().ClearLog();
  auto [again, err2] = Get(id);
  ASSERT_FALSE(err2) << err2.Message();
  EXPECT_FALSE(again->IsChanged());
  EXPECT_EQ(Count("PUT "), 0u);
  EXPECT_EQ(Count("PATCH "), 0u);
  EXPECT_EQ(*keygens_, 1);
  // The same answer (the PFX bundle aside: its salts are new each time). Compared without
  // printing: the record holds secrets.
  auto without_pfx = [](const Minion& r) {
    json j = json::parse(ToJson(r));
    j["cert"].erase("pfx_bundle");
    return j;
  };
  EXPECT_TRUE(without_pfx(*again) == without_pfx(*m));
}

TEST_F(MinionTest, ConcurrentFirstRequestsAllServeTheStoredValues) {
  const std::string id = "race01.dc1.example.com";
  // Two data sources stand for two Pillarwell processes on one Vault; each gets ten
  // requests for the same new minion at once. Their keys take a while, so each process
  // writes its certificate before its minion key, and the two race on every write.
  auto other = NewClient();
  client_->KeyGen = TestKeys::Get().Generator(keygens_, std::chrono::milliseconds(150));
  other->KeyGen = TestKeys::Get().Generator(keygens_, std::chrono::milliseconds(300));
  std::vector<errs::Result<MinionPtr>> results(20);
  Run([&]() -> asio::awaitable<void> {
    std::vector<base::ErrTask> tasks;
    for (size_t i = 0; i < results.size(); ++i) {
      auto c = i % 2 ? other : client_;
      tasks.push_back([](std::shared_ptr<Client> c, std::string id,
                         errs::Result<MinionPtr>* out) -> base::ErrTask {
        *out = co_await c->GetCreateMinion(id);
        co_return nullptr;
      }(c, id, &results[i]));
    }
    co_await base::FanOut(std::move(tasks));
  });
  json stored = Stored("minion/dc1/" + id);
  json mon = Stored("monitoring/dc1/" + id, "shared_services");
  for (const auto& [m, err] : results) {
    ASSERT_FALSE(err) << err.Message();
    ASSERT_TRUE(m && m->RootPassword && m->SaltKeys && m->Cert && m->MonPassword);
    EXPECT_TRUE(*m->RootPassword == stored["root_password"].get<std::string>());
    EXPECT_TRUE(m->SaltKeys->Private.Text == stored["minion_key"].get<std::string>());
    EXPECT_EQ(m->Cert->Serial, stored["x509_serial"].get<std::string>());
    EXPECT_TRUE(m->Cert->Key == stored["x509_key"].get<std::string>());
    EXPECT_TRUE(*m->MonPassword == mon["nsca_ng_psk"].get<std::string>());
  }
  // Within one process the requests shared one lookup: at most one key per process.
  EXPECT_LE(*keygens_, 2);
}

TEST_F(MinionTest, ExpiredCertificateIsRenewedWithTheSameKey) {
  // Realm dc2's engine issues certificates that have already expired.
  const std::string id = "old01.dc2.example.com";
  const std::string path = "minion/dc2/" + id;
  auto [first, err] = GetCreate(id);
  ASSERT_FALSE(err) << err.Message();
  json before = Stored(path);
  sim_->Control().ClearLog();
  auto [renewed, err2] = Get(id);
  ASSERT_FALSE(err2) << err2.Message();
  json after = Stored(path);
  // Signed through the role found among the certificate's units ("Server", as Vault lists
  // it), with a request made from the stored key.
  EXPECT_EQ(Count("PUT /v1/pki_dc2/sign/Server"), 1u);
  EXPECT_EQ(Count("PUT /v1/pki_dc2/issue/"), 0u);
  EXPECT_NE(after["x509_serial"], before["x509_serial"]);
  EXPECT_TRUE(after["x509_key"] == before["x509_key"]);
  EXPECT_EQ(renewed->Cert->Serial, after["x509_serial"].get<std::string>());
  EXPECT_TRUE(renewed->Cert->Key == before["x509_key"].get<std::string>());
}

TEST_F(MinionTest, StoredSerialWithoutCertificateGetsAFreshOne) {
  const std::string id = "gone01.dc1.example.com";
  const std::string path = "minion/dc1/" + id;
  auto [first, err] = GetCreate(id);
  ASSERT_FALSE(err) << err.Message();
  json before = Stored(path);
  json changed = before;
  changed["x509_serial"] = "7f-00-00-00-00-00-00-01";
  ASSERT_EQ(sim_->Vault().KvWrite("saltstack", path, changed), "");
  sim_->Control().ClearLog();
  auto [m, err2] = Get(id);
  ASSERT_FALSE(err2) << err2.Message();
  json after = Stored(path);
  EXPECT_EQ(Count("PUT /v1/pki_dc1/issue/server"), 1u);
  EXPECT_NE(after["x509_serial"], changed["x509_serial"]);
  EXPECT_FALSE(after["x509_key"] == before["x509_key"]);
  EXPECT_EQ(m->Cert->Serial, after["x509_serial"].get<std::string>());
}

TEST_F(MinionTest, KeyWithoutSerialGetsOneNewCertificateAndThenIsStable) {
  // Deleting x509_serial is how an operator forces a new certificate: the stale key is
  // replaced with the new certificate's, once.
  const std::string id = "keyonly.dc1.example.com";
  const std::string path = "minion/dc1/" + id;
  ASSERT_EQ(sim_->Vault().KvWrite("saltstack", path,
                                  json{{"created_by_Pillarwell", "2024-01-01 00:00:00 +0000 UTC"},
                                       {"x509_key", "stale key text"}}),
            "");
  sim_->Control().ClearLog();
  auto [m, err] = GetCreate(id);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(m && m->Cert);
  json stored = Stored(path);
  EXPECT_EQ(Count("PUT /v1/pki_dc1/issue/server"), 1u);
  EXPECT_EQ(stored["x509_serial"], m->Cert->Serial);
  EXPECT_TRUE(stored["x509_key"] == m->Cert->Key);
  EXPECT_FALSE(stored["x509_key"] == "stale key text");
  EXPECT_EQ(stored["x509_pki_mount"], "pki_dc1");
  EXPECT_FALSE(m->OtherValues && m->OtherValues->count("x509_key"));
  sim_->Control().ClearLog();
  auto [again, err2] = GetCreate(id);
  ASSERT_FALSE(err2) << err2.Message();
  EXPECT_EQ(Count("PUT "), 0u);
  EXPECT_EQ(Count("PATCH "), 0u);
  EXPECT_EQ(again->Cert->Serial, m->Cert->Serial);
}

TEST_F(MinionTest, CertificateRenewedByAnotherRealmsEngineIsReadFromThatEngine) {
  // Realm dc3's engine issues certificates that name realm dc1 and have expired already:
  // their renewal is signed by dc1's engine, which then holds the certificate.
  ASSERT_EQ(sim_->Vault().KvWrite("saltstack", "minion/dc3/seed.dc3.example.com",
                                  json{{"created_by_Pillarwell", "2024-01-01 00:00:00 +0000 UTC"}}),
            "");
  const std::string id = "cross.dc3.example.com";
  const std::string path = "minion/dc3/" + id;
  auto [first, err] = GetCreate(id);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Stored(path)["x509_pki_mount"], "pki_dc3");
  sim_->Control().ClearLog();
  auto [renewed, err2] = GetCreate(id);
  ASSERT_FALSE(err2) << err2.Message();
  EXPECT_EQ(Count("PUT /v1/pki_dc1/sign/server"), 1u);
  json stored = Stored(path);
  EXPECT_EQ(stored["x509_pki_mount"], "pki_dc1");
  EXPECT_EQ(stored["x509_serial"], renewed->Cert->Serial);
  // The next request reads the certificate from dc1's engine: no new key, no write.
  sim_->Control().ClearLog();
  auto [again, err3] = GetCreate(id);
  ASSERT_FALSE(err3) << err3.Message();
  EXPECT_EQ(Count("PUT "), 0u);
  EXPECT_EQ(Count("PATCH "), 0u);
  EXPECT_EQ(Count("GET /v1/pki_dc1/cert/" + stored["x509_serial"].get<std::string>()), 1u);
  EXPECT_EQ(again->Cert->Serial, stored["x509_serial"].get<std::string>());
  EXPECT_TRUE(Stored(path)["x509_key"] == stored["x509_key"]);

  // A secret renewed that way before the issuing mount was recorded: the certificate is
  // found in the other realm's engine, kept with its key, and the mount recorded.
  json legacy = stored;
  legacy.erase("x509_pki_mount");
  const std::string old_path = "minion/dc3/legacy.dc3.example.com";
  ASSERT_EQ(sim_->Vault().KvWrite("saltstack", old_path, legacy), "");
  sim_->Control().ClearLog();
  auto [found, err4] = GetCreate("legacy.dc3.example.com");
  ASSERT_FALSE(err4) << err4.Message();
  EXPECT_EQ(Count("PUT /v1/pki_"), 0u);
  json after = Stored(old_path);
  EXPECT_EQ(after["x509_pki_mount"], "pki_dc1");
  EXPECT_EQ(after["x509_serial"], legacy["x509_serial"]);
  EXPECT_TRUE(after["x509_key"] == legacy["x509_key"]);
  EXPECT_EQ(found->Cert->Serial, legacy["x509_serial"].get<std::string>());
}

TEST_F(MinionTest, FailingCertificateLookupFailsTheRequestAndKeepsTheStoredCertificate) {
  const std::string id = "flaky01.dc1.example.com";
  const std::string path = "minion/dc1/" + id;
  ASSERT_FALSE(GetCreate(id).err);
  json before = Stored(path);
  sim_->Control().AddFault(
      {.service = "vault", .method = "GET", .path_prefix = "/v1/pki_dc1/cert/", .status = 503});
  auto [m, err] = Get(id);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Stored(path) == before);
}

TEST_F(MinionTest, DeletedSecretFailsWithRecoveryAdviceAndIsNotReplaced) {
  const std::string path = "minion/dc1/del01.dc1.example.com";
  json record = sim_->Vault().KvRecord("saltstack", path);
  sim_->Control().ClearLog();
  auto [m, err] = GetCreate("del01.dc1.example.com");
  ASSERT_TRUE(err);
  EXPECT_TRUE(errs::Is(err, vaultapp::ErrSecretDeleted)) << err.Message();
  EXPECT_NE(err.Message().find("saltstack/data/" + path), std::string::npos) << err.Message();
  EXPECT_NE(err.Message().find("undelete"), std::string::npos) << err.Message();
  EXPECT_EQ(Count("PUT "), 0u);
  EXPECT_EQ(Count("PATCH "), 0u);
  EXPECT_EQ(json::parse(sim_->Vault().KvRecord("saltstack", path).dump()),
            json::parse(record.dump()));
  EXPECT_EQ(*keygens_, 0);
}

TEST_F(MinionTest, RealmDerivation) {
  struct Case {
    std::string id;
    std::string realm;
    bool found;
    bool lists;  // whether the realms are listed
  } cases[] = {
      {"web1.dc1.example.com", "dc1", true, true},
      {" WEB1.DC1.Example.COM ", "dc1", true, true},
      // The suffix is cut before trailing dots go: "dc1.example.com" is no realm.
      {"web1.dc1.example.com.", "misc", false, true},
      {"web1.dc9.example.com", "misc", false, true},
      {"web1.example.com", "misc", false, false},  // a host label and no realm
      {"example.com", "misc", false, false},       // nothing left
      {"web1.dc1.example.org", "misc", false, false},
      {"", "misc", false, false},
  };
  for (const auto& c : cases) {
    sim_->Control().ClearLog();
    vaultapp::RealmResult r;
    Run([&]() -> asio::awaitable<void> { r = co_await client_->GetRealmFromFqdn(c.id); });
    EXPECT_FALSE(r.err) << c.id;
    EXPECT_EQ(r.realm, c.realm) << c.id;
    EXPECT_EQ(r.found, c.found) << c.id;
    EXPECT_EQ(Count("LIST /v1/saltstack/metadata/minion") > 0, c.lists) << c.id;
  }
  // The path keeps the ID as given (not lower-cased).
  auto [m, err] = GetCreate("Mixed.dc1.example.com");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(m->secretPath, "minion/dc1/Mixed.dc1.example.com");
}

TEST_F(MinionTest, FreshMountWithoutMinionFolderPlacesTheFirstMinionsInTheFallbackRealm) {
  // Vault answers the realm listing of a mount without a minion/ folder with 404: no realms.
  auto fresh = NewClient("fresh");
  errs::Result<std::vector<std::string>> realms;
  Run([&]() -> asio::awaitable<void> { realms = co_await fresh->GetRealms(); });
  EXPECT_FALSE(realms.err) << realms.err.Message();
  EXPECT_TRUE(realms.value.empty());
  // Every kind of ID is created: one that names a realm, one that names none, one outside
  // the domain suffix.
  for (const std::string id : {"web1.dc1.example.com", "web1.example.com", "web1.example.org"}) {
    auto [m, err] = GetCreate(id, fresh);
    ASSERT_FALSE(err) << id << ": " << err.Message();
    ASSERT_TRUE(m) << id;
    EXPECT_EQ(m->secretPath, "minion/misc/" + id);
    json stored = Stored("minion/misc/" + id, "fresh");
    ASSERT_TRUE(stored.is_object()) << id;
    ASSERT_TRUE(m->RootPassword) << id;
    EXPECT_TRUE(*m->RootPassword == stored["root_password"].get<std::string>()) << id;
  }
  // Now the folder exists: the realm misc is listed and the next lookup writes nothing.
  Run([&]() -> asio::awaitable<void> { realms = co_await fresh->GetRealms(); });
  EXPECT_EQ(realms.value, std::vector<std::string>{"misc"});
  sim_->Control().ClearLog();
  auto [again, err] = GetCreate("web1.dc1.example.com", fresh);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Count("PUT "), 0u);
  EXPECT_EQ(Count("PATCH "), 0u);
}

TEST_F(MinionTest, FoundSecretBeatsARealmListingThatLacksItsRealm) {
  // A lagging standby or a proxy lists the realms without dc1 (or fails to list them), while
  // the secret of seed.dc1.example.com is at minion/dc1/: it is served, nothing is created
  // in the fallback realm.
  struct Case {
    const char* name;
    sim::FaultRule rule;
  } cases[] = {
      {"listing without dc1",
       {.service = "vault",
        .method = "LIST",
        .path_prefix = "/v1/saltstack/metadata/minion",
        .status = 200,
        .body = R"({"data": {"keys": ["dc2/", "misc/"]}})",
        .content_type = "application/json"}},
      {"listing 404",
       {.service = "vault",
        .method = "LIST",
        .path_prefix = "/v1/saltstack/metadata/minion",
        .status = 404}},
      {"listing 500",
       {.service = "vault",
        .method = "LIST",
        .path_prefix = "/v1/saltstack/metadata/minion",
        .status = 500}},
  };
  const std::string id = "seed.dc1.example.com";
  for (const auto& c : cases) {
    sim_->Control().ClearFaults();
    sim_->Control().AddFault(c.rule);
    sim_->Control().ClearLog();
    auto [m, err] = GetCreate(id, NewClient());
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(m->secretPath, "minion/dc1/" + id) << c.name;
    ASSERT_TRUE(m->RootPassword) << c.name;
    EXPECT_TRUE(*m->RootPassword == "seed-root") << c.name;
    EXPECT_TRUE(Stored("minion/misc/" + id).is_null()) << c.name;
    EXPECT_EQ(Count("PUT /v1/saltstack/data/minion/misc/"), 0u) << c.name;
  }
  sim_->Control().ClearFaults();
}

TEST_F(MinionTest, MonitoringSecretWithoutKeyIsPatchedAndKeepsItsOtherKeys) {
  auto [m, err] = GetCreate("mon01.dc1.example.com");
  ASSERT_FALSE(err) << err.Message();
  json mon = Stored("monitoring/dc1/mon01.dc1.example.com", "shared_services");
  EXPECT_EQ(mon["other"], "kept");
  ASSERT_TRUE(m->MonPassword);
  EXPECT_TRUE(*m->MonPassword == mon["nsca_ng_psk"].get<std::string>());
}

TEST_F(MinionTest, ValuesOfTheWrongKindFailTheFillerInsteadOfBeingReplaced) {
  for (const char* key : {"root_password", "minion_key", "x509_serial"}) {
    std::string id = std::string("odd-") + key + ".dc1.example.com";
    std::replace(id.begin(), id.end(), '_', '-');
    json data = {{"created_by_Pillarwell", "x"}, {key, 42}};
    ASSERT_EQ(sim_->Vault().KvWrite("saltstack", "minion/dc1/" + id, data), "");
    auto [m, err] = GetCreate(id);
    ASSERT_TRUE(err) << key;
    EXPECT_NE(err.Message().find(key), std::string::npos) << err.Message();
    EXPECT_EQ(Stored("minion/dc1/" + id)[key], 42) << key;
  }
}

TEST_F(MinionTest, MinionListingsByGlobAndRegex) {
  errs::Result<std::vector<MinionPtr>> glob, regex, bad;
  Run([&]() -> asio::awaitable<void> {
    glob = co_await client_->GetMinionsGlob("seed.*");
    regex = co_await client_->GetMinionsRegex("^seed\\.dc[12]\\.");
    bad = co_await client_->GetMinionsRegex("(");
  });
  ASSERT_FALSE(glob.err) << glob.err.Message();
  std::set<std::string> ids;
  for (const auto& m : glob.value) ids.insert(m->ID);
  EXPECT_EQ(ids, (std::set<std::string>{"seed.dc1.example.com", "seed.dc2.example.com",
                                        "seed.example.org"}));
  ASSERT_FALSE(regex.err) << regex.err.Message();
  EXPECT_EQ(regex.value.size(), 2u);
  EXPECT_TRUE(bad.err);
  EXPECT_TRUE(
      log_->Has("datasources.vault.Client.GetMinionsRegex: Received error when compiling "
                "regex search pattern '(' for Vault: "));
}

TEST(MinionRecord, MergedPillarsAndJsonForm) {
  Minion m;
  m.ID = "x";
  m.lockAddCluster("web", {{"a", 1}, {"b", 2}, {"foo", 3}});
  m.lockAddCluster("db", {{"port", 5432}});
  m.lockAddRoleVal("web", "a", 5);
  m.lockSetOther({{"foo", 9}, {"bar", 1}});
  m.ClusterValues = m.lockGetClusters();
  m.RoleValues = m.lockGetRoles();
  m.OtherValues = m.lockGetOther();
  m.mergePillars();
  // A role value beats a cluster value; the minion's own value beats both for keys a role
  // already has; keys only the minion has are not added to roles.
  EXPECT_EQ(*m.MergedValues,
            (RoleValueMap{{"web", {{"a", 5}, {"b", 2}, {"foo", 9}}}, {"db", {{"port", 5432}}}}));
  EXPECT_EQ((*m.ClusterValues)["web"]["a"], 1);

  Minion empty;
  empty.ID = "y<&>";
  EXPECT_EQ(ToJson(empty),
            "{\"mid\":\"y\\u003c\\u0026\\u003e\",\"root_password\":null,\"mon_password\":null,"
            "\"mon_realm_password\":null,\"mon_realm\":null,\"minion_key\":null,\"cert\":null,"
            "\"tenant_grp_pillars\":null,\"tenant_pillars\":null,\"cluster_pillars\":null,"
            "\"role_pillars\":null,\"merged_pillars\":null,\"other_values\":null,"
            "\"shared_pillars\":null}");
  Minion back;
  ASSERT_FALSE(FromJson(json::parse(ToJson(m)), back));
  EXPECT_TRUE(ToJson(back) == ToJson(m));
}

TEST(MinionRecord, ChangesTakenOutAndPutBackKeepNewerValues) {
  Minion m;
  EXPECT_FALSE(m.IsChanged());
  m.lockAddChanges({{"a", 1}});
  m.lockAddChange("b", 2);
  auto [changes, none] = m.lockGetChanges();
  EXPECT_FALSE(none);
  EXPECT_EQ(changes, (ValueMap{{"a", 1}, {"b", 2}}));
  EXPECT_TRUE(m.lockMoveOtherValToRole("x", "r") == false);
  m.lockSetOther({{"x", "v"}});
  EXPECT_TRUE(m.lockMoveOtherValToRole("x", "r", "y"));
  EXPECT_EQ((*m.lockGetRoles())["r"]["y"], "v");
  EXPECT_FALSE(m.lockGetOther()->count("x"));
  m.lockClearChanges();
  EXPECT_FALSE(m.IsChanged());
}

TEST(MinionRecord, NotFoundTexts) {
  struct Case {
    std::string text;
    bool not_found;
  } cases[] = {
      {"secret not found: at saltstack/data/minion/dc1/x", true},
      {"error encountered: no secret found at saltstack/x", true},
      {"no  secret\tfound  at x", true},
      {"secret not found", false},
      {"secret at saltstack/data/x has no live version: version 2 was deleted", false},
      {"permission denied", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(noPathErr(errs::Error::New(c.text)), c.not_found) << c.text;
  }
  EXPECT_FALSE(noPathErr(nullptr));
}

TEST(MinionRecord, CreationStampDropsTrailingZeros) {
  using namespace std::chrono;
  system_clock::time_point t{seconds(1700000000)};
  EXPECT_EQ(CreationStamp(t), "2023-11-14 22:13:20 +0000 UTC");
  EXPECT_EQ(CreationStamp(t + milliseconds(500)), "2023-11-14 22:13:20.5 +0000 UTC");
  EXPECT_EQ(CreationStamp(t + nanoseconds(123456789)), "2023-11-14 22:13:20.123456789 +0000 UTC");
}

}  // namespace
}  // namespace pillarwell::datasources::vault::testing
