"""`pillarwell -t` and `--check-backends`: the real binary checking configuration files
written by pillarwell-sim, with the simulators' request log telling what it contacted."""
import json
import os
import subprocess
import urllib.request

import pytest

from test_service import BIN, admin, requests_log, sim_world


@pytest.fixture
def world():
    yield from sim_world()


def check(w, *args, conf=None):
    env = dict(os.environ)
    for k in ("NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"):
        env.pop(k, None)
    # Nothing of the check may reach the service's log destinations.
    env.update({
        "PILLARWELL_LOG_FILES": os.path.join(w["dir"], "pw.log"),
        "PILLARWELL_JOURNAL_SOCKET": os.path.join(w["dir"], "no-journal"),
        "PILLARWELL_SYSLOG_SOCKET": os.path.join(w["dir"], "no-syslog"),
    })
    r = subprocess.run([os.path.join(BIN, "pillarwell"), *args, "-c", conf or w["conf"]],
                       capture_output=True, text=True, timeout=90, env=env)
    # The sim_world fixture looks for secrets in every *.out file of the world's folder.
    with open(os.path.join(w["dir"], "check.out"), "a") as f:
        f.write(r.stdout + r.stderr)
    assert not os.path.exists(os.path.join(w["dir"], "pw.log"))
    return r


def edited(w, name, replacements):
    with open(w["conf"]) as f:
        text = f.read()
    for old, new in replacements:
        assert old in text, old
        text = text.replace(old, new)
    path = os.path.join(w["dir"], name)
    with open(path, "w") as f:
        f.write(text)
    return path


def live_tokens(w):
    url = w["info"]["admin"]["url"].rstrip("/") + "/_sim/vault/tokens"
    return json.loads(urllib.request.urlopen(url, timeout=5).read())["live"]


@pytest.mark.parametrize("args", [["-t"], ["--test"], ["-dt"]])
def test_a_good_file_is_ok_without_contacting_anything(world, args):
    r = check(world, *args)
    assert (r.returncode, r.stdout) == (0, "configuration OK\n"), r.stderr
    if "-dt" not in args:
        assert r.stderr == ""
    assert requests_log(world) == []


def test_every_problem_is_named(world):
    info = world["info"]
    conf = edited(world, "bad.xml", [
        (info["netbox"]["token"], info["netbox"]["token"].upper()),
        (info["vault"]["role_id"], "not-a-uuid"),
    ])
    r = check(world, "-t", conf=conf)
    assert r.returncode == 2 and r.stdout == ""
    assert r.stderr.splitlines() == [
        "Key: 'Config.Data.NetBox.Token' Error:Field validation for 'Token' failed on the "
        "'lowercase' tag",
        "Key: 'Config.Data.Vault.AppRole.RoleID' Error:Field validation for 'RoleID' failed on "
        "the 'uuid' tag",
    ]
    assert requests_log(world) == []


@pytest.mark.parametrize("case, want", [
    ("unreadable", "unable to determine the parser format for the configuration"),
    ("missing", "configuration file does not exist"),
])
def test_a_file_that_does_not_load(world, case, want):
    conf = os.path.join(world["dir"], "gone.xml")
    if case == "unreadable":
        with open(conf, "w") as f:
            f.write("<config><data>")
    r = check(world, "-t", conf=conf)
    assert r.returncode == 2 and r.stdout == ""
    assert r.stderr.startswith(conf + ": " + want), r.stderr


def test_check_backends_logs_in_and_reaches_each_service_once(world):
    r = check(world, "--check-backends", "-t")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["configuration OK", "vault: OK", "netbox: OK",
                                     "licenses: OK"]
    seen = sorted((e["service"], e["method"], e["path"]) for e in requests_log(world))
    mount = world["info"]["vault"]["approle_mount"]
    assert [s for s in seen if s[0] == "netbox"] == [("netbox", "GET", "/api/status/")]
    assert [s for s in seen if s[0] == "licenses"] == [("licenses", "GET", "/api/v1/licenses")]
    vault = [s[2] for s in seen if s[0] == "vault"]
    assert "/v1/auth/%s/login" % mount in vault and "/v1/auth/token/revoke-self" in vault
    # The login's token does not outlive the check.
    assert live_tokens(world) == 0


def test_check_backends_names_the_services_that_fail(world):
    admin(world, "/_sim/fail", {"service": "netbox", "path_prefix": "/api/status", "status": 503})
    # Another AppRole secret ID: the same form, refused by Vault.
    wrong_secret = "0" * 8 + "-0000-4000-8000-" + "0" * 12
    conf = edited(world, "wrong-secret.xml", [(world["info"]["vault"]["secret_id"], wrong_secret)])
    r = check(world, "--check-backends", conf=conf)
    assert r.returncode == 2
    assert r.stdout.splitlines() == ["configuration OK", "licenses: OK"]
    errors = r.stderr.splitlines()
    services = [line.split(":")[0] for line in errors]
    assert sorted(set(services)) == ["netbox", "vault"] and services[-1] == "netbox", r.stderr
    assert errors[-1].endswith(": 503 Service Unavailable") and "/api/status/" in errors[-1]
    assert wrong_secret not in r.stdout + r.stderr
