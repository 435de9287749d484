"""Every fixture family: the simulator's record of that kind has the same field names and
JSON types as the captured payload, apart from the documented version differences."""

import json

import pytest

NUMBER = (int, float)


def kind(v):
    if v is None:
        return "null"
    if isinstance(v, bool):
        return "bool"
    if isinstance(v, NUMBER):
        return "number"
    if isinstance(v, str):
        return "string"
    if isinstance(v, list):
        return "list"
    return "object"


def same_shape(want, got, path="", absent=(), nullable=(), retyped=()):
    """Field names and JSON types of `want` must be in `got`. A null in the fixture accepts
    any value; `absent` names fields this generation lacks, `nullable` fields the simulator
    may send as null, `retyped` fields whose type differs between generations."""
    problems = []
    if isinstance(want, dict):
        if not isinstance(got, dict):
            return ["%s: expected object, got %s" % (path or ".", kind(got))]
        for k, v in want.items():
            p = path + "." + k
            if k not in got:
                if p not in absent:
                    problems.append("%s: missing" % p)
                continue
            g = got[k]
            if v is None or p in retyped:
                continue
            if g is None:
                if p not in nullable:
                    problems.append("%s: null where the fixture has %s" % (p, kind(v)))
                continue
            if kind(v) != kind(g):
                problems.append("%s: %s, fixture has %s" % (p, kind(g), kind(v)))
                continue
            problems += same_shape(v, g, p, absent, nullable, retyped)
    elif isinstance(want, list) and want and isinstance(got, list) and got:
        problems += same_shape(want[0], got[0], path + "[]", absent, nullable, retyped)
    return problems


def load(fixtures_dir, name):
    return json.loads((fixtures_dir / name).read_text())


def nb_first(sim, path, **params):
    body = sim.nb_get(path, **params).json()
    assert body["results"], (path, params)
    return body["results"][0]


def version_sim(fresh_sim, version):
    return fresh_sim(edit=lambda w: w["netbox"].update(version=version))


# ---- NetBox -------------------------------------------------------------------------

def test_netbox_site(fresh_sim, fixtures_dir):
    s = version_sim(fresh_sim, "4.5.0")
    got = nb_first(s, "/api/dcim/sites/", slug="dc1")
    want = load(fixtures_dir, "netbox/site_demo_v45.json")
    # NetBox 4.5 adds "owner"; the simulated 4.x site does not carry it.
    assert same_shape(want, got, absent={".owner"}, nullable={".tenant"}) == []
    assert got["region"]["url"].startswith(s.netbox) and "_depth" in got["region"]


def test_netbox_device(fresh_sim, fixtures_dir):
    s = version_sim(fresh_sim, "3.6.9")
    got = nb_first(s, "/api/dcim/devices/", name="db02.dc2.example.com")
    want = load(fixtures_dir, "netbox/device_demo_v36.json")
    assert same_shape(want, got, nullable={".rack", ".face"}) == []
    assert isinstance(got["position"], float) and got["role"] == got["device_role"]
    assert "display_name" not in got


def test_netbox_ip_address(sim, fixtures_dir):
    got = nb_first(sim, "/api/ipam/ip-addresses/", address="192.0.2.21/24")
    want = load(fixtures_dir, "netbox/ip_address_docs_v210.json")
    # 2.10 nested display_name (gone since 3.0), "connection_status" (gone since 3.0) and a
    # single "nat_outside" object (a list since 3.3); "created" is a datetime since 3.0.
    assert same_shape(want, got,
                      absent={".assigned_object.device.display_name",
                              ".assigned_object.connection_status"},
                      retyped={".nat_outside"}) == []
    assert got["family"] == {"value": 4, "label": "IPv4"}


def test_netbox_prefix(fresh_sim, fixtures_dir):
    s = version_sim(fresh_sim, "4.2.3")
    got = nb_first(s, "/api/ipam/prefixes/", prefix="192.0.2.0/24")
    want = load(fixtures_dir, "netbox/prefix_docs_v4.json")
    assert same_shape(want, got, nullable={".role"}) == []


def test_netbox_error_403(sim, fixtures_dir):
    r = sim.nb_get("/api/ipam/prefixes/", token="")
    assert r.status_code == 403
    assert r.json() == load(fixtures_dir, "netbox/error_403_no_credentials_docs.json")


