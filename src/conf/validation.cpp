// The field rules of the configuration, written out per record.
#include "conf/validation.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cctype>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "datasources/netbox/token.hpp"

namespace pillarwell::conf {

std::string ValidationError::Message() const {
  std::string out;
  for (const auto& e : errors_) {
    if (!out.empty()) out += '\n';
    out += base::gofmt::Format("Key: '%s' Error:Field validation for '%s' failed on the '%s' tag",
                               e.Namespace, e.Field, e.Tag);
    if (!e.Detail.empty()) out += ": " + e.Detail;
  }
  return out;
}

namespace {

namespace ls = server::listener;

bool IsAlpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool IsLowerHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f'); }

// Length in characters (UTF-8 code points), as a person counts a text.
size_t CharCount(std::string_view s) {
  size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// "^(0[xX])?[0-9a-fA-F]+$"
bool IsHexadecimal(std::string_view s) {
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsHexDigit(c)) return false;
  }
  return true;
}

bool IsLowercase(std::string_view s) {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return false;
  }
  return true;
}

// "^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"
bool IsUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !IsLowerHex(s[i])) return false;
  }
  return true;
}

bool IsIPv6(std::string_view s) {
  // A zone ("fe80::1%eth0") is allowed after a link-local address.
  const auto pct = s.find('%');
  if (pct != std::string_view::npos) {
    if (pct + 1 == s.size()) return false;
    s = s.substr(0, pct);
  }
  in6_addr a6{};
  return inet_pton(AF_INET6, std::string(s).c_str(), &a6) == 1;
}

bool IsIP(std::string_view s) {
  in_addr a4{};
  return inet_pton(AF_INET, std::string(s).c_str(), &a4) == 1 || IsIPv6(s);
}

// A URL with a scheme and a host ("scheme://[userinfo@]host[:port][/path][?query][#frag]").
bool IsURL(std::string_view s, bool http_only) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  const auto colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || !IsAlpha(s[0])) return false;
  for (char c : s.substr(0, colon)) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  const std::string scheme = base::ToLower(s.substr(0, colon));
  if (http_only && scheme != "http" && scheme != "https") return false;
  std::string_view rest = s.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const auto at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos || !IsIPv6(authority.substr(1, close - 1))) return false;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
    authority = authority.substr(0, close + 1);
  } else {
    const auto pc = authority.rfind(':');
    if (pc != std::string_view::npos) {
      port = authority.substr(pc + 1);
      authority = authority.substr(0, pc);
    }
  }
  for (char c : port) {
    if (!IsDigit(c)) return false;
  }
  return !authority.empty();
}

// A text that can name a UNIX socket: no NUL byte and short enough for an address.
bool IsUnixAddr(std::string_view s) {
  return s.find('\0') == std::string_view::npos && s.size() < sizeof(sockaddr_un::sun_path);
}

