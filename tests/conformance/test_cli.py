"""pillarwell-sim as a program: ready file, configuration output, request log, steering."""

import json
import re
import subprocess
import tomllib
from datetime import datetime
import xml.etree.ElementTree as ET

import pytest
import requests

from conftest import DEMO_WORLD, sim_binary

TIME = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z"


def test_ready_file(sim, demo_world):
    info = sim.info
    for service in ("netbox", "vault", "licenses", "admin"):
        assert re.fullmatch(r"http://127\.0\.0\.1:\d+", info[service]["url"])
    assert info["netbox"]["token"] == demo_world["netbox"]["token"]
    role = demo_world["vault"]["approle"]["roles"][0]
    assert (info["vault"]["role_id"], info["vault"]["secret_id"]) == (role["role_id"], role["secret_id"])
    assert info["licenses"]["token"] == demo_world["licenses"]["token"]
    assert info["pillarwell"] == {"mount_point": "saltstack", "domain_suffix": "example.com",
                                  "fallback_realm": "misc"}


def _read_config(path):
    text = path.read_text()
    if path.suffix == ".json":
        c = json.loads(text)
        d, v = c["data"], c["data"]["vault"]
        return {"netbox": (d["netbox"]["base_url"], d["netbox"]["token"]),
                "licenses": (d["licenses"]["base_url"], d["licenses"]["token"]),
                "vault": (v["base_url"], v["approle"]["mount"], v["approle"]["role_id"],
                          v["approle"]["secret_id"], v["mount_point"], v["domain_suffix"],
                          v["fallback_realm"]),
                "role_secrets": v["role_secrets"], "shared": v["shared_secrets"],
                "uds": (c["daemon"]["uds"]["enable"], c["daemon"]["uds"]["path"])}
    if path.suffix == ".toml":
        c = tomllib.loads(text)
        d, v = c["Data"], c["Data"]["Vault"]
        return {"netbox": (d["NetBox"]["BaseURL"], d["NetBox"]["Token"]),
                "licenses": (d["Licenses"]["BaseURL"], d["Licenses"]["Token"]),
                "vault": (v["BaseURL"], v["AppRole"]["Mount"], v["AppRole"]["RoleID"],
                          v["AppRole"]["SecretID"], v["MountPoint"], v["DomainSuffix"],
                          v["FallbackRealm"]),
                "role_secrets": v["RoleSecrets"], "shared": v["SharedSecrets"],
                "uds": (c["Daemon"]["UDS"]["Enable"], c["Daemon"]["UDS"]["Path"])}
    if path.suffix == ".yaml":
        yaml = pytest.importorskip("yaml")
        c = yaml.safe_load(text)
        d, v = c["Data"], c["Data"]["Vault"]
        sock = c["Daemon"]["UNIX Domain Socket/IPC"]["basesocket"]
        return {"netbox": (d["NetBox"]["Base URL"], d["NetBox"]["Token"]),
                "licenses": (d["Licenses"]["Base URL"], d["Licenses"]["Token"]),
                "vault": (v["Base URL"], v["AppRole"]["Auth Mountpoint"], v["AppRole"]["Role ID"],
                          v["AppRole"]["Secret ID"], v["Mount Point"], v["Domain Suffix"],
                          v["Fallback Realm"]),
                "role_secrets": v["Role Secrets"], "shared": v["Shared Secrets"],
                "uds": (sock["baseserver"]["Enabled?"], sock["Path"])}
    root = ET.fromstring(text)
    assert root.tag == "config"
    d, v = root.find("data"), root.find("data/vault")
    ar = v.find("appRole")
    shared = {}
    for mr in v.findall("sharedSecrets/minionRoles/minionRole"):
        shared[mr.get("role")] = {sr.get("role"): [k.text for k in sr.findall("sharedKey")]
                                  for sr in mr.findall("sharedRoles/sharedRole")}
    uds = root.find("daemon/uds")
    return {"netbox": (d.findtext("netbox/baseUrl"), d.findtext("netbox/token")),
            "licenses": (d.findtext("licenses/baseUrl"), d.findtext("licenses/token")),
            "vault": (v.findtext("baseUrl"), ar.get("mount"), ar.get("roleID"), ar.get("secretID"),
                      v.findtext("mountPoint"), v.findtext("domainSuffix"), v.findtext("fallbackRealm")),
            "role_secrets": {p.get("secretKey"): p.text for p in v.findall("roleSecrets/pwspec/pwspec")},
            "shared": shared,
            "uds": (uds.get("enable") == "true", uds.get("path"))}