@pytest.mark.parametrize("fixture,path,params,absent,retyped", [
    # The pynetbox fixtures are NetBox 2.x: status values were integers, VM "vcpus" an
    # integer, interfaces had "form_factor" and cable "connection" fields.
    ("netbox/virtual_machines_list_pynetbox.json", "/api/virtualization/virtual-machines/",
     {"name": "app01.dc2.example.com"}, set(), {".results[].status.value", ".results[].vcpus"}),
    ("netbox/vm_interfaces_list_pynetbox.json", "/api/virtualization/interfaces/", {}, set(), set()),
    ("netbox/interfaces_last_page_pynetbox.json", "/api/dcim/interfaces/", {"offset": 1, "limit": 1},
     {".results[].form_factor", ".results[].connection", ".results[].connected_interface",
      ".results[].device.display_name"}, set()),
])
def test_netbox_list_envelopes(sim, fixtures_dir, fixture, path, params, absent, retyped):
    want = load(fixtures_dir, fixture)
    got = sim.nb_get(path, **params).json()
    assert same_shape(want, got, absent=absent, retyped=retyped,
                      nullable={".results[].mac_address", ".results[].mtu"}) == []
    if want["previous"]:
        assert got["previous"].startswith(sim.netbox + path + "?limit=")


def test_netbox_legacy_site_custom_fields(sim, fixtures_dir):
    want = load(fixtures_dir, "netbox/site_legacy_custom_fields_pynetbox.json")
    got = nb_first(sim, "/api/dcim/sites/", slug="dc1")
    # Since 2.10 a selection value is its plain string; the object form is gone, and
    # pre-2.10 "count_*" and contact fields were renamed or removed.
    absent = {"." + k for k in want if k.startswith(("count_", "contact_"))}
    absent |= {".asn", ".custom_fields.test_custom", ".custom_fields.test_selection"}
    assert same_shape(want, got, absent=absent, nullable={".tenant"}) == []
    assert isinstance(got["custom_fields"], dict)


def test_netbox_custom_fields_list(sim, fixtures_dir):
    want = load(fixtures_dir, "netbox/custom_fields_list_pynetbox.json")
    got = sim.nb_get("/api/extras/custom-fields/", name="salt_roles").json()
    # The fixture's plain-string choice values are a hand edit; NetBox sends {value, label}.
    choice_fields = {".results[].%s" % k for k in ("type", "filter_logic", "ui_visible", "ui_editable")}
    assert same_shape(want, got, retyped=choice_fields, nullable={".results[].choice_set"}) == []
    assert all(set(got["results"][0][k]) == {"value", "label"} for k in ("type", "filter_logic"))
    assert got["results"][0]["choice_set"]["url"].startswith(sim.netbox)


# ---- Vault --------------------------------------------------------------------------

def vault_json(sim, method, path, token=True, body=None):
    t = sim.vault_login() if token else None
    return sim.vault_req(method, path, t, json=body)


def test_vault_login(sim, fixtures_dir):
    got = vault_json(sim, "POST", "auth/approle/login", token=False,
                     body={"role_id": sim.info["vault"]["role_id"],
                           "secret_id": sim.info["vault"]["secret_id"]}).json()
    assert same_shape(load(fixtures_dir, "vault/approle_login.json"), got) == []
    block = load(fixtures_dir, "vault/token_create_auth_block.json")
    assert same_shape(block["auth"], got["auth"], absent={".metadata.user"}) == []
    assert isinstance(got["auth"]["lease_duration"], int)


@pytest.mark.parametrize("fixture,path,sealed", [
    ("vault/sys_init.json", "sys/init", False),
    ("vault/sys_seal_status_unsealed.json", "sys/seal-status", False),
    ("vault/sys_seal_status_sealed.json", "sys/seal-status", True),
])
def test_vault_status(fresh_sim, fixtures_dir, fixture, path, sealed):
    s = fresh_sim()
    if sealed:
        s.admin_post("/_sim/vault/seal")
    want = load(fixtures_dir, fixture)
    got = s.vault_req("GET", path, None).json()
    assert same_shape(want, got) == []
    if sealed:
        assert "cluster_name" not in got and "cluster_id" not in got


