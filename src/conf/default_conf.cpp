// The built-in defaults.
#include <memory>

#include "conf/config.hpp"
#include "conf/roster_password.hpp"

namespace pillarwell::conf {
namespace {

namespace ds = datasources;
namespace ls = server::listener;

ds::RosterBase DefaultRoster() {
  ds::RosterBase b;
  b.User = "root";
  b.Password = RosterPassword();
  b.Port = 22;
  b.DoSudo = false;
  b.DoTTY = true;
  b.PrivateKey = "/opt/saltstack/salt/.ssh/id_ed25519";
  b.SshOptions = std::vector<ds::RosterSSHOption>{
      {"StrictHostKeyChecking", "accept-new"},
      {"ChallengeResponseAuthentication", "no"},
      {"KexAlgorithms", "curve25519-sha256@libssh.org,diffie-hellman-group-exchange-sha256"},
      {"Ciphers",
       "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes128-gcm@openssh.com,"
       "aes256-ctr,aes192-ctr,aes128-ctr"},
      {"MACs",
       "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,"
       "umac-128-etm@openssh.com,hmac-sha2-512,hmac-sha2-256,umac-128@openssh.com"},
      {"HostKeyAlgorithms",
       "ssh-ed25519-cert-v01@openssh.com,ssh-rsa-cert-v01@openssh.com,ssh-ed25519,ssh-rsa"},
  };
  return b;
}

// The network listeners' shared defaults: loopback and the system's TLS files.
template <class L>
std::shared_ptr<L> DefaultNet(uint16_t port) {
  auto l = std::make_shared<L>();
  l->Enable = false;
  l->Addr = "127.0.0.1";
  l->Port = port;
  l->CertChains = {"/etc/pki/tls/cert.pem"};
  l->CertKeys = {"/etc/pki/tls/key.pem"};
  l->DoClientAuth = "full";
  l->ClientAuthAnchors = {"/etc/ssl/certs/ca-certificates.crt"};
  return l;
}

}  // namespace

Config DefaultConf() {
  Config c;
  c.Data = std::make_shared<ds::DataSources>();
  c.Data->Vault = std::make_shared<ds::vault::Client>();
  auto& approle = c.Data->Vault->AppRole.emplace();
  approle.Mount = vaultapp::kDefaultAuthMount;
  approle.RenewPeriod = vaultapp::kDefaultRenewPeriod;

  c.Roster.emplace();
  c.Roster->Defaults = DefaultRoster();

  c.Listeners = std::make_shared<server::daemon::Listener>();
  c.Listeners->Socket = std::make_shared<ls::Socket>();
  c.Listeners->Socket->Enable = false;
  c.Listeners->Socket->Path = "/run/pillarwell/server.sock";
  c.Listeners->HTTP = DefaultNet<ls::HTTP>(0);
  c.Listeners->GRPC = DefaultNet<ls::GRPC>(8443);
  c.Listeners->TlsSocket = DefaultNet<ls::TlsSocket>(9999);
  return c;
}

}  // namespace pillarwell::conf
