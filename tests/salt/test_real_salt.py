"""The project's Salt modules loaded by Salt's own loader (Salt 3006) against the daemon on
the demo world: the ext_pillar through `salt-call --local pillar.items`, the roster through
`salt.roster.Roster`, the runner through `salt-run`. Expected values come from the world
file, the pillar also from `pillarwell-query inventory`.
"""

import fnmatch
import json
import os
import re
import subprocess

import pytest

import real_salt
from salt_helpers import world_data
from test_modules_live import expected_host, world_object
import test_service as e2e


@pytest.fixture(scope="module")
def salt():
    s = real_salt.unpack_salt()
    yield s
    s.remove()


@pytest.fixture(scope="module")
def root(live, tmp_path_factory):
    return real_salt.salt_root(tmp_path_factory.mktemp("salt-root"), live)


def pillar_items(salt, root, minion_id):
    conf = real_salt.minion_conf(root, minion_id)
    r = salt.run("salt-call", "--local", "-c", str(conf), "--out", "json", "pillar.items")
    return real_salt.json_out(r)["local"], r.stdout + r.stderr, conf


@pytest.mark.parametrize("minion", ["db01.dc1.example.com", "web01.dc1.example.com"])
def test_salt_call_pillar_equals_the_inventory(salt, root, live, minion):
    kind, _ = world_object(minion)
    pillar, output, _ = pillar_items(salt, root, minion)
    assert pillar["ID"] == minion, output
    assert pillar["is_virtual"] is (kind == "vm")
    assert pillar["netbox"]["name"] == minion
    q = subprocess.run([os.path.join(e2e.BIN, "pillarwell-query"), "--socket", live, "inventory",
                        "ptrn=" + minion], capture_output=True, text=True, timeout=60)
    assert q.returncode == 0, q.stderr
    assert pillar == json.loads(q.stdout)


def test_salt_call_pillar_of_an_unknown_minion_is_empty_and_logged(salt, root):
    minion = "nobody.dc1.example.com"
    pillar, output, conf = pillar_items(salt, root, minion)
    assert pillar == {}
    want = "pillarwell: no pillar data for minion " + minion + ": "
    # Salt shows errors on the console and writes them to the minion's log file.
    assert any(line.startswith("[ERROR   ] " + want) for line in output.splitlines()), output
    with open(conf / "minion.log") as f:
        logged = [line for line in f if want in line]
    assert logged and all("[ERROR" in line for line in logged), logged


ROSTER_TARGETS = [
    ("web01.dc1.example.com", "glob"),  # literal: the module asks for that one minion
    ("web0*.dc1.example.com", "glob"),
    (r"^db0[12]\.", "pcre"),
    (["web01.dc1.example.com", "db01.dc1.example.com"], "list"),
    ("web01.dc1.example.com,db02.dc2.example.com", "list"),
]

ROSTER_SCRIPT = """
import json, sys
import salt.config, salt.roster
opts = salt.config.master_config(sys.argv[1])
roster = salt.roster.Roster(opts, "pillarwell")
print(json.dumps([roster.targets(tgt, tgt_type) for tgt, tgt_type in json.loads(sys.argv[2])]))
"""


def world_names():
    nb = world_data()["netbox"]
    return [i["name"] for i in nb["devices"] + nb["virtual_machines"]]


def selected(tgt, tgt_type):
    names = world_names()
    if tgt_type == "glob":
        return sorted(n for n in names if fnmatch.fnmatchcase(n, tgt))
    if tgt_type == "pcre":
        return sorted(n for n in names if re.search(tgt, n))
    wanted = tgt if isinstance(tgt, list) else tgt.split(",")
    return sorted(n for n in names if n in wanted)


