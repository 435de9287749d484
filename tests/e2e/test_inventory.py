"""End-to-end tests of the inventory and roster commands: the real daemon on the simulators.

Expected values are read from the simulators (their Vault, NetBox and license data), never
from an earlier answer of the daemon.
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

import pytest

from test_service import (BIN, ROOT, log_text, query, requests_log, sim_world,  # noqa: F401
                          start_daemon, wait_for, world)


def sim_get(w, path):
    url = w["info"]["admin"]["url"].rstrip("/") + path
    return json.loads(urllib.request.urlopen(url, timeout=5).read())


def admin_post(w, path, body):
    url = w["info"]["admin"]["url"].rstrip("/") + path
    req = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST")
    urllib.request.urlopen(req, timeout=5).read()


def kv(w, path, mount="saltstack"):
    """The latest data of a KV secret in the simulated Vault (None when absent)."""
    return sim_get(w, "/_sim/vault/kv/%s/%s" % (mount, urllib.request.quote(path)))["data"]


def netbox(w, path):
    nb = w["info"]["netbox"]
    req = urllib.request.Request(nb["url"].rstrip("/") + "/api/" + path,
                                 headers={"Authorization": "Token " + nb["token"],
                                          "Accept": "application/json"})
    return json.loads(urllib.request.urlopen(req, timeout=5).read())


def licenses(w, name):
    lic = w["info"]["licenses"]
    req = urllib.request.Request(lic["url"].rstrip("/") + "/api/v1/licenses?license_name=" + name,
                                 headers={"Authorization": "Bearer " + lic["token"],
                                          "Accept": "application/json"})
    return json.loads(urllib.request.urlopen(req, timeout=5).read())["rows"]


def inventory(w, mid):
    rc, out, err = query(w, "inventory", "ptrn=" + mid)
    assert rc == 0, err
    return json.loads(out)


def without_pfx(doc):
    doc = json.loads(json.dumps(doc))
    if doc["vault"].get("cert"):
        doc["vault"]["cert"].pop("pfx_bundle")
    return doc


@pytest.fixture
def daemon(world):
    p = start_daemon(world)
    assert wait_for(lambda: os.path.exists(world["sock"])), log_text(world)
    yield p
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
        assert p.wait(timeout=30) == 0, log_text(world)


def test_inventory_of_a_device_joins_all_three_sources(world, daemon):
    mid = "db01.dc1.example.com"
    doc = inventory(world, mid)
    assert list(doc) == ["ID", "netbox", "vault", "licensing", "is_virtual"]
    assert doc["ID"] == mid and doc["is_virtual"] is False
    device = netbox(world, "dcim/devices/?name=" + mid)["results"][0]
    assert doc["netbox"]["id"] == device["id"] and doc["netbox"]["name"] == mid

    v = doc["vault"]
    stored = kv(world, "minion/dc1/" + mid)
    assert v["mid"] == mid
    assert v["root_password"] == stored["root_password"]
    assert v["minion_key"]["private"] == stored["minion_key"]
    assert v["cert"]["serial"] == stored["x509_serial"] and v["cert"]["key"] == stored["x509_key"]
    assert v["mon_password"] == kv(world, "monitoring/dc1/" + mid, "shared_services")["nsca_ng_psk"]
    assert v["mon_realm_password"] == kv(world, "monitoring/dc1", "shared_services")["nsca_ng_psk"]
    assert v["mon_realm"] == "dc1"
    # The role password configured for db.pg was already stored: taken, not generated.
    assert v["role_pillars"]["db.pg"]["db_admin_pass"] == stored["db_admin_pass"]
    assert v["other_values"] == {k: stored[k] for k in ("backup_window", "created_by_Pillarwell")}
    # Tenant "Acme Corp" of group "Customers": the group's override of db.pg wins over the
    # default, whole; the role password is merged over it.
    assert v["cluster_pillars"]["db.pg"] == kv(world, "common/tenant_group_services/Customers/db.pg")
    assert v["merged_pillars"]["db.pg"]["db_admin_pass"] == stored["db_admin_pass"]
    assert v["tenant_grp_pillars"] == {"": kv(world, "common/tenant_groups/Customers"),
                                       "sla": kv(world, "common/tenant_groups/Customers/sla")}
    assert v["tenant_pillars"] == {
        "": kv(world, "common/tenants/Customers/Acme Corp"),
        "backup/s3": kv(world, "common/tenants/Customers/Acme Corp/backup/s3")}
    rows = licenses(world, mid)
    assert doc["licensing"]["mid"] == mid
    assert set(doc["licensing"]["licenses"]) == {r["name"] for r in rows}


def test_inventory_of_vms_with_overrides_and_shared_secrets(world, daemon):
    web01 = inventory(world, "web01.dc1.example.com")
    assert web01["is_virtual"] is True
    vm = netbox(world, "virtualization/virtual-machines/?name=web01.dc1.example.com")["results"][0]
    assert web01["netbox"]["id"] == vm["id"]
    # A minion override beats everything.
    assert web01["vault"]["cluster_pillars"]["web.frontend"] == kv(
        world, "minion_services/dc1/web01.dc1.example.com/web.frontend")
    # A tenant override replaces the default whole.
    web02 = inventory(world, "web02.dc1.example.com")
    assert web02["vault"]["cluster_pillars"]["web.frontend"] == kv(
        world, "common/tenant_services/Customers/Acme Corp/web.frontend")
    # app01 (tenant Globex of group Customers) shares keys of db.pg's cluster secret, as the
    # tenant group overrides it.
    app = inventory(world, "app01.dc2.example.com")
    group_db = kv(world, "common/tenant_group_services/Customers/db.pg")
    assert app["vault"]["shared_pillars"] == {
        "web.backend": {"db.pg": {"db_user": group_db["db_user"], "db_pass": group_db["db_pass"]}}}
    assert app["licensing"] is None or app["licensing"]["licenses"]


def test_new_minion_is_created_once_and_then_stable(world, daemon):
    mid = "build01.dc1.example.com"
    path = "minion/dc1/" + mid
    assert kv(world, path) is None
    first = inventory(world, mid)
    stored = kv(world, path)
    assert first["vault"]["root_password"] == stored["root_password"]
    assert first["vault"]["minion_key"]["private"] == stored["minion_key"]
    assert first["vault"]["cert"]["serial"] == stored["x509_serial"]
    before = len(requests_log(world))
    second = inventory(world, mid)
    assert without_pfx(second) == without_pfx(first)
    writes = [r for r in requests_log(world)[before:] if r["method"] in ("PUT", "PATCH", "POST")]
    assert writes == []
    # A role password is generated and stored for a minion whose role has one configured.
    db02 = inventory(world, "db02.dc2.example.com")
    generated = db02["vault"]["role_pillars"]["db.pg"]["db_admin_pass"]
    assert len(generated) == 20 and generated.isalnum()
    assert kv(world, "minion/dc2/db02.dc2.example.com")["db_admin_pass"] == generated


def test_minion_netbox_lacks_gets_an_error_and_no_secret(world, daemon):
    rc, out, err = query(world, "inventory", "ptrn=ghost.dc1.example.com")
    assert rc == 1 and "no minion(s) matched the search parameters" in err
    rc, _, err = query(world, "inventory")
    assert rc == 1
    assert kv(world, "minion/dc1/ghost.dc1.example.com") is None
    assert not [r for r in requests_log(world) if "ghost" in r["path"] and r["method"] != "GET"]
    assert not [r for r in requests_log(world) if r["path"].endswith("/issue/server")]
    assert "server.listenerTypes.BaseServer.CmdInv: Received error when fetching Inventory" in \
        log_text(world)


def test_host_gone_from_netbox_gets_nothing_new_in_vault(world, daemon):
    # A host removed from NetBox keeps its secret, which lacks every generated value (as a
    # secret of an older release or one an operator trimmed would): asking for it answers
    # "no minion" and writes nothing - no key, no password, no certificate.
    path = "minion/dc1/gone01.dc1.example.com"
    url = world["info"]["admin"]["url"].rstrip("/") + "/_sim/vault/kv/saltstack/" + path
    body = {"created_by_Pillarwell": "2024-01-01 00:00:00 +0000 UTC"}
    urllib.request.urlopen(urllib.request.Request(url, data=json.dumps(body).encode(),
                                                  method="PUT"), timeout=5).read()
    before = len(requests_log(world))
    rc, _, err = query(world, "inventory", "ptrn=gone01.dc1.example.com")
    assert rc == 1 and "no minion(s) matched the search parameters" in err
    writes = [r for r in requests_log(world)[before:] if r["method"] in ("PUT", "PATCH", "POST")]
    assert writes == []
    assert kv(world, path) == body


def test_concurrent_first_requests_answer_what_vault_stores(world, daemon):
    mid = "hv01.dc1.example.com"
    procs = [subprocess.Popen([os.path.join(BIN, "pillarwell-query"), "--socket", world["sock"],
                               "inventory", "ptrn=" + mid],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for _ in range(12)]
    docs = []
    for p in procs:
        out, err = p.communicate(timeout=120)
        assert p.returncode == 0, err
        docs.append(json.loads(out)["vault"])
    stored = kv(world, "minion/dc1/" + mid)
    for v in docs:
        assert v["root_password"] == stored["root_password"]
        assert v["minion_key"]["private"] == stored["minion_key"]
        assert v["cert"]["serial"] == stored["x509_serial"]
    issued = [r for r in requests_log(world) if r["path"] == "/v1/pki_dc1/issue/server"]
    assert len(issued) == 1


def test_rosters_for_each_method(world, daemon):
    def roster(*args):
        rc, out, err = query(world, "roster", *args)
        assert rc == 0, err
        return json.loads(out)

    web01 = roster("ptrn=web01.dc1.example.com")
    stored = kv(world, "minion/dc1/web01.dc1.example.com")
    assert list(web01) == ["web01.dc1.example.com"]
    entry = web01["web01.dc1.example.com"]
    assert entry["host"] == "192.0.2.101" and entry["passwd"] == stored["root_password"]
    assert list(entry)[0] == "host"

    start = len(requests_log(world))
    globbed = roster("ptrn=web*", "method=GLOB")
    assert sorted(globbed) == ["web01.dc1.example.com", "web02.dc1.example.com"]
    # A wide roster reads the hosts and their addresses, nothing it does not answer with.
    seen = [r["path"] for r in requests_log(world)[start:] if r["service"] == "netbox"]
    assert any("/ipam/ip-addresses/" in p for p in seen), seen
    unused = ("/ipam/prefixes/", "/dcim/sites/", "/dcim/regions/", "/dcim/site-groups/",
              "/tenancy/")
    assert not [p for p in seen if any(u in p for u in unused)], seen
    # NetBox custom fields of web02 and app01 set the SSH user, port and sudo user.
    assert globbed["web02.dc1.example.com"]["user"] == "salt"
    app = roster("ptrn=^app0", "method=regex")["app01.dc2.example.com"]
    assert app["host"] == "198.51.100.101" and app["port"] == 2222
    assert app["sudo_user"] == "deploy" and app["sudo"] is True and app["tty"] is True
    # No address at all: the host is the name.
    build = roster("ptrn=build01.dc1.example.com", "method=literal")["build01.dc1.example.com"]
    assert build["host"] == "build01.dc1.example.com"

    assert roster("ptrn=nothing*", "method=glob") is None
    assert roster("ptrn=web*", "method=bogus") is None
    rc, _, err = query(world, "roster", "ptrn=ghost.dc1.example.com")
    assert rc == 1 and "error" in err


def test_reload_retires_old_sources_after_requests_in_flight(world, daemon):
    # Slow Vault: an inventory takes several round trips of 250 ms each.
    admin_post(world, "/_sim/latency", {"service": "vault", "ms": 250})
    p = subprocess.Popen([os.path.join(BIN, "pillarwell-query"), "--socket", world["sock"],
                          "inventory", "ptrn=web02.dc1.example.com"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(0.6)
    daemon.send_signal(signal.SIGHUP)
    out, err = p.communicate(timeout=120)
    assert p.returncode == 0, err
    assert json.loads(out)["vault"]["root_password"]
    assert wait_for(lambda: "The replaced data sources were stopped." in log_text(world), 60)
    text = log_text(world)
    assert text.index("New data sources and roster settings are in service") < \
        text.index("The replaced data sources were stopped.")
    admin_post(world, "/_sim/latency", {"service": "vault", "ms": 0})
    rc, _, err = query(world, "inventory", "ptrn=web02.dc1.example.com")
    assert rc == 0, err


def test_concurrent_inventories_of_one_minion_share_one_lookup(world, daemon):
    """Salt asks for the same minion from several workers at once: one backend lookup
    answers them all, and every caller gets the same (stored) secrets."""
    mid = "web02.dc1.example.com"
    inventory(world, mid)  # the secret exists; now a warm lookup is what is shared
    before = len(requests_log(world))
    # Slow NetBox keeps the first lookup in flight while the others arrive.
    admin_post(world, "/_sim/latency", {"service": "netbox", "ms": 300})
    try:
        procs = [subprocess.Popen([os.path.join(BIN, "pillarwell-query"), "--socket",
                                   world["sock"], "inventory", "ptrn=" + mid],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                 for _ in range(4)]
        outs = [p.communicate(timeout=120) for p in procs]
    finally:
        admin_post(world, "/_sim/latency", {"service": "netbox", "ms": 0})
    assert all(p.returncode == 0 for p in procs), [e for _, e in outs]
    docs = [json.loads(o) for o, _ in outs]
    assert all(d["vault"]["root_password"] == kv(world, "minion/dc1/" + mid)["root_password"]
               for d in docs)
    assert all(without_pfx(d) == without_pfx(docs[0]) for d in docs)
    lookups = [r for r in requests_log(world)[before:]
               if r["path"].endswith("/virtualization/virtual-machines/") and
               "web02" in r.get("query", "")]
    assert len(lookups) == 1


def demo_world_with(edit):
    """Runs the simulators on the demo world as `edit` (a function of its JSON) changed it."""
    with open(os.path.join(ROOT, "sim/worlds/demo.json")) as f:
        w = json.load(f)
    edit(w)
    d = tempfile.mkdtemp(prefix="pw-world-", dir="/tmp")
    path = os.path.join(d, "world.json")
    with open(path, "w") as f:
        json.dump(w, f)
    yield from sim_world(path)


@pytest.fixture
def dup_world():
    """The demo world with a device that has the name of a virtual machine."""
    def edit(w):
        dev = next(d for d in w["netbox"]["devices"] if d["name"] == "hv01.dc1.example.com")
        twin = json.loads(json.dumps(dev))
        twin["name"] = "dns01.dc1.example.com"
        twin.pop("id", None)
        twin.pop("serial", None)
        for iface in twin.get("interfaces", []):
            iface["addresses"] = []
        twin.pop("primary_ip4", None)
        twin.pop("primary_ip6", None)
        w["netbox"]["devices"].append(twin)
    yield from demo_world_with(edit)


def test_a_name_that_is_both_vm_and_device_is_the_vm(dup_world):
    p = start_daemon(dup_world)
    try:
        assert wait_for(lambda: os.path.exists(dup_world["sock"])), log_text(dup_world)
        doc = inventory(dup_world, "dns01.dc1.example.com")
        assert doc["is_virtual"] is True
        vm = netbox(dup_world, "virtualization/virtual-machines/?name=dns01.dc1.example.com")
        assert doc["netbox"]["id"] == vm["results"][0]["id"]
        # The device lookup is not made once the VM was found.
        assert not [r for r in requests_log(dup_world)
                    if r["path"].endswith("/dcim/devices/") and "dns01" in r.get("query", "")]
    finally:
        p.send_signal(signal.SIGTERM)
        assert p.wait(timeout=30) == 0


def with_shared_object_ttl(w, ttl):
    """A copy of the world's configuration with the shared-object window set."""
    text = open(w["conf"]).read()
    assert "</data>" in text
    path = os.path.join(w["dir"], "pw-ttl-%s.xml" % ttl)
    with open(path, "w") as f:
        f.write(text.replace("</data>", "<sharedObjectTtl>%s</sharedObjectTtl></data>" % ttl, 1))
    os.chmod(path, 0o600)
    return path


