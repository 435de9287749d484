"""The ext_pillar, roster and runner modules, loaded as Salt loads them: what each sends,
how answers and failures come back, and the role runner against the daemon on the demo
world (expected values computed from the world file)."""

import ast
import importlib.util
import logging
import shutil

import pytest

from salt_helpers import SALT_TREE, answering, error_records, load_client, load_module, world_data

CLIENT = load_client()


def sent_records(svc):
    """The records of every request the fake received, as lists of (name, value) bytes."""
    out = []
    for raw in svc.requests:
        req = CLIENT.decode_request(raw)
        assert req.checksum is not None  # the modules always send a checksum
        out.append(req.records())
    return out


def data(value):
    return lambda rec: ("data", value)


def fail(text):
    return lambda rec: ("error", text)


def opts_for(path, timeout=5):
    return {"pillarwell": {"socket": path, "timeout": timeout}}


# --- ext_pillar -----------------------------------------------------------------------------

@pytest.mark.parametrize("kwargs, want", [
    ({}, {"ID": "db01.dc1.example.com", "is_virtual": False}),
    ({"key": "inventory"}, {"inventory": {"ID": "db01.dc1.example.com", "is_virtual": False}}),
])
def test_pillar_asks_for_the_minion_and_returns_its_record(fake_service, kwargs, want):
    svc = fake_service(answering(CLIENT, data({"ID": "db01.dc1.example.com",
                                               "is_virtual": False})))
    mod = load_module("pillar", opts_for(svc.path))
    assert mod.ext_pillar("db01.dc1.example.com", {"earlier": 1}, **kwargs) == want
    assert sent_records(svc) == [[[(b"cmd", b"inventory"), (b"ptrn", b"db01.dc1.example.com")]]]


def test_pillar_entry_settings_win_over_the_master_option(fake_service, missing_socket):
    svc = fake_service(answering(CLIENT, data({"ID": "x"})))
    mod = load_module("pillar", opts_for(missing_socket))
    assert mod.ext_pillar("x", {}, socket=svc.path, timeout=5) == {"ID": "x"}
    assert len(svc.requests) == 1


@pytest.mark.parametrize("case", ["error-answer", "missing-socket", "silent", "not-an-object",
                                  "bad-key"])
def test_pillar_failures_give_an_empty_pillar_and_an_error_record(fake_service, missing_socket,
                                                                   caplog, case):
    answers = {"error-answer": answering(CLIENT, fail("no minion(s) matched the search "
                                                      "parameters")),
               "silent": lambda raw: None,
               "not-an-object": answering(CLIENT, data(["a"])),
               "bad-key": answering(CLIENT, data({"ID": "x"}))}
    want = {"error-answer": "no minion(s) matched the search parameters",
            "missing-socket": "No such file or directory",
            "silent": "within 0.3s",
            "not-an-object": "not a JSON object",
            "bad-key": "'key' must be a non-empty text"}[case]
    path = missing_socket if case == "missing-socket" else fake_service(answers[case]).path
    mod = load_module("pillar", opts_for(path, 0.3))
    kwargs = {"key": ""} if case == "bad-key" else {}
    with caplog.at_level(logging.DEBUG):
        assert mod.ext_pillar("web01.dc1.example.com", {}, **kwargs) == {}
    [rec] = error_records(caplog)
    assert "web01.dc1.example.com" in rec.getMessage() and want in rec.getMessage()


def test_pillar_error_answer_from_the_daemon(live, caplog):
    # NetBox has no such minion: whatever the daemon can do, it answers with an error.
    mod = load_module("pillar", opts_for(live, 30))
    with caplog.at_level(logging.WARNING):
        assert mod.ext_pillar("nosuch.example.com", {}) == {}
    [rec] = error_records(caplog)
    assert rec.getMessage().startswith("pillarwell: no pillar data for minion nosuch.example.com: ")


def test_module_without_the_client_refuses_to_load(tmp_path):
    shutil.copytree(str(SALT_TREE / "pillar"), str(tmp_path / "pillar"))
    spec = importlib.util.spec_from_file_location("lonely",
                                                  str(tmp_path / "pillar" / "pillarwell.py"))
    lonely = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(lonely)
    ok, reason = lonely.__virtual__()
    assert ok is False and "utils/pillarwell_client.py" in reason


