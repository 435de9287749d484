// The Pillarwell configuration written for running simulators, read back with the same
// libraries the daemon reads each syntax with.
#include <gtest/gtest.h>
#include <toml++/toml.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <pugixml.hpp>
#include <sstream>

#include "config_writer.hpp"
#include "simulator.hpp"

namespace pillarwell::sim {
namespace {

// The values a reader of each syntax finds at the documented keys.
struct Seen {
  // The readers fill the first eleven members by position, from netbox_url to fallback_realm.
  // Reordering or inserting members here silently shifts values in all four readers.
  std::string netbox_url, netbox_token, licenses_url, licenses_token, vault_url;
  std::string mount, role_id, secret_id, mount_point, domain_suffix, fallback_realm;
  std::string role_secret, socket;
  // One "minion role>shared role>key" entry per shared key, in the order the reader meets them.
  std::vector<std::string> shared;
  bool enabled = false;
};

// A file that cannot be opened gives empty text, which the JSON parser then rejects.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// In pugixml a missing element or attribute yields an empty handle, and reading from it yields
// empty text. A wrong name therefore shows up as a failed comparison in the test, not as a crash
// here.
Seen ReadXml(const std::string& path) {
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_file(path.c_str()));
  auto d = doc.child("config").child("data");
  auto v = d.child("vault");
  auto ar = v.child("appRole");
  Seen s{d.child("netbox").child("baseUrl").text().get(),
         d.child("netbox").child("token").text().get(),
         d.child("licenses").child("baseUrl").text().get(),
         d.child("licenses").child("token").text().get(),
         v.child("baseUrl").text().get(),
         ar.attribute("mount").value(),
         ar.attribute("roleID").value(),
         ar.attribute("secretID").value(),
         v.child("mountPoint").text().get(),
         v.child("domainSuffix").text().get(),
         v.child("fallbackRealm").text().get()};
  // The outer `pwspec` element is a container for inner ones of the same name, told apart by their
  // secretKey attribute.
  for (auto p : v.child("roleSecrets").child("pwspec").children("pwspec")) {
    if (std::string(p.attribute("secretKey").value()) == "db_admin_pass")
      s.role_secret = p.text().get();
  }
  // Roles are attributes and keys are element text, so the path is put together from three nested
  // levels.
  for (auto mr : v.child("sharedSecrets").child("minionRoles").children("minionRole")) {
    for (auto sr : mr.child("sharedRoles").children("sharedRole")) {
      for (auto k : sr.children("sharedKey")) {
        s.shared.push_back(std::string(mr.attribute("role").value()) + ">" +
                           sr.attribute("role").value() + ">" + k.text().get());
      }
    }
  }
  auto uds = doc.child("config").child("daemon").child("uds");
  s.enabled = uds.attribute("enable").as_bool();
  s.socket = uds.attribute("path").value();
  return s;
}

// value_or turns a missing key, or one of another type, into empty text, so it fails the
// comparison later. A syntax error already stops at parse_file.
Seen ReadToml(const std::string& path) {
  auto t = toml::parse_file(path);
  auto d = t["Data"];
  auto v = d["Vault"];
  Seen s{d["NetBox"]["BaseURL"].value_or(std::string()),
         d["NetBox"]["Token"].value_or(std::string()),
         d["Licenses"]["BaseURL"].value_or(std::string()),
         d["Licenses"]["Token"].value_or(std::string()),
         v["BaseURL"].value_or(std::string()),
         v["AppRole"]["Mount"].value_or(std::string()),
         v["AppRole"]["RoleID"].value_or(std::string()),
         v["AppRole"]["SecretID"].value_or(std::string()),
         v["MountPoint"].value_or(std::string()),
         v["DomainSuffix"].value_or(std::string()),
         v["FallbackRealm"].value_or(std::string())};
  s.role_secret = v["RoleSecrets"]["db_admin_pass"].value_or(std::string());
  if (auto* ss = v["SharedSecrets"].as_table()) {
    // Tables are walked in key order, arrays in file order. That db_user comes before db_pass thus
    // depends on the order in which the array was written.
    for (auto& [minion_role, shared] : *ss) {
      for (auto& [shared_role, keys] : *shared.as_table()) {
        for (auto& k : *keys.as_array()) {
          s.shared.push_back(std::string(minion_role.str()) + ">" + std::string(shared_role.str()) +
                             ">" + k.value_or(std::string()));
        }
      }
    }
  }
  s.enabled = t["Daemon"]["UDS"]["Enable"].value_or(false);
  s.socket = t["Daemon"]["UDS"]["Path"].value_or(std::string());
  return s;
}

Seen ReadYaml(const std::string& path) {
  YAML::Node c = YAML::LoadFile(path);
  auto d = c["Data"];
  auto v = d["Vault"];
  // Unlike the XML and TOML readers, this throws when a key is missing, so a wrong name ends the
  // test at once. The keys of this syntax contain spaces and must match exactly.
  auto str = [](const YAML::Node& n) { return n.as<std::string>(); };
  Seen s{str(d["NetBox"]["Base URL"]),
         str(d["NetBox"]["Token"]),
         str(d["Licenses"]["Base URL"]),
         str(d["Licenses"]["Token"]),
         str(v["Base URL"]),
         str(v["AppRole"]["Auth Mountpoint"]),
         str(v["AppRole"]["Role ID"]),
         str(v["AppRole"]["Secret ID"]),
         str(v["Mount Point"]),
         str(v["Domain Suffix"]),
         str(v["Fallback Realm"])};
  s.role_secret = str(v["Role Secrets"]["db_admin_pass"]);
  for (const auto& m : v["Shared Secrets"]) {
    // Iterating over a mapping gives key and value as `first` and `second`; the innermost level is
    // a sequence, whose items are the keys themselves.
    for (const auto& sr : m.second) {
      for (const auto& k : sr.second) {
        s.shared.push_back(str(m.first) + ">" + str(sr.first) + ">" + str(k));
      }
    }
  }
  // The socket settings sit deeper than in the other syntaxes: the path is under basesocket, the
  // enabled flag one level further down under baseserver.
  auto sock = c["Daemon"]["UNIX Domain Socket/IPC"]["basesocket"];
  s.enabled = sock["baseserver"]["Enabled?"].as<bool>();
  s.socket = str(sock["Path"]);
  return s;
}

Seen ReadJson(const std::string& path) {
  auto c = nlohmann::json::parse(Slurp(path));
  auto& d = c["data"];
  auto& v = d["vault"];
  // On this non-const document, looking up a missing key inserts null, and reading null as a
  // string then throws. A wrong name is therefore noticed even though the lookup itself succeeds.
  auto str = [](const nlohmann::json& j) { return j.get<std::string>(); };
  Seen s{str(d["netbox"]["base_url"]),
         str(d["netbox"]["token"]),
         str(d["licenses"]["base_url"]),
         str(d["licenses"]["token"]),
         str(v["base_url"]),
         str(v["approle"]["mount"]),
         str(v["approle"]["role_id"]),
         str(v["approle"]["secret_id"]),
         str(v["mount_point"]),
         str(v["domain_suffix"]),
         str(v["fallback_realm"])};
  s.role_secret = str(v["role_secrets"]["db_admin_pass"]);
  // Objects are visited in sorted key order, arrays in their written order, so the result can be
  // compared directly with that of the other readers.
  for (auto& [m, shared] : v["shared_secrets"].items()) {
    for (auto& [sr, keys] : shared.items()) {
      for (auto& k : keys) s.shared.push_back(m + ">" + sr + ">" + str(k));
    }
  }
  s.enabled = c["daemon"]["uds"]["enable"].get<bool>();
  s.socket = str(c["daemon"]["uds"]["path"]);
  return s;
}

TEST(ConfigTest, EverySyntaxCarriesTheSimulatorsAndTheWorldSettings) {
  // PW_SOURCE_DIR has to be set to the root of the source tree. The simulator must stay alive
  // through the loop, because its URLs and tokens are what the files are compared with.
  auto [sim, err] =
      Simulator::StartFile(std::string(std::getenv("PW_SOURCE_DIR")) + "/sim/worlds/demo.json",
                           SimOptions{.admin = false});
  ASSERT_FALSE(err) << err.Message();
  // The process id keeps test processes running at the same time from writing into one directory.
  auto dir = std::filesystem::temp_directory_path() / ("pw-sim-conf-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The file extension chooses the syntax WriteConfig produces, so each name has to be paired with
  // the reader for that syntax.
  struct Case {
    const char* file;
    Seen (*read)(const std::string&);
  } cases[] = {{"c.xml", ReadXml}, {"c.toml", ReadToml}, {"c.yml", ReadYaml}, {"c.json", ReadJson}};
  for (const auto& c : cases) {
    std::string path = (dir / c.file).string();
    ASSERT_FALSE(sim->WriteConfig(path, "/tmp/pw.sock")) << c.file;
    Seen s = c.read(path);
    SCOPED_TRACE(c.file);
    // Addresses and credentials are compared with what the running simulator reports; the
    // remaining settings are compared with fixed text.
    EXPECT_EQ(s.netbox_url, sim->NetBoxUrl());
    EXPECT_EQ(s.netbox_token, sim->NetBoxToken());
    EXPECT_EQ(s.licenses_url, sim->LicensesUrl());
    EXPECT_EQ(s.licenses_token, sim->LicensesToken());
    EXPECT_EQ(s.vault_url, sim->VaultUrl());
    EXPECT_EQ(s.mount, "approle");
    EXPECT_EQ(s.role_id, sim->VaultRoleId());
    EXPECT_EQ(s.secret_id, sim->VaultSecretId());
    EXPECT_EQ(s.mount_point, "saltstack");
    EXPECT_EQ(s.domain_suffix, "example.com");
    EXPECT_EQ(s.fallback_realm, "misc");
    EXPECT_EQ(s.role_secret, "db.pg:l20,L20,s");
    // The comparison includes order: db_user has to come first in every syntax.
    EXPECT_EQ(s.shared,
              (std::vector<std::string>{"web.backend>db.pg>db_user", "web.backend>db.pg>db_pass"}));
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.socket, "/tmp/pw.sock");
  }
  // A failed ASSERT returns before this line, and the written files then stay in the temporary
  // directory.
  std::filesystem::remove_all(dir);
}

TEST(ConfigTest, SyntaxFollowsTheExtension) {
  // Case does not matter, and any other extension, or none, means TOML. In "conf.d/noext" the dot
  // belongs to the directory, so it must not be taken for an extension.
  struct Case {
    const char* path;
    const char* syntax;
  } cases[] = {{"/etc/salt/pillarwell.xml", "xml"},
               {"a.XML", "xml"},
               {"a.json", "json"},
               {"a.yml", "yaml"},
               {"a.yaml", "yaml"},
               {"a.toml", "toml"},
               {"a.conf", "toml"},
               {"a.cfg", "toml"},
               {"conf.d/noext", "toml"}};
  for (const auto& c : cases) EXPECT_EQ(ConfigSyntaxFor(c.path), c.syntax) << c.path;
}

}  // namespace
}  // namespace pillarwell::sim
