// The configuration schema: for every record, its fields in order with their keys in each
// syntax. The readers and the JSON writer are visitors over these descriptions, so a key is
// written down once.
//
// A visitor V offers:
//   v.Field(field, keys)        a value of the record
//   v.Part(yaml_name, base)     a base record whose keys appear inline in XML, TOML and
//                               JSON but nested under `yaml_name` in YAML
// Describe(v, record) works on const and non-const records alike (the writer visits const
// ones).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "conf/config.hpp"

namespace pillarwell::conf::schema {

// How a value appears in XML.
enum class XmlKind {
  kAttr,  // attribute of the record's element
  kElem,  // child element (a record, a text, or a special form chosen by the value's type)
  kList,  // child element `xml` holding one element `xml_item` per list entry
};

struct Keys {
  std::string_view field;  // field name of the record (validation paths)
  std::string_view xml;
  XmlKind xml_kind = XmlKind::kElem;
  std::string_view xml_item = {};
  std::string_view toml;
  std::string_view json;
  std::string_view yaml;
  // JSON: written even when absent or empty (as null for an absent record); otherwise the
  // value is omitted when empty.
  bool always = false;
};

// Deepest nesting accepted in a free-form value (roster minion options) and in a JSON text.
inline constexpr int kMaxDepth = 64;

// Records that have a description.
template <class T>
inline constexpr bool kIsRecord = false;

template <class R, class T>
concept Is = std::same_as<std::remove_const_t<R>, T>;

// `r` seen as its base part B, keeping constness.
template <class B, class R>
auto& AsBase(R& r) {
  if constexpr (std::is_const_v<R>) {
    return static_cast<const B&>(r);
  } else {
    return static_cast<B&>(r);
  }
}

#define PW_RECORD(T) \
  template <>        \
  inline constexpr bool kIsRecord<T> = true

namespace ds = ::pillarwell::datasources;
namespace ls = ::pillarwell::server::listener;

PW_RECORD(Config);
PW_RECORD(ds::DataSources);
PW_RECORD(ds::netbox::Client);
PW_RECORD(ds::licenses::Client);
PW_RECORD(ds::vault::Client);
PW_RECORD(vaultapp::Client);
PW_RECORD(vaultapp::AppRoleCreds);
PW_RECORD(ds::RosterConfig);
PW_RECORD(ds::RosterBase);
PW_RECORD(ds::RosterMinion);
PW_RECORD(ds::MinionOverride);
PW_RECORD(server::daemon::Listener);
PW_RECORD(ls::BaseServer);
PW_RECORD(ls::BaseSocket);
PW_RECORD(ls::Socket);
PW_RECORD(ls::BaseNet);
PW_RECORD(ls::BaseHTTP);
PW_RECORD(ls::BaseTls);
PW_RECORD(ls::HTTP);
PW_RECORD(ls::TlsSocket);
PW_RECORD(ls::GRPC);
PW_RECORD(ls::TlsClientFilter);
PW_RECORD(ls::TlsCertFilter);
PW_RECORD(ls::TlsSubjFilter);

#undef PW_RECORD

using enum XmlKind;

template <class V, Is<Config> R>
void Describe(V& v, R& c) {
  v.Field(c.Data, {"Data", "data", kElem, {}, "Data", "data", "Data", true});
  v.Field(c.Roster, {"Roster", "roster", kElem, {}, "Roster", "roster", "Roster Configuration"});
  v.Field(c.Listeners, {"Listeners", "daemon", kElem, {}, "Daemon", "daemon", "Daemon", true});
}

template <class V, Is<ds::DataSources> R>
void Describe(V& v, R& d) {
  v.Field(d.NetBox, {"NetBox", "netbox", kElem, {}, "NetBox", "netbox", "NetBox", true});
  v.Field(d.Licenses,
          {"Licenses", "licenses", kElem, {}, "Licenses", "licenses", "Licenses", true});
  v.Field(d.Vault, {"Vault", "vault", kElem, {}, "Vault", "vault", "Vault", true});
  // Always written: 0 (ask every time) differs from "not given" (the default).
  v.Field(d.SharedObjectTtl, {"SharedObjectTtl",
                              "sharedObjectTtl",
                              kElem,
                              {},
                              "SharedObjectTtl",
                              "shared_object_ttl",
                              "Shared Object TTL",
                              true});
  v.Field(d.SharedObjectMaxEntries, {"SharedObjectMaxEntries",
                                     "sharedObjectMaxEntries",
                                     kElem,
                                     {},
                                     "SharedObjectMaxEntries",
                                     "shared_object_max_entries",
                                     "Shared Object Max Entries",
                                     true});
  v.Field(d.SharedObjectMaxBytes, {"SharedObjectMaxBytes",
                                   "sharedObjectMaxBytes",
                                   kElem,
                                   {},
                                   "SharedObjectMaxBytes",
                                   "shared_object_max_bytes",
                                   "Shared Object Max Bytes",
                                   true});
  // Always written: 0 must reach validation (and fail it) instead of meaning "not given".
  v.Field(d.BatchKeyLimit, {"BatchKeyLimit",
                            "batchKeyLimit",
                            kElem,
                            {},
                            "BatchKeyLimit",
                            "batch_key_limit",
                            "Batch Key Limit",
                            true});
  v.Field(d.VaultConcurrency, {"VaultConcurrency",
                               "vaultConcurrency",
                               kElem,
                               {},
                               "VaultConcurrency",
                               "vault_concurrency",
                               "Vault Concurrency",
                               true});
}

// NetBox and the license service share their keys.
template <class R>
concept RestClient = Is<R, ds::netbox::Client> || Is<R, ds::licenses::Client>;

template <class V, RestClient R>
void Describe(V& v, R& c) {
  v.Field(c.BaseURL, {"BaseURL", "baseUrl", kElem, {}, "BaseURL", "base_url", "Base URL", true});
  v.Field(c.Token, {"Token", "token", kElem, {}, "Token", "token", "Token", true});
  if constexpr (Is<R, ds::netbox::Client>) {
    // Always written: 0 (the server's page size) differs from "not given" (the default).
    v.Field(c.PageSize,
            {"PageSize", "pageSize", kElem, {}, "PageSize", "page_size", "Page Size", true});
  }
}

template <class V, Is<vaultapp::AppRoleCreds> R>
void Describe(V& v, R& a) {
  v.Field(a.Mount, {"Mount", "mount", kAttr, {}, "Mount", "mount", "Auth Mountpoint"});
  v.Field(a.RoleID, {"RoleID", "roleID", kAttr, {}, "RoleID", "role_id", "Role ID", true});
  v.Field(a.SecretID,
          {"SecretID", "secretID", kAttr, {}, "SecretID", "secret_id", "Secret ID", true});
  v.Field(a.RenewPeriod, {"RenewPeriod",
                          "renewPeriod",
                          kAttr,
                          {},
                          "RenewPeriod",
                          "renew_period",
                          "Renew Period",
                          true});
}

template <class V, Is<vaultapp::Client> R>
void Describe(V& v, R& c) {
  v.Field(c.BaseURL, {"BaseURL", "baseUrl", kElem, {}, "BaseURL", "base_url", "Base URL", true});
  v.Field(c.AppRole, {"AppRole", "appRole", kElem, {}, "AppRole", "approle", "AppRole", true});
}

template <class V, Is<ds::vault::Client> R>
void Describe(V& v, R& c) {
  // The application client part is inline in every syntax.
  Describe(v, AsBase<vaultapp::Client>(c));
  v.Field(
      c.MountPoint,
      {"MountPoint", "mountPoint", kElem, {}, "MountPoint", "mount_point", "Mount Point", true});
  v.Field(c.DomainSuffix, {"DomainSuffix",
                           "domainSuffix",
                           kElem,
                           {},
                           "DomainSuffix",
                           "domain_suffix",
                           "Domain Suffix",
                           true});
  v.Field(c.FallbackRealm, {"FallbackRealm",
                            "fallbackRealm",
                            kElem,
                            {},
                            "FallbackRealm",
                            "fallback_realm",
                            "Fallback Realm",
                            true});
  v.Field(c.PwSpecRaw,
          {"PwSpecRaw", "roleSecrets", kElem, {}, "RoleSecrets", "role_secrets", "Role Secrets"});
  v.Field(c.SharedSecrets, {"SharedSecrets",
                            "sharedSecrets",
                            kElem,
                            {},
                            "SharedSecrets",
                            "shared_secrets",
                            "Shared Secrets"});
  v.Field(c.PfxPassword,
          {"PfxPassword", "pfxPassword", kElem, {}, "PfxPassword", "pfx_password", "PFX Password"});
  v.Field(c.KeyThreads,
          {"KeyThreads", "keyThreads", kElem, {}, "KeyThreads", "key_threads", "Key Threads"});
  v.Field(c.SpareKeys,
          {"SpareKeys", "spareKeys", kElem, {}, "SpareKeys", "spare_keys", "Spare Keys"});
}

template <class V, Is<ds::RosterBase> R>
void Describe(V& v, R& b) {
  v.Field(b.User, {"User", "user", kAttr, {}, "Username", "user", "Remote Username"});
  v.Field(b.Password,
          {"Password", "passwd", kAttr, {}, "Password", "passwd", "Remote User Password"});
  v.Field(b.Port, {"Port", "port", kAttr, {}, "Port", "port", "SSH Port"});
  v.Field(b.DoSudo, {"DoSudo", "sudo", kAttr, {}, "Sudo", "sudo", "Use Sudo?"});
  v.Field(b.SudoUser,
          {"SudoUser", "sudoUser", kAttr, {}, "SudoUser", "sudo_user", "Remote Sudo Username"});
  v.Field(b.DoTTY, {"DoTTY", "tty", kAttr, {}, "UseTTY", "tty", "Use TTY?"});
  v.Field(b.PrivateKey, {"PrivateKey", "privKey", kAttr, {}, "PrivKey", "priv", "SSH Private Key"});
  v.Field(b.KeyPasswd, {"KeyPasswd",
                        "privKeyPasswd",
                        kAttr,
                        {},
                        "PrivKeyPassword",
                        "priv_passwd",
                        "SSH Private Key Password"});
  v.Field(b.Timeout,
          {"Timeout", "timeout", kAttr, {}, "Timeout", "timeout", "SSH Connect Timeout Seconds"});
  v.Field(b.MinionOptions, {"MinionOptions",
                            "opts",
                            kElem,
                            {},
                            "MinionOpts",
                            "minion_opts",
                            "Minion Configuration Options"});
  v.Field(b.ThinDir,
          {"ThinDir", "thinDir", kAttr, {}, "ThinDir", "thin_dir", "Minion Deploy Thin Directory"});
  v.Field(b.CmdUmask, {"CmdUmask", "umask", kAttr, {}, "Umask", "cmd_umask", "Command Umask"});
  v.Field(b.PrepScript, {"PrepScript",
                         "prepScript",
                         kAttr,
                         {},
                         "PrepScript",
                         "ssh_pre_flight",
                         "Remote Preparation Script"});
  v.Field(b.PrepScriptArgs, {"PrepScriptArgs", "scriptArgs", kList, "arg", "PrepScriptArgs",
                             "ssh_pre_flight_args", "Remote Preparation Script Arguments"});
  v.Field(b.PathEnv,
          {"PathEnv", "pathEnv", kAttr, {}, "PathEnvVar", "set_path", "PATH Environment Variable"});
  v.Field(b.SshOptions,
          {"SshOptions", "sshOptions", kList, "option", "SSHOpts", "ssh_options", "SSH Options"});
}

template <class V, Is<ds::RosterMinion> R>
void Describe(V& v, R& m) {
  v.Part("rosterbase", AsBase<ds::RosterBase>(m));
  v.Field(m.Host, {"Host", "sshHost", kAttr, {}, "SSHHost", "host", "SSH Host"});
}

template <class V, Is<ds::MinionOverride> R>
void Describe(V& v, R& m) {
  v.Part("rosterminion", AsBase<ds::RosterMinion>(m));
  v.Field(m.UnsetDefaults, {"UnsetDefaults", "unset", kList, "key", "UnsetDefaults",
                            "unset_defaults", "Unset Defaults"});
}

template <class V, Is<ds::RosterConfig> R>
void Describe(V& v, R& r) {
  v.Field(r.Defaults, {"Defaults", "defaults", kElem, {}, "Defaults", "defaults", "Defaults"});
  v.Field(r.Minions, {"Minions", "minions", kElem, {}, "Minions", "minions", "Minion Overrides"});
}

template <class V, Is<server::daemon::Listener> R>
void Describe(V& v, R& l) {
  v.Field(l.Socket, {"Socket", "uds", kElem, {}, "UDS", "uds", "UNIX Domain Socket/IPC"});
  v.Field(l.HTTP, {"HTTP", "http", kElem, {}, "HTTP", "http", "HTTP"});
  v.Field(l.GRPC, {"GRPC", "grpc", kElem, {}, "gRPC", "grpc", "gRPC"});
  v.Field(l.TlsSocket, {"TlsSocket", "tls", kElem, {}, "TLS", "tls", "TLS Socket"});
}

template <class V, Is<ls::BaseServer> R>
void Describe(V& v, R& s) {
  v.Field(s.Enable, {"Enable", "enable", kAttr, {}, "Enable", "enable", "Enabled?"});
}

template <class V, Is<ls::BaseSocket> R>
void Describe(V& v, R& s) {
  v.Part("baseserver", AsBase<ls::BaseServer>(s));
  v.Field(s.Path, {"Path", "path", kAttr, {}, "Path", "path", "Path"});
}

template <class V, Is<ls::Socket> R>
void Describe(V& v, R& s) {
  v.Part("basesocket", AsBase<ls::BaseSocket>(s));
  v.Field(s.MemoryBudget, {"MemoryBudget",
                           "memoryBudget",
                           kAttr,
                           {},
                           "MemoryBudget",
                           "memory_budget",
                           "Memory Budget"});
  v.Field(s.MaxRequestSize, {"MaxRequestSize",
                             "maxRequestSize",
                             kAttr,
                             {},
                             "MaxRequestSize",
                             "max_request_size",
                             "Max Request Size"});
  v.Field(s.MaxAnswerSize, {"MaxAnswerSize",
                            "maxAnswerSize",
                            kAttr,
                            {},
                            "MaxAnswerSize",
                            "max_answer_size",
                            "Max Answer Size"});
  v.Field(
      s.MaxEchoSize,
      {"MaxEchoSize", "maxEchoSize", kAttr, {}, "MaxEchoSize", "max_echo_size", "Max Echo Size"});
  v.Field(s.MaxPairs,
          {"MaxPairs", "maxPairs", kAttr, {}, "MaxPairs", "max_pairs", "Max Pairs per Request"});
  v.Field(s.MaxCommands, {"MaxCommands",
                          "maxCommands",
                          kAttr,
                          {},
                          "MaxCommands",
                          "max_commands",
                          "Max Commands per Request"});
  v.Field(s.MaxConnections, {"MaxConnections",
                             "maxConnections",
                             kAttr,
                             {},
                             "MaxConnections",
                             "max_connections",
                             "Max Connections"});
  v.Field(s.MaxConnectionsPerUid, {"MaxConnectionsPerUid",
                                   "maxConnectionsPerUid",
                                   kAttr,
                                   {},
                                   "MaxConnectionsPerUID",
                                   "max_connections_per_uid",
                                   "Max Connections per UID"});
  v.Field(s.HeaderTimeout, {"HeaderTimeout",
                            "headerTimeout",
                            kAttr,
                            {},
                            "HeaderTimeout",
                            "header_timeout",
                            "Header Timeout Seconds"});
  v.Field(s.BodyTimeout, {"BodyTimeout",
                          "bodyTimeout",
                          kAttr,
                          {},
                          "BodyTimeout",
                          "body_timeout",
                          "Body Timeout Seconds"});
  v.Field(s.WriteTimeout, {"WriteTimeout",
                           "writeTimeout",
                           kAttr,
                           {},
                           "WriteTimeout",
                           "write_timeout",
                           "Write Timeout Seconds"});
  v.Field(s.DrainTimeout, {"DrainTimeout",
                           "drainTimeout",
                           kAttr,
                           {},
                           "DrainTimeout",
                           "drain_timeout",
                           "Drain Timeout Seconds"});
  v.Field(s.CommandTimeout, {"CommandTimeout",
                             "commandTimeout",
                             kAttr,
                             {},
                             "CommandTimeout",
                             "command_timeout",
                             "Command Timeout Seconds"});
}

template <class V, Is<ls::BaseNet> R>
void Describe(V& v, R& n) {
  v.Part("baseserver", AsBase<ls::BaseServer>(n));
  v.Field(n.Addr, {"Addr", "addr", kAttr, {}, "Address", "addr", "IP Address"});
  v.Field(n.Port, {"Port", "port", kAttr, {}, "Port", "port", "Port"});
}

template <class V, Is<ls::BaseHTTP> R>
void Describe(V& v, R& h) {
  v.Part("basenet", AsBase<ls::BaseNet>(h));
}

template <class V, Is<ls::BaseTls> R>
void Describe(V& v, R& t) {
  v.Field(t.CertChains, {"CertChains", "certChains", kList, "cert", "CertChains", "tls_certs",
                         "Certificate Chains"});
  v.Field(t.CertKeys, {"CertKeys", "certKeys", kList, "key", "CertKeys", "tls_keys",
                       "Certificate Private Keys"});
  v.Field(t.DoClientAuth, {"DoClientAuth",
                           "tlsClientAuth",
                           kAttr,
                           {},
                           "TLSClient",
                           "tls_client",
                           "Client Auth Enabled?"});
  v.Field(t.ClientAuthAnchors, {"ClientAuthAnchors", "clientCaCerts", kList, "cert", "ClientCA",
                                "client_ca", "Client Certificate Authorities"});
  v.Field(t.ClientFilters, {"ClientFilters",
                            "clientFilters",
                            kElem,
                            {},
                            "ClientFilters",
                            "client_filters",
                            "Client Certificate Filters"});
}

template <class V, Is<ls::HTTP> R>
void Describe(V& v, R& h) {
  v.Part("basehttp", AsBase<ls::BaseHTTP>(h));
  v.Field(h.HTTPS, {"HTTPS", "https", kAttr, {}, "HTTPS", "https", "Enable HTTPS?"});
  v.Part("basetls", AsBase<ls::BaseTls>(h));
}

template <class V, Is<ls::TlsSocket> R>
void Describe(V& v, R& t) {
  v.Part("basenet", AsBase<ls::BaseNet>(t));
  v.Part("basetls", AsBase<ls::BaseTls>(t));
}

template <class V, Is<ls::GRPC> R>
void Describe(V& v, R& g) {
  v.Part("tlssocket", AsBase<ls::TlsSocket>(g));
}

template <class V, Is<ls::TlsClientFilter> R>
void Describe(V& v, R& f) {
  v.Field(f.And, {"And", "and", kList, "filter", "AND", "and", "AND"});
  v.Field(f.Or, {"Or", "or", kList, "filter", "OR", "or", "OR"});
}

template <class V, Is<ls::TlsCertFilter> R>
void Describe(V& v, R& f) {
  v.Field(f.Issuer, {"Issuer", "issuer", kElem, {}, "Issuer", "issuer", "Issuer Filter"});
  v.Field(f.Subject, {"Subject", "subject", kElem, {}, "Subject", "subj", "Subject Filter"});
  v.Field(f.DNS, {"DNS", "dns", kAttr, {}, "DNS", "dns", "DNS"});
  v.Field(f.Email, {"Email", "email", kAttr, {}, "Email", "email", "Email Address"});
  v.Field(f.IP, {"IP", "ip", kAttr, {}, "IP", "ip", "IP Address"});
  v.Field(f.URI, {"URI", "uri", kAttr, {}, "URI", "uri", "URI"});
}

template <class V, Is<ls::TlsSubjFilter> R>
void Describe(V& v, R& s) {
  v.Field(s.Country, {"Country", "c", kAttr, {}, "Country", "c", "Country"});
  v.Field(s.Org, {"Org", "o", kAttr, {}, "Organization", "o", "Organization"});
  v.Field(s.OrgUnit,
          {"OrgUnit", "ou", kAttr, {}, "OrganizationalUnit", "ou", "Organizational Unit"});
  v.Field(s.Locality, {"Locality", "l", kAttr, {}, "Locality", "l", "Locality"});
  v.Field(s.Province, {"Province", "st", kAttr, {}, "Province", "st", "Province"});
  v.Field(s.StreetAddress,
          {"StreetAddress", "street", kAttr, {}, "StreetAddress", "street", "Street Address"});
  v.Field(s.PostalCode,
          {"PostalCode", "postalCode", kAttr, {}, "PostalCode", "postalCode", "Postal Code"});
  v.Field(s.Serial, {"Serial", "serial", kAttr, {}, "CertSerial", "serial", "Certificate Serial"});
  v.Field(s.CommonName, {"CommonName", "cn", kAttr, {}, "CommonName", "cn", "Common Name"});
}

// Type traits the visitors dispatch on.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsShared : std::false_type {};
template <class T>
struct IsShared<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class T>
struct IsMap<std::map<K, T>> : std::true_type {};

}  // namespace pillarwell::conf::schema