def test_vault_token_lookup(sim, fixtures_dir):
    got = vault_json(sim, "GET", "auth/token/lookup-self").json()
    want = load(fixtures_dir, "vault/token_lookup_self.json")
    # last_renewal* appear only after a renewal; the AppRole meta holds role_name.
    assert same_shape(want, got, absent={".data.last_renewal", ".data.last_renewal_time",
                                         ".data.meta.account_id", ".data.meta.auth_type",
                                         ".data.meta.canonical_arn", ".data.meta.client_arn",
                                         ".data.meta.client_user_id",
                                         ".data.meta.inferred_aws_region",
                                         ".data.meta.inferred_entity_id",
                                         ".data.meta.inferred_entity_type"}) == []
    assert isinstance(got["data"]["creation_ttl"], int) and isinstance(got["data"]["ttl"], int)


@pytest.mark.parametrize("fixture", ["vault/kv2_read.json", "vault/kv2_read_docs.json"])
def test_vault_kv2_read(sim, fixtures_dir, fixture):
    got = vault_json(sim, "GET", "saltstack/data/services/db.pg").json()
    want = load(fixtures_dir, fixture)
    want["data"]["data"] = {}  # the values themselves differ
    assert same_shape(want, got, nullable={".data.metadata.custom_metadata"}) == []


def test_vault_kv2_list_and_errors(sim, fixtures_dir):
    got = vault_json(sim, "LIST", "saltstack/metadata/services").json()
    assert same_shape(load(fixtures_dir, "vault/kv2_metadata_list.json"), got) == []
    assert got["wrap_info"] is None and got["auth"] is None
    missing = vault_json(sim, "GET", "saltstack/data/nothing/here")
    assert missing.status_code == 404
    assert missing.json() == load(fixtures_dir, "vault/error_404_empty_errors.json")
    denied = sim.vault_req("GET", "saltstack/data/services/db.pg", "not-a-token")
    assert denied.status_code == 403
    assert denied.json() == load(fixtures_dir, "vault/error_403_permission_denied.json")
    warn = vault_json(sim, "GET", "saltstack/services/db.pg").json()
    assert same_shape(load(fixtures_dir, "vault/kv2_unversioned_path_warning.json"), warn) == []


def test_vault_pki(sim, fixtures_dir):
    token = sim.vault_login()
    issued = sim.vault_req("PUT", "pki_dc2/issue/server", token,
                           json={"common_name": "db02.dc2.example.com"}).json()
    want = load(fixtures_dir, "vault/pki_issue_docs.json")
    # The docs write "expiration" as text and "warnings" as ""; servers send a number and null.
    assert same_shape(want, issued, retyped={".data.expiration", ".warnings"}) == []
    assert isinstance(issued["data"]["expiration"], int)
    signed_want = load(fixtures_dir, "vault/pki_sign_docs.json")
    assert set(signed_want["data"]) == set(issued["data"]) - {"private_key", "private_key_type"}
    serial = issued["data"]["serial_number"]
    cert = sim.vault_req("GET", "pki_dc2/cert/" + serial, token).json()
    assert same_shape(load(fixtures_dir, "vault/pki_cert_serial_docs.json"), cert) == []
    assert cert["data"]["revocation_time"] == 0 and cert["data"]["revocation_time_rfc3339"] == ""
    chain = sim.vault_req("GET", "pki_dc2/cert/ca_chain", token).json()
    assert same_shape(load(fixtures_dir, "vault/pki_cert_ca_chain_empty.json"), chain) == []
    roles = sim.vault_req("LIST", "pki_dc2/roles", token).json()
    assert same_shape(load(fixtures_dir, "vault/pki_roles_list_docs.json"), roles) == []


# ---- License service ----------------------------------------------------------------

@pytest.mark.parametrize("style,extra", [("v4", set()), ("v8", {
    "termination_date", "depreciation", "purchase_cost_numeric", "min_amt", "reassignable",
    "category", "deleted_at", "disabled"})])
def test_license_rows(fresh_sim, fixtures_dir, style, extra):
    s = fresh_sim(edit=lambda w: w["licenses"].update(style=style))
    want = load(fixtures_dir, "licenses/licenses_list.json")
    got = s.lic_get(license_name="web01.dc1.example.com").json()
    assert same_shape(want, got, nullable={".rows[].company"}) == []
    assert set(got["rows"][0]) == set(want["rows"][0]) | extra
