// pillarwell-sim: serves the NetBox, Vault and license-service simulators of one world
// file on loopback until SIGTERM or SIGINT.
#include <CLI/CLI.hpp>
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "simulator.hpp"

namespace {

bool WriteAtomically(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) return false;
    out << text;
    if (!out) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  using pillarwell::sim::Simulator;
  CLI::App app{"pillarwell-sim: NetBox, Vault and license-service simulators"};
  std::string world, ready_file, config_out, socket_path, request_log;
  pillarwell::sim::SimOptions opts;
  app.add_option("--world", world, "World JSON file")->required();
  app.add_option("--latency-ms", opts.latency_ms, "Latency added to every request");
  app.add_option("--ready-file", ready_file, "Write URLs and credentials here once listening");
  app.add_option("--config-out", config_out,
                 "Write a Pillarwell configuration here (.xml, .toml, .yaml/.yml, .json)");
  app.add_option("--socket", socket_path, "UNIX socket path for --config-out");
  app.add_option("--request-log", opts.request_log, "Append one JSON line per request");
  app.add_option("--host", opts.host, "IPv4 address to listen on");
  app.add_option("--port-netbox", opts.port_netbox, "NetBox port (0 = any free port)");
  app.add_option("--port-vault", opts.port_vault, "Vault port (0 = any free port)");
  app.add_option("--port-licenses", opts.port_licenses, "License service port (0 = any)");
  app.add_option("--port-admin", opts.port_admin, "Admin port (0 = any free port)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  if (!config_out.empty() && socket_path.empty()) {
    std::cerr << "pillarwell-sim: --config-out needs --socket\n";
    return 2;
  }
  // Pages of a large estate are megabytes of text built per request on the connection's
  // thread. glibc would hand that memory back after every answer and fault it in again for
  // the next one, which costs more than building the page: keep it for reuse instead
  // (32 MiB is the largest mapping threshold mallopt(3) documents).
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  // Threads started below inherit the blocked mask; the main thread waits for the signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto [sim, err] = Simulator::StartFile(world, opts);
  if (err) {
    std::cerr << "pillarwell-sim: " << err.Message() << "\n";
    return 2;
  }
  if (!config_out.empty()) {
    if (auto werr = sim->WriteConfig(config_out, socket_path)) {
      std::cerr << "pillarwell-sim: " << werr.Message() << "\n";
      return 2;
    }
  }
  if (!ready_file.empty() && !WriteAtomically(ready_file, sim->ReadyInfo().dump(2) + "\n")) {
    std::cerr << "pillarwell-sim: cannot write " << ready_file << "\n";
    return 2;
  }
  std::cout << "pillarwell-sim: netbox " << sim->NetBoxUrl() << ", vault " << sim->VaultUrl()
            << ", licenses " << sim->LicensesUrl() << ", admin " << sim->AdminUrl() << std::endl;
  int sig = 0;
  sigwait(&stop_signals, &sig);
  sim->Stop();
  return 0;
}