def site_reads(w, since):
    return [r for r in requests_log(w)[since:]
            if r["service"] == "netbox" and "/dcim/sites/" in r["path"]]


@pytest.mark.parametrize("ttl", ["0", None])
def test_shared_objects_within_the_window_and_after_a_reload(world, ttl):
    """Two minions of one site: within the window (default) the second inventory takes the
    site from the first one's answer; with the window off every inventory reads it. A reload
    starts with an empty window. The answers are the same either way."""
    conf = with_shared_object_ttl(world, ttl) if ttl is not None else world["conf"]
    p = start_daemon(world, conf=conf)
    try:
        assert wait_for(lambda: os.path.exists(world["sock"])), log_text(world)
        first, second = "db01.dc1.example.com", "web01.dc1.example.com"
        inventory(world, first)  # secrets exist from here on
        inventory(world, second)

        def reload():
            n = log_text(world).count("New data sources and roster settings are in service")
            p.send_signal(signal.SIGHUP)
            assert wait_for(lambda: log_text(world).count(
                "New data sources and roster settings are in service") > n), log_text(world)

        reload()  # an empty window
        start = len(requests_log(world))
        a = inventory(world, first)
        one = len(site_reads(world, start))
        assert one >= 1
        b = inventory(world, second)
        both = len(site_reads(world, start))
        assert both == (2 * one if ttl == "0" else one), requests_log(world)[start:]
        # Vault: the realm listing and the default cluster secrets are shared, each minion's
        # own secret is read for each request.
        seen = requests_log(world)[start:]
        listings = [r for r in seen if r["method"] == "LIST" and
                    r["path"].rstrip("/").endswith("/saltstack/metadata/minion")]
        assert len(listings) == (2 if ttl == "0" else 1), seen
        own = [r for r in seen if r["method"] == "GET" and "/data/minion/dc1/" in r["path"]]
        assert len(own) == 2, seen
        # The realm's monitoring key is shared too; each minion's own one is not.
        realm_key = [r for r in seen if r["method"] == "GET" and
                     r["path"] == "/v1/shared_services/data/monitoring/dc1"]
        assert len(realm_key) == (2 if ttl == "0" else 1), seen
        own_keys = [r for r in seen if r["method"] == "GET" and
                    r["path"].startswith("/v1/shared_services/data/monitoring/dc1/")]
        assert len(own_keys) == 2, seen
        assert a["netbox"]["site"] == b["netbox"]["site"]
        reload()
        start = len(requests_log(world))
        assert without_pfx(inventory(world, first)) == without_pfx(a)
        assert len(site_reads(world, start)) == one
    finally:
        p.send_signal(signal.SIGTERM)
        assert p.wait(timeout=30) == 0, log_text(world)