@pytest.mark.parametrize("name", ["pillarwell.xml", "pillarwell.toml", "pillarwell.yaml", "pillarwell.json"])
def test_config_out(fresh_sim, demo_world, tmp_path, name):
    out = tmp_path / name
    s = fresh_sim(extra_args=["--config-out", str(out), "--socket", "/tmp/pw-test.sock"])
    got = _read_config(out)
    i, pw = s.info, demo_world["pillarwell"]
    assert got["netbox"] == (i["netbox"]["url"], i["netbox"]["token"])
    assert got["licenses"] == (i["licenses"]["url"], i["licenses"]["token"])
    assert got["vault"] == (i["vault"]["url"], "approle", i["vault"]["role_id"], i["vault"]["secret_id"],
                            pw["mount_point"], pw["domain_suffix"], pw["fallback_realm"])
    assert got["role_secrets"] == pw["role_secrets"]
    assert got["shared"] == pw["shared_secrets"]
    assert got["uds"] == (True, "/tmp/pw-test.sock")


def test_request_log_file(fresh_sim, tmp_path):
    log = tmp_path / "requests.jsonl"
    s = fresh_sim(extra_args=["--request-log", str(log)])
    s.nb_get("/api/dcim/devices/", name="db01.dc1.example.com")
    s.vault_req("LIST", "saltstack/metadata/minion", None)
    s.lic_get(license_name="x")
    lines = [json.loads(l) for l in log.read_text().splitlines()]
    assert [(l["service"], l["method"], l["path"], l["query"], l["auth_scheme"], l["status"])
            for l in lines] == [
        ("netbox", "GET", "/api/dcim/devices/", "name=db01.dc1.example.com", "Token", 200),
        ("vault", "LIST", "/v1/saltstack/metadata/minion", "", "", 403),
        ("licenses", "GET", "/api/v1/licenses", "license_name=x", "Bearer", 200)]
    for l in lines:
        assert set(l) == {"service", "method", "path", "query", "auth_scheme", "status", "conn",
                          "start", "end"}
        assert isinstance(l["conn"], int) and l["conn"] >= 1
        assert re.fullmatch(TIME, l["start"]) and re.fullmatch(TIME, l["end"])
        assert l["start"] <= l["end"]
    assert [e["path"] for e in s.log()] == [l["path"] for l in lines]


def test_request_log_keeps_serving_after_a_path_that_is_not_utf8(fresh_sim, tmp_path):
    log = tmp_path / "requests.jsonl"
    s = fresh_sim(extra_args=["--request-log", str(log)])
    vault = s.info["vault"]["url"]
    # %FF%FE decodes to bytes that are no UTF-8; the log writes them as U+FFFD.
    assert requests.get(vault + "/v1/saltstack/data/%FF%FEx", timeout=5).status_code == 403
    assert requests.get(vault + "/v1/sys/health", timeout=5).status_code == 200
    lines = [json.loads(l) for l in log.read_text().splitlines()]
    assert [l["path"] for l in lines] == ["/v1/saltstack/data/\ufffd\ufffdx", "/v1/sys/health"]
    assert [e["path"] for e in s.log()] == [l["path"] for l in lines]


def test_fault_rules(fresh_sim):
    s = fresh_sim()
    token = s.vault_login()
    path = "saltstack/data/services/db.pg"
    # Only the second matching request fails, with Vault's own body for the status.
    s.fail(service="vault", method="GET", path_prefix="/v1/saltstack/", nth=2, status=503)
    codes = [s.vault_req("GET", path, token).status_code for _ in range(3)]
    assert codes == [200, 503, 200]
    s.clear_faults()
    # A custom body, twice, then normal answers again.
    s.fail(service="netbox", path_prefix="/api/dcim/", status=500, body={"detail": "boom"}, times=2)
    got = [s.nb_get("/api/dcim/sites/") for _ in range(3)]
    assert [r.status_code for r in got] == [500, 500, 200] and got[0].json() == {"detail": "boom"}
    assert s.nb_get("/api/ipam/prefixes/").status_code == 200
    s.clear_faults()
    # A dropped connection: no answer at all, logged with status 0.
    s.clear_log()
    s.fail(service="licenses", drop=True, nth=1)
    with pytest.raises(requests.ConnectionError):
        s.lic_get()
    assert s.lic_get().status_code == 200
    assert [e["status"] for e in s.log("licenses")] == [0, 200]