def test_roster_loader_targets(salt, root):
    r = salt.python(ROSTER_SCRIPT, str(root / "conf" / "master"), json.dumps(ROSTER_TARGETS))
    assert r.returncode == 0, r.stdout + r.stderr
    got = json.loads(r.stdout.strip().splitlines()[-1])
    for (tgt, tgt_type), targets in zip(ROSTER_TARGETS, got):
        names = selected(tgt, tgt_type)
        assert names, (tgt, tgt_type)
        assert sorted(targets) == names, (tgt, tgt_type, r.stderr)
        for name in names:
            assert targets[name]["host"] == expected_host(name)


def salt_run(salt, root, *args):
    r = salt.run("salt-run", "-c", str(root / "conf"), "--out", "json", *args)
    return real_salt.json_out(r)


def test_salt_run_rolelst(salt, root):
    choices = next(cf for cf in world_data()["netbox"]["custom_fields"]
                   if cf["name"] == "salt_roles")["choices"]
    assert salt_run(salt, root, "pillarwell.rolelst") == sorted(choices)


def role_map(roles, tenant=None):
    """The role map as NetBox answers one search per role: every object found is filed under
    each of its own roles (also ones not asked for; twice when two asked roles found it)."""
    nb = world_data()["netbox"]
    out = {}
    for role in roles:
        for item in nb["devices"] + nb["virtual_machines"]:
            carried = (item.get("custom_fields") or {}).get("salt_roles") or []
            if role in carried and (tenant is None or item.get("tenant") == tenant):
                for r in carried:
                    out.setdefault(r, []).append(item["name"])
    return {k: sorted(v) for k, v in out.items()}


def test_salt_run_roles_with_a_filter(salt, root):
    roles = ["db.pg", "monitoring.agent"]
    want = role_map(roles, tenant="acme")
    assert want and want != role_map(roles), "the filter must make a difference in the world"
    got = salt_run(salt, root, "pillarwell.roles", "role=" + ",".join(roles), "filter=tenant:acme")
    assert {k: sorted(v) for k, v in got.items()} == want


@pytest.fixture(scope="module")
def root_without_client(tmp_path_factory):
    """A Salt root whose module tree lacks utils/ (a tree copied without the client)."""
    import shutil
    top = tmp_path_factory.mktemp("salt-no-client")
    tree = top / "modules"
    for sub in ("pillar", "roster", "runners"):
        shutil.copytree(real_salt.REPO / "salt" / sub, tree / sub,
                        ignore=shutil.ignore_patterns("__pycache__"))
    root = real_salt.salt_root(top / "root", str(top / "nowhere.sock"))
    (root / "extmods").unlink()
    (root / "extmods").symlink_to(tree)
    return root


def test_missing_client_symptoms(salt, root_without_client):
    """What an operator sees when the client file is missing: the pillar is empty with a
    CRITICAL line that does not say why, the runner prints the reason and exits 0."""
    conf = real_salt.minion_conf(root_without_client, "web01.dc1.example.com")
    r = salt.run("salt-call", "--local", "-c", str(conf), "--out", "json", "pillar.items")
    assert real_salt.json_out(r)["local"] == {}
    lines = (r.stdout + r.stderr).splitlines()
    assert "[CRITICAL] Specified ext_pillar interface pillarwell is unavailable" in lines, lines
    assert not any("Pillarwell client was not found" in line for line in lines), lines
    r = salt.run("salt-call", "--local", "-c", str(conf), "-l", "debug", "pillar.items")
    assert "the Pillarwell client was not found" in r.stdout + r.stderr
    r = salt.run("salt-run", "-c", str(root_without_client / "conf"), "pillarwell.rolelst")
    assert r.returncode == 0, r.stdout + r.stderr
    assert "the Pillarwell client was not found" in r.stdout + r.stderr


def test_runner_failure_exits_non_zero(salt, tmp_path):
    """With the client present but no daemon behind the socket, salt-run fails loudly."""
    root = real_salt.salt_root(tmp_path, str(tmp_path / "nowhere.sock"))
    r = salt.run("salt-run", "-c", str(root / "conf"), "pillarwell.rolelst")
    assert r.returncode != 0, r.stdout + r.stderr
    assert "pillarwell rolelst failed: " in r.stdout + r.stderr