def override_requests(w, since):
    return [r for r in requests_log(w)[since:]
            if r["service"] == "vault" and "/minion_services/" in r["path"]]


def test_minion_overrides_are_listed_once_and_only_those_read(world, daemon):
    """One LIST says which role overrides a minion has and only those are read; a policy
    that refuses the listing gets today's reads of every role (remembered for the window).
    The answer is the same either way."""
    mid = "web01.dc1.example.com"
    inventory(world, mid)
    start = len(requests_log(world))
    doc = inventory(world, mid)
    assert doc["vault"]["cluster_pillars"]["web.frontend"] == kv(
        world, "minion_services/dc1/%s/web.frontend" % mid)
    seen = override_requests(world, start)
    assert [r["method"] for r in seen].count("LIST") == 1, seen
    reads = [r for r in seen if r["method"] == "GET"]
    assert len(reads) == 1 and reads[0]["path"].endswith("/%s/web.frontend" % mid), seen

    # Listing refused: every role's override is read, the refusal is remembered.
    admin_post(world, "/_sim/fail", {"service": "vault", "method": "LIST",
                                     "path_prefix": "/v1/saltstack/metadata/minion_services",
                                     "status": 403})
    try:
        start = len(requests_log(world))
        refused = inventory(world, mid)
        again = inventory(world, mid)
    finally:
        urllib.request.urlopen(urllib.request.Request(
            world["info"]["admin"]["url"].rstrip("/") + "/_sim/fail", method="DELETE"),
            timeout=5).read()
    assert without_pfx(refused) == without_pfx(doc) == without_pfx(again)
    seen = override_requests(world, start)
    assert [r["method"] for r in seen].count("LIST") == 1, seen
    vm = netbox(world, "virtualization/virtual-machines/?name=" + mid)["results"][0]
    roles = vm["custom_fields"]["salt_roles"]
    assert len(roles) >= 2
    paths = [r["path"] for r in seen if r["method"] == "GET"]
    read = {p.rsplit("/", 1)[1] for p in paths}
    assert set(roles) <= read and len(paths) == 2 * len(read), seen


