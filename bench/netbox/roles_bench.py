#!/usr/bin/python3
"""The NetBox role commands of the real daemon on a large estate, side by side with a
serial client.

    /usr/bin/python3 bench/netbox/roles_bench.py [--hosts 4000] [--latency-ms 5] [--runs 9]
        [--page-size N ...]

Generates a world (sim/gen_world.py, half devices, half VMs), serves it with pillarwell-sim
(every NetBox request delayed by --latency-ms), starts pillarwell on it and asks it for
`roles` (every role, devices and VMs) and `rolelst`, once with the daemon's default page
size and once with the server's (`--page-size` picks others). The serial client stands in
for Salt's own NetBox pillar: it makes exactly the NetBox requests the daemon made for the
same answer (read from the simulator's request log of that run), one after another, each
over a new connection, and reads every answer whole (it does not decode them, which only
favours it). Runs alternate between the two; the figures are medians.

Printed, as ratios with the absolute figures beside them:
  - serial time / daemon time for `roles` and `rolelst`;
  - the same against a serial client that leaves the page size to NetBox (50) and follows
    every "next" link, as Salt's pillar does;
  - the daemon's CPU time (utime + stime from /proc) per host listed by `roles`, against
    a budget of 8 us;
  - new NetBox connections per 1,000 daemon requests once warm (the simulator numbers
    every connection it accepts);
  - NetBox requests of 8 identical `roles` commands sent at once, against one command.
"""

import argparse
import http.client
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))
sys.path.insert(0, os.path.join(ROOT, "salt/utils"))
import pillarwell_client as pwc  # noqa: E402

NEXT_RE = re.compile(rb'"next"\s*:\s*(null|"((?:[^"\\]|\\.)*)")')


def wait_for(pred, timeout=120.0):
    end = time.time() + timeout
    while time.time() < end:
        if pred():
            return True
        time.sleep(0.05)
    return False


