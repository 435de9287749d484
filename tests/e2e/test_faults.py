"""Faults of the backends, injected through the simulators' admin API, and signals under load.

Each fault case asserts the answer while the fault lasts (a clear "error" pair, never a hang)
and that the daemon recovers without a restart once the fault is gone.
"""
import json
import os
import signal
import subprocess
import threading
import time
import urllib.request

import pytest

from test_service import BIN, log_text, query, requests_log, start_daemon, wait_for, world  # noqa: F401

MID = "web01.dc1.example.com"


def admin(w, method, path, body=None):
    url = w["info"]["admin"]["url"].rstrip("/") + path
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(url, data=data, method=method)
    return urllib.request.urlopen(req, timeout=5).read()


@pytest.fixture
def daemon(world):
    p = start_daemon(world)
    assert wait_for(lambda: os.path.exists(world["sock"])), log_text(world)
    # Warm: the minion's secret exists, so every later answer only reads.
    rc, _, err = query(world, "inventory", "ptrn=" + MID)
    assert rc == 0, err
    yield p
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
        assert p.wait(timeout=30) == 0, log_text(world)


def inventory(w):
    started = time.time()
    rc, out, err = query(w, "inventory", "ptrn=" + MID)
    return rc, (json.loads(out) if rc == 0 else err.strip()), time.time() - started


FAULTS = [
    # name, how to cause it, what the answer says meanwhile (None: still answered), repair
    ("vault sealed", ("POST", "/_sim/vault/seal", {}), "Vault is sealed",
     ("POST", "/_sim/vault/unseal", {})),
    # A lost token is noticed by the request it fails and replaced at once: still answered.
    ("vault tokens revoked", ("POST", "/_sim/vault/tokens/revoke", {}), None, None),
    ("vault tokens expired", ("POST", "/_sim/vault/tokens/expire", {}), None, None),
    ("vault 500", ("POST", "/_sim/fail", {"service": "vault", "path_prefix": "/v1/saltstack/"}),
     "Code: 500", ("DELETE", "/_sim/fail", None)),
    ("netbox 503", ("POST", "/_sim/fail", {"service": "netbox", "status": 503}),
     "review logs for more information", ("DELETE", "/_sim/fail", None)),
    ("netbox drops connections", ("POST", "/_sim/fail", {"service": "netbox", "drop": True}),
     "review logs for more information", ("DELETE", "/_sim/fail", None)),
    ("vault drops connections", ("POST", "/_sim/fail", {"service": "vault", "drop": True,
                                                         "path_prefix": "/v1/shared_services/"}),
     "shared_services", ("DELETE", "/_sim/fail", None)),
    # The license service failing is not the minion's failure: no licenses, still answered.
    ("licenses 500", ("POST", "/_sim/fail", {"service": "licenses"}), None,
     ("DELETE", "/_sim/fail", None)),
    ("slow backends", ("POST", "/_sim/latency", {"service": "*", "ms": 400}), None,
     ("POST", "/_sim/latency", {"service": "*", "ms": 0})),
]


@pytest.mark.parametrize("name,cause,meanwhile,repair", FAULTS, ids=[f[0] for f in FAULTS])
def test_fault_gives_a_clear_answer_and_recovery_needs_no_restart(world, daemon, name, cause,
                                                                  meanwhile, repair):
    admin(world, *cause)
    rc, answer, took = inventory(world)
    if meanwhile is None:
        assert rc == 0, answer
        if name == "licenses 500":
            assert answer["licensing"] is None
    else:
        assert rc == 1 and meanwhile in answer, answer
    assert took < 30
    if name == "netbox 503":
        # Every command logs its own failure line.
        rc, _, _ = query(world, "rolelst")
        assert rc == 1
        rc, _, _ = query(world, "roles", "filter=nocolon")
        assert rc == 1
        text = log_text(world)
        assert "server.listenerTypes.BaseServer.CmdInv: Received error when fetching Inventory" in text
        assert "server.listenerTypes.BaseServer.CmdRoleLst: Received error when fetching role list" in text
        assert "server.listenerTypes.BaseServer.CmdRoles: Received error when fetching role list" in text
    if repair:
        admin(world, *repair)
    assert wait_for(lambda: inventory(world)[0] == 0, timeout=40), log_text(world)[-3000:]
    rc, answer, _ = inventory(world)
    assert rc == 0 and answer["ID"] == MID and answer["licensing"] is not None
    assert daemon.poll() is None


def test_signals_under_load_finish_answers_and_revoke_every_token_once(world):
    p = start_daemon(world)
    assert wait_for(lambda: os.path.exists(world["sock"])), log_text(world)
    results = []
    stop = threading.Event()

    def client(i):
        args = (["inventory", "ptrn=" + MID] if i % 2 else ["roster", "ptrn=web*", "method=glob"])
        while not stop.is_set():
            r = subprocess.run([os.path.join(BIN, "pillarwell-query"), "--socket", world["sock"],
                                *args], capture_output=True, text=True, timeout=60)
            results.append((r.returncode, r.stdout, r.stderr))

    threads = [threading.Thread(target=client, args=(i,)) for i in range(6)]
    for t in threads:
        t.start()
    time.sleep(1.5)
    p.send_signal(signal.SIGHUP)
    assert wait_for(lambda: "New data sources and roster settings are in service" in log_text(world))
    time.sleep(1.0)
    p.send_signal(signal.SIGTERM)
    status = p.wait(timeout=60)
    stop.set()
    for t in threads:
        t.join(timeout=90)
    assert status == 0, log_text(world)[-3000:]
    answered = [r for r in results if r[0] == 0]
    assert answered, results[:3]
    for rc, out, err in results:
        if rc == 0:
            json.loads(out)  # every answer that arrived is whole
        else:
            # Refused after the stop (no socket, or reset while waiting in the backlog) or
            # answered with an error pair; never a truncated or undecodable answer.
            assert rc == 1 or "connect" in err or "reset by peer" in err, err
    log = requests_log(world)
    logins = [r for r in log if r["path"].endswith("/login")]
    revokes = [r for r in log if r["path"].endswith("/auth/token/revoke-self")]
    assert len(logins) == 2 and len(revokes) == 2, (len(logins), len(revokes))
    assert "main: Service shut down." in log_text(world)