// A file path: non-empty, not ending in "/", not an existing directory (it need not exist).
bool IsFilePath(std::string_view s) {
  if (s.empty() || s.back() == '/' || s.find('\0') != std::string_view::npos) return false;
  struct stat st {};
  return !(stat(std::string(s).c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

struct Rule {
  std::string_view tag;
  bool ok;
};

class Validator {
 public:
  std::vector<FieldError> errors;

  // Records the first failed rule of a field.
  void Check(const std::string& ns, std::string_view field, std::initializer_list<Rule> rules) {
    for (const auto& r : rules) {
      if (!r.ok) {
        errors.push_back(
            {ns + "." + std::string(field), std::string(field), std::string(r.tag), ""});
        return;
      }
    }
  }

  void Required(const std::string& ns, std::string_view field, bool present) {
    Check(ns, field, {{"required", present}});
  }

  // A NetBox token is a v2 token ("nbt_<key>.<token>") or a v1 token (40 lower-case
  // hexadecimal characters). A value that looks like a v1 token (40 characters, or nothing
  // but hexadecimal digits) is held to the v1 rules with their usual lines; any other value
  // fails one rule whose line names both forms.
  void NetBoxToken(const std::string& token, const std::string& ns) {
    namespace nb = datasources::netbox;
    if (token.empty()) return Required(ns, "Token", false);
    std::string problem;
    if (nb::HasV2Prefix(token)) {
      problem = nb::V2TokenProblem(token);
      if (problem.empty()) return;
    } else if (CharCount(token) == 40 || IsHexadecimal(token)) {
      return Check(ns, "Token",
                   {{"len", CharCount(token) == 40},
                    {"hexadecimal", IsHexadecimal(token)},
                    {"lowercase", IsLowercase(token)}});
    } else if (token.find('.') != std::string::npos) {
      problem = "a v2 token keeps its \"nbt_\" prefix";
    } else {
      problem = "this value is neither";
    }
    errors.push_back({ns + ".Token", "Token", "netbox_token",
                      "a NetBox token is either a v2 token \"nbt_<key>.<token>\" (what NetBox "
                      "4.5 and later create: a key of " +
                          std::to_string(nb::kV2KeyLength) +
                          " letters and digits, a \".\" and a token of letters and digits) or "
                          "a legacy v1 token of 40 lower-case hexadecimal characters; " +
                          problem});
  }

  void Config(const conf::Config& c) {
    const std::string ns = "Config";
    Required(ns, "Data", c.Data != nullptr);
    if (c.Data) DataSources(*c.Data, ns + ".Data");
    // The roster settings carry no rules.
    Required(ns, "Listeners", c.Listeners != nullptr);
    if (c.Listeners) Listener(*c.Listeners, ns + ".Listeners");
  }

  void DataSources(const datasources::DataSources& d, const std::string& ns) {
    Required(ns, "NetBox", d.NetBox != nullptr);
    if (d.NetBox) {
      const auto& n = *d.NetBox;
      const std::string p = ns + ".NetBox";
      Check(p, "BaseURL", {{"required", !n.BaseURL.empty()}, {"url", IsURL(n.BaseURL, false)}});
      NetBoxToken(n.Token, p);
      Check(p, "PageSize", {{"max", n.PageSize <= datasources::netbox::kMaxPageSize}});
    }
    Required(ns, "Licenses", d.Licenses != nullptr);
    if (d.Licenses) {
      const auto& l = *d.Licenses;
      const std::string p = ns + ".Licenses";
      Check(p, "BaseURL", {{"required", !l.BaseURL.empty()}, {"url", IsURL(l.BaseURL, false)}});
      Required(p, "Token", !l.Token.empty());
    }
    Required(ns, "Vault", d.Vault != nullptr);
    if (d.Vault) Vault(*d.Vault, ns + ".Vault");
    Check(ns, "SharedObjectTtl",
          {{"min", d.SharedObjectTtl >= 0},
           {"max", d.SharedObjectTtl <= datasources::kMaxSharedObjectTtl}});
    Check(ns, "BatchKeyLimit",
          {{"min", d.BatchKeyLimit >= 1},
           {"max", d.BatchKeyLimit <= datasources::kMaxBatchKeyLimit}});
    Check(ns, "VaultConcurrency",
          {{"min", d.VaultConcurrency >= 1},
           {"max", d.VaultConcurrency <= datasources::kMaxVaultConcurrency}});
  }

  void Vault(const datasources::vault::Client& v, const std::string& ns) {
    Check(ns, "BaseURL", {{"required", !v.BaseURL.empty()}, {"http_url", IsURL(v.BaseURL, true)}});
    Required(ns, "AppRole", v.AppRole.has_value());
    if (v.AppRole) {
      const auto& a = *v.AppRole;
      const std::string p = ns + ".AppRole";
      Check(p, "RoleID", {{"required", !a.RoleID.empty()}, {"uuid", IsUUID(a.RoleID)}});
      Check(p, "SecretID", {{"required", !a.SecretID.empty()}, {"uuid", IsUUID(a.SecretID)}});
      if (a.RenewPeriod) {
        Check(p, "RenewPeriod", {{"gt", *a.RenewPeriod > 0}, {"lt", *a.RenewPeriod < 1}});
      }
    }
    Required(ns, "MountPoint", !v.MountPoint.empty());
    Required(ns, "DomainSuffix", !v.DomainSuffix.empty());
    Required(ns, "FallbackRealm", !v.FallbackRealm.empty());
  }

  void Listener(const server::daemon::Listener& l, const std::string& ns) {
    if (l.Socket && !l.Socket->Path.empty()) {
      Check(ns + ".Socket", "Path", {{"unix_addr", IsUnixAddr(l.Socket->Path)}});
    }
    if (l.HTTP) {
      Net(*l.HTTP, *l.HTTP, ns + ".HTTP");
      // The HTTP listener has no default port: a switched-on one must name its port.
      if (l.HTTP->IsEnabled() && l.HTTP->Port == 0)
        Check(ns + ".HTTP", "Port", {{"required", false}});
    }
    if (l.GRPC) Net(*l.GRPC, *l.GRPC, ns + ".GRPC");
    if (l.TlsSocket) Net(*l.TlsSocket, *l.TlsSocket, ns + ".TlsSocket");
  }

  void Net(const ls::BaseNet& n, const ls::BaseTls& t, const std::string& ns) {
    if (!n.Addr.empty()) Check(ns, "Addr", {{"ip_addr", IsIP(n.Addr)}});
    // 0 means absent; the 16-bit type already keeps the value at most 65535 (max).
    if (n.Port != 0) Check(ns, "Port", {{"min", n.Port >= 1024}});
    FilePaths(t.CertChains, ns, "CertChains");
    FilePaths(t.CertKeys, ns, "CertKeys");
    if (t.DoClientAuth) {
      const auto& m = *t.DoClientAuth;
      const bool known =
          m == "none" || m == "optional" || m == "required" || m == "validate" || m == "full";
      Check(ns, "DoClientAuth", {{"oneof", known}});
    }
    FilePaths(t.ClientAuthAnchors, ns, "ClientAuthAnchors");
  }

  void FilePaths(const std::vector<std::string>& list, const std::string& ns,
                 std::string_view field) {
    for (size_t i = 0; i < list.size(); ++i) {
      Check(ns, std::string(field) + "[" + std::to_string(i) + "]",
            {{"filepath", IsFilePath(list[i])}});
    }
  }
};

}  // namespace

errs::Error Validate(const Config& c) {
  Validator v;
  v.Config(c);
  if (v.errors.empty()) return nullptr;
  return errs::Error(std::make_shared<ValidationError>(std::move(v.errors)));
}

}  // namespace pillarwell::conf