def test_the_modules_carry_the_same_client_loader():
    # Each module has its own copy (Salt cannot share it between them); keep them equal.
    def loader(kind):
        tree = ast.parse((SALT_TREE / kind / "pillarwell.py").read_text())
        return [ast.dump(n) for n in tree.body
                if (isinstance(n, ast.FunctionDef) and n.name == "_load_client") or
                (isinstance(n, ast.Assign) and n.targets[0].id.startswith("_CLIENT_"))]

    copies = [loader(kind) for kind in ("pillar", "roster", "runners")]
    assert len(copies[0]) == 3 and copies[0] == copies[1] == copies[2]


def test_module_found_through_a_symbolic_link(tmp_path):
    # An operator may link single module files into an extmods folder of their own.
    (tmp_path / "pillar").mkdir()
    (tmp_path / "pillar" / "pillarwell.py").symlink_to(SALT_TREE / "pillar" / "pillarwell.py")
    load_module("pillar", tree=tmp_path)


# --- roster ---------------------------------------------------------------------------------

@pytest.mark.parametrize("tgt, tgt_type, want", [
    ("web*", "glob", [("web*", "glob")]),
    ("web0[12].dc1.example.com", "glob", [("web0[12].dc1.example.com", "glob")]),
    ("{web,db}01.dc1.example.com", "glob", [("{web,db}01.dc1.example.com", "glob")]),
    ("web01.dc1.example.com", "glob", [("web01.dc1.example.com", "literal")]),
    (r"^web0\d\.dc1\.", "pcre", [(r"^web0\d\.dc1\.", "regex")]),
    (["web01.dc1.example.com", "db01.dc1.example.com"], "list",
     [("web01.dc1.example.com", "literal"), ("db01.dc1.example.com", "literal")]),
    ("web01.dc1.example.com, db01.dc1.example.com,,web01.dc1.example.com", "list",
     [("web01.dc1.example.com", "literal"), ("db01.dc1.example.com", "literal")]),
    ("G@os:Debian", "compound", []),
    ("web*", "grain", []),
    ("", "list", []),
])
def test_roster_requests_per_target_type(fake_service, tgt, tgt_type, want):
    svc = fake_service(answering(CLIENT, data(None)))
    mod = load_module("roster", opts_for(svc.path))
    assert mod.targets(tgt, tgt_type) == {}
    expect = [[[(b"cmd", b"roster"), (b"ptrn", p.encode()), (b"method", m.encode())]
               for p, m in want]] if want else []
    assert sent_records(svc) == expect


def test_roster_list_merges_answers_and_logs_the_failed_ids(fake_service, caplog):
    def reply(rec):
        ptrn = dict(rec)[b"ptrn"].decode()
        if ptrn.startswith("nosuch"):
            return "error", "no minion(s) matched the search parameters"
        return "data", {ptrn: {"host": "192.0.2.1", "passwd": "not-logged"}}

    svc = fake_service(answering(CLIENT, reply))
    mod = load_module("roster", opts_for(svc.path))
    with caplog.at_level(logging.DEBUG):
        got = mod.targets(["a.example.com", "nosuch.example.com", "b.example.com"], "list")
    assert got == {"a.example.com": {"host": "192.0.2.1", "passwd": "not-logged"},
                   "b.example.com": {"host": "192.0.2.1", "passwd": "not-logged"}}
    [rec] = error_records(caplog)
    assert "'nosuch.example.com'" in rec.getMessage()
    assert "no minion(s) matched" in rec.getMessage()
    assert not any("not-logged" in r.getMessage() for r in caplog.records)


@pytest.mark.parametrize("case", ["error-answer", "missing-socket", "not-a-map"])
def test_roster_failures_give_no_targets_and_an_error_record(fake_service, missing_socket,
                                                             caplog, case):
    if case == "missing-socket":
        path, want = missing_socket, "No such file or directory"
    elif case == "error-answer":
        path = fake_service(answering(CLIENT, fail("roster is broken"))).path
        want = "roster is broken"
    else:
        path, want = fake_service(answering(CLIENT, data({"a": "b"}))).path, "not a map"
    mod = load_module("roster", opts_for(path))
    assert mod.targets("web*") == {}
    [rec] = error_records(caplog)
    assert want in rec.getMessage()


def test_roster_error_answer_from_the_daemon(live, caplog):
    mod = load_module("roster", opts_for(live, 30))
    assert mod.targets("nosuch.example.com") == {}
    [rec] = error_records(caplog)
    assert "'nosuch.example.com'" in rec.getMessage()


# --- runner ---------------------------------------------------------------------------------