def test_lost_token_one_login_for_all_waiting_requests(world, daemon):
    """A revoked token is replaced by one login the moment requests fail with it; a 403 with
    a valid token (a policy that denies the path) stays an error and logs in no one."""
    before = len(requests_log(world))
    admin(world, "POST", "/_sim/vault/tokens/revoke", {})
    results = []
    threads = [threading.Thread(target=lambda: results.append(inventory(world)))
               for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert [r[0] for r in results] == [0, 0, 0, 0], [r[1] for r in results]
    log = requests_log(world)[before:]
    assert len([r for r in log if r["path"].endswith("/login")]) == 1
    assert json.loads(admin(world, "GET", "/_sim/vault/tokens"))["live"] == 1

    admin(world, "POST", "/_sim/fail", {"service": "vault", "status": 403,
                                        "path_prefix": "/v1/saltstack/data/minion/"})
    before = len(requests_log(world))
    rc, answer, _ = inventory(world)
    assert rc == 1 and "permission denied" in answer, answer
    log = requests_log(world)[before:]
    assert [r for r in log if r["path"].endswith("/lookup-self")]
    assert not [r for r in log if r["path"].endswith("/login")]
    admin(world, "DELETE", "/_sim/fail")
    assert inventory(world)[0] == 0


# --- stopping answers everyone; a deadline stops a command ----------------------------------

COLD = ["web02.dc1.example.com", "app01.dc2.example.com", "cache01.dc2.example.com",
        "dns01.dc1.example.com", "build01.dc1.example.com", "hv01.dc1.example.com",
        "hv01.dc2.example.com", "lab-test01.example.net", "web01.dc1.example.com"]


def start_with_socket_settings(w, **attrs):
    """The daemon with extra attributes of its <uds> element."""
    conf = os.path.join(w["dir"], "settings.xml")
    with open(w["conf"]) as f:
        text = f.read()
    extra = " ".join(f'{k}="{v}"' for k, v in attrs.items())
    assert 'enable="true" path=' in text
    with open(conf, "w") as f:
        f.write(text.replace('enable="true" path=', f'enable="true" {extra} path=', 1))
    p = start_daemon(w, conf)
    assert wait_for(lambda: os.path.exists(w["sock"])), log_text(w)
    return p


def ask_all(w, ids):
    """Starts one inventory per ID, each on a connection of its own; returns the threads and
    their results ((rc, stdout, stderr) by position)."""
    results = [None] * len(ids)

    def one(i):
        r = subprocess.run([os.path.join(BIN, "pillarwell-query"), "--socket", w["sock"],
                            "inventory", "ptrn=" + ids[i]], capture_output=True, text=True,
                           timeout=120)
        results[i] = (r.returncode, r.stdout, r.stderr.strip())

    threads = [threading.Thread(target=one, args=(i,)) for i in range(len(ids))]
    for t in threads:
        t.start()
    return threads, results


def test_stop_answers_every_request_that_was_read(world):
    """Twelve cold inventories, Vault slow: none can finish within a drain of 1 s. Each gets
    an answer ("service stopping") before its connection closes, and the service exits 0."""
    p = start_with_socket_settings(world, drainTimeout=1)
    admin(world, "POST", "/_sim/latency", {"service": "vault", "ms": 3000})
    ids = COLD + COLD[:3]
    threads, results = ask_all(world, ids)
    assert wait_for(lambda: log_text(world).count("Received Inventory request for") >= len(ids),
                    timeout=30), log_text(world)[-3000:]
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=90) == 0, log_text(world)[-3000:]
    for t in threads:
        t.join(timeout=120)
    assert all(r is not None for r in results), results
    for (rc, out, err), mid in zip(results, ids):
        assert (rc, err) == (1, f"error (cmd=inventory ptrn={mid}): service stopping"), \
            (mid, rc, out[:200], err)
    assert "the drain deadline; their unfinished commands are answered" in log_text(world)
    admin(world, "POST", "/_sim/latency", {"service": "vault", "ms": 0})


def test_a_command_past_its_deadline_is_answered_and_stopped(world):
    p = start_with_socket_settings(world, commandTimeout=1)
    admin(world, "POST", "/_sim/latency", {"service": "vault", "ms": 2500})
    threads, results = ask_all(world, COLD[:2])
    for t in threads:
        t.join(timeout=120)
    for (rc, out, err), mid in zip(results, COLD[:2]):
        assert (rc, err) == (1, f"error (cmd=inventory ptrn={mid}): the command did not finish "
                                "within its deadline of 1 seconds"), (rc, out[:200], err)
    # The stopped commands end without creating anything new, and the daemon serves on.
    assert wait_for(lambda: log_text(world).count("ended after they were stopped") == 2,
                    timeout=60), log_text(world)[-3000:]
    admin(world, "POST", "/_sim/latency", {"service": "vault", "ms": 0})
    rc, out, err = query(world, "rolelst")
    assert rc == 0 and "web.frontend" in json.loads(out), err
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0
