"""End-to-end tests: the real pillarwell binary against pillarwell-sim."""
import json
import os
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

import pytest

BIN = os.environ.get("PW_BIN_DIR", os.path.join(os.path.dirname(__file__), "../../build/release/bin"))
ROOT = os.path.join(os.path.dirname(__file__), "../..")


def wait_for(pred, timeout=15.0):
    end = time.time() + timeout
    while time.time() < end:
        if pred():
            return True
        time.sleep(0.05)
    return False


def sim_world(world_path=None):
    """Starts the simulators on a world (the demo world by default); yields (dir, ready-info,
    config path), then stops them."""
    world_path = world_path or os.path.join(ROOT, "sim/worlds/demo.json")
    d = tempfile.mkdtemp(prefix="pw-e2e-", dir="/tmp")
    sock = os.path.join(d, "pw.sock")
    conf = os.path.join(d, "pw.xml")
    ready = os.path.join(d, "ready.json")
    sim = subprocess.Popen(
        [os.path.join(BIN, "pillarwell-sim"), "--world", world_path,
         "--ready-file", ready, "--config-out", conf, "--socket", sock,
         "--request-log", os.path.join(d, "requests.jsonl")],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    assert wait_for(lambda: os.path.exists(ready) and os.path.getsize(ready) > 0)
    with open(ready) as f:
        info = json.load(f)
    w = Unshown({"dir": d, "info": info, "conf": conf, "sock": sock, "world": world_path})
    yield w
    # Every daemon of the test logged at debug level: no secret the simulators hand out, and
    # no value Vault holds (generated passwords and keys included), may be in its log.
    secrets = known_secrets(w)
    sim.terminate()
    sim.wait(timeout=10)
    assert_no_secrets_logged(d, secrets)


def vault_request(w, method, path):
    v = w["info"]["vault"]
    req = urllib.request.Request(v["url"].rstrip("/") + "/v1/" + path, method=method,
                                 headers={"X-Vault-Token": v["root_token"]})
    try:
        return json.loads(urllib.request.urlopen(req, timeout=5).read() or b"{}")
    except urllib.error.HTTPError:
        return {}


def kv_values(w, mount, path=""):
    """Every text value of every live secret below `path` of a KV version 2 mount."""
    keys = vault_request(w, "LIST", mount + "/metadata/" + urllib.request.quote(path)).get(
        "data", {}).get("keys", [])
    for k in keys:
        if k.endswith("/"):
            yield from kv_values(w, mount, path + k)
            continue
        data = vault_request(w, "GET", mount + "/data/" + urllib.request.quote(path + k))
        for key, v in ((data.get("data") or {}).get("data") or {}).items():
            # A certificate's serial number is public (it is in the certificate itself).
            if isinstance(v, str) and key != "x509_serial":
                yield v


class Unshown(dict):
    """A dict a traceback does not show (pytest prints a failing function's arguments): a
    simulated world's credentials, raw answers, values of the run."""

    def __repr__(self):
        return "<%d entries not shown>" % len(self)


class Secrets(frozenset):
    """A set of secret values that never shows them: pytest prints a failing function's
    arguments, and a test's output must not hold a secret."""

    def __repr__(self):
        return "<%d secrets>" % len(self)


def known_secrets(w):
    info = w["info"]
    out = {info["vault"]["secret_id"], info["vault"]["root_token"], info["netbox"]["token"],
           info["licenses"]["token"]}
    # A NetBox v2 token ("nbt_<key>.<token>"): its token part is secret on its own.
    if info["netbox"]["token"].startswith("nbt_"):
        out.add(info["netbox"]["token"].split(".", 1)[1])
    for mount in ("saltstack", "shared_services"):
        out.update(kv_values(w, mount))
    with open(w["world"]) as f:
        world_data = json.load(f)
    out.update(r["product_key"] for r in world_data["licenses"]["rows"] if r.get("product_key"))
    # Short or common values (ports, names, time stamps) are not secrets that could be told
    # apart in a log; every password, key and token is longer and random.
    return Secrets(s for s in out if len(s) >= 10 and not s.startswith("20"))


def assert_no_secrets_logged(d, secrets):
    for name in os.listdir(d):
        if not (name.endswith(".log") or name.endswith(".out")):
            continue
        with open(os.path.join(d, name), errors="replace") as f:
            text = f.read()
        leaked = [s[:4] + "..." for s in secrets if s in text]
        assert not leaked, f"{name} holds secrets starting with {leaked}"
        for marker in ("PRIVATE KEY", "hvs."):
            assert marker not in text, f"{name} holds {marker!r}"


@pytest.fixture
def world(tmp_path):
    yield from sim_world()


def start_daemon(w, conf=None, extra_env=None):
    env = dict(os.environ)
    env.update({
        "PILLARWELL_LOG_FILES": os.path.join(w["dir"], "pw.log"),
        "PILLARWELL_JOURNAL_SOCKET": os.path.join(w["dir"], "no-journal"),
        "PILLARWELL_SYSLOG_SOCKET": os.path.join(w["dir"], "no-syslog"),
        "PILLARWELL_SYSTEMD_RUN_DIR": os.path.join(w["dir"], "no-systemd"),
    })
    for k in ("NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"):
        env.pop(k, None)
    if extra_env:
        env.update(extra_env)
    return subprocess.Popen([os.path.join(BIN, "pillarwell"), "-d", "-c", conf or w["conf"]], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def log_text(w):
    p = os.path.join(w["dir"], "pw.log")
    return open(p).read() if os.path.exists(p) else ""


def query(w, *args):
    r = subprocess.run([os.path.join(BIN, "pillarwell-query"), "--socket", w["sock"], *args],
                       capture_output=True, text=True, timeout=30)
    return r.returncode, r.stdout, r.stderr


def admin(w, path, body=None):
    url = w["info"]["admin"]["url"].rstrip("/") + path
    data = json.dumps(body or {}).encode()
    urllib.request.urlopen(urllib.request.Request(url, data=data, method="POST"), timeout=5).read()


def requests_log(w):
    with open(os.path.join(w["dir"], "requests.jsonl")) as f:
        return [json.loads(line) for line in f if line.strip()]


def test_serves_role_commands_and_stops_cleanly(world):
    p = start_daemon(world)
    assert wait_for(lambda: os.path.exists(world["sock"])), log_text(world)
    rc, out, err = query(world, "rolelst")
    assert rc == 0, err
    roles = json.loads(out)
    assert "web.frontend" in roles and roles == sorted(roles)
    # "sub" is true only for the byte 0x01; the ASCII digit 1 is false.
    rc_digit, out_digit, _ = query(world, "rolelst", "sub=1")
    rc_sub, out_sub, _ = query(world, "--sub", "rolelst")
    assert rc_digit == 0 and rc_sub == 0
    assert set(json.loads(out_digit)) <= set(json.loads(out_sub))
    rc, out, _ = query(world, "roles", "role=web.frontend")
    assert rc == 0
    assert json.loads(out)["web.frontend"] == ["web01.dc1.example.com", "web02.dc1.example.com"]
    # Object type: ASCII "0" has neither bit and selects nothing.
    rc, out, _ = query(world, "roles", "objecttype=0")
    assert rc == 0 and json.loads(out) == {}
    # A filter without a colon is refused for that command only.
    rc, _, err = query(world, "roles", "filter=nocolon")
    assert rc == 1 and "invalid filter" in err

    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=30) == 0
    assert "main: Service shut down." in log_text(world)
    assert any(r["path"].endswith("/auth/token/revoke-self") for r in requests_log(world))
    assert not os.path.exists(world["sock"])


def test_role_list_over_the_limit_is_refused_before_netbox_is_asked(world):
    p = start_daemon(world)
    assert wait_for(lambda: os.path.exists(world["sock"])), log_text(world)
    names = ",".join("r%d" % i for i in range(5000))
    rc, _, err = query(world, "roles", "role=" + names)
    assert rc == 1 and "too many role names for one query" in err, err
    assert not any("cf_salt_roles" in r.get("query", "") for r in requests_log(world))
    # The daemon keeps serving, and role searches within the limit go out in batches.
    rc, out, _ = query(world, "roles", "role=web.frontend," + ",".join("x%d" % i for i in range(120)))
    assert rc == 0
    assert json.loads(out)["web.frontend"] == ["web01.dc1.example.com", "web02.dc1.example.com"]
    searches = [r for r in requests_log(world) if "cf_salt_roles" in r.get("query", "")]
    assert len(searches) == 6, searches  # 121 names: 3 requests for devices, 3 for VMs
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=30) == 0


