/*
 * Turns one ConfigParams into the text of a configuration file in XML, TOML, YAML or JSON.
 * ConfigSyntaxFor() derives a syntax name from a path, and RenderConfig() takes such a name,
 * checks the two JSON secret trees and passes the parameters to the matching renderer. The XML,
 * TOML and YAML renderers read the leaves of those trees as strings, which throws for other types,
 * so they depend on that check. Each renderer spells the keys in its own way, so a new setting has
 * to be added to all four. The text is returned, not written to disk.
 */
#include "config_writer.hpp"

#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include <pugixml.hpp>
#include <sstream>

namespace pillarwell::sim {
namespace {

// The pugixml nodes used here are handles into doc, so a section can still be filled after its
// siblings were added, as long as doc lives. Escaping of special characters happens when the
// document is saved.
std::string RenderXml(const ConfigParams& p) {
  pugi::xml_document doc;
  auto decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  auto config = doc.append_child("config");
  auto data = config.append_child("data");
  // An empty value still produces its element; only the role secrets, shared secrets and PFX
  // password are left out when empty.
  auto text = [](pugi::xml_node parent, const char* name, const std::string& value) {
    parent.append_child(name).text().set(value.c_str());
  };
  auto netbox = data.append_child("netbox");
  text(netbox, "baseUrl", p.netbox_url);
  text(netbox, "token", p.netbox_token);
  auto licenses = data.append_child("licenses");
  text(licenses, "baseUrl", p.licenses_url);
  text(licenses, "token", p.licenses_token);
  auto vault = data.append_child("vault");
  text(vault, "baseUrl", p.vault_url);
  auto approle = vault.append_child("appRole");
  approle.append_attribute("mount") = p.approle_mount.c_str();
  approle.append_attribute("roleID") = p.role_id.c_str();
  approle.append_attribute("secretID") = p.secret_id.c_str();
  text(vault, "mountPoint", p.mount_point);
  text(vault, "domainSuffix", p.domain_suffix);
  text(vault, "fallbackRealm", p.fallback_realm);
  if (p.role_secrets.is_object() && !p.role_secrets.empty()) {
    // The element name occurs on two levels: one outer pwspec holds an inner pwspec per entry,
    // with the key as an attribute and the value as its text.
    auto outer = vault.append_child("roleSecrets").append_child("pwspec");
    for (auto it = p.role_secrets.begin(); it != p.role_secrets.end(); ++it) {
      auto e = outer.append_child("pwspec");
      e.append_attribute("secretKey") = it.key().c_str();
      e.text().set(it.value().get<std::string>().c_str());
    }
  }
  if (p.shared_secrets.is_object() && !p.shared_secrets.empty()) {
    auto roles = vault.append_child("sharedSecrets").append_child("minionRoles");
    // Three levels deep: {"web": {"db": ["a", "b"]}} becomes a minionRole for web, in it a
    // sharedRole for db, and in that two sharedKey elements.
    for (auto m = p.shared_secrets.begin(); m != p.shared_secrets.end(); ++m) {
      auto mr = roles.append_child("minionRole");
      mr.append_attribute("role") = m.key().c_str();
      auto shared = mr.append_child("sharedRoles");
      for (auto s = m.value().begin(); s != m.value().end(); ++s) {
        auto sr = shared.append_child("sharedRole");
        sr.append_attribute("role") = s.key().c_str();
        for (const auto& k : s.value())
          sr.append_child("sharedKey").text().set(k.get<std::string>().c_str());
      }
    }
  }
  if (!p.pfx_password.empty()) text(vault, "pfxPassword", p.pfx_password);
  auto uds = config.append_child("daemon").append_child("uds");
  uds.append_attribute("enable") = "true";
  uds.append_attribute("path") = p.socket_path.c_str();
  std::ostringstream out;
  doc.save(out, "  ");
  return out.str();
}

// Tables are copied when placed into another table, so the optional entries must be in vault
// before root is put together. toml++ keeps keys sorted, so Daemon is printed before Data although
// it is inserted second.
std::string RenderToml(const ConfigParams& p) {
  toml::table netbox{{"BaseURL", p.netbox_url}, {"Token", p.netbox_token}};
  toml::table licenses{{"BaseURL", p.licenses_url}, {"Token", p.licenses_token}};
  toml::table approle{{"Mount", p.approle_mount}, {"RoleID", p.role_id}, {"SecretID", p.secret_id}};
  toml::table vault{{"BaseURL", p.vault_url},
                    {"AppRole", approle},
                    {"MountPoint", p.mount_point},
                    {"DomainSuffix", p.domain_suffix},
                    {"FallbackRealm", p.fallback_realm}};
  if (p.role_secrets.is_object() && !p.role_secrets.empty()) {
    toml::table rs;
    for (auto it = p.role_secrets.begin(); it != p.role_secrets.end(); ++it) {
      rs.insert_or_assign(it.key(), it.value().get<std::string>());
    }
    vault.insert_or_assign("RoleSecrets", rs);
  }
  if (p.shared_secrets.is_object() && !p.shared_secrets.empty()) {
    toml::table ss;
    for (auto m = p.shared_secrets.begin(); m != p.shared_secrets.end(); ++m) {
      toml::table inner;
      for (auto s = m.value().begin(); s != m.value().end(); ++s) {
        toml::array keys;
        for (const auto& k : s.value()) keys.push_back(k.get<std::string>());
        inner.insert_or_assign(s.key(), keys);
      }
      ss.insert_or_assign(m.key(), inner);
    }
    vault.insert_or_assign("SharedSecrets", ss);
  }
  if (!p.pfx_password.empty()) vault.insert_or_assign("PfxPassword", p.pfx_password);
  toml::table root{
      {"Data", toml::table{{"NetBox", netbox}, {"Licenses", licenses}, {"Vault", vault}}},
      {"Daemon", toml::table{{"UDS", toml::table{{"Enable", true}, {"Path", p.socket_path}}}}}};
  std::ostringstream out;
  out << root << "\n";
  return out.str();
}

// Builds the tree only; RenderConfig() turns it into text. The secret trees are copied whole,
// since they are JSON already. Indexing a null value makes it an object, so the levels under root
// need no set-up.
Json JsonTree(const ConfigParams& p) {
  Json vault;
  vault["base_url"] = p.vault_url;
  vault["approle"] =
      Json{{"mount", p.approle_mount}, {"role_id", p.role_id}, {"secret_id", p.secret_id}};
  vault["mount_point"] = p.mount_point;
  vault["domain_suffix"] = p.domain_suffix;
  vault["fallback_realm"] = p.fallback_realm;
  if (p.role_secrets.is_object() && !p.role_secrets.empty()) vault["role_secrets"] = p.role_secrets;
  if (p.shared_secrets.is_object() && !p.shared_secrets.empty())
    vault["shared_secrets"] = p.shared_secrets;
  if (!p.pfx_password.empty()) vault["pfx_password"] = p.pfx_password;
  Json root;
  root["data"]["netbox"] = Json{{"base_url", p.netbox_url}, {"token", p.netbox_token}};
  root["data"]["licenses"] = Json{{"base_url", p.licenses_url}, {"token", p.licenses_token}};
  root["data"]["vault"] = vault;
  root["daemon"]["uds"] = Json{{"enable", true}, {"path", p.socket_path}};
  return root;
}

// The emitter writes in call order and can't return to a closed map, so each BeginMap needs its
// EndMap at the right place. Values are double-quoted so that a token such as 123 or true is read
// back as a string.
std::string RenderYaml(const ConfigParams& p) {
  YAML::Emitter e;
  e << YAML::BeginMap;
  e << YAML::Key << "Data" << YAML::Value << YAML::BeginMap;
  e << YAML::Key << "NetBox" << YAML::Value << YAML::BeginMap;
  e << YAML::Key << "Base URL" << YAML::Value << YAML::DoubleQuoted << p.netbox_url;
  e << YAML::Key << "Token" << YAML::Value << YAML::DoubleQuoted << p.netbox_token;
  e << YAML::EndMap;
  e << YAML::Key << "Licenses" << YAML::Value << YAML::BeginMap;
  e << YAML::Key << "Base URL" << YAML::Value << YAML::DoubleQuoted << p.licenses_url;
  e << YAML::Key << "Token" << YAML::Value << YAML::DoubleQuoted << p.licenses_token;
  e << YAML::EndMap;
  e << YAML::Key << "Vault" << YAML::Value << YAML::BeginMap;
  e << YAML::Key << "Base URL" << YAML::Value << YAML::DoubleQuoted << p.vault_url;
  e << YAML::Key << "AppRole" << YAML::Value << YAML::BeginMap;
  e << YAML::Key << "Auth Mountpoint" << YAML::Value << YAML::DoubleQuoted << p.approle_mount;
  e << YAML::Key << "Role ID" << YAML::Value << YAML::DoubleQuoted << p.role_id;
  e << YAML::Key << "Secret ID" << YAML::Value << YAML::DoubleQuoted << p.secret_id;
  e << YAML::EndMap;
  e << YAML::Key << "Mount Point" << YAML::Value << YAML::DoubleQuoted << p.mount_point;
  e << YAML::Key << "Domain Suffix" << YAML::Value << YAML::DoubleQuoted << p.domain_suffix;
  e << YAML::Key << "Fallback Realm" << YAML::Value << YAML::DoubleQuoted << p.fallback_realm;
  if (p.role_secrets.is_object() && !p.role_secrets.empty()) {
    e << YAML::Key << "Role Secrets" << YAML::Value << YAML::BeginMap;
    for (auto it = p.role_secrets.begin(); it != p.role_secrets.end(); ++it) {
      e << YAML::Key << it.key() << YAML::Value << YAML::DoubleQuoted
        << it.value().get<std::string>();
    }
    e << YAML::EndMap;
  }
  if (p.shared_secrets.is_object() && !p.shared_secrets.empty()) {
    e << YAML::Key << "Shared Secrets" << YAML::Value << YAML::BeginMap;
    for (auto m = p.shared_secrets.begin(); m != p.shared_secrets.end(); ++m) {
      e << YAML::Key << m.key() << YAML::Value << YAML::BeginMap;
      for (auto s = m.value().begin(); s != m.value().end(); ++s) {
        e << YAML::Key << s.key() << YAML::Value << YAML::BeginSeq;
        for (const auto& k : s.value()) e << YAML::DoubleQuoted << k.get<std::string>();
        e << YAML::EndSeq;
      }
      e << YAML::EndMap;
    }
    e << YAML::EndMap;
  }
  if (!p.pfx_password.empty()) {
    e << YAML::Key << "PFX Password" << YAML::Value << YAML::DoubleQuoted << p.pfx_password;
  }
  e << YAML::EndMap;  // Vault
  e << YAML::EndMap;  // Data
  e << YAML::Key << "Daemon" << YAML::Value << YAML::BeginMap;
  e << YAML::Key << "UNIX Domain Socket/IPC" << YAML::Value << YAML::BeginMap;
  e << YAML::Key << "basesocket" << YAML::Value << YAML::BeginMap;
  e << YAML::Key << "baseserver" << YAML::Value << YAML::BeginMap;
  // Left unquoted on purpose of type: it has to be read as a boolean, unlike the quoted strings
  // around it.
  e << YAML::Key << "Enabled?" << YAML::Value << true;
  e << YAML::EndMap;
  // baseserver is closed by now, so Path becomes its sibling inside basesocket.
  e << YAML::Key << "Path" << YAML::Value << YAML::DoubleQuoted << p.socket_path;
  e << YAML::EndMap << YAML::EndMap << YAML::EndMap;
  e << YAML::EndMap;
  // The emitter doesn't end its text with a newline, so one is added.
  return std::string(e.c_str()) + "\n";
}

// Null means the setting was not given and passes, as do empty objects. err is written only when
// the result is false.
bool ValidShape(const ConfigParams& p, std::string* err) {
  if (!p.role_secrets.is_null()) {
    if (!p.role_secrets.is_object()) {
      *err = "role_secrets must be an object of strings";
      return false;
    }
    for (const auto& v : p.role_secrets) {
      if (!v.is_string()) {
        *err = "role_secrets must be an object of strings";
        return false;
      }
    }
  }
  if (!p.shared_secrets.is_null()) {
    // ok stays false once a level has the wrong type. For {"web": {"db": "k"}} the string is not
    // an array, which ends the inner loop, and the outer loop stops on its next pass or runs out.
    // A value that is no object at all is refused even when it is an empty array.
    bool ok = p.shared_secrets.is_object();
    for (const auto& m : p.shared_secrets) {
      ok = ok && m.is_object();
      if (!ok) break;
      for (const auto& s : m) {
        ok = ok && s.is_array();
        if (!ok) break;
        for (const auto& k : s) ok = ok && k.is_string();
      }
    }
    if (!ok) {
      *err = "shared_secrets must map roles to objects of string lists";
      return false;
    }
  }
  return true;
}

}  // namespace

// Cuts off the directory first, so a dot there doesn't count: /etc/salt.d/pillarwell has no
// extension and gives toml, as does any unknown extension. Case is ignored, so A.YML gives yaml.
std::string ConfigSyntaxFor(const std::string& path) {
  std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  size_t dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? "" : ToLower(name.substr(dot));
  if (ext == ".xml") return "xml";
  if (ext == ".json") return "json";
  if (ext == ".yml" || ext == ".yaml") return "yaml";
  return "toml";
}

// Returns an empty string on failure and sets *err, which must therefore point to a string; on
// success *err is left as it was. The shape is checked before the syntax, so with both wrong the
// shape is reported.
std::string RenderConfig(const ConfigParams& p, const std::string& syntax, std::string* err) {
  if (!ValidShape(p, err)) return {};
  if (syntax == "xml") return RenderXml(p);
  if (syntax == "toml") return RenderToml(p);
  if (syntax == "yaml") return RenderYaml(p);
  if (syntax == "json") return JsonTree(p).dump(2) + "\n";
  *err = "unknown configuration syntax " + syntax;
  return {};
}

}  // namespace pillarwell::sim