def test_latency_is_added(fresh_sim):
    s = fresh_sim()
    s.admin_post("/_sim/latency", {"service": "licenses", "ms": 150})
    s.clear_log()
    s.lic_get()
    (entry,) = s.log()
    span = datetime.fromisoformat(entry["end"].rstrip("Z")) - datetime.fromisoformat(entry["start"].rstrip("Z"))
    assert span.total_seconds() >= 0.15


def test_admin_kv_access_and_ca(fresh_sim):
    s = fresh_sim()
    assert requests.put(s.admin + "/_sim/vault/kv/saltstack/minion/dc1/new.dc1.example.com",
                        json={"root_password": "x"}, timeout=10).status_code == 200
    got = s.admin_get("/_sim/vault/kv/saltstack/minion/dc1/new.dc1.example.com")
    assert got["data"] == {"root_password": "x"} and got["record"]["current_version"] == 1
    token = s.vault_login()
    keys = s.vault_req("LIST", "saltstack/metadata/minion/dc1", token).json()["data"]["keys"]
    assert "new.dc1.example.com" in keys
    ca = s.admin_get("/_sim/vault/pki/pki_dc1/ca")
    chain = s.vault_req("GET", "pki_dc1/cert/ca_chain", token).json()["data"]["certificate"]
    assert chain == ca["intermediate"].strip() + "\n" + ca["root"].strip()


@pytest.mark.parametrize("world,message", [
    ({"netbox": {"devices": [{"name": "x", "site": "nowhere"}]}}, "unknown dcim/sites 'nowhere'"),
    ({"vault": {"kv": {"m": {"version": 3}}}}, "version must be 1 or 2"),
    ({"netbox": {"token": "nbt_4F9DAouzURLb.zjebxBPzICiPbWz0Wtx0fTL7bCKXKGTYhNzkgC2S"}},
     "a v2 token (nbt_<key>.<token>) needs version 4.5 or later"),
    ({"netbox": {"version": "4.5.0", "tokens": ["nbt_.x"]}}, "both parts non-empty"),
    ({"netbox": {"custom_fields": [{"name": "salt_roles", "type": "multiselect",
                                    "object_types": ["dcim.device"], "choices": ["a"]}],
                 "sites": [{"name": "S", "slug": "s"}], "device_roles": [{"name": "R"}],
                 "manufacturers": [{"name": "M"}], "device_types": [{"model": "T", "manufacturer": "m"}],
                 "devices": [{"name": "d", "site": "s", "role": "r", "device_type": "t",
                              "custom_fields": {"salt_roles": ["b"]}}]}}, "not a choice"),
    ({"netbox": {"custom_fields": [{"name": "odd", "type": "bogus",
                                    "object_types": ["dcim.device"]}]}}, "unknown type bogus"),
])
def test_bad_world_fails_start(tmp_path, world, message):
    path = tmp_path / "w.json"
    path.write_text(json.dumps(world))
    p = subprocess.run([sim_binary(), "--world", str(path)], capture_output=True, text=True, timeout=60)
    assert p.returncode == 2 and message in p.stderr


def test_sigterm_ends_cleanly(tmp_path):
    ready = tmp_path / "r.json"
    p = subprocess.Popen([sim_binary(), "--world", str(DEMO_WORLD), "--ready-file", str(ready)],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        for _ in range(3000):
            if ready.exists() or p.poll() is not None:
                break
            subprocess.run(["sleep", "0.02"])
        assert ready.exists()
        # An idle keep-alive connection must not hold the shutdown up.
        session = requests.Session()
        session.get(json.loads(ready.read_text())["netbox"]["url"] + "/api/status/", timeout=10)
        p.terminate()
        assert p.wait(timeout=30) == 0
    finally:
        if p.poll() is None:
            p.kill()
        p.stderr.close()