def test_reload_with_broken_file_keeps_serving_then_exits_2(world):
    conf = os.path.join(world["dir"], "copy.xml")
    with open(world["conf"]) as f:
        text = f.read()
    with open(conf, "w") as f:
        f.write(text)
    p = start_daemon(world, conf)
    assert wait_for(lambda: os.path.exists(world["sock"])), log_text(world)
    p.send_signal(signal.SIGHUP)  # a valid file: re-read and put in service
    assert wait_for(lambda: "New data sources and roster settings are in service" in log_text(world))
    with open(conf, "w") as f:
        f.write("<config><broken")
    p.send_signal(signal.SIGHUP)
    assert wait_for(lambda: "Received error when parsing new config" in log_text(world))
    rc, _, _ = query(world, "rolelst")
    assert rc == 0
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=30) == 2


@pytest.mark.parametrize("case", ["no-listener", "missing-dir", "sealed"])
def test_start_failures_exit_2(world, case):
    conf = world["conf"]
    want = None
    if case == "no-listener":
        conf = os.path.join(world["dir"], "nolisten.xml")
        with open(world["conf"]) as f:
            text = f.read().replace('enable="true"', 'enable="false"')
        with open(conf, "w") as f:
            f.write(text)
        want = "no listening servers configured/enabled"
    elif case == "missing-dir":
        conf = os.path.join(world["dir"], "nodir.xml")
        with open(world["conf"]) as f:
            text = f.read().replace(world["sock"], os.path.join(world["dir"], "missing", "pw.sock"))
        with open(conf, "w") as f:
            f.write(text)
        want = "bind"
    else:
        # Sealed right after a successful login: the seal check fails the start.
        admin(world, "/_sim/fail", {"service": "vault", "path_prefix": "/v1/sys/seal-status",
                                    "status": 200, "content_type": "application/json",
                                    "body": {"type": "shamir", "initialized": True,
                                             "sealed": True, "t": 1, "n": 1, "progress": 0}})
        want = "specified Vault is sealed"
    p = start_daemon(world, conf)
    assert p.wait(timeout=60) == 2
    crit = [l for l in log_text(world).splitlines() if "[CRITICAL]" in l]
    assert crit and want in crit[-1], log_text(world)


