"""NetBox's two kinds of API token, end to end: the daemon configured with a v2 token
("nbt_<key>.<token>", what NetBox 4.5 and later create) or a legacy v1 token (40 hexadecimal
characters) serves every command from a simulated NetBox that holds that token, sends each
in its own scheme (Bearer / Token), and reports a refused token with NetBox's own answer.

Expected values are read from the simulators, never from an earlier answer of the daemon.
"""
import json
import os
import signal
import urllib.request

import pytest

from test_config_check import check, edited
from test_inventory import kv
from test_service import (ROOT, log_text, query, requests_log, sim_world,  # noqa: F401
                          start_daemon, wait_for, world)

V1_TOKEN = "0123456789abcdef0123456789abcdef01234567"
V2_KEY = "4F9DAouzURLb"
V2_SECRET = "zjebxBPzICiPbWz0Wtx0fTL7bCKXKGTYhNzkgC2S"
V2_TOKEN = "nbt_" + V2_KEY + "." + V2_SECRET
# The same key with another token part: NetBox finds the key, the token does not match.
WRONG_V2_TOKEN = "nbt_" + V2_KEY + "." + V2_SECRET[::-1]


def world_file(d, version, tokens):
    """The demo world as a NetBox of `version` holding `tokens` (the first one is the one
    the simulator writes into the daemon's configuration)."""
    with open(os.path.join(ROOT, "sim/worlds/demo.json")) as f:
        data = json.load(f)
    data["netbox"]["version"] = version
    data["netbox"].pop("token", None)
    data["netbox"]["tokens"] = tokens
    path = os.path.join(d, "world.json")
    with open(path, "w") as f:
        json.dump(data, f)
    return path


def nb_get(w, path):
    """NetBox's own data, asked with the token of the simulator's ready file. The scheme is
    written in lower case, which NetBox accepts: the request log tells these requests from
    the daemon's."""
    nb = w["info"]["netbox"]
    scheme = "bearer " if nb["token"].startswith("nbt_") else "token "
    req = urllib.request.Request(nb["url"].rstrip("/") + "/api/" + path,
                                 headers={"Authorization": scheme + nb["token"],
                                          "Accept": "application/json"})
    return json.loads(urllib.request.urlopen(req, timeout=5).read())


def daemon_requests(w):
    return [r for r in requests_log(w) if r["service"] == "netbox"
            and r["auth_scheme"] not in ("bearer", "token")]


@pytest.fixture
def nb_world(request, tmp_path):
    """The simulators on the demo world as a NetBox of the version holding the tokens given
    as the parameter."""
    version, tokens = request.param
    yield from sim_world(world_file(str(tmp_path), version, tokens))


@pytest.fixture
def daemons():
    """Starts daemons; stops those still running at the end."""
    started = []

    def start(w, conf=None):
        p = start_daemon(w, conf)
        started.append(p)
        assert wait_for(lambda: os.path.exists(w["sock"])), log_text(w)
        return p

    yield start
    for p in started:
        if p.poll() is None:
            p.kill()
            p.wait(timeout=30)


def stop(w, p):
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=30) == 0, log_text(w)


def answer(w, *args):
    rc, out, err = query(w, *args)
    assert rc == 0, err
    return json.loads(out)


@pytest.mark.parametrize("nb_world, scheme", [
    (("4.5.2", [V2_TOKEN, V1_TOKEN]), "Bearer"),
    (("4.5.2", [V1_TOKEN, V2_TOKEN]), "Token"),
    (("4.1.11", [V1_TOKEN]), "Token"),
], ids=["v2", "v1 on 4.5", "v1 before 4.5"], indirect=["nb_world"])
def test_every_command_with_either_kind_of_token(nb_world, daemons, scheme):
    w = nb_world
    token = w["info"]["netbox"]["token"]
    assert token.startswith("nbt_") == (scheme == "Bearer")
    with open(w["conf"]) as f:
        assert "<token>%s</token>" % token in f.read()
    p = daemons(w)

    mid = "db01.dc1.example.com"
    doc = answer(w, "inventory", "ptrn=" + mid)
    device = nb_get(w, "dcim/devices/?name=" + mid)["results"][0]
    assert doc["ID"] == mid and doc["netbox"]["id"] == device["id"]
    assert doc["vault"]["root_password"] == kv(w, "minion/dc1/" + mid)["root_password"]

    roster = answer(w, "roster", "ptrn=web*", "method=glob")
    assert sorted(roster) == ["web01.dc1.example.com", "web02.dc1.example.com"]
    assert roster["web01.dc1.example.com"]["passwd"] == \
        kv(w, "minion/dc1/web01.dc1.example.com")["root_password"]

    cf = nb_get(w, "extras/custom-fields/?name=salt_roles")["results"][0]
    url = cf["choice_set"]["url"].split("/api/", 1)[1]  # NetBox 3.6 and later
    choices = [c[0] for c in nb_get(w, url)["extra_choices"]]
    assert answer(w, "rolelst") == sorted(choices)

    holders = {o["name"] for path in ("dcim/devices/", "virtualization/virtual-machines/")
               for o in nb_get(w, path + "?cf_salt_roles=web.frontend")["results"]}
    assert sorted(answer(w, "roles", "role=web.frontend")["web.frontend"]) == sorted(holders)

    stop(w, p)
    sent = daemon_requests(w)
    assert sent and {r["auth_scheme"] for r in sent} == {scheme}
    assert all(r["status"] == 200 for r in sent)