def test_cluster_secrets_are_listed_once_per_folder_and_only_those_read(world):
    """Window off, so every request shows: an inventory lists each folder of cluster secrets
    (default, tenant group, tenant) once and reads only the roles' secrets listed there; a
    policy that refuses those listings gets every role's read there. The same answers."""
    p = start_daemon(world, conf=with_shared_object_ttl(world, "0"))
    stored = json.load(open(world["world"]))["vault"]["kv"]["saltstack"]["secrets"]
    folders = ["services", "common/tenant_group_services/Customers",
               "common/tenant_services/Customers/Acme Corp"]

    def asked(start):
        """(folder -> LISTs of it, folder -> role names read in it) since `start`."""
        seen = [dict(r, path=urllib.parse.unquote(r["path"])) for r in requests_log(world)[start:]
                if r["service"] == "vault"]
        lists = {f: sum(1 for r in seen if r["method"] == "LIST" and
                        r["path"].rstrip("/") == "/v1/saltstack/metadata/" + f) for f in folders}
        reads = {f: sorted(r["path"].rsplit("/", 1)[1] for r in seen if r["method"] == "GET" and
                           r["path"].startswith("/v1/saltstack/data/%s/" % f)) for f in folders}
        return lists, reads

    try:
        assert wait_for(lambda: os.path.exists(world["sock"])), log_text(world)
        docs = {}
        for mid in ("db01.dc1.example.com", "web01.dc1.example.com"):
            inventory(world, mid)  # the secret is filled
            start = len(requests_log(world))
            docs[mid] = inventory(world, mid)
            roles = set(docs[mid]["netbox"]["roles"])
            lists, reads = asked(start)
            assert lists == {f: 1 for f in folders}, lists
            for f in folders:
                held = {k.rsplit("/", 1)[1] for k in stored if k.rsplit("/", 1)[0] == f}
                assert reads[f] == sorted(roles & held), (mid, f, reads[f])

        for f in folders:
            admin_post(world, "/_sim/fail", {"service": "vault", "method": "LIST", "status": 403,
                                             "path_prefix": "/v1/saltstack/metadata/" + f})
        try:
            for mid, doc in docs.items():
                start = len(requests_log(world))
                assert without_pfx(inventory(world, mid)) == without_pfx(doc)
                lists, reads = asked(start)
                roles = sorted(doc["netbox"]["roles"])
                assert reads == {f: roles for f in folders}, (mid, reads)
        finally:
            urllib.request.urlopen(urllib.request.Request(
                world["info"]["admin"]["url"].rstrip("/") + "/_sim/fail", method="DELETE"),
                timeout=5).read()
    finally:
        p.send_signal(signal.SIGTERM)
        assert p.wait(timeout=30) == 0, log_text(world)