class Sim:
    def __init__(self, bin_dir, world, d, latency_ms):
        self.ready = os.path.join(d, "ready.json")
        self.conf = os.path.join(d, "pw.xml")
        self.sock = os.path.join(d, "pw.sock")
        self.proc = subprocess.Popen(
            [os.path.join(bin_dir, "pillarwell-sim"), "--world", world, "--ready-file",
             self.ready, "--config-out", self.conf, "--socket", self.sock, "--latency-ms",
             str(latency_ms)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for(lambda: os.path.exists(self.ready) and os.path.getsize(self.ready) > 0):
            raise SystemExit("pillarwell-sim did not start")
        with open(self.ready) as f:
            self.info = json.load(f)
        nb = urllib.parse.urlsplit(self.info["netbox"]["url"])
        self.nb_host, self.nb_port = nb.hostname, nb.port
        self.token = self.info["netbox"]["token"]
        self.admin = self.info["admin"]["url"].rstrip("/")
        self.seq = 0

    def new_entries(self):
        """NetBox requests logged since the last call."""
        with urllib.request.urlopen("%s/_sim/log?service=netbox&since=%d" %
                                    (self.admin, self.seq)) as r:
            entries = json.load(r)["entries"]
        if entries:
            self.seq = max(e["seq"] for e in entries)
        return entries

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


def get(sim, target):
    """One GET over a new connection; returns the body."""
    c = http.client.HTTPConnection(sim.nb_host, sim.nb_port, timeout=60)
    try:
        c.request("GET", target, headers={"Authorization": "Token " + sim.token,
                                          "Accept": "application/json"})
        r = c.getresponse()
        body = r.read()
        if r.status != 200:
            raise SystemExit("serial client: %d for %s" % (r.status, target))
        return body
    finally:
        c.close()


def target_of(entry):
    t = urllib.parse.quote(entry["path"])
    return t + ("?" + entry["query"] if entry["query"] else "")


def serial_replay(sim, entries):
    t0 = time.perf_counter()
    for e in entries:
        get(sim, target_of(e))
    return time.perf_counter() - t0


def strip_paging(query):
    return "&".join(p for p in query.split("&")
                    if p and not p.startswith("limit=") and not p.startswith("offset="))


def serial_default_pages(sim, entries):
    """Each list the daemon read, with NetBox's default page size, page after page."""
    firsts = [e for e in entries if "offset=" not in e["query"]]
    t0 = time.perf_counter()
    requests = 0
    for e in firsts:
        q = strip_paging(e["query"])
        target = urllib.parse.quote(e["path"]) + ("?" + q if q else "")
        while target:
            body = get(sim, target)
            requests += 1
            m = NEXT_RE.search(body[:4096])
            if not m or m.group(1) == b"null":
                break
            link = urllib.parse.urlsplit(json.loads(b'"' + m.group(2) + b'"'))
            target = link.path + ("?" + link.query if link.query else "")
    return time.perf_counter() - t0, requests


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15 of the whole line.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_command(sock, command):
    client = pwc.Client(sock, timeout=120)
    t0 = time.perf_counter()
    if command == "roles":
        answer = client.roles()
    else:
        answer = client.rolelst()
    return time.perf_counter() - t0, answer


def hosts_listed(answer):
    names = set()
    for v in answer.values():
        names.update(v)
    return len(names)


def measure(sim, daemon, command, runs, out):
    run_command(sim.sock, command)  # warm: connections open, pages cached by nothing
    run_command(sim.sock, command)
    warm = sim.new_entries()
    seen_conns = {e["conn"] for e in warm}
    daemon_t, serial_t, default_t = [], [], []
    new_conns, requests, cpu, hosts = 0, 0, 0.0, 0
    default_requests = 0
    for _ in range(runs):
        c0 = cpu_seconds(daemon.pid)
        t, answer = run_command(sim.sock, command)
        cpu += cpu_seconds(daemon.pid) - c0
        daemon_t.append(t)
        entries = sim.new_entries()
        requests += len(entries)
        conns = {e["conn"] for e in entries}
        new_conns += len(conns - seen_conns)
        seen_conns |= conns
        if command == "roles":
            hosts += hosts_listed(answer)
        serial_t.append(serial_replay(sim, entries))
        dt, n = serial_default_pages(sim, entries)
        default_t.append(dt)
        default_requests = n
        sim.new_entries()  # the serial clients' own requests
    d, s, p = (statistics.median(x) for x in (daemon_t, serial_t, default_t))
    out.append(("%s vs the serial client (same %d requests)" % (command, requests // runs),
                s / d, "daemon %.1f ms, serial %.1f ms" % (d * 1e3, s * 1e3)))
    out.append(("%s vs the serial client with default pages (%d requests)" %
                 (command, default_requests), p / d,
                 "daemon %.1f ms, serial %.1f ms" % (d * 1e3, p * 1e3)))
    if command == "roles":
        per_host = cpu / hosts * 1e6
        out.append(("daemon CPU per host listed by roles / 8 us budget", per_host / 8.0,
                    "%.2f us per host (%.0f ms CPU for %d hosts listed in %d runs)" %
                    (per_host, cpu * 1e3, hosts, runs)))
    out.append(("new NetBox connections per 1,000 requests, warm (%s)" % command,
                new_conns * 1000.0 / max(requests, 1),
                "%d new for %d requests" % (new_conns, requests)))


def measure_coalescing(sim, n, out):
    run_command(sim.sock, "roles")
    one = len(sim.new_entries())
    threads = [threading.Thread(target=run_command, args=(sim.sock, "roles")) for _ in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    many = len(sim.new_entries())
    out.append(("NetBox requests of %d identical roles at once / of one" % n, many / max(one, 1),
                "%d requests, one command %d" % (many, one)))


def run_daemon(a, world, d, page_size):
    """One simulator and daemon; prints the rows for one page size (None: the default)."""
    sim = daemon = None
    try:
        sim = Sim(a.bin_dir, world, d, a.latency_ms)
        if page_size is not None:
            with open(sim.conf) as f:
                conf = f.read()
            conf = conf.replace("</netbox>", "<pageSize>%d</pageSize></netbox>" % page_size, 1)
            with open(sim.conf, "w") as f:
                f.write(conf)
        env = dict(os.environ)
        env.update({"PILLARWELL_LOG_FILES": os.path.join(d, "pw.log"),
                    "PILLARWELL_JOURNAL_SOCKET": os.path.join(d, "no-journal"),
                    "PILLARWELL_SYSLOG_SOCKET": os.path.join(d, "no-syslog"),
                    "PILLARWELL_SYSTEMD_RUN_DIR": os.path.join(d, "no-systemd")})
        env.pop("NOTIFY_SOCKET", None)
        daemon = subprocess.Popen([os.path.join(a.bin_dir, "pillarwell"), "-c", sim.conf],
                                  env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for(lambda: os.path.exists(sim.sock), 30):
            raise SystemExit("pillarwell did not start")
        print("NetBox role commands: %d hosts, %d ms per NetBox request, %d runs (medians), "
              "page size %s" % (a.hosts, a.latency_ms, a.runs,
                                "1000 (default)" if page_size is None else
                                "%d%s" % (page_size, " (the server's: 50)" if page_size == 0
                                          else "")))
        rows = []
        measure(sim, daemon, "roles", a.runs, rows)
        measure(sim, daemon, "rolelst", a.runs, rows)
        measure_coalescing(sim, 8, rows)
        width = max(len(r[0]) for r in rows)
        for name, ratio, detail in rows:
            print("  %-*s %7.2fx   (%s)" % (width, name, ratio, detail))
        sys.stdout.flush()
    finally:
        if daemon:
            daemon.send_signal(signal.SIGTERM)
            try:
                daemon.wait(timeout=30)
            except subprocess.TimeoutExpired:
                daemon.kill()
        if sim:
            sim.stop()
        for f in ("ready.json", "pw.xml", "pw.sock"):
            try:
                os.unlink(os.path.join(d, f))
            except FileNotFoundError:
                pass


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--hosts", type=int, default=4000)
    ap.add_argument("--latency-ms", type=int, default=5)
    ap.add_argument("--runs", type=int, default=9)
    ap.add_argument("--bin-dir", default=os.path.join(ROOT, "build/release/bin"))
    ap.add_argument("--page-size", type=int, action="append", default=None,
                    help="NetBox page size of the daemon, repeatable (default: the daemon's "
                    "default, then 0 = the server's)")
    a = ap.parse_args()
    d = tempfile.mkdtemp(prefix="pw-roles-bench-", dir="/tmp")
    try:
        world = os.path.join(d, "world.json")
        sites = max(1, -(-a.hosts // 900))
        subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "sim/gen_world.py"), "--devices",
                        str(a.hosts // 2), "--vms", str(a.hosts - a.hosts // 2), "--sites",
                        str(sites), "-o", world], check=True)
        for page_size in a.page_size or [None, 0]:
            run_daemon(a, world, d, page_size)
    finally:
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