@pytest.mark.parametrize("nb_world, configured, detail", [
    (("4.5.2", [V2_TOKEN]), WRONG_V2_TOKEN, "Invalid v2 token"),
    (("4.5.2", [V2_TOKEN]), V1_TOKEN, "Invalid v1 token"),
    # A v2 token given to a NetBox before 4.5, which does not read the Bearer scheme at all.
    (("4.1.11", [V1_TOKEN]), V2_TOKEN, "Authentication credentials were not provided."),
], ids=["wrong v2 token", "v1 token where only v2 is held", "v2 token before 4.5"],
    indirect=["nb_world"])
def test_a_refused_token_is_reported_with_netbox_s_answer(nb_world, daemons, configured, detail):
    w = nb_world
    conf = edited(w, "refused.xml", [(w["info"]["netbox"]["token"], configured)])
    r = check(w, "--check-backends", conf=conf)
    assert r.returncode == 2
    netbox_lines = [line for line in r.stderr.splitlines() if line.startswith("netbox: ")]
    assert len(netbox_lines) == 1, r.stderr
    assert netbox_lines[0].endswith(
        '/api/status/: 403 Forbidden: NetBox answered "%s"' % detail), r.stderr

    p = daemons(w, conf)
    rc, _, err = query(w, "rolelst")
    assert rc == 1 and "(403: 403 Forbidden)" in err and '{"detail":"%s"}' % detail in err, err
    rc, _, err = query(w, "inventory", "ptrn=db01.dc1.example.com")
    assert rc == 1 and "an error occurred during NetBox searching" in err, err
    stop(w, p)
    # The log names NetBox's answer for the inventory too.
    assert '{"detail":"%s"}' % detail in log_text(w)
    # The daemon sent the configured token in the scheme of its kind.
    want = "Bearer" if configured.startswith("nbt_") else "Token"
    assert {r["auth_scheme"] for r in daemon_requests(w)} == {want}
    # The configured token, or its token part, never reached a line of the daemon or the
    # check (the simulators' own tokens are looked for by the world fixture).
    for name in ("pw.log", "check.out"):
        with open(os.path.join(w["dir"], name)) as f:
            text = f.read()
        assert configured not in text and configured[-20:] not in text, name


def test_configuration_check_names_both_token_kinds(world):
    w = world
    bad = [
        # Key and token without the prefix; a key of 11 characters.
        (V2_KEY + "." + V2_SECRET, 'a v2 token keeps its "nbt_" prefix'),
        ("nbt_" + V2_KEY[1:] + "." + V2_SECRET, "its key"),
    ]
    for value, reason in bad:
        conf = edited(w, "bad-token.xml", [(w["info"]["netbox"]["token"], value)])
        r = check(w, "-t", conf=conf)
        assert r.returncode == 2 and r.stdout == ""
        line, = r.stderr.splitlines()
        assert line.startswith(
            "Key: 'Config.Data.NetBox.Token' Error:Field validation for 'Token' failed on "
            "the 'netbox_token' tag: a NetBox token is either a v2 token "
            '"nbt_<key>.<token>"'), line
        assert "v1 token of 40 lower-case hexadecimal characters" in line
        assert reason in line and V2_SECRET not in line
    # A v2 token passes the check, as the v1 token does.
    conf = edited(w, "v2-token.xml", [(w["info"]["netbox"]["token"], V2_TOKEN)])
    assert check(w, "-t", conf=conf).returncode == 0
    assert requests_log(w) == []
