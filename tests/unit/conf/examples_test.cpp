// The example configurations of the package say the same thing in all four syntaxes.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "conf/codec.hpp"
#include "conf/config.hpp"
#include "test_util.hpp"

namespace pillarwell::conf {
namespace {

// Paths where two renderings differ (values stay out of the test output: they hold
// credentials, fake as they are).
std::string DiffPaths(const std::string& a, const std::string& b) {
  // nlohmann's diff returns a JSON Patch, an array of operations that each carry a "path" in JSON
  // Pointer form. Only that member is read, so a changed value at /data/netbox/token adds
  // "/data/netbox/token " and neither the old nor the new value. Equal inputs give an empty
  // string.
  std::string out;
  for (const auto& op : nlohmann::json::diff(nlohmann::json::parse(a), nlohmann::json::parse(b))) {
    out += op["path"].get<std::string>() + " ";
  }
  return out;
}

// Each file is loaded on its own, checked with CheckLocal and turned into canonical JSON. The XML
// result at index 0 is the reference for the other three, so a setting changed in one example has
// to be changed in all four.
TEST(Examples, AllSyntaxesLoadToTheSameConfiguration) {
  std::vector<std::string> texts;
  for (const char* name :
       {"pillarwell.xml", "pillarwell.toml", "pillarwell.yaml", "pillarwell.json"}) {
    // The empty parser list leaves the choice of syntax to the file extension.
    auto [c, err] = NewConf(std::string(PW_EXAMPLES_DIR) + "/" + name, {});
    ASSERT_FALSE(err) << name << ": " << err.Message();
    EXPECT_FALSE(c->CheckLocal()) << name;
    texts.push_back(CanonicalJson(*c));
  }
  for (size_t i = 1; i < texts.size(); ++i) {
    // The texts are compared inside EXPECT_TRUE because EXPECT_EQ would print both of them,
    // credentials included, on failure.
    EXPECT_TRUE(texts[0] == texts[i])
        << "differs from the XML example at: " << DiffPaths(texts[0], texts[i]);
  }
}

// Reads one example through the model. Since the previous test holds the four files equal, the
// YAML file can stand for all of them here.
TEST(Examples, SettingsReachTheModel) {
  auto [c, err] = NewConf(std::string(PW_EXAMPLES_DIR) + "/pillarwell.yaml", {});
  ASSERT_FALSE(err) << err.Message();
  // This and the references below point into the record held by c, which has to stay alive to the
  // end of the test.
  const auto& vault = *c->Data->Vault;
  EXPECT_EQ(vault.PwSpecRaw.size(), 3u);
  EXPECT_EQ(vault.PwSpecRaw.at("db_pass"), "mysql:l20,L20,s");
  EXPECT_EQ(vault.SharedSecrets.at("app").at("db"), (std::vector<std::string>{"password", "user"}));
  // An assertion and not an expectation, because the next line reads through the optional and must
  // not run when it is empty.
  ASSERT_TRUE(vault.AppRole.has_value());
  EXPECT_EQ(vault.AppRole->RenewPeriod, 0.5);

  const auto& defaults = *c->Roster->Defaults;
  EXPECT_EQ(defaults.User, "saltssh");
  EXPECT_EQ(defaults.Timeout, 30u);
  EXPECT_EQ(defaults.DoTTY, true) << "built-in default kept";
  EXPECT_EQ(defaults.SshOptions->size(), 6u) << "built-in default kept";
  EXPECT_EQ(defaults.MinionOptions->at("grains"), nlohmann::json({{"managed_by", "salt-ssh"}}));

  const auto& web = c->Roster->Minions.at("web01.example.net");
  EXPECT_EQ(web.DoSudo, true);
  ASSERT_TRUE(web.SshOptions.has_value());
  // The list keeps the order of the file, so the position is part of the check; at() throws on a
  // shorter list where operator[] would be undefined.
  EXPECT_EQ(web.SshOptions->at(1).OptionName, "ConnectTimeout");
  EXPECT_EQ(web.SshOptions->at(1).Value, "10");
  EXPECT_EQ(c->Roster->Minions.at("db01.example.net").UnsetDefaults,
            std::vector<std::string>{"passwd"});

  const auto& http = *c->Listeners->HTTP;
  EXPECT_EQ(http.Port, 8080);
  EXPECT_EQ(http.HTTPS, true);
  EXPECT_EQ(http.Enable, false);
  EXPECT_EQ(http.CertChains, std::vector<std::string>{"/etc/pki/tls/cert.pem"});
  const auto& uds = *c->Listeners->Socket;
  EXPECT_EQ(uds.Enable, true);
  const auto opts = uds.Options();
  // 256u << 20 is 268435456, so the budget in the file reaches the options as 256 MiB counted in
  // bytes.
  EXPECT_EQ(opts.memory_budget, 256u << 20);
  EXPECT_EQ(opts.max_connections_per_uid, 64u);
  EXPECT_EQ(opts.write_timeout, std::chrono::seconds(10));
  EXPECT_EQ(opts.max_body, server::listener::SocketOptions().max_body) << "default kept";
}

// These four getters share one signature so that the table below can hold them as plain function
// pointers. Integer settings are widened to double to fit beside the TTL; the small numbers used
// here convert exactly, so comparing with == is sound.
double PageSize(const Config& c) { return static_cast<double>(c.Data->NetBox->PageSize); }
double Ttl(const Config& c) { return c.Data->SharedObjectTtl; }
double Batch(const Config& c) { return static_cast<double>(c.Data->BatchKeyLimit); }
double VaultAtOnce(const Config& c) { return static_cast<double>(c.Data->VaultConcurrency); }

// A file that can't be opened yields an empty string and no error here. Callers notice it when
// their search for the setting finds nothing.
std::string ReadExample(const std::string& name) {
  std::ifstream f(std::string(PW_EXAMPLES_DIR) + "/" + name);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Numeric settings given as 0 in each syntax: 0 must not fall back to the default on the way
// through the merge (it means something, or it must reach validation and fail there); left
// out, the default.
TEST(Examples, ZeroIsNotAbsentInEverySyntax) {
  // Four settings times four syntaxes. The given text must match the example file character for
  // character, spacing included, so reformatting an example means updating its row here.
  const struct {
    const char* file;
    const char* parser;
    const char* given;
    const char* zero;
    double (*get)(const Config&);
    double example;  // the example's value, also the default
  } cases[] = {
      {"pillarwell.xml", "xml", "<pageSize>1000</pageSize>", "<pageSize>0</pageSize>", PageSize,
       1000},
      {"pillarwell.toml", "toml", "PageSize = 1000", "PageSize = 0", PageSize, 1000},
      {"pillarwell.yaml", "yaml", "Page Size: 1000", "Page Size: 0", PageSize, 1000},
      {"pillarwell.json", "json", R"("page_size": 1000)", R"("page_size": 0)", PageSize, 1000},
      {"pillarwell.xml", "xml", "<sharedObjectTtl>5</sharedObjectTtl>",
       "<sharedObjectTtl>0</sharedObjectTtl>", Ttl, 5},
      {"pillarwell.toml", "toml", "SharedObjectTtl = 5", "SharedObjectTtl = 0", Ttl, 5},
      {"pillarwell.yaml", "yaml", "Shared Object TTL: 5", "Shared Object TTL: 0", Ttl, 5},
      {"pillarwell.json", "json", R"("shared_object_ttl": 5)", R"("shared_object_ttl": 0)", Ttl, 5},
      {"pillarwell.xml", "xml", "<batchKeyLimit>50</batchKeyLimit>",
       "<batchKeyLimit>0</batchKeyLimit>", Batch, 50},
      {"pillarwell.toml", "toml", "BatchKeyLimit = 50", "BatchKeyLimit = 0", Batch, 50},
      {"pillarwell.yaml", "yaml", "Batch Key Limit: 50", "Batch Key Limit: 0", Batch, 50},
      {"pillarwell.json", "json", R"("batch_key_limit": 50)", R"("batch_key_limit": 0)", Batch, 50},
      {"pillarwell.xml", "xml", "<vaultConcurrency>32</vaultConcurrency>",
       "<vaultConcurrency>0</vaultConcurrency>", VaultAtOnce, 32},
      {"pillarwell.toml", "toml", "VaultConcurrency = 32", "VaultConcurrency = 0", VaultAtOnce, 32},
      {"pillarwell.yaml", "yaml", "Vault Concurrency: 32", "Vault Concurrency: 0", VaultAtOnce, 32},
      {"pillarwell.json", "json", R"("vault_concurrency": 32)", R"("vault_concurrency": 0)",
       VaultAtOnce, 32},
  };
  for (const auto& c : cases) {
    // Adds the file and setting to the messages of failures in this pass, since the expectations
    // below look the same for each row.
    SCOPED_TRACE(std::string(c.file) + " " + c.given);
    std::string text = ReadExample(c.file);
    auto at = text.find(c.given);
    // Stops before replace(), which throws when handed npos as its position.
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(c.get(*testing::MustLoad(text, c.parser)), c.example);
    // The zero and absent variants are both made from the untouched text, so the offset found
    // above is valid in each.
    std::string zero = text;
    zero.replace(at, std::string(c.given).size(), c.zero);
    // The getter returns a double by value, so nothing refers to the temporary configuration after
    // this statement. A merge that took 0 for "not given" would return the default here, for
    // instance 1000 for the page size.
    EXPECT_EQ(c.get(*testing::MustLoad(zero, c.parser)), 0);
    std::string absent = text;
    absent.replace(at, std::string(c.given).size(), "");
    if (std::string(c.parser) == "json") {  // the comma before the removed member
      // The search runs backwards but starts at the cut itself. A comma that directly followed the
      // member now stands there and is taken; for the last member of an object the search goes
      // back to the comma in front. One comma goes in both cases, which keeps the JSON valid as
      // long as the object has another member.
      auto comma = absent.rfind(',', at);
      absent.erase(comma, 1);
    }
    // With the setting gone the built-in default applies, which equals the example's value. That
    // makes this the counterpart of the zero case: absent gives 1000, zero gives 0.
    EXPECT_EQ(c.get(*testing::MustLoad(absent, c.parser)), c.example);
  }
}

// The socket's drain and command deadlines in each syntax: the example's value replaced by
// another one reaches the listener's options.
TEST(Examples, SocketDeadlinesInEverySyntax) {
  // The replacements 7 and 9 differ from each other, so swapped deadlines would show up as well as
  // lost ones.
  const struct {
    const char* file;
    const char* parser;
    const char* drain;
    const char* drain7;
    const char* command;
    const char* command9;
  } cases[] = {
      {"pillarwell.xml", "xml", R"(drainTimeout="30")", R"(drainTimeout="7")",
       R"(commandTimeout="120")", R"(commandTimeout="9")"},
      {"pillarwell.toml", "toml", "DrainTimeout = 30", "DrainTimeout = 7", "CommandTimeout = 120",
       "CommandTimeout = 9"},
      {"pillarwell.yaml", "yaml", "Drain Timeout Seconds: 30", "Drain Timeout Seconds: 7",
       "Command Timeout Seconds: 120", "Command Timeout Seconds: 9"},
      {"pillarwell.json", "json", R"("drain_timeout": 30)", R"("drain_timeout": 7)",
       R"("command_timeout": 120)", R"("command_timeout": 9)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string text = ReadExample(c.file);
    auto d = text.find(c.drain);
    ASSERT_NE(d, std::string::npos);
    text.replace(d, std::string(c.drain).size(), c.drain7);
    // Searched only after the first replacement, because "30" becoming "7" shortens the text and
    // would shift an offset taken earlier.
    auto k = text.find(c.command);
    ASSERT_NE(k, std::string::npos);
    text.replace(k, std::string(c.command).size(), c.command9);
    // opts is a copy, so it outlives the temporary configuration it was computed from.
    const auto opts = testing::MustLoad(text, c.parser)->Listeners->Socket->Options();
    EXPECT_EQ(opts.drain_timeout, std::chrono::seconds(7));
    EXPECT_EQ(opts.command_timeout, std::chrono::seconds(9));
  }
  // The examples carry the same numbers as the built-in defaults, 30 and 120. An unchanged example
  // therefore couldn't show that the file's values arrive, which is why the loop above replaces
  // them.
  const server::listener::SocketOptions defaults;
  EXPECT_EQ(defaults.drain_timeout, std::chrono::seconds(30));
  EXPECT_EQ(defaults.command_timeout, std::chrono::seconds(120));
}

// The key settings of the Vault section in each syntax reach the Vault client.
TEST(Examples, KeySettingsInEverySyntax) {
  // The two replacements go in opposite directions: threads from 0 to 3 and spare keys from 4 to
  // 0. This covers an ordinary number and an explicit zero in one load.
  const struct {
    const char* file;
    const char* parser;
    const char* threads;
    const char* threads3;
    const char* spare;
    const char* spare0;
  } cases[] = {
      {"pillarwell.xml", "xml", "<keyThreads>0</keyThreads>", "<keyThreads>3</keyThreads>",
       "<spareKeys>4</spareKeys>", "<spareKeys>0</spareKeys>"},
      {"pillarwell.toml", "toml", "KeyThreads = 0", "KeyThreads = 3", "SpareKeys = 4",
       "SpareKeys = 0"},
      {"pillarwell.yaml", "yaml", "Key Threads: 0", "Key Threads: 3", "Spare Keys: 4",
       "Spare Keys: 0"},
      {"pillarwell.json", "json", R"("key_threads": 0)", R"("key_threads": 3)",
       R"("spare_keys": 4)", R"("spare_keys": 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string text = ReadExample(c.file);
    auto t = text.find(c.threads);
    ASSERT_NE(t, std::string::npos);
    text.replace(t, std::string(c.threads).size(), c.threads3);
    auto k = text.find(c.spare);
    ASSERT_NE(k, std::string::npos);
    text.replace(k, std::string(c.spare).size(), c.spare0);
    auto loaded = testing::MustLoad(text, c.parser);  // holds the record the reference is into
    const auto& vault = *loaded->Data->Vault;
    // Comparing with a filled optional fails for an unset field too, so "0 was given" and "nothing
    // was given" stay distinct.
    EXPECT_EQ(vault.KeyThreads, std::optional<uint64_t>(3));
    EXPECT_EQ(vault.SpareKeys, std::optional<uint64_t>(0)) << "0 is kept: no spare keys";
  }
}

}  // namespace
}  // namespace pillarwell::conf
