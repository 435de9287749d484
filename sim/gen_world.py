#!/usr/bin/python3
"""Generates large simulator worlds for benchmarks.

    /usr/bin/python3 sim/gen_world.py --devices 2000 --vms 4000 --sites 8 -o /tmp/big.json

Hosts are named <role><n>.<site>.<domain>; every site is a Vault realm with its own PKI
engine. IPv4 addresses come from the benchmarking range 198.18.0.0/15 (one /22 per site)
and IPv6 addresses from 2001:db8::/32. The output is deterministic for a given --seed.
"""

import argparse
import ipaddress
import json
import random
import sys

ROLES = ["web", "web.frontend", "web.backend", "db", "db.pg", "db.redis", "dns",
         "monitoring", "monitoring.agent", "mail", "mail.relay", "ci", "ci.runner"]
LEAF_ROLES = ["web.frontend", "web.backend", "db.pg", "db.redis", "dns", "monitoring.agent",
              "mail.relay", "ci.runner"]
PREFIX_FIELDS = ["bootp_enable", "routedness", "gendhcp", "gennat", "genrdns", "gw", "gw_nat",
                 "bootp_file", "bootp_server", "dynpool", "dns_override"]


def custom_fields():
    dev_vm = ["dcim.device", "virtualization.virtualmachine"]
    cfs = [
        {"name": "salt_roles", "label": "Salt roles", "type": "multiselect",
         "object_types": dev_vm, "choices": ROLES},
        {"name": "salt_master", "type": "text", "object_types": dev_vm},
        {"name": "salt_enable_ssh", "type": "boolean", "object_types": dev_vm},
        {"name": "access_ad_domain", "type": "text", "object_types": dev_vm},
        {"name": "access_ad_ou", "type": "text", "object_types": dev_vm},
        {"name": "dns_servers", "type": "text", "object_types": ["dcim.site"]},
    ]
    for f in PREFIX_FIELDS:
        kind = "boolean" if f in ("bootp_enable", "gendhcp", "gennat", "genrdns") else "text"
        cfs.append({"name": f, "type": kind, "object_types": ["ipam.prefix"]})
    return cfs


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--devices", type=int, default=1000)
    ap.add_argument("--vms", type=int, default=2000)
    ap.add_argument("--sites", type=int, default=4)
    ap.add_argument("--tenants", type=int, default=10)
    ap.add_argument("--domain", default="example.com")
    ap.add_argument("--netbox-version", default="4.1.11")
    ap.add_argument("--licensed", type=float, default=0.3, help="share of hosts with licenses")
    ap.add_argument("--known", type=float, default=0.5,
                    help="share of hosts that already have a Vault minion secret")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("-o", "--output", default="-")
    a = ap.parse_args()
    if a.sites < 1 or a.sites > 128:
        sys.exit("--sites must be 1..128")
    per_site = -(-(a.devices + a.vms) // a.sites)
    if per_site > 1000:
        sys.exit("too many hosts per site (at most 1000); add sites")
    rnd = random.Random(a.seed)

    sites, prefixes, clusters, pki = [], [], [], {}
    v4 = ipaddress.ip_network("198.18.0.0/15")
    v4_blocks = list(v4.subnets(new_prefix=22))
    for i in range(a.sites):
        slug = "dc%d" % (i + 1)
        sites.append({"name": "DC%d" % (i + 1), "slug": slug,
                      "region": "region-%d" % (i % 2 + 1),
                      "group": "production",
                      "custom_fields": {"dns_servers": "192.0.2.53, 198.51.100.53"}})
        cf = {"genrdns": True}
        if i % 2:
            cf.update({"gennat": True, "gendhcp": True})
        prefixes.append({"prefix": str(v4_blocks[i]), "site": slug, "custom_fields": cf})
        prefixes.append({"prefix": "2001:db8:%x::/64" % (i + 1), "site": slug})
        clusters.append({"name": "%s-cluster" % slug, "type": "vsphere", "site": slug})
        pki["pki_" + slug] = {"common_name": slug.upper(), "roles": [
            {"name": "server", "ttl": "720h", "ou": ["server", slug], "organization": ["Example Corp"]}]}
    pki["pki_misc"] = {"common_name": "Misc", "roles": [{"name": "server", "ttl": "720h", "ou": ["server", "misc"]}]}
    tenants = [{"name": "Tenant %d" % i, "slug": "tenant-%d" % i,
                "group": "customers" if i % 3 else "internal"} for i in range(1, a.tenants + 1)]

    host_no = [0] * a.sites
    secrets, licenses = {}, []

    def host(kind, n):
        s = n % a.sites
        host_no[s] += 1
        slug = sites[s]["slug"]
        role = rnd.choice(LEAF_ROLES)
        name = "%s%04d.%s.%s" % (role.split(".")[-1], n + 1, slug, a.domain)
        hosts = list(v4_blocks[s].hosts())
        ip4 = "%s/22" % hosts[host_no[s] + 9]
        ip6 = "2001:db8:%x::%x/64" % (s + 1, host_no[s] + 9)
        roles = sorted({role, rnd.choice(LEAF_ROLES)}) if rnd.random() < 0.3 else [role]
        obj = {"name": name, "tenant": rnd.choice(tenants)["slug"],
               "custom_fields": {"salt_roles": roles, "salt_master": "master-" + slug},
               "interfaces": [{"name": "eth0" if kind == "vm" else "eno1",
                               "addresses": [ip4, ip6]}],
               "primary_ip4": ip4, "primary_ip6": ip6}
        if kind == "vm":
            obj.update({"cluster": "%s-cluster" % slug, "role": "server", "vcpus": rnd.choice([1, 2, 4]),
                        "memory": rnd.choice([2048, 4096, 8192]), "disk": 40})
        else:
            obj.update({"device_type": "r650", "role": "server", "site": slug,
                        "serial": "SN%06d" % n})
        if rnd.random() < a.known:
            secrets["minion/%s/%s" % (slug, name)] = {
                "created_by_Pillarwell": "2024-01-01 00:00:00 +0000 UTC",
                "root_password": "".join(rnd.choice("abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789")
                                         for _ in range(16))}
        if rnd.random() < a.licensed:
            licenses.append({"name": "Agent %s" % role, "license_name": name,
                             "product_key": "KEY-%06d" % n, "seats": 1, "free_seats": 0,
                             "purchase_date": "2024-0%d-1%d" % (rnd.randint(1, 9), rnd.randint(0, 9)),
                             "manufacturer": "Vendor %d" % (n % 5),
                             "created_at": "2024-01-01 00:00:00"})
        return obj

    devices = [host("device", i) for i in range(a.devices)]
    vms = [host("vm", a.devices + i) for i in range(a.vms)]
    for role in LEAF_ROLES:
        secrets["services/" + role] = {"role": role, "port": 8000 + LEAF_ROLES.index(role)}

    world = {
        "pillarwell": {"mount_point": "saltstack", "domain_suffix": a.domain, "fallback_realm": "misc"},
        "netbox": {
            "version": a.netbox_version,
            "token": "%040x" % rnd.getrandbits(160),
            "custom_fields": custom_fields(),
            "regions": [{"name": "Region 1", "slug": "region-1"}, {"name": "Region 2", "slug": "region-2"}],
            "site_groups": [{"name": "Production", "slug": "production"}],
            "tenant_groups": [{"name": "Customers", "slug": "customers"},
                              {"name": "Internal", "slug": "internal"}],
            "tenants": tenants,
            "sites": sites,
            "manufacturers": [{"name": "Dell", "slug": "dell"}],
            "device_types": [{"model": "PowerEdge R650", "slug": "r650", "manufacturer": "dell"}],
            "device_roles": [{"name": "Server", "slug": "server"}],
            "cluster_types": [{"name": "VMware vSphere", "slug": "vsphere"}],
            "clusters": clusters,
            "prefixes": prefixes,
            "devices": devices,
            "virtual_machines": vms,
        },
        "vault": {
            "approle": {"mount": "approle", "roles": [{
                "name": "pillarwell",
                "role_id": "%08x-%04x-4%03x-8%03x-%012x" % (rnd.getrandbits(32), rnd.getrandbits(16),
                                                            rnd.getrandbits(12), rnd.getrandbits(12),
                                                            rnd.getrandbits(48)),
                "secret_id": "%08x-%04x-4%03x-9%03x-%012x" % (rnd.getrandbits(32), rnd.getrandbits(16),
                                                              rnd.getrandbits(12), rnd.getrandbits(12),
                                                              rnd.getrandbits(48)),
                "token_ttl": "1h", "token_max_ttl": "24h", "token_policies": ["pillarwell"]}]},
            "kv": {"saltstack": {"version": 2, "secrets": secrets},
                   "shared_services": {"version": 2, "secrets": {}}},
            "pki": pki,
        },
        "licenses": {"token": "%032x" % rnd.getrandbits(128), "rows": licenses},
    }
    out = sys.stdout if a.output == "-" else open(a.output, "w")
    json.dump(world, out, separators=(",", ":"))
    out.write("\n")


if __name__ == "__main__":
    main()
