// Simulator: the three outside services of Pillarwell (NetBox, Vault, the license
// service) served on loopback from one world file, plus an admin endpoint to steer them.
//
//   auto [sim, err] = sim::Simulator::StartFile("sim/worlds/demo.json", {});
//   sim->NetBoxUrl(); sim->VaultRoleId(); ...
//   sim->Control().AddFault({.service = "vault", .path_prefix = "/v1/auth/", .status = 503});
//   sim->Vault().SetSealed(true);
//   for (const auto& e : sim->Control().Log()) ...
//
// The services run on their own threads; every public method is thread-safe.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "control.hpp"
#include "errs/error.hpp"
#include "licenses_sim.hpp"
#include "netbox_sim.hpp"
#include "util.hpp"
#include "vault_sim.hpp"

namespace pillarwell::sim {

struct SimOptions {
  std::string host = "127.0.0.1";
  int port_netbox = 0;  // 0 = any free port
  int port_vault = 0;
  int port_licenses = 0;
  int port_admin = 0;
  bool admin = true;        // serve the admin endpoint
  int latency_ms = 0;       // added to every request of every service
  std::string request_log;  // append one JSON line per request to this file
};

class Simulator {
 public:
  static std::pair<std::unique_ptr<Simulator>, errs::Error> Start(const Json& world,
                                                                  SimOptions opts = {});
  static std::pair<std::unique_ptr<Simulator>, errs::Error> StartFile(const std::string& path,
                                                                      SimOptions opts = {});
  ~Simulator();
  // Stops every server and joins their threads. Idempotent.
  void Stop();

  std::string NetBoxUrl() const;  // "http://127.0.0.1:<port>" plus the world's base path
  std::string NetBoxToken() const;
  std::string VaultUrl() const;  // "http://127.0.0.1:<port>"
  std::string VaultAppRoleMount() const;
  std::string VaultRoleId() const;
  std::string VaultSecretId() const;
  std::string VaultRootToken() const;  // "" unless the world defines one
  std::string LicensesUrl() const;     // "http://127.0.0.1:<port>"
  std::string LicensesToken() const;
  std::string AdminUrl() const;  // "" without admin endpoint

  // What the ready file holds: URLs, credentials, admin URL and the world's Pillarwell
  // settings (mount point, domain suffix, fallback realm).
  Json ReadyInfo() const;
  // Renders a Pillarwell configuration for these simulators with the UNIX socket at
  // `socket_path`, in the syntax the extension of `path` names, and writes it there.
  errs::Error WriteConfig(const std::string& path, const std::string& socket_path) const;

  SimControl& Control() { return control_; }
  NetBoxSim& NetBox() { return *netbox_; }
  VaultSim& Vault() { return *vault_; }
  LicensesSim& Licenses() { return *licenses_; }

 private:
  Simulator() = default;
  struct Servers;
  void HandleAdmin(const HttpRequest& req, HttpResponse& res);
  template <class Service>
  void Serve(const std::string& name, Service& service, const HttpRequest& req, HttpResponse& res);
  void Log(const std::string& name, const HttpRequest& req, const HttpResponse& res);
  // Waits up to `ms`; false when the simulator stops meanwhile.
  bool Sleep(int ms);

  Json world_;
  SimOptions opts_;
  SimControl control_;
  std::unique_ptr<NetBoxSim> netbox_;
  std::unique_ptr<VaultSim> vault_;
  std::unique_ptr<LicensesSim> licenses_;
  std::unique_ptr<Servers> servers_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
};

}  // namespace pillarwell::sim