@pytest.fixture
def fresh_vault_world():
    """The demo world on a Vault that holds no minion secret yet (no minion/ folder)."""
    def edit(w):
        secrets = w["vault"]["kv"]["saltstack"]["secrets"]
        for k in [k for k in secrets if k.startswith("minion/")]:
            del secrets[k]
    yield from demo_world_with(edit)


def test_first_minions_on_a_fresh_vault_go_to_the_fallback_realm(fresh_vault_world):
    w = fresh_vault_world
    fallback = w["info"]["pillarwell"]["fallback_realm"]
    p = start_daemon(w)
    try:
        assert wait_for(lambda: os.path.exists(w["sock"])), log_text(w)
        doc = inventory(w, "web01.dc1.example.com")
        stored = kv(w, "minion/%s/web01.dc1.example.com" % fallback)
        assert stored is not None and doc["vault"]["root_password"] == stored["root_password"]
        rc, out, err = query(w, "roster", "ptrn=db01.dc1.example.com")
        assert rc == 0, err
        assert kv(w, "minion/%s/db01.dc1.example.com" % fallback) is not None
    finally:
        p.send_signal(signal.SIGTERM)
        assert p.wait(timeout=30) == 0


@pytest.fixture
def no_realm_key_world():
    """The demo world without the realm-wide monitoring key of dc1."""
    yield from demo_world_with(
        lambda w: w["vault"]["kv"]["shared_services"]["secrets"].pop("monitoring/dc1"))


