#!/usr/bin/python3
"""Pillar-refresh storm: warm inventories of many distinct minions of a generated estate,
asked `--concurrent` at a time, as a Salt master refreshing its minions' pillars does. Every
backend request has an injected latency L (default 5 ms).

Runs the same storm against two daemons side by side, each on its own simulators holding
the same estate:
  * new: the settings as shipped (shared-object window at its default);
  * old: `shared_object_ttl` 0, every shared object asked for again.
and prints for each: backend requests per inventory (all, NetBox, Vault), daemon CPU per
inventory and throughput, then the ratios new / old.

Usage: bench/storm/storm_bench.py [--bin build/release/bin] [--latency-ms 5]
                                  [--hosts 2000] [--minions 500] [--concurrent 32]
"""
import argparse
import os
import shutil
import sys
import tempfile
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))
sys.path.insert(0, os.path.join(ROOT, "bench", "inventory"))
import inventory_bench as ib  # noqa: E402


def ttl_zero(conf):
    assert "</data>" in conf
    return conf.replace("</data>", "<sharedObjectTtl>0</sharedObjectTtl></data>", 1)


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
        raise SystemExit("%d inventories failed, e.g. %s" % (len(errors), errors[0]))
    return time.time() - start


def measure(w, ids, width):
    storm(w, ids, 16)  # first use: certificates issued, secrets completed
    storm(w, ids, width)  # connection pools at their steady size
    w.settle()
    n0, c0 = w.log_size(), w.cpu()
    wall = storm(w, ids, width)
    cpu = w.cpu() - c0
    entries = w.log_since(n0)
    n = len(ids)
    return {
        "all": len(entries) / n,
        "netbox": sum(1 for e in entries if e["service"] == "netbox") / n,
        "vault": sum(1 for e in entries if e["service"] == "vault") / n,
        "cpu_ms": cpu * 1e3 / n,
        "per_s": n / wall,
        "rss_mb": w.rss() / 1e6,
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(ROOT, "build/release/bin"))
    ap.add_argument("--latency-ms", type=int, default=5)
    ap.add_argument("--hosts", type=int, default=2000)
    ap.add_argument("--minions", type=int, default=500)
    ap.add_argument("--concurrent", type=int, default=32)
    a = ap.parse_args()
    wdir = tempfile.mkdtemp(prefix="pw-storm-")
    try:
        world = os.path.join(wdir, "world.json")
        names = ib.estate_world(world, a.hosts)
        step = max(1, len(names) // a.minions)
        ids = names[::step][:a.minions]  # spread over sites, roles and tenants
        results = {}
        for label, edit in (("old", ttl_zero), ("new", None)):
            w = ib.World(a.bin, a.latency_ms, world, conf_edit=edit)
            try:
                results[label] = measure(w, ids, a.concurrent)
            finally:
                w.close()
        print("storm: %d warm minions of a %d-host estate, %d at a time, L = %d ms" %
              (len(ids), a.hosts, a.concurrent, a.latency_ms))
        rows = [("backend requests per inventory", "all", "%.1f"),
                ("  NetBox", "netbox", "%.2f"), ("  Vault", "vault", "%.1f"),
                ("daemon CPU per inventory (ms)", "cpu_ms", "%.2f"),
                ("inventories per second", "per_s", "%.0f"),
                ("daemon peak RSS (MB)", "rss_mb", "%.0f")]
        print("  %-32s %10s %10s %9s" % ("", "old", "new", "new/old"))
        for title, key, fmt in rows:
            old, new = results["old"][key], results["new"][key]
            print("  %-32s %10s %10s %8.2fx" % (title, fmt % old, fmt % new,
                                                 new / old if old else float("nan")))
    finally:
        shutil.rmtree(wdir, ignore_errors=True)


if __name__ == "__main__":
    main()
