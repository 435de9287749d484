// The check of a loaded configuration: the field rules and their error lines.
#include "conf/validation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "conf/config.hpp"
#include "test_util.hpp"

namespace pillarwell::conf {
namespace {

using testing::kMinimalXml;
using testing::MustLoad;

std::string Line(const std::string& ns, const std::string& field, const std::string& tag) {
  return "Key: '" + ns + "' Error:Field validation for '" + field + "' failed on the '" + tag +
         "' tag";
}

// The failed fields of a check as "path tag" pairs.
std::vector<std::string> Failures(const errs::Error& err) {
  std::vector<std::string> out;
  if (const auto* v = errs::As<ValidationError>(err)) {
    for (const auto& e : v->Errors()) out.push_back(e.Namespace + " " + e.Tag);
  } else if (err) {
    out.push_back("not a validation error: " + err.Message());
  }
  return out;
}

TEST(Check, FieldRules) {
  const std::string hex40 = "0123456789abcdef0123456789abcdef01234567";
  const struct {
    const char* name;
    std::function<void(Config&)> change;
    std::vector<std::string> want;
  } cases[] = {
      {"valid", [](Config&) {}, {}},
      {"token in upper case",
       [&](Config& c) { c.Data->NetBox->Token = "0123456789ABCDEF0123456789ABCDEF01234567"; },
       {"Config.Data.NetBox.Token lowercase"}},
      {"token of 39 characters",
       [&](Config& c) { c.Data->NetBox->Token = hex40.substr(1); },
       {"Config.Data.NetBox.Token len"}},
      {"token not hexadecimal",
       [&](Config& c) { c.Data->NetBox->Token = "g" + hex40.substr(1); },
       {"Config.Data.NetBox.Token hexadecimal"}},
      {"token with 0x prefix",
       [&](Config& c) { c.Data->NetBox->Token = "0x" + hex40.substr(2); },
       {}},
      {"empty token",
       [](Config& c) { c.Data->NetBox->Token.clear(); },
       {"Config.Data.NetBox.Token required"}},
      {"NetBox URL without scheme",
       [](Config& c) { c.Data->NetBox->BaseURL = "netbox.example"; },
       {"Config.Data.NetBox.BaseURL url"}},
      {"NetBox URL without host",
       [](Config& c) { c.Data->NetBox->BaseURL = "https:///api"; },
       {"Config.Data.NetBox.BaseURL url"}},
      {"NetBox page size past the largest",
       [](Config& c) { c.Data->NetBox->PageSize = 10001; },
       {"Config.Data.NetBox.PageSize max"}},
      {"NetBox page size of the server", [](Config& c) { c.Data->NetBox->PageSize = 0; }, {}},
      {"NetBox page size at the largest", [](Config& c) { c.Data->NetBox->PageSize = 10000; }, {}},
      {"shared-object window below zero",
       [](Config& c) { c.Data->SharedObjectTtl = -1; },
       {"Config.Data.SharedObjectTtl min"}},
      {"shared-object window past an hour",
       [](Config& c) { c.Data->SharedObjectTtl = 3601; },
       {"Config.Data.SharedObjectTtl max"}},
      {"shared-object window off", [](Config& c) { c.Data->SharedObjectTtl = 0; }, {}},
      {"shared-object window not a number",
       [](Config& c) { c.Data->SharedObjectTtl = std::nan(""); },
       {"Config.Data.SharedObjectTtl min"}},
      {"NetBox batch of no key",
       [](Config& c) { c.Data->BatchKeyLimit = 0; },
       {"Config.Data.BatchKeyLimit min"}},
      {"NetBox batch of one key (no batching)", [](Config& c) { c.Data->BatchKeyLimit = 1; }, {}},
      {"NetBox batch at the largest", [](Config& c) { c.Data->BatchKeyLimit = 50; }, {}},
      {"NetBox batch past the largest",
       [](Config& c) { c.Data->BatchKeyLimit = 51; },
       {"Config.Data.BatchKeyLimit max"}},
      {"Vault records read one at a time", [](Config& c) { c.Data->VaultConcurrency = 1; }, {}},
      {"Vault records at the most at once", [](Config& c) { c.Data->VaultConcurrency = 64; }, {}},
      {"Vault records none at once",
       [](Config& c) { c.Data->VaultConcurrency = 0; },
       {"Config.Data.VaultConcurrency min"}},
      {"Vault records too many at once",
       [](Config& c) { c.Data->VaultConcurrency = 65; },
       {"Config.Data.VaultConcurrency max"}},
      {"license URL with a blank",
       [](Config& c) { c.Data->Licenses->BaseURL = "https://lic example.net"; },
       {"Config.Data.Licenses.BaseURL url"}},
      {"license URL with IPv6 host and port",
       [](Config& c) { c.Data->Licenses->BaseURL = "http://[::1]:8080/api/v1"; },
       {}},
      {"missing license token",
       [](Config& c) { c.Data->Licenses->Token.clear(); },
       {"Config.Data.Licenses.Token required"}},
      {"Vault URL not http",
       [](Config& c) { c.Data->Vault->BaseURL = "ftp://vault.example"; },
       {"Config.Data.Vault.BaseURL http_url"}},
      {"Vault URL in capitals",
       [](Config& c) { c.Data->Vault->BaseURL = "HTTPS://VAULT:8200"; },
       {}},
      {"renew period 0",
       [](Config& c) { c.Data->Vault->AppRole->RenewPeriod = 0.0; },
       {"Config.Data.Vault.AppRole.RenewPeriod gt"}},
      {"renew period 1",
       [](Config& c) { c.Data->Vault->AppRole->RenewPeriod = 1.0; },
       {"Config.Data.Vault.AppRole.RenewPeriod lt"}},
      {"renew period 0.9", [](Config& c) { c.Data->Vault->AppRole->RenewPeriod = 0.9; }, {}},
      {"role ID in capitals",
       [](Config& c) { c.Data->Vault->AppRole->RoleID = "00000000-0000-4000-8000-00000000000A"; },
       {"Config.Data.Vault.AppRole.RoleID uuid"}},
      {"secret ID missing",
       [](Config& c) { c.Data->Vault->AppRole->SecretID.clear(); },
       {"Config.Data.Vault.AppRole.SecretID required"}},
      {"no approle",
       [](Config& c) { c.Data->Vault->AppRole.reset(); },
       {"Config.Data.Vault.AppRole required"}},
      {"no Vault mount point",
       [](Config& c) { c.Data->Vault->MountPoint.clear(); },
       {"Config.Data.Vault.MountPoint required"}},
      {"no NetBox section",
       [](Config& c) { c.Data->NetBox.reset(); },
       {"Config.Data.NetBox required"}},
      {"no data, no daemon",
       [](Config& c) {
         c.Data.reset();
         c.Listeners.reset();
       },
       {"Config.Data required", "Config.Listeners required"}},
      {"port 80",
       [](Config& c) { c.Listeners->HTTP->Port = 80; },
       {"Config.Listeners.HTTP.Port min"}},
      {"port 1024", [](Config& c) { c.Listeners->HTTP->Port = 1024; }, {}},
      {"HTTP listener switched on without a port",
       [](Config& c) {
         c.Listeners->HTTP->Enable = true;
         c.Listeners->HTTP->Port = 0;
       },
       {"Config.Listeners.HTTP.Port required"}},
      {"HTTP listener switched on with a port",
       [](Config& c) {
         c.Listeners->HTTP->Enable = true;
         c.Listeners->HTTP->Port = 9108;
       },
       {}},
      {"HTTP listener switched off without a port",
       [](Config& c) {
         c.Listeners->HTTP->Enable = false;
         c.Listeners->HTTP->Port = 0;
       },
       {}},
      {"client authentication mutual on a disabled listener",
       [](Config& c) { c.Listeners->GRPC->DoClientAuth = "mutual"; },
       {"Config.Listeners.GRPC.DoClientAuth oneof"}},
      {"client authentication given empty",
       [](Config& c) { c.Listeners->TlsSocket->DoClientAuth = ""; },
       {"Config.Listeners.TlsSocket.DoClientAuth oneof"}},
      {"client authentication absent",
       [](Config& c) { c.Listeners->HTTP->DoClientAuth.reset(); },
       {}},
      {"host name as address",
       [](Config& c) { c.Listeners->HTTP->Addr = "localhost"; },
       {"Config.Listeners.HTTP.Addr ip_addr"}},
      {"IPv6 address with zone", [](Config& c) { c.Listeners->HTTP->Addr = "fe80::1%eth0"; }, {}},
      {"certificate paths",
       [](Config& c) {
         c.Listeners->TlsSocket->CertChains = {"/x.pem", "/tmp", "/etc/x/", ""};
       },
       {"Config.Listeners.TlsSocket.CertChains[1] filepath",
        "Config.Listeners.TlsSocket.CertChains[2] filepath",
        "Config.Listeners.TlsSocket.CertChains[3] filepath"}},
      {"socket path too long for an address",
       [](Config& c) { c.Listeners->Socket->Path = "/run/" + std::string(120, 'x'); },
       {"Config.Listeners.Socket.Path unix_addr"}},
      {"absent listener", [](Config& c) { c.Listeners->HTTP.reset(); }, {}},
  };
  for (const auto& c : cases) {
    auto conf = MustLoad(kMinimalXml, "xml");
    ASSERT_NE(conf, nullptr);
    c.change(*conf);
    EXPECT_EQ(Failures(conf->CheckLocal()), c.want) << c.name;
  }
}

// The NetBox token setting takes a v2 token (nbt_<key>.<token>, what NetBox 4.5 and later
// create) or a v1 token (40 lower-case hexadecimal characters). Values that look like v1
// tokens keep the v1 rules and their lines; anything else fails "netbox_token", whose line
// names both forms and never the value.
TEST(Check, NetBoxTokenKinds) {
  const std::string hex40 = "0123456789abcdef0123456789abcdef01234567";
  const std::string key = "4F9DAouzURLb";                                 // 12 letters and digits
  const std::string secret = "zjebxBPzICiPbWz0Wtx0fTL7bCKXKGTYhNzkgC2S";  // 40
  const std::string v2 = "nbt_" + key + "." + secret;
  const struct {
    const char* name;
    std::string token;
    const char* tag;  // "" = accepted
    const char* reason = "";
  } cases[] = {
      {"v1", hex40, ""},
      {"v1 with 0x prefix", "0x" + hex40.substr(2), ""},
      {"v2 as NetBox creates it", v2, ""},
      {"v2 with a short token part", "nbt_" + key + ".a1", ""},
      {"v2 with a longer token part", v2 + "XYZ", ""},
      {"empty", "", "required"},
      {"v1 in upper case", "0123456789ABCDEF0123456789ABCDEF01234567", "lowercase"},
      {"v1 of 39 characters", hex40.substr(1), "len"},
      {"v1 of 41 characters", hex40 + "8", "len"},
      {"short hexadecimal", "abc", "len"},
      {"40 characters, not hexadecimal", "g" + hex40.substr(1), "hexadecimal"},
      {"40 characters with a dot", "nbt" + hex40.substr(3, 20) + "." + hex40.substr(24),
       "hexadecimal"},
      {"v2 key of 11", "nbt_" + key.substr(1) + "." + secret, "netbox_token", "its key"},
      {"v2 key of 13", "nbt_" + key + "x." + secret, "netbox_token", "its key"},
      {"v2 key with an underscore", "nbt_" + key.substr(1) + "_." + secret, "netbox_token",
       "its key"},
      {"v2 without a dot", "nbt_" + key + secret, "netbox_token", "no \".\""},
      {"v2 without a token part", "nbt_" + key + ".", "netbox_token", "its token"},
      {"v2 token part with a dash", "nbt_" + key + "." + secret.substr(1) + "-", "netbox_token",
       "its token"},
      {"v2 token part with a dot", v2 + ".x", "netbox_token", "its token"},
      {"v2 with a trailing newline", v2 + "\n", "netbox_token", "its token"},
      {"v2 without its prefix", key + "." + secret, "netbox_token", "keeps its \"nbt_\" prefix"},
      {"v2 prefix in capitals", "NBT_" + key + "." + secret, "netbox_token",
       "keeps its \"nbt_\" prefix"},
      {"only the token part of a v2", secret, "hexadecimal"},  // 40 characters: v1 rules
      {"a word", "secret-token", "netbox_token", "this value is neither"},
  };
  for (const auto& c : cases) {
    auto conf = MustLoad(kMinimalXml, "xml");
    ASSERT_NE(conf, nullptr);
    conf->Data->NetBox->Token = c.token;
    const auto err = conf->CheckLocal();
    if (!*c.tag) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
      continue;
    }
    EXPECT_EQ(Failures(err),
              std::vector<std::string>{std::string("Config.Data.NetBox.Token ") + c.tag})
        << c.name;
    const std::string line = Line("Config.Data.NetBox.Token", "Token", c.tag);
    if (std::string(c.tag) != "netbox_token") {
      // The v1 rules' lines, unchanged.
      EXPECT_EQ(err.Message(), line) << c.name;
      continue;
    }
    const std::string msg = err.Message();
    EXPECT_EQ(msg.rfind(line + ": a NetBox token is either a v2 token \"nbt_<key>.<token>\" ", 0),
              0u)
        << c.name << ": " << msg;
    EXPECT_NE(msg.find("a legacy v1 token of 40 lower-case hexadecimal characters"),
              std::string::npos)
        << c.name;
    EXPECT_NE(msg.find(c.reason), std::string::npos) << c.name << ": " << msg;
    EXPECT_EQ(msg.find('\n'), std::string::npos) << c.name;
    // Neither the token nor its parts are quoted.
    EXPECT_EQ(msg.find(secret.substr(0, 10)), std::string::npos) << c.name;
    EXPECT_EQ(msg.find(key), std::string::npos) << c.name;
  }
}

TEST(Check, ErrorLinesNameThePathFieldAndRule) {
  auto conf = MustLoad(kMinimalXml, "xml");
  ASSERT_NE(conf, nullptr);
  conf->Data->NetBox->Token = "abc";
  conf->Listeners->HTTP->CertKeys = {"/"};
  conf->Listeners->HTTP->Port = 443;
  const auto err = conf->CheckLocal();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            Line("Config.Data.NetBox.Token", "Token", "len") + "\n" +
                Line("Config.Listeners.HTTP.Port", "Port", "min") + "\n" +
                Line("Config.Listeners.HTTP.CertKeys[0]", "CertKeys[0]", "filepath"));
}

TEST(Check, AbsentRenewPeriodBecomesTheDefaultAndAFileValueIsChecked) {
  const struct {
    const char* attr;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {R"(renewPeriod="1")", {"Config.Data.Vault.AppRole.RenewPeriod lt"}},
      {R"(renewPeriod="0")", {"Config.Data.Vault.AppRole.RenewPeriod gt"}},
      {R"(renewPeriod="-0.5")", {"Config.Data.Vault.AppRole.RenewPeriod gt"}},
      {R"(renewPeriod="0.75")", {}},
  };
  for (const auto& c : cases) {
    std::string xml = kMinimalXml;
    const std::string anchor = "<appRole ";
    xml.insert(xml.find(anchor) + anchor.size(), std::string(c.attr) + " ");
    auto conf = MustLoad(xml, "xml");
    ASSERT_NE(conf, nullptr) << c.attr;
    EXPECT_EQ(Failures(conf->CheckLocal()), c.want) << c.attr;
    if (c.want.empty() && *c.attr == '\0') {
      EXPECT_EQ(conf->Data->Vault->AppRole->RenewPeriod, 0.25);
    }
  }
}

}  // namespace
}  // namespace pillarwell::conf