def test_a_realm_key_the_daemon_writes_is_read_back_within_the_window(no_realm_key_world):
    """The first inventory of the realm finds no realm-wide key and writes one; the next
    ones, within the window, take that key instead of the kept "not found"."""
    w = no_realm_key_world
    p = start_daemon(w)
    try:
        assert wait_for(lambda: os.path.exists(w["sock"])), log_text(w)
        docs = [inventory(w, mid) for mid in
                ("db01.dc1.example.com", "web01.dc1.example.com", "db01.dc1.example.com")]
        stored = kv(w, "monitoring/dc1", mount="shared_services")
        assert stored is not None
        # Compared without printing the keys.
        same = [d["vault"]["mon_realm_password"] == stored["nsca_ng_psk"] for d in docs]
        assert same == [True, True, True]
        writes = [r for r in requests_log(w) if r["method"] in ("PUT", "POST", "PATCH") and
                  r["path"] == "/v1/shared_services/data/monitoring/dc1"]
        assert len(writes) == 1, writes
    finally:
        p.send_signal(signal.SIGTERM)
        assert p.wait(timeout=30) == 0, log_text(w)


def generated_estate(devices, vms, edit):
    """The path of a generated world of `devices` devices and `vms` VMs over two sites, where
    every host has its secret, once `edit` (a function of the world's JSON) has changed it."""
    d = tempfile.mkdtemp(prefix="pw-world-", dir="/tmp")
    path = os.path.join(d, "world.json")
    subprocess.run([sys.executable, os.path.join(ROOT, "sim/gen_world.py"), "--devices",
                    str(devices), "--vms", str(vms), "--sites", "2", "--tenants", "2", "--known",
                    "1", "-o", path], check=True)
    with open(path) as f:
        w = json.load(f)
    edit(w)
    w["vault"]["root_token"] = "e2e-root-token-of-the-generated-estate"
    with open(path, "w") as f:
        json.dump(w, f)
    return path


@pytest.fixture
def roster_estate():
    """A generated estate of 24 hosts over two sites; three of them have no secret yet."""
    def drop_three(w):
        secrets = w["vault"]["kv"]["saltstack"]["secrets"]
        for k in sorted(k for k in secrets if k.startswith("minion/"))[:3]:
            del secrets[k]
    yield from sim_world(generated_estate(10, 14, drop_three))


def with_data_setting(w, element, value):
    """A copy of the world's configuration with one more setting in the data section."""
    text = open(w["conf"]).read()
    assert "</data>" in text
    path = os.path.join(w["dir"], "pw-%s-%s.xml" % (element, value))
    with open(path, "w") as f:
        f.write(text.replace("</data>", "<%s>%s</%s></data>" % (element, value, element), 1))
    os.chmod(path, 0o600)
    return path


def most_minions_at_once(entries, ids):
    """The most minions that had a request naming them (a path segment equal to the minion
    ID) in flight at the same instant, from the simulator's start and end times. A minion
    with two requests in flight counts once; an end at the same instant as a start comes
    first."""
    events = []
    for e in entries:
        named = set(e["path"].split("/")) & ids
        for mid in named:
            events.append((e["start"], 1, mid))
            events.append((e["end"], -1, mid))
    events.sort(key=lambda ev: (ev[0], ev[1]))  # RFC 3339 UTC, fixed width: text order
    open_by, most = {}, 0
    for _, step, mid in events:
        open_by[mid] = open_by.get(mid, 0) + step
        most = max(most, sum(1 for n in open_by.values() if n > 0))
    return most