def test_systemd_notifications_in_order(world):
    d = world["dir"]
    os.mkdir(os.path.join(d, "systemd"))
    ns_path = os.path.join(d, "notify.sock")
    ns = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    ns.bind(ns_path)
    ns.settimeout(20)
    p = start_daemon(world, extra_env={"NOTIFY_SOCKET": ns_path,
                                       "PILLARWELL_SYSTEMD_RUN_DIR": os.path.join(d, "systemd")})
    got = [ns.recv(64).decode()]
    assert wait_for(lambda: os.path.exists(world["sock"]))
    p.send_signal(signal.SIGHUP)
    got += [ns.recv(64).decode(), ns.recv(64).decode()]
    p.send_signal(signal.SIGTERM)
    got.append(ns.recv(64).decode())
    assert p.wait(timeout=30) == 0
    ns.settimeout(0.5)
    with pytest.raises(socket.timeout):
        got.append(ns.recv(64).decode())
    assert got == ["READY=1", "RELOADING=1", "READY=1", "STOPPING=1"]


@pytest.mark.parametrize("watchdog_env, pings", [
    ({"WATCHDOG_USEC": "200000"}, True),
    # For another process (a parent's setting passed on): not ours to answer.
    ({"WATCHDOG_USEC": "200000", "WATCHDOG_PID": "1"}, False),
    ({}, False),
])
def test_systemd_watchdog(world, watchdog_env, pings):
    d = world["dir"]
    os.mkdir(os.path.join(d, "systemd"))
    ns_path = os.path.join(d, "notify.sock")
    ns = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    ns.bind(ns_path)
    ns.settimeout(20)
    p = start_daemon(world, extra_env=dict(watchdog_env, NOTIFY_SOCKET=ns_path,
                                           PILLARWELL_SYSTEMD_RUN_DIR=os.path.join(d, "systemd")))
    got = []
    while "READY=1" not in got:
        got.append(ns.recv(64).decode())
    assert wait_for(lambda: os.path.exists(world["sock"]))
    rc, _, _ = query(world, "rolelst")
    assert rc == 0
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=30) == 0
    ns.settimeout(0.5)
    try:
        while True:
            got.append(ns.recv(64).decode())
    except socket.timeout:
        pass
    states = [m for m in got if m != "WATCHDOG=1"]
    assert states == ["READY=1", "STOPPING=1"]
    # The first ping goes out when the loop first turns, before the check logs in to Vault.
    assert (got[0] == "WATCHDOG=1") is pings and ("WATCHDOG=1" in got) is pings, got
