#!/usr/bin/python3
"""End-to-end inventory bench: the real daemon on the simulators, every backend request with
an injected latency L (default 5 ms).

Prints, as ratios measured side by side in one run:
  * warm inventory latency / (critical-path depth x L), the depth read from the
    simulator's request log (the longest chain of requests each starting after the one
    before it ended);
  * a serial client making the same backend requests one after another over a new
    connection each (Salt's own pillars do this) / the daemon;
  * daemon CPU per warm inventory (and per host of a glob roster);
  * a cold minion (no secret yet) / (one RSA-4096 key generation + the cold request's
    round-trip floor), and a warm inventory's latency while a cold one is being made;
  * on a generated estate: N concurrent warm inventories of distinct minions, their median
    / one inventory alone, and the daemon's peak RSS;
  * new backend connections per 1,000 requests in steady state;
  * an onboarding burst: N cold minions (no secret yet), W at a time, against N x one key
    generation / the daemon's key threads; and a warm inventory beside the burst / alone;
  * the daemon's fixed cost: a command that needs no backend / a bare UNIX-socket exchange;
  * daemon CPU per warm inventory while /metrics is scraped every second / without, in
    alternating rounds.

Usage: bench/inventory/inventory_bench.py [--bin build/release/bin] [--latency-ms 5]
                                          [--runs 30] [--concurrent 256] [--burst 20]
                                          [--burst-width 4] [--scrape-rounds 3]
"""
import argparse
import datetime
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
import xml.etree.ElementTree as ET

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))
sys.path.insert(0, os.path.join(ROOT, "salt", "utils"))
import pillarwell_client  # noqa: E402

WARM = ["web01.dc1.example.com", "db01.dc1.example.com", "app01.dc2.example.com",
        "web02.dc1.example.com"]


def wait_for(pred, timeout=20.0):
    end = time.time() + timeout
    while time.time() < end:
        if pred():
            return True
        time.sleep(0.02)
    return False


def ts(text):
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").timestamp()


