#!/usr/bin/python3
"""Estate-scale bench: one warm inventory, a pillar-refresh storm and a wide roster on a
generated estate, with the settings that save backend requests off ("old") and at their
defaults ("new"), side by side in one run. Every backend request has an injected latency
L (default 5 ms).

Each configuration gets its own simulators holding the same estate (every host already has
its secret), and a fresh daemon for each phase, so that a daemon's peak RSS belongs to that
phase alone:
  * old:  `sharedObjectTtl` 0 (every shared object asked for again) and `batchKeyLimit` 1
          (one NetBox request per name or id);
  * ttl0: `sharedObjectTtl` 0 with batching at its default: what batching saves alone;
  * new:  the settings as shipped.

Phases (`--only` picks some; each may be given more than once):
  * single: one warm inventory of an estate host alone: its backend requests after a quiet
    spell longer than the shared-object window (the window empty), the same inventory
    repeated at once (within the window), the inventory of another host of its site,
    tenant and roles right after it (within the window), and its latency (median of
    `--runs`);
  * storm: warm inventories of `--minions` distinct minions spread over the estate,
    `--concurrent` at a time, as a Salt master refreshing its minions' pillars does:
    backend requests (all, NetBox, Vault), daemon CPU per inventory, throughput, peak RSS;
  * roster: `roster` glob `*` over every host (warm: every secret exists): NetBox and Vault
    requests, wall time (the second of two on a fresh daemon), peak RSS.

`--vault-concurrency N` sets `vaultConcurrency` of every daemon (how many minions' secrets
`roster *` reads at once).

The table is printed in Markdown, one row per figure, old and new with new / old.

Usage: bench/storm/storm_bench.py [--bin build/release/bin] [--latency-ms 5]
                                  [--hosts 2000] [--minions 500] [--concurrent 32]
                                  [--runs 30] [--only single|storm|roster ...]
                                  [--vault-concurrency N]
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import sys
import tempfile
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))
sys.path.insert(0, os.path.join(ROOT, "bench", "inventory"))
import inventory_bench as ib  # noqa: E402

PHASES = ("single", "storm", "roster")
# The shared-object window as shipped (seconds): the single phase waits longer than this.
DEFAULT_TTL = 5.0


def with_data_settings(settings):
    """A configuration edit that adds `settings` (element -> value) to the data section."""
    def edit(conf):
        if "</data>" not in conf:
            raise RuntimeError("the simulators' configuration has no data section")
        extra = "".join("<%s>%s</%s>" % (k, v, k) for k, v in settings.items())
        return conf.replace("</data>", extra + "</data>", 1)
    return edit


# The settings of each configuration (element of the data section -> value).
CONFIGS = {
    "old": {"sharedObjectTtl": 0, "batchKeyLimit": 1},
    "ttl0": {"sharedObjectTtl": 0},
    "new": {},
}


def counts(entries, n=1):
    return {
        "all": len(entries) / n,
        "netbox": sum(1 for e in entries if e["service"] == "netbox") / n,
        "vault": sum(1 for e in entries if e["service"] == "vault") / n,
    }


def neighbour(world_path, mid):
    """Another host of `mid`'s kind and site that shares the most with it: its tenant, then
    its Salt roles; with what it shares, in words (None when there is none)."""
    with open(world_path) as f:
        nb = json.load(f)["netbox"]
    kind = next(k for k in ("devices", "virtual_machines")
                if any(h["name"] == mid for h in nb[k]))
    me = next(h for h in nb[kind] if h["name"] == mid)

    def roles(h):
        return sorted((h.get("custom_fields") or {}).get("salt_roles") or [])

    others = [h for h in nb[kind] if h["name"] != mid and h.get("site") == me.get("site")]
    if not others:
        return None
    best = max(others, key=lambda h: (h.get("tenant") == me.get("tenant"),
                                      roles(h) == roles(me), h["name"] < mid, h["name"]))
    same = "same site, %s tenant, %s roles" % (
        "same" if best.get("tenant") == me.get("tenant") else "another",
        "same" if roles(best) == roles(me) else "other")
    return best["name"], same


def single(w, mid, runs, other=None):
    """One warm inventory of `mid` alone; with `other`, the requests of `other`'s inventory
    right after one of `mid` (the window holding what `mid`'s inventory read)."""
    w.start_daemon()
    w.client.inventory(mid)  # first use: certificate issued, connections made
    w.client.inventory(mid)
    w.settle()
    time.sleep(DEFAULT_TTL + 1)  # the shared-object window runs empty
    n0 = w.log_size()
    w.client.inventory(mid)
    quiet = counts(w.log_since(n0))
    n0 = w.log_size()
    w.client.inventory(mid)
    repeated = counts(w.log_since(n0))
    after = None
    if other:
        other, same = other
        w.client.inventory(other)  # first use of that minion: connections, certificate
        w.settle()
        time.sleep(DEFAULT_TTL + 1)
        w.client.inventory(mid)
        n0 = w.log_size()
        w.client.inventory(other)
        after = counts(w.log_since(n0))
        after["name"], after["same"] = other, same
    times = [ib.timed(w.client.inventory, mid) for _ in range(runs)]
    return {"quiet": quiet, "repeated": repeated, "after": after,
            "latency_ms": statistics.median(times) * 1e3}


def storm(w, ids, width):
    """Inventories of `ids`, `width` at a time; the wall time."""
    start = time.time()
    errors = []

    def one(k):
        c = ib.pillarwell_client.Client(w.sock, timeout=300)
        for j in range(k, len(ids), width):
            try:
                c.inventory(ids[j])
            except Exception as e:  # noqa: BLE001 (counted and shown below)
                errors.append("%s: %s" % (ids[j], e))
    threads = [threading.Thread(target=one, args=(k,)) for k in range(min(width, len(ids)))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise RuntimeError("%d inventories failed, e.g. %s" % (len(errors), errors[0]))
    return time.time() - start


def measure_storm(w, ids, width):
    w.start_daemon()
    storm(w, ids, 16)  # first use: certificates issued, secrets completed
    storm(w, ids, width)  # connection pools at their steady size
    w.settle()
    n0, c0 = w.log_size(), w.cpu()
    wall = storm(w, ids, width)
    cpu = w.cpu() - c0
    n = len(ids)
    out = counts(w.log_since(n0), n)
    out.update({"cpu_ms": cpu * 1e3 / n, "per_s": n / wall, "rss_mb": w.rss() / 1e6})
    return out


def measure_roster(w, hosts):
    w.start_daemon()
    client = ib.pillarwell_client.Client(w.sock, timeout=600)

    def roster():
        got = client.roster("*", "glob")
        if not isinstance(got, dict) or len(got) != hosts:
            raise RuntimeError("roster * answered %s entries, the estate has %d hosts" %
                               (len(got) if isinstance(got, dict) else type(got).__name__,
                                hosts))

    roster()  # connections made, the realm list read
    n0 = w.log_size()
    wall = ib.timed(roster)
    out = counts(w.log_since(n0))
    out.update({"wall_s": wall, "rss_mb": w.rss() / 1e6})
    return out


def run_config(label, a, world, ids, hosts, phases):
    settings = dict(CONFIGS[label])
    if a.vault_concurrency is not None:
        settings["vaultConcurrency"] = a.vault_concurrency
    w = ib.World(a.bin, a.latency_ms, world,
                 conf_edit=with_data_settings(settings) if settings else None)
    try:
        out = {}
        if "single" in phases:
            out["single"] = single(w, ids[0], a.runs, neighbour(world, ids[0]))
        if "storm" in phases:
            out["storm"] = measure_storm(w, ids, a.concurrent)
        if "roster" in phases and label != "ttl0":
            out["roster"] = measure_roster(w, hosts)
        return out
    finally:
        w.close()


def report(a, r, hosts, ids, phases):
    old, new, ttl0 = r["old"], r["new"], r.get("ttl0", {})
    print("estate of %d hosts, L = %d ms; old = sharedObjectTtl 0 + batchKeyLimit 1, "
          "new = the defaults%s" % (hosts, a.latency_ms,
                                    "; vaultConcurrency %d in both" % a.vault_concurrency
                                    if a.vault_concurrency is not None else ""))
    print()
    print("| figure | old | new | new / old |")
    print("|---|---|---|---|")

    def row(title, o, n, fmt):
        ratio = "%.2fx" % (n / o) if o else "-"
        print("| %s | %s | %s | %s |" % (title, fmt % o, fmt % n, ratio))

    if "single" in phases:
        o, n = old["single"], new["single"]
        row("backend requests, one warm inventory alone (%s, shared-object window empty)" %
            ids[0], o["quiet"]["all"], n["quiet"]["all"], "%.0f")
        row("  NetBox", o["quiet"]["netbox"], n["quiet"]["netbox"], "%.0f")
        row("backend requests, the same inventory repeated at once (within the window)",
            o["repeated"]["all"], n["repeated"]["all"], "%.0f")
        if o["after"] and n["after"]:
            row("backend requests, the inventory of %s (%s) right after it (within the window)"
                % (o["after"]["name"], o["after"]["same"]), o["after"]["all"],
                n["after"]["all"], "%.0f")
        row("latency of that inventory, median of %d (ms)" % a.runs, o["latency_ms"],
            n["latency_ms"], "%.1f")
    if "storm" in phases:
        o, n = old["storm"], new["storm"]
        title = "storm (%d warm minions of a %d-host estate, %d concurrent)" % (
            len(ids), hosts, a.concurrent)
        row("backend requests per inventory, " + title, o["all"], n["all"], "%.1f")
        row("NetBox requests per inventory, same storm", o["netbox"], n["netbox"], "%.2f")
        row("Vault requests per inventory, same storm", o["vault"], n["vault"], "%.2f")
        row("daemon CPU per inventory, same storm (ms)", o["cpu_ms"], n["cpu_ms"], "%.2f")
        row("storm throughput (inventories per second)", o["per_s"], n["per_s"], "%.0f")
        row("daemon peak RSS, same storm (MB)", o["rss_mb"], n["rss_mb"], "%.0f")
    if "roster" in phases:
        o, n = old["roster"], new["roster"]
        title = "`roster` glob `*` over %d warm hosts" % hosts
        row(title + ": NetBox requests", o["netbox"], n["netbox"], "%.0f")
        row(title + ": Vault requests", o["vault"], n["vault"], "%.0f")
        row(title + ": wall time (s)", o["wall_s"], n["wall_s"], "%.2f")
        row(title + ": daemon peak RSS (MB)", o["rss_mb"], n["rss_mb"], "%.0f")
    if ttl0:
        print()
        print("| `sharedObjectTtl` 0, `batchKeyLimit` at its default | old | ttl 0 | "
              "ttl 0 / old |")
        print("|---|---|---|---|")
        if "single" in ttl0:
            row("requests per warm inventory, alone (window empty)",
                old["single"]["quiet"]["all"], ttl0["single"]["quiet"]["all"], "%.0f")
            row("requests per warm inventory, repeated at once",
                old["single"]["repeated"]["all"], ttl0["single"]["repeated"]["all"], "%.0f")
        if "storm" in ttl0:
            row("requests per warm inventory, storm", old["storm"]["all"],
                ttl0["storm"]["all"], "%.1f")
            row("NetBox requests per warm inventory, storm", old["storm"]["netbox"],
                ttl0["storm"]["netbox"], "%.2f")


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default=os.path.join(ROOT, "build/release/bin"))
    ap.add_argument("--latency-ms", type=int, default=5)
    ap.add_argument("--hosts", type=int, default=2000, help="hosts of the generated estate")
    ap.add_argument("--minions", type=int,
                    help="distinct minions of the storm (default 500, at most --hosts)")
    ap.add_argument("--concurrent", type=int, default=32, help="inventories at a time")
    ap.add_argument("--runs", type=int, default=30, help="inventories timed alone")
    ap.add_argument("--vault-concurrency", type=int,
                    help="vaultConcurrency of every daemon (default: the daemon's own)")
    ap.add_argument("--only", action="append", choices=PHASES,
                    help="run only this phase (may be given more than once)")
    a = ap.parse_args()
    if not 8 <= a.hosts <= 4000:
        ap.error("--hosts must be 8..4000 (four sites of at most 1,000 hosts)")
    if a.minions is None:
        a.minions = min(500, a.hosts)
    if not 1 <= a.minions <= a.hosts:
        ap.error("--minions must be 1..--hosts")
    if a.concurrent < 1 or a.runs < 1 or a.latency_ms < 0:
        ap.error("--concurrent and --runs must be positive, --latency-ms not negative")
    if a.vault_concurrency is not None and not 1 <= a.vault_concurrency <= 64:
        ap.error("--vault-concurrency must be 1..64")
    phases = set(a.only or PHASES)
    for prog in ("pillarwell", "pillarwell-sim"):
        if not os.access(os.path.join(a.bin, prog), os.X_OK):
            sys.exit("storm_bench: %s not found in %s (build it, or give --bin)" % (prog, a.bin))

    # A SIGTERM ends the run through the same clean-up as Ctrl-C: every daemon and
    # simulator is stopped by the World that started it.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("storm_bench: terminated"))
    wdir = tempfile.mkdtemp(prefix="pw-storm-")
    try:
        world = os.path.join(wdir, "world.json")
        names = ib.estate_world(world, a.hosts)
        step = max(1, len(names) // a.minions)
        ids = names[::step][:a.minions]  # spread over sites, roles and tenants
        results = {}
        labels = ["old", "new"] + (["ttl0"] if phases & {"single", "storm"} else [])
        for label in labels:
            print("storm_bench: %s ..." % label, file=sys.stderr, flush=True)
            results[label] = run_config(label, a, world, ids, len(names), phases)
        report(a, results, len(names), ids, phases)
    except Exception as e:  # noqa: BLE001 (one clear line; the daemons are stopped above)
        sys.exit("storm_bench: %s: %s" % (type(e).__name__, e))
    finally:
        shutil.rmtree(wdir, ignore_errors=True)


if __name__ == "__main__":
    main()