@pytest.mark.parametrize("width", [1, 3])
def test_roster_reads_and_creates_at_most_vault_concurrency_minions_at_once(roster_estate,
                                                                             width):
    """`roster *` over the estate: Vault requests naming a minion (reads of the existing
    secrets, then the creation of the missing ones) are in flight for at most
    `vaultConcurrency` minions at once, and the entries are what NetBox and Vault hold."""
    w = roster_estate
    p = start_daemon(w, conf=with_data_setting(w, "vaultConcurrency", width))
    try:
        assert wait_for(lambda: os.path.exists(w["sock"])), log_text(w)
        hosts = {}
        for kind in ("dcim/devices", "virtualization/virtual-machines"):
            for item in netbox(w, kind + "/?limit=1000")["results"]:
                hosts[item["name"]] = item
        assert len(hosts) == 24
        ids = set(hosts)
        missing = {mid for mid in ids if kv(w, "minion/%s/%s" % (mid.split(".")[1], mid)) is None}
        assert len(missing) == 3
        # Long enough requests that reads sent together overlap on the simulator; NetBox
        # slow enough that the reads run while it populates the hosts (bounded all the same).
        admin_post(w, "/_sim/latency", {"service": "vault", "ms": 30})
        admin_post(w, "/_sim/latency", {"service": "netbox", "ms": 20})
        start = len(requests_log(w))
        rc, out, err = query(w, "roster", "ptrn=*", "method=glob")
        assert rc == 0, err
        roster = json.loads(out)
        seen = [r for r in requests_log(w)[start:] if r["service"] == "vault"]
        creations = [r for r in seen if r["method"] in ("POST", "PUT") and
                     set(r["path"].split("/")) & missing]
        assert creations, seen
        assert most_minions_at_once(seen, ids) <= width, seen
        # The bound is reached, not just kept by a daemon that does one minion at a time.
        assert most_minions_at_once(seen, ids) == width, seen

        assert set(roster) == ids
        with_password = 0
        for mid, entry in roster.items():
            assert entry["host"] == hosts[mid]["primary_ip4"]["address"].split("/")[0], mid
            stored = kv(w, "minion/%s/%s" % (mid.split(".")[1], mid))
            assert stored is not None, mid
            # Found secrets (read, not filled) and created ones alike: the stored password.
            same = entry.get("passwd") == stored.get("root_password")
            assert same, mid  # the values stay out of the report
            with_password += "root_password" in stored
        assert with_password > len(missing), "found secrets with a password are checked too"
    finally:
        p.send_signal(signal.SIGTERM)
        assert p.wait(timeout=30) == 0, log_text(w)


def secret_path(mid):
    return "minion/%s/%s" % (mid.split(".")[1], mid)


def estate_hosts(w):
    """NetBox's hosts of the world: name -> device or VM."""
    hosts = {}
    for kind in ("dcim/devices", "virtualization/virtual-machines"):
        for item in netbox(w, kind + "/?limit=1000")["results"]:
            hosts[item["name"]] = item
    return hosts


def minion_reads(entries, ids):
    """Vault reads of the secret of a minion of `ids`."""
    return [e for e in entries if e["service"] == "vault" and e["method"] == "GET" and
            set(e["path"].split("/")) & ids]


def population(entries):
    """NetBox requests that populate found hosts: interfaces, addresses, prefixes."""
    return [e for e in entries if e["service"] == "netbox" and
            any(k in e["path"] for k in ("/interfaces/", "/ip-addresses/", "/prefixes/"))]


def vault_writes(entries):
    return [e for e in entries if e["service"] == "vault" and e["method"] in ("POST", "PUT", "PATCH")]


def clear_faults(w):
    urllib.request.urlopen(urllib.request.Request(
        w["info"]["admin"]["url"].rstrip("/") + "/_sim/fail", method="DELETE"), timeout=5).read()


@pytest.fixture
def estate_daemon(roster_estate):
    p = start_daemon(roster_estate)
    assert wait_for(lambda: os.path.exists(roster_estate["sock"])), log_text(roster_estate)
    yield p
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=30) == 0, log_text(roster_estate)


def test_roster_reads_secrets_while_netbox_populates_the_hosts(roster_estate, estate_daemon):
    """The existing secrets are read as soon as NetBox's names are matched, while the hosts'
    interfaces and addresses are still being read, and the entries are still NetBox's and
    Vault's."""
    w = roster_estate
    hosts = estate_hosts(w)
    ids = set(hosts)
    # Slow enough that populating the hosts takes several round trips.
    admin_post(w, "/_sim/latency", {"service": "netbox", "ms": 40})
    start = len(requests_log(w))
    rc, out, err = query(w, "roster", "ptrn=*", "method=glob")
    assert rc == 0, err
    seen = requests_log(w)[start:]
    reads, filling = minion_reads(seen, ids), population(seen)
    listings = [e for e in seen if e["service"] == "netbox" and "name=" not in e["query"] and
                e["path"].endswith(("/dcim/devices/", "/virtualization/virtual-machines/"))]
    named = set().union(*(set(r["path"].split("/")) for r in reads)) & ids
    assert named == ids and filling and listings, seen
    first_read = min(r["start"] for r in reads)  # RFC 3339 UTC, fixed width: text order
    # Begun once a listing was in (names matched), before the population's last request.
    assert first_read >= min(e["end"] for e in listings), seen
    assert first_read < max(e["start"] for e in filling), seen
    roster = json.loads(out)
    assert set(roster) == ids
    for mid, entry in roster.items():
        assert entry["host"] == hosts[mid]["primary_ip4"]["address"].split("/")[0], mid
        stored = kv(w, secret_path(mid))
        assert stored is not None and entry.get("passwd") == stored.get("root_password"), mid


# Faults that fail the NetBox search of `roster *`, and whose secrets have been read when it
# fails: none (nothing was matched), the devices' (matched, and handed over, before the VMs'
# listing failed), or some (the hosts were being populated).
SEARCH_FAULTS = [
    ("every listing", "/api/", "none"),
    ("vm listing", "/api/virtualization/virtual-machines/", "devices"),
    ("device interfaces", "/api/dcim/interfaces/", "some"),
    ("addresses", "/api/ipam/ip-addresses/", "some"),
]


