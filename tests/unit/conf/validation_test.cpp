// The check of a loaded configuration: the field rules and their error lines.
#include "conf/validation.hpp"

#include <gtest/gtest.h>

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