def world_items(kinds, tenant=None):
    """(name, salt roles) of the demo world's VMs and devices selected by the object-type bits
    and an optional tenant slug."""
    nb = world_data()["netbox"]
    chosen = (nb["virtual_machines"] if kinds & 2 else []) + (nb["devices"] if kinds & 1 else [])
    return [(i["name"], (i.get("custom_fields") or {}).get("salt_roles") or [])
            for i in chosen if tenant is None or i.get("tenant") == tenant]


def parents(role):
    parts = role.split(".")
    return [".".join(parts[:n]) for n in range(1, len(parts) + 1)]


def expected_role_map(roles=None, kinds=3, tenant=None, sub=False):
    """Role -> minions as NetBox's custom-field filter finds them: with roles, every object
    carrying a searched role is filed under each role it carries (once per searched role);
    without, every object is filed under its own roles."""
    out = {}
    for name, carried in world_items(kinds, tenant):
        if roles is None:
            hits = 1
        else:
            searched = sorted({p for r in roles for p in (parents(r) if sub else [r])})
            hits = sum(1 for r in searched if r in carried)
        for role in carried:
            out.setdefault(role, []).extend([name] * hits)
    return {k: sorted(v) for k, v in out.items() if v}


def role_choices():
    for cf in world_data()["netbox"]["custom_fields"]:
        if cf["name"] == "salt_roles":
            return cf["choices"]
    raise AssertionError("the demo world defines no salt_roles field")


@pytest.mark.parametrize("sub", [False, True])
def test_rolelst_lists_the_roles_netbox_defines(live, sub):
    mod = load_module("runners", opts_for(live, 30))
    want = sorted({p for r in role_choices() for p in (parents(r) if sub else [r])})
    assert mod.rolelst(sub=sub) == want


@pytest.mark.parametrize("kwargs, expect", [
    ({"role": "web.frontend"}, {"roles": ["web.frontend"]}),
    ({"role": ["db.pg", "dns"], "objecttype": "vms"}, {"roles": ["db.pg", "dns"], "kinds": 2}),
    ({"objecttype": "devices", "filter": "tenant:acme"}, {"kinds": 1, "tenant": "acme"}),
    ({"role": "web.frontend", "sub": True}, {"roles": ["web.frontend"], "sub": True}),
    ({"role": "db.pg, monitoring.agent", "filter": {"tenant": "acme"}},
     {"roles": ["db.pg", "monitoring.agent"], "tenant": "acme"}),
])
def test_roles_map_roles_to_the_minions_of_the_world(live, kwargs, expect):
    mod = load_module("runners", opts_for(live, 30))
    got = mod.roles(**kwargs)
    assert {k: sorted(v) for k, v in got.items()} == expected_role_map(**expect)
    assert got  # every case selects at least one minion of the demo world


def test_roles_request_pairs(fake_service):
    svc = fake_service(answering(CLIENT, data({})))
    mod = load_module("runners", opts_for(svc.path))
    mod.roles(role=["web", " db "], filter={"site": ["dc1", "dc2"]}, objecttype="VMs", sub="true")
    mod.roles()
    mod.rolelst()
    mod.rolelst(sub=True)
    assert sent_records(svc) == [
        [[(b"cmd", b"roles"), (b"role", b"web,db"), (b"filter", b"site:dc1"),
          (b"filter", b"site:dc2"), (b"objecttype", b"\x02"), (b"sub", b"\x01")]],
        [[(b"cmd", b"roles"), (b"objecttype", b"\x03")]],
        [[(b"cmd", b"rolelst")]],
        [[(b"cmd", b"rolelst"), (b"sub", b"\x01")]],
    ]


@pytest.mark.parametrize("call, message", [
    (lambda m: m.roles(objecttype="routers"), "objecttype must be devices, vms or both"),
    (lambda m: m.roles(filter="nocolon"), "invalid filter 'nocolon'"),
    (lambda m: m.rolelst(sub="maybe"), "sub must be true or false"),
    (lambda m: m.roles(role="web"), "pillarwell roles failed: NetBox is down"),
])
def test_runner_refusals_and_error_answers(fake_service, call, message):
    svc = fake_service(answering(CLIENT, fail("NetBox is down")))
    mod = load_module("runners", opts_for(svc.path))
    with pytest.raises(Exception, match=message) as info:
        call(mod)
    assert type(info.value).__name__ == "CommandExecutionError"


def test_runner_missing_socket(missing_socket):
    mod = load_module("runners", opts_for(missing_socket))
    with pytest.raises(Exception, match="No such file or directory"):
        mod.rolelst()