class World:
    """Simulators holding a world, and a daemon on them. A failure to start leaves nothing
    running; close() stops whatever runs (also after a failure) and may be called twice."""

    def __init__(self, bindir, latency_ms, world=None, conf_edit=None):
        self.bindir = bindir
        self.daemon = None
        self.sim = None
        self.dir = tempfile.mkdtemp(prefix="pw-bench-")
        try:
            self._start(latency_ms, world, conf_edit)
        except BaseException:
            self.close()
            raise

    def _start(self, latency_ms, world, conf_edit):
        for prog in ("pillarwell", "pillarwell-sim"):
            if not os.access(os.path.join(self.bindir, prog), os.X_OK):
                raise RuntimeError("%s not found in %s (build it, or give --bin)" %
                                   (prog, self.bindir))
        self.sock = os.path.join(self.dir, "pw.sock")
        self.conf = os.path.join(self.dir, "pw.xml")
        ready = os.path.join(self.dir, "ready.json")
        self.log_path = os.path.join(self.dir, "requests.jsonl")
        sim_err = os.path.join(self.dir, "sim.err")
        with open(sim_err, "w") as err:
            self.sim = subprocess.Popen(
                [os.path.join(self.bindir, "pillarwell-sim"), "--world",
                 world or os.path.join(ROOT, "sim/worlds/demo.json"), "--ready-file", ready,
                 "--config-out", self.conf, "--socket", self.sock, "--request-log",
                 self.log_path, "--latency-ms", str(latency_ms)],
                stdout=subprocess.DEVNULL, stderr=err)
        if not wait_for(lambda: (os.path.exists(ready) and os.path.getsize(ready) > 0) or
                        self.sim.poll() is not None, timeout=120):
            raise RuntimeError("the simulators did not start within 120 s")
        if self.sim.poll() is not None:
            with open(sim_err, errors="replace") as f:
                raise RuntimeError("the simulators ended with status %d: %s" %
                                   (self.sim.returncode, f.read().strip()[-2000:]))
        with open(ready) as f:
            self.info = json.load(f)
        if conf_edit:  # the daemon's configuration, changed before it starts
            with open(self.conf) as f:
                text = conf_edit(f.read())
            with open(self.conf, "w") as f:
                f.write(text)
        # The HTTP listener (metrics and health) on a free port.
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.http_port = s.getsockname()[1]
        tree = ET.parse(self.conf)
        ET.SubElement(tree.getroot().find("daemon"), "http",
                      {"enable": "true", "addr": "127.0.0.1", "port": str(self.http_port)})
        tree.write(self.conf)
        self.start_daemon()

    def start_daemon(self):
        """Starts a fresh daemon (stopping the one that runs): its peak RSS starts anew."""
        self.stop_daemon()
        if os.path.exists(self.sock):
            os.unlink(self.sock)
        log = os.path.join(self.dir, "pw.log")
        env = dict(os.environ, PILLARWELL_LOG_FILES=log,
                   PILLARWELL_JOURNAL_SOCKET=os.path.join(self.dir, "nj"),
                   PILLARWELL_SYSLOG_SOCKET=os.path.join(self.dir, "ns"))
        env.pop("NOTIFY_SOCKET", None)
        self.daemon = subprocess.Popen([os.path.join(self.bindir, "pillarwell"), "-c", self.conf],
                                       env=env, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        if not wait_for(lambda: os.path.exists(self.sock) or self.daemon.poll() is not None,
                        timeout=60) or self.daemon.poll() is not None:
            tail = ""
            if os.path.exists(log):
                with open(log, errors="replace") as f:
                    tail = "".join(f.readlines()[-5:])
            raise RuntimeError("the daemon did not start (status %s); its log ends:\n%s" %
                               (self.daemon.poll(), tail))
        self.client = pillarwell_client.Client(self.sock, timeout=120)

    def stop_daemon(self):
        if self.daemon is not None and self.daemon.poll() is None:
            self.daemon.terminate()
            try:
                self.daemon.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.daemon.kill()
                self.daemon.wait()
        self.daemon = None

    def close(self):
        try:
            self.stop_daemon()
        finally:
            if self.sim is not None and self.sim.poll() is None:
                self.sim.terminate()
                try:
                    self.sim.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    self.sim.kill()
                    self.sim.wait()
            self.sim = None
            shutil.rmtree(self.dir, ignore_errors=True)

    def log_size(self):
        with open(self.log_path) as f:
            return sum(1 for _ in f)

    def log_since(self, n):
        with open(self.log_path) as f:
            lines = f.readlines()[n:]
        return [json.loads(line) for line in lines if line.strip()]

    def cpu(self, loop_only=False):
        """CPU seconds of the daemon's threads (the event loop's alone with `loop_only`)."""
        total = 0
        tasks = os.listdir("/proc/%d/task" % self.daemon.pid)
        for tid in tasks:
            if loop_only and int(tid) != self.daemon.pid:
                continue
            with open("/proc/%d/task/%s/stat" % (self.daemon.pid, tid)) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        return total / os.sysconf("SC_CLK_TCK")

    def settle(self, timeout=120.0):
        """Waits until the daemon's threads other than the event loop are idle (the spare
        RSA keys are made there), so that CPU measured next belongs to the requests."""
        end = time.time() + timeout
        prev = self.cpu() - self.cpu(loop_only=True)
        while time.time() < end:
            time.sleep(1.0)
            cur = self.cpu() - self.cpu(loop_only=True)
            if cur - prev < 0.02:
                return
            prev = cur

    def rss(self):
        with open("/proc/%d/status" % self.daemon.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
        return 0

    def connections(self, entries):
        """The backend connections (service, number) that carried `entries`."""
        return {(e["service"], e.get("conn")) for e in entries}


def depth(entries):
    """The longest chain of requests in which each starts after the previous one ended."""
    spans = sorted((ts(e["start"]), ts(e["end"])) for e in entries)
    best = []
    for i, (s, e) in enumerate(spans):
        prev = [best[j] for j in range(i) if spans[j][1] <= s + 1e-4]
        best.append(1 + (max(prev) if prev else 0))
    return max(best) if best else 0


def timed(fn, *args):
    t = time.perf_counter()
    fn(*args)
    return time.perf_counter() - t


def serial_replay(w, entries):
    """Makes the same requests one after another, each over a new connection."""
    base = {"netbox": w.info["netbox"]["url"].rstrip("/"),
            "vault": w.info["vault"]["url"].rstrip("/"),
            "licenses": w.info["licenses"]["url"].rstrip("/")}
    auth = {"netbox": ("Authorization", "Token " + w.info["netbox"]["token"]),
            "vault": ("X-Vault-Token", w.info["vault"]["root_token"]),
            "licenses": ("Authorization", "Bearer " + w.info["licenses"]["token"])}
    t = time.perf_counter()
    for e in entries:
        path = urllib.parse.quote(e["path"], safe="/:@")
        url = base[e["service"]] + path + ("?" + e["query"] if e.get("query") else "")
        req = urllib.request.Request(url, method=e["method"], headers=dict([auth[e["service"]]]))
        try:
            urllib.request.urlopen(req, timeout=30).read()
        except urllib.error.HTTPError:
            pass
    return time.perf_counter() - t


def keygen_seconds(runs=3):
    """One RSA-4096 key generation, as the daemon does it (OpenSSL)."""
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                        "rsa_keygen_bits:4096", "-out", "/dev/null"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def fixed_cost(w, n=500):
    """The daemon's own cost of a command that needs no backend (an unknown command gets its
    error answer), beside the same exchange with a bare UNIX-socket server in this process."""
    req = pillarwell_client.encode_request([[[(b"cmd", b"nosuch")]]])

    def timed_exchange(path):
        t = time.perf_counter()
        pillarwell_client.exchange(path, req)
        return time.perf_counter() - t

    for _ in range(50):
        timed_exchange(w.sock)
    c0 = w.cpu()
    daemon = statistics.median(timed_exchange(w.sock) for _ in range(n))
    cpu = (w.cpu() - c0) / n
    answer = pillarwell_client.exchange(w.sock, req)
    path = os.path.join(w.dir, "bare.sock")
    srv = socket.socket(socket.AF_UNIX)
    srv.bind(path)
    srv.listen(64)

    def serve():
        while True:
            c, _ = srv.accept()
            c.recv(65536)
            c.sendall(answer)
            c.close()
    threading.Thread(target=serve, daemon=True).start()
    for _ in range(50):
        timed_exchange(path)
    bare = statistics.median(timed_exchange(path) for _ in range(n))
    print("command without backend: %.3f ms = %.2f x a bare UNIX-socket exchange (%.3f ms); "
          "daemon CPU %.3f ms" % (daemon * 1e3, daemon / bare, bare * 1e3, cpu * 1e3))


def estate_world(path, hosts):
    """A generated estate in which every host already has its secret, Salt key and (after
    the warm-up) certificate: the minion keys are made once here, the PKI hands out EC keys,
    so that preparing the estate does not take a key generation per host."""
    subprocess.run([sys.executable, os.path.join(ROOT, "sim/gen_world.py"), "--devices",
                    str(hosts // 2), "--vms", str(hosts - hosts // 2), "--sites", "4",
                    "--known", "1", "-o", path], check=True)
    keys = [subprocess.run(["openssl", "genrsa", "-traditional", "4096"], check=True,
                           capture_output=True, text=True).stdout.strip() for _ in range(2)]
    with open(path) as f:
        world = json.load(f)
    n = 0
    for name, secret in world["vault"]["kv"]["saltstack"]["secrets"].items():
        if name.startswith("minion/"):
            secret["minion_key"] = keys[n % len(keys)]
            n += 1
    for engine in world["vault"].get("pki", {}).values():
        for role in engine.get("roles", []):
            role["key_type"], role["key_bits"] = "ec", 256
    with open(path, "w") as f:
        json.dump(world, f)
    return sorted(d["name"] for d in world["netbox"]["devices"] + world["netbox"]["virtual_machines"])


def concurrent(bindir, latency_ms, count):
    wdir = tempfile.mkdtemp(prefix="pw-estate-")
    try:
        names = estate_world(os.path.join(wdir, "world.json"), count)[:count]
        w = World(bindir, latency_ms, os.path.join(wdir, "world.json"))
        try:
            def run_all(ids, width):
                """Inventories of `ids`, `width` at a time; their latencies."""
                out = [None] * len(ids)
                start = threading.Barrier(min(width, len(ids)))

                def one(k):
                    c = pillarwell_client.Client(w.sock, timeout=300)
                    for j in range(k, len(ids), width):
                        if j < width:
                            start.wait()
                        out[j] = timed(c.inventory, ids[j])
                threads = [threading.Thread(target=one, args=(k,))
                           for k in range(min(width, len(ids)))]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
                return out

            run_all(names, 16)  # certificates issued, secrets written: from now on warm
            alone = statistics.median(timed(w.client.inventory, m) for m in names[:20])
            lat = run_all(names, count)
            # Steady state: the same load twice more. A backend's pool grows up to the most
            # requests it had in flight at once, which differs a little between two runs of
            # the same load; the third run finds every connection it needs.
            run_all(names, count)
            seen = w.connections(w.log_since(0))
            n0 = w.log_size()
            run_all(names, count)
            entries = w.log_since(n0)
            backend = len(entries)
            new = w.connections(entries) - seen
            new_conns = len(new)
            print("%d concurrent warm inventories of distinct minions: median %.1f ms = %.2f x "
                  "one alone (%.1f ms), p95 %.1f ms; daemon peak RSS %.0f MB" %
                  (count, statistics.median(lat) * 1e3, statistics.median(lat) / alone,
                   alone * 1e3, sorted(lat)[int(len(lat) * 0.95)] * 1e3, w.rss() / 1e6))
            by_service = ", ".join("%s %d" % (svc, sum(1 for x, _ in new if x == svc))
                                   for svc in sorted({x for x, _ in new}))
            print("new backend connections per 1,000 backend requests in that run: %.1f "
                  "(%d requests%s)" % (new_conns * 1000.0 / max(backend, 1), backend,
                                       "; new: " + by_service if new else ""))
        finally:
            w.close()
    finally:
        shutil.rmtree(wdir, ignore_errors=True)


def cold_world(path, hosts):
    """A generated estate in which a few hosts have their secret (so the KV engine has its
    minion/ folder) and the others none yet; the PKI hands out EC keys, so that a new minion
    costs one RSA-4096 generation (its Salt key). Returns (known, cold) host names."""
    subprocess.run([sys.executable, os.path.join(ROOT, "sim/gen_world.py"), "--devices",
                    str(hosts // 2), "--vms", str(hosts - hosts // 2), "--sites", "4",
                    "--known", "0.1", "-o", path], check=True)
    with open(path) as f:
        world = json.load(f)
    for engine in world["vault"].get("pki", {}).values():
        for role in engine.get("roles", []):
            role["key_type"], role["key_bits"] = "ec", 256
    with open(path, "w") as f:
        json.dump(world, f)
    known = {k.rsplit("/", 1)[1] for k in world["vault"]["kv"]["saltstack"]["secrets"]
             if k.startswith("minion/")}
    names = sorted(d["name"] for d in world["netbox"]["devices"] +
                   world["netbox"]["virtual_machines"])
    return [n for n in names if n in known], [n for n in names if n not in known]


def burst(bindir, latency_ms, count, width):
    """Onboarding: `count` cold minions asked `width` at a time, beside a client asking one
    warm minion in a loop. The floor is the key generations alone, spread over the key
    threads (one per core by default)."""
    wdir = tempfile.mkdtemp(prefix="pw-burst-")
    try:
        known, cold = cold_world(os.path.join(wdir, "world.json"), 3 * count)
        warm, cold = known[0], cold[:count]
        assert len(cold) == count, "the generated estate has too few cold hosts"
        w = World(bindir, latency_ms, os.path.join(wdir, "world.json"))
        try:
            w.client.inventory(warm)  # its secret and key exist from now on
            w.settle()  # the spare keys that first key started are made
            warm_alone = statistics.median(timed(w.client.inventory, warm) for _ in range(20))
            kg = keygen_seconds()
            threads = os.cpu_count()
            done = [None] * len(cold)
            nxt = iter(range(len(cold)))
            lock = threading.Lock()

            def asker():
                c = pillarwell_client.Client(w.sock, timeout=300)
                while True:
                    with lock:
                        j = next(nxt, None)
                    if j is None:
                        return
                    c.inventory(cold[j])
                    done[j] = time.perf_counter()

            warm_during = []
            stop = threading.Event()

            def warm_loop():
                c = pillarwell_client.Client(w.sock, timeout=120)
                while not stop.is_set():
                    warm_during.append(timed(c.inventory, warm))

            wt = threading.Thread(target=warm_loop)
            askers = [threading.Thread(target=asker) for _ in range(width)]
            t0 = time.perf_counter()
            wt.start()
            for t in askers:
                t.start()
            for t in askers:
                t.join()
            total = time.perf_counter() - t0
            stop.set()
            wt.join()
            floor = len(cold) * kg / threads
            finish = sorted(d - t0 for d in done)
            print("onboarding burst: %d cold minions, %d at a time: %.1f s = %.2f x (%d x "
                  "one RSA-4096 key %.2f s / %d key threads = %.1f s); finishing times p50 "
                  "%.1f s, max %.1f s; distinct finishing times %d" %
                  (len(cold), width, total, total / floor, len(cold), kg, threads, floor,
                   finish[len(finish) // 2], finish[-1],
                   len({round(x, 2) for x in finish})))
            if warm_during:
                print("warm inventory beside the burst: median %.1f ms = %.2f x alone (%.1f ms; "
                      "%d requests)" % (statistics.median(warm_during) * 1e3,
                                        statistics.median(warm_during) / warm_alone,
                                        warm_alone * 1e3, len(warm_during)))
        finally:
            w.close()
    finally:
        shutil.rmtree(wdir, ignore_errors=True)


def scrape(port):
    with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=10) as r:
        return len(r.read())


def scrape_cost(w, rounds, seconds=5.0):
    """Daemon CPU per warm inventory with /metrics scraped every second against without, in
    alternating rounds of `seconds` (the scrapes' own CPU counts against the metrics)."""
    if rounds <= 0:
        return
    cpu = {False: 0.0, True: 0.0}
    count = {False: 0, True: 0}
    size = 0
    for r in range(2 * rounds):
        scraping = r % 2 == 1
        stop = threading.Event()

        def scraper():
            nonlocal size
            while not stop.wait(1.0):
                size = scrape(w.http_port)

        th = threading.Thread(target=scraper) if scraping else None
        if th:
            th.start()
        c0, n = w.cpu(), 0
        t_end = time.time() + seconds
        while time.time() < t_end:
            for mid in WARM:
                w.client.inventory(mid)
                n += 1
        cpu[scraping] += w.cpu() - c0
        count[scraping] += n
        if th:
            stop.set()
            th.join()
    without, scraped = cpu[False] / count[False], cpu[True] / count[True]
    print("daemon CPU per warm inventory with /metrics scraped every second (%d bytes): "
          "%.2f ms against %.2f ms without = %.3fx (%d + %d inventories)" %
          (size, scraped * 1e3, without * 1e3, scraped / without, count[True], count[False]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(ROOT, "build/release/bin"))
    ap.add_argument("--latency-ms", type=int, default=5)
    ap.add_argument("--runs", type=int, default=30)
    ap.add_argument("--concurrent", type=int, default=256,
                    help="distinct minions asked at once on a generated estate (0: skip)")
    ap.add_argument("--burst", type=int, default=20,
                    help="cold minions of the onboarding burst (0: skip)")
    ap.add_argument("--burst-width", type=int, default=4,
                    help="cold minions asked at the same time in the burst")
    ap.add_argument("--only-burst", action="store_true", help="run the onboarding burst only")
    ap.add_argument("--scrape-rounds", type=int, default=3,
                    help="rounds of inventories with and without a scrape every second")
    a = ap.parse_args()
    lat = a.latency_ms / 1000.0
    if a.only_burst:
        burst(a.bin, a.latency_ms, a.burst, a.burst_width)
        return
    w = World(a.bin, a.latency_ms)
    try:
        for mid in WARM:  # make the secrets (first use) so that the runs below only read
            w.client.inventory(mid)
        # The first new minions started the daemon's pool of spare keys: let it fill, so
        # that its background work is not counted below.
        time.sleep(8)

        fixed_cost(w)
        print("warm inventory, demo world, L = %d ms" % a.latency_ms)
        rows = []
        for mid in WARM:
            n0 = w.log_size()
            lat_one = timed(w.client.inventory, mid)
            entries = w.log_since(n0)
            d = depth(entries)
            times = [timed(w.client.inventory, mid) for _ in range(a.runs)]
            med = statistics.median(times)
            serial = serial_replay(w, entries)
            rows.append((mid, len(entries), d, med, serial))
            print("  %-24s %3d requests, depth %2d: %6.1f ms = %.2f x depth x L;"
                  " serial client %6.1f ms = %.1f x the daemon" %
                  (mid, len(entries), d, med * 1e3, med / (d * lat), serial * 1e3, serial / med))
            del lat_one

        # CPU of the daemon per warm inventory (latency does not change CPU). The spare keys
        # the daemon makes once a first key was needed are not part of it: wait for them.
        w.settle()
        c0, l0 = w.cpu(), w.cpu(loop_only=True)
        n = 0
        t_end = time.time() + 4
        while time.time() < t_end:
            for mid in WARM:
                w.client.inventory(mid)
                n += 1
        per, loop = (w.cpu() - c0) / n, (w.cpu(loop_only=True) - l0) / n
        print("daemon CPU per warm inventory: %.2f ms (event loop %.2f ms; %d inventories)" %
              (per * 1e3, loop * 1e3, n))
        scrape_cost(w, a.scrape_rounds)

        # Cold minion: no secret yet. Its depth is read from a request made alone; the key
        # normally comes from the daemon's spare keys (made while idle), so the ratio to a
        # key generation shows what the pool saves.
        kg = keygen_seconds()
        warm_alone = statistics.median([timed(w.client.inventory, WARM[0]) for _ in range(10)])
        mid = "build01.dc1.example.com"
        n0 = w.log_size()
        cold = timed(w.client.inventory, mid)
        d = depth(w.log_since(n0))
        print("cold minion %s: %.0f ms, depth %d = %.2f x depth x L = %.2f x (RSA-4096 key "
              "%.0f ms + depth x L)" % (mid, cold * 1e3, d, cold / (d * lat),
                                        cold / (kg + d * lat), kg * 1e3))

        # A warm inventory while another minion is being created.
        mid = "hv01.dc1.example.com"
        warm_during = []
        stop = threading.Event()

        def warm_loop():
            c = pillarwell_client.Client(w.sock, timeout=120)
            while not stop.is_set():
                warm_during.append(timed(c.inventory, WARM[0]))

        th = threading.Thread(target=warm_loop)
        th.start()
        cold = timed(w.client.inventory, mid)
        stop.set()
        th.join()
        if warm_during:
            print("warm inventory beside a cold one (%s, %.0f ms): median %.1f ms = %.2f x "
                  "alone (%d requests)" % (mid, cold * 1e3, statistics.median(warm_during) * 1e3,
                                           statistics.median(warm_during) / warm_alone,
                                           len(warm_during)))
    finally:
        w.close()
    if a.concurrent:
        concurrent(a.bin, a.latency_ms, a.concurrent)
    if a.burst:
        burst(a.bin, a.latency_ms, a.burst, a.burst_width)


if __name__ == "__main__":
    main()