@pytest.mark.parametrize("name,path,read", SEARCH_FAULTS, ids=[f[0] for f in SEARCH_FAULTS])
def test_failed_search_ends_the_roster_with_its_error(roster_estate, estate_daemon, name, path,
                                                      read):
    """A search that fails - before or while the secrets are read - answers its error at
    once (a reader left waiting for names would hold the answer back), creates nothing, and
    the next roster is whole."""
    w = roster_estate
    hosts = estate_hosts(w)
    ids = set(hosts)
    devices = {mid for mid, item in hosts.items() if "device_type" in item}
    missing = {mid for mid in ids if kv(w, secret_path(mid)) is None}
    assert len(missing) == 3 and 0 < len(devices) < len(ids)
    admin_post(w, "/_sim/latency", {"service": "netbox", "ms": 20})
    admin_post(w, "/_sim/fail", {"service": "netbox", "path_prefix": path, "status": 500})
    start = len(requests_log(w))
    try:
        rc, out, err = query(w, "roster", "ptrn=*", "method=glob")
    finally:
        clear_faults(w)
    assert rc == 1 and "(500: 500 Internal Server Error)" in err, (rc, out, err)
    assert ("datasources.DataSources.GetRoster: Received error when performing glob Roster "
            "request for '*'") in log_text(w)
    seen = requests_log(w)[start:]
    named = set().union(*(set(r["path"].split("/")) for r in minion_reads(seen, ids))) & ids
    if read == "none":
        assert named == set(), seen
    elif read == "devices":
        assert named == devices, seen
    else:
        assert named, seen
    assert vault_writes(seen) == [], seen
    assert all(kv(w, secret_path(mid)) is None for mid in missing)
    rc, out, err = query(w, "roster", "ptrn=*", "method=glob")
    assert rc == 0, err
    assert set(json.loads(out)) == ids


@pytest.fixture
def shifting_estate():
    """8 hosts, of which the device dev0 has no secret yet, and the device dev2 is a VM
    too (a second host of the same name)."""
    def edit(w):
        devices = w["netbox"]["devices"]
        secrets = w["vault"]["kv"]["saltstack"]["secrets"]
        del secrets[secret_path(devices[0]["name"])]
        vm = w["netbox"]["virtual_machines"][0]
        w["netbox"]["virtual_machines"].append(
            {"name": devices[2]["name"], "cluster": vm["cluster"], "role": "server"})
    yield from sim_world(generated_estate(4, 4, edit))


def test_roster_takes_secrets_only_for_the_hosts_netbox_returns(shifting_estate):
    """Names matched in the listing but no longer returned when their objects are read
    (removed meanwhile) get no secret and no error, even when their read fails; a name that
    is both a device and a VM is read once."""
    w = shifting_estate
    devices = netbox(w, "dcim/devices/?limit=1000")["results"]
    vms = netbox(w, "virtualization/virtual-machines/?limit=1000")["results"]
    gone, failing, both = devices[0]["name"], devices[1]["name"], devices[2]["name"]
    assert both in {v["name"] for v in vms} and kv(w, secret_path(gone)) is None
    kept = [d["name"] for d in devices[2:]]
    # NetBox answers the read of the matched devices without the first two, which are gone.
    answer = netbox(w, "dcim/devices/?limit=1000&" + "&".join("name=" + n for n in kept))
    assert [d["name"] for d in answer["results"]] == kept
    p = start_daemon(w)
    try:
        assert wait_for(lambda: os.path.exists(w["sock"])), log_text(w)
        admin_post(w, "/_sim/fail", {"service": "netbox", "path_prefix": "/api/dcim/devices/",
                                     "nth": 2, "status": 200, "body": json.dumps(answer)})
        admin_post(w, "/_sim/fail", {"service": "vault", "method": "GET", "status": 500,
                                     "path_prefix": "/v1/saltstack/data/" + secret_path(failing)})
        start = len(requests_log(w))
        try:
            rc, out, err = query(w, "roster", "ptrn=*", "method=glob")
        finally:
            clear_faults(w)
        assert rc == 0, err
        roster = json.loads(out)
        assert set(roster) == set(kept) | {v["name"] for v in vms}
        seen = requests_log(w)[start:]
        ids = {d["name"] for d in devices} | {v["name"] for v in vms}
        reads = minion_reads(seen, ids)
        # The search handed the gone names over: they were read, and that is all.
        assert {r["path"] for r in reads if gone in r["path"] or failing in r["path"]}
        assert kv(w, secret_path(gone)) is None
        assert not [e for e in vault_writes(seen) if gone in e["path"]], seen
        assert "for minion '%s'" % failing not in log_text(w)
        assert len([r for r in reads if both in r["path"].split("/")]) == 1, reads
        for mid, entry in roster.items():
            assert entry.get("passwd") == kv(w, secret_path(mid))["root_password"], mid
    finally:
        p.send_signal(signal.SIGTERM)
        assert p.wait(timeout=30) == 0, log_text(w)
