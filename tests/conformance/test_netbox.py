"""pynetbox and raw HTTP against the NetBox simulator."""

import copy
import json

import pynetbox
import pytest
import requests
from conftest import Sim

DEMO_DEVICES = ["hv01.dc1.example.com", "db01.dc1.example.com", "db02.dc2.example.com",
                "hv01.dc2.example.com", "lab-test01.example.net"]


def api(sim, token=None):
    return pynetbox.api(sim.netbox, token=token or sim.info["netbox"]["token"])


@pytest.mark.parametrize("token,detail", [
    ("", "Authentication credentials were not provided."),
    ("f" * 40, "Invalid token"),
])
def test_token_authentication(sim, token, detail):
    r = sim.nb_get("/api/dcim/devices/", token=token)
    assert r.status_code == 403
    assert r.json() == {"detail": detail}
    if token:
        with pytest.raises(pynetbox.RequestError) as e:
            list(api(sim, token).dcim.devices.all())
        assert e.value.req.status_code == 403


# Tokens of the kinds NetBox 4.5 holds: a legacy v1 token and a v2 token as NetBox creates it
# (the key of 12 letters and digits, the token of 40).
V1_TOKEN = "0123456789abcdef0123456789abcdef01234567"
V2_KEY = "4F9DAouzURLb"
V2_TOKEN = "nbt_" + V2_KEY + ".zjebxBPzICiPbWz0Wtx0fTL7bCKXKGTYhNzkgC2S"


def _netbox_45(tokens):
    def edit(world):
        world["netbox"].update(version="4.5.2", tokens=tokens)
        world["netbox"].pop("token", None)
    return edit


def _with_header(sim, path, header):
    headers = {"Accept": "application/json"}
    if header is not None:
        headers["Authorization"] = header
    return requests.get(sim.netbox + path, headers=headers, timeout=10)


def bearer_api(sim, token):
    """pynetbox sending "Authorization: Bearer <token>" on every request."""
    nb = pynetbox.api(sim.netbox)
    nb.http_session.headers["Authorization"] = "Bearer " + token
    return nb


@pytest.fixture(scope="module")
def sim45(demo_world, tmp_path_factory):
    """NetBox 4.5 holding one token of each kind."""
    world = copy.deepcopy(demo_world)
    _netbox_45([V1_TOKEN, V2_TOKEN])(world)
    s = Sim(world, tmp_path_factory.mktemp("nb45"))
    yield s
    s.stop()


def _schemes(sim):
    return [e["auth_scheme"] for e in sim.log("netbox")]


@pytest.mark.parametrize("make,scheme", [
    (lambda s: api(s, V1_TOKEN), "Token"),
    (lambda s: bearer_api(s, V2_TOKEN), "Bearer"),
    (lambda s: bearer_api(s, V1_TOKEN), "Bearer"),
])
def test_netbox_45_serves_both_token_kinds_to_pynetbox(sim45, make, scheme):
    sim45.clear_log()
    assert sorted(d.name for d in make(sim45).dcim.devices.all()) == sorted(DEMO_DEVICES)
    assert set(_schemes(sim45)) == {scheme}


def test_pynetbox_sends_the_v2_token_as_configured(sim45):
    # pynetbox sends its own scheme ("Token" before 7.6, "Bearer" for an nbt_ token after);
    # NetBox 4.5 reads the kind from the value's prefix, so both pass.
    sim45.clear_log()
    assert len(list(api(sim45, V2_TOKEN).dcim.devices.all())) == len(DEMO_DEVICES)
    assert len(set(_schemes(sim45))) == 1 and _schemes(sim45)[0] in ("Token", "Bearer")


@pytest.mark.parametrize("header,detail", [
    (None, "Authentication credentials were not provided."),
    ("Basic dXNlcjpwYXNz", "Authentication credentials were not provided."),
    ("Bearer " + V2_TOKEN[:-1] + "x", "Invalid v2 token"),
    ("Bearer nbt_" + V2_KEY.lower() + V2_TOKEN[16:], "Invalid v2 token"),
    ("Token " + V2_TOKEN[:-1] + "x", "Invalid v2 token"),
    ("Bearer nbt_" + V2_KEY, "Invalid authorization header: Could not parse key from v2 token. "
                             "Did you mean to use 'Token' instead of 'Bearer'?"),
    # The token part alone, or key and token without the prefix, is read as a v1 token.
    ("Bearer " + V2_TOKEN[17:], "Invalid v1 token"),
    ("Bearer " + V2_TOKEN[4:], "Invalid v1 token"),
    ("Token " + "f" * 40, "Invalid v1 token"),
    ("Token", 'Invalid authorization header: Must be in the form "Bearer <key>.<token>" or '
              '"Token <token>"'),
    ("Bearer " + V2_TOKEN + " extra", 'Invalid authorization header: Must be in the form '
                                      '"Bearer <key>.<token>" or "Token <token>"'),
])
def test_netbox_45_refusals(sim45, header, detail):
    r = _with_header(sim45, "/api/dcim/devices/", header)
    assert r.status_code == 403
    assert r.json() == {"detail": detail}


@pytest.mark.parametrize("header", [
    "Token " + V1_TOKEN, "Bearer " + V1_TOKEN, "Bearer " + V2_TOKEN, "Token " + V2_TOKEN,
    "bearer " + V2_TOKEN, "TOKEN  " + V1_TOKEN,
])
def test_netbox_45_accepts_either_scheme_for_either_kind(sim45, header):
    r = _with_header(sim45, "/api/status/", header)
    assert r.status_code == 200 and r.json()["netbox-version"] == "4.5.2"


def test_pynetbox_with_a_wrong_v2_token_gets_netbox_s_answer(sim45):
    with pytest.raises(pynetbox.RequestError) as e:
        list(bearer_api(sim45, V2_TOKEN[:-1] + "x").dcim.devices.all())
    assert e.value.req.status_code == 403 and e.value.req.json() == {"detail": "Invalid v2 token"}
    with pytest.raises(pynetbox.RequestError) as e:
        list(api(sim45, "f" * 40).dcim.devices.all())
    assert e.value.req.json() == {"detail": "Invalid v1 token"}


def test_request_log_names_the_scheme_never_the_token(sim45):
    sim45.clear_log()
    for header in (V2_TOKEN, "nbt " + V2_TOKEN, "bEaReR " + V2_TOKEN, "Token", None):
        _with_header(sim45, "/api/status/", header)
    assert _schemes(sim45) == ["other", "other", "bEaReR", "other", ""]
    assert V2_TOKEN[17:] not in json.dumps(sim45.log())


def test_netbox_45_without_a_token_given_holds_a_random_v2_token(fresh_sim):
    s = fresh_sim(edit=_netbox_45([]))
    token = s.info["netbox"]["token"]
    assert token.startswith("nbt_") and len(token) == 4 + 12 + 1 + 40
    assert token[4:16].isalnum() and token[17:].isalnum()
    assert _with_header(s, "/api/status/", "Bearer " + token).status_code == 200
    # A NetBox before 4.5 knows only v1 tokens.
    assert len(fresh_sim().info["netbox"]["token"]) == 40


@pytest.mark.parametrize("header,detail", [
    ("Token " + "f" * 40, "Invalid token"),
    ("Bearer " + V1_TOKEN, "Authentication credentials were not provided."),
    ("Token", "Invalid token header. No credentials provided."),
    ("Token a b", "Invalid token header. Token string should not contain spaces."),
])
def test_before_45_only_the_token_scheme_is_read(sim, header, detail):
    r = _with_header(sim, "/api/dcim/devices/", header)
    assert r.status_code == 403 and r.json() == {"detail": detail}
    assert _with_header(sim, "/api/status/", "token " + V1_TOKEN).status_code == 200


def test_api_version_header(sim, fresh_sim):
    assert sim.nb_get("/api/").headers["API-Version"] == "4.1"
    # pynetbox asks anonymously; NetBox answers that only when login is not required.
    with pytest.raises(pynetbox.RequestError):
        api(sim).version
    open_sim = fresh_sim(edit=lambda w: w["netbox"].update(login_required=False))
    assert api(open_sim).version == "4.1"
    assert open_sim.nb_get("/api/dcim/sites/", token="").status_code == 200
    assert open_sim.nb_get("/api/dcim/sites/", token="f" * 40).status_code == 403


def _with_devices(n):
    def edit(world):
        for i in range(n):
            world["netbox"]["devices"].append({
                "name": "pg-%03d" % i, "device_type": "poweredge-r650", "role": "server",
                "site": "dc2"})
    return edit


def test_paging_follows_absolute_next_links(fresh_sim):
    s = fresh_sim(edit=_with_devices(115))
    expected = DEMO_DEVICES + ["pg-%03d" % i for i in range(115)]
    r = s.nb_get("/api/dcim/devices/")
    page = r.json()
    assert page["count"] == 120 and len(page["results"]) == 50 and page["previous"] is None
    assert page["next"] == s.netbox + "/api/dcim/devices/?limit=50&offset=50"
    names, pages = [], 0
    while True:
        pages += 1
        names += [d["name"] for d in page["results"]]
        if page["next"] is None:
            break
        page = s.nb_get(page["next"]).json()
    assert pages == 3 and names == expected
    assert page["previous"] == s.netbox + "/api/dcim/devices/?limit=50&offset=50"
    second = s.nb_get("/api/dcim/devices/", offset=50).json()
    assert second["previous"] == s.netbox + "/api/dcim/devices/?limit=50"
    # Filters stay in the links, sorted like Django REST framework writes them.
    filtered = s.nb_get("/api/dcim/devices/", site="dc2", limit=10).json()
    assert filtered["count"] == 117
    assert filtered["next"] == s.netbox + "/api/dcim/devices/?limit=10&offset=10&site=dc2"
    tail = s.nb_get("/api/dcim/devices/", limit=10, offset=115).json()
    assert [d["name"] for d in tail["results"]] == expected[115:] and tail["next"] is None
    # pynetbox pages on its own and sees every device once, in NetBox's order.
    assert [d.name for d in api(s).dcim.devices.all()] == expected
    assert [d.name for d in api(s).dcim.devices.filter(site="dc2")] == expected[2:4] + expected[5:]


@pytest.mark.parametrize("endpoint,filters,expected", [
    ("dcim.devices", {"site": "dc1"}, ["hv01.dc1.example.com", "db01.dc1.example.com"]),
    ("dcim.devices", {"region": "europe"},
     ["hv01.dc1.example.com", "db01.dc1.example.com", "lab-test01.example.net"]),
    ("dcim.devices", {"tenant": "acme"}, ["db01.dc1.example.com", "db02.dc2.example.com"]),
    ("dcim.devices", {"tenant_group": "internal"}, ["hv01.dc1.example.com", "hv01.dc2.example.com"]),
    ("dcim.devices", {"role": "hypervisor", "site": "dc2"}, ["hv01.dc2.example.com"]),
    ("dcim.devices", {"status": "staged"}, ["lab-test01.example.net"]),
    ("dcim.devices", {"cf_salt_roles": "db.pg"}, ["db01.dc1.example.com", "db02.dc2.example.com"]),
    ("dcim.devices", {"cf_salt_roles": "db"}, []),
    ("dcim.devices", {"cf_salt_roles": ["db.pg", "web"], "site": "lab1"}, ["lab-test01.example.net"]),
    ("dcim.devices", {"name": ["db01.dc1.example.com", "hv01.dc2.example.com"]},
     ["db01.dc1.example.com", "hv01.dc2.example.com"]),
    ("dcim.devices", {"name": "db01.dc1"}, []),
    ("dcim.devices", {"name__ic": "DC2"}, ["db02.dc2.example.com", "hv01.dc2.example.com"]),
    ("dcim.devices", {"name__n": DEMO_DEVICES[1:]}, ["hv01.dc1.example.com"]),
    ("virtualization.virtual_machines", {"cf_salt_roles": "web.frontend"},
     ["web01.dc1.example.com", "web02.dc1.example.com"]),
    ("virtualization.virtual_machines", {"cluster_id": 2},
     ["app01.dc2.example.com", "cache01.dc2.example.com"]),
    ("virtualization.virtual_machines", {"site": "dc2", "tenant": "globex"},
     ["app01.dc2.example.com", "cache01.dc2.example.com"]),
    ("virtualization.virtual_machines", {"tenant_id": "null"}, ["build01.dc1.example.com"]),
    ("ipam.prefixes", {"contains": "192.0.2.21/24"}, ["192.0.2.0/24"]),
    ("ipam.prefixes", {"contains": "198.51.100.77"}, ["198.51.100.0/24"]),
    ("ipam.prefixes", {"contains": "203.0.113.140/25", "prefix": "203.0.113.128/25", "vrf_id": 1},
     ["203.0.113.128/25"]),
    ("ipam.prefixes", {"contains": "not-an-address"}, []),
    ("ipam.prefixes", {"vrf_id": "null", "family": 6}, ["2001:db8:1::/64", "2001:db8:2::/64"]),
    ("ipam.prefixes", {"within": "203.0.113.0/24"}, ["203.0.113.0/25", "203.0.113.128/25"]),
    ("extras.custom_fields", {"name": "salt_roles"}, ["salt_roles"]),
])
def test_filters(sim, endpoint, filters, expected):
    app, name = endpoint.split(".")
    got = list(getattr(getattr(api(sim), app), name).filter(**filters))
    key = "prefix" if name == "prefixes" else "name"
    assert [str(getattr(o, key)) for o in got] == expected


def test_addresses_by_interface(sim, demo_world):
    nb = api(sim)
    for spec in demo_world["netbox"]["devices"] + demo_world["netbox"]["virtual_machines"]:
        vm = "cluster" in spec and "device_type" not in spec
        owner = (nb.virtualization.virtual_machines if vm else nb.dcim.devices).get(name=spec["name"])
        ifaces = (nb.virtualization.interfaces.filter(virtual_machine_id=owner.id) if vm
                  else nb.dcim.interfaces.filter(device_id=owner.id))
        want = {i["name"]: [a if isinstance(a, str) else a["address"] for a in i.get("addresses", [])]
                for i in spec.get("interfaces", [])}
        got = {}
        for iface in ifaces:
            flt = {"vminterface_id": iface.id} if vm else {"interface_id": iface.id}
            got[iface.name] = [a.address for a in nb.ipam.ip_addresses.filter(**flt)]
        assert got == want, spec["name"]


def test_reads_of_many_hosts_in_one_request(sim, demo_world):
    """Repeated host filters: the interfaces and addresses of several hosts in one request are
    those of each host alone, in the same order per interface, and say whose they are."""
    nb = api(sim)
    for kind, owner_key, ep, host_filter, iface_filter in (
            ("dcim.devices", "device", nb.dcim.interfaces, "device_id", "interface_id"),
            ("virtualization.virtual_machines", "virtual_machine", nb.virtualization.interfaces,
             "virtual_machine_id", "vminterface_id")):
        app, name = kind.split(".")
        hosts = list(getattr(getattr(nb, app), name).all())
        ids = [h.id for h in hosts]
        assert len(ids) > 1, kind
        by_id = list(getattr(getattr(nb, app), name).filter(id=ids))
        assert [h.id for h in by_id] == ids
        ifaces = list(ep.filter(**{host_filter: ids}))
        addrs = list(nb.ipam.ip_addresses.filter(**{host_filter: ids}))
        for host in hosts:
            own = [i for i in ifaces if getattr(i, owner_key).id == host.id]
            assert [i.id for i in own] == [i.id for i in ep.filter(**{host_filter: host.id})]
            alone = list(nb.ipam.ip_addresses.filter(**{host_filter: host.id}))
            assert [a.id for a in addrs if a.assigned_object[owner_key]["id"] == host.id] == \
                [a.id for a in alone]
            for i in own:
                per_iface = [a.id for a in nb.ipam.ip_addresses.filter(**{iface_filter: i.id})]
                assert [a.id for a in alone if a.assigned_object_id == i.id] == per_iface


@pytest.mark.parametrize("query,field", [
    ({"site": "nowhere"}, "site"),
    ({"status": "bogus"}, "status"),
    ({"tenant_id": "999"}, "tenant_id"),
    ({"id": "abc"}, "id"),
])
def test_invalid_filter_values_answer_400(sim, query, field):
    r = sim.nb_get("/api/dcim/devices/", **query)
    assert r.status_code == 400
    assert list(r.json()) == [field]


def _nested_urls(obj, out):
    if isinstance(obj, dict):
        if "url" in obj and "id" in obj and isinstance(obj["url"], str):
            out.append((obj["url"], obj["id"]))
        for v in obj.values():
            _nested_urls(v, out)
    elif isinstance(obj, list):
        for v in obj:
            _nested_urls(v, out)


@pytest.mark.parametrize("path,name", [
    ("/api/dcim/devices/", "hv01.dc1.example.com"),
    ("/api/virtualization/virtual-machines/", "app01.dc2.example.com"),
])
def test_nested_references_resolve(sim, path, name):
    obj = sim.nb_get(path, name=name).json()["results"][0]
    urls = []
    _nested_urls(obj, urls)
    assert len(urls) >= 6
    for url, oid in urls:
        assert url.startswith(sim.netbox + "/api/")
        r = sim.nb_get(url)
        assert r.status_code == 200, url
        assert r.json()["id"] == oid
    # pynetbox follows the same links lazily: site → region → parent region.
    dev = api(sim).dcim.devices.get(name="db01.dc1.example.com")
    assert dev.site.region.parent.slug == "europe"
    tenant = api(sim).tenancy.tenants.get(slug="platform")
    assert tenant.group.parent.slug == "internal"


def test_every_defined_custom_field_is_sent(sim, demo_world):
    defs = demo_world["netbox"]["custom_fields"]
    for path, model in (("/api/dcim/devices/", "dcim.device"),
                        ("/api/virtualization/virtual-machines/", "virtualization.virtualmachine"),
                        ("/api/dcim/sites/", "dcim.site"), ("/api/ipam/prefixes/", "ipam.prefix")):
        want = {d["name"] for d in defs if model in d["object_types"]}
        for obj in sim.nb_get(path).json()["results"]:
            assert set(obj["custom_fields"]) == want, (path, obj["id"])
    hv = sim.nb_get("/api/dcim/devices/", name="hv01.dc2.example.com").json()["results"][0]
    assert hv["custom_fields"]["salt_roles"] is None
    assert hv["custom_fields"]["salt_master"] is None
    site = sim.nb_get("/api/dcim/sites/", slug="dc1").json()["results"][0]
    assert site["custom_fields"]["dns_servers"] == "192.0.2.53 , 198.51.100.53"


def _version(v):
    def edit(world):
        world["netbox"]["version"] = v
    return edit


@pytest.mark.parametrize("version,display_name,role_keys,inline_choices,types_key,decimals,scope", [
    ("2.11.12", True, {"device_role"}, True, "content_types", False, False),
    ("3.5.9", False, {"device_role"}, True, "content_types", True, False),
    ("3.6.9", False, {"role", "device_role"}, False, "content_types", True, False),
    ("4.1.11", False, {"role"}, False, "object_types", True, False),
    ("4.2.3", False, {"role"}, False, "object_types", True, True),
])
def test_netbox_generations(fresh_sim, version, display_name, role_keys, inline_choices,
                            types_key, decimals, scope):
    s = fresh_sim(edit=_version(version))
    dev = s.nb_get("/api/dcim/devices/", name="hv01.dc1.example.com").json()["results"][0]
    assert ("display_name" in dev) == display_name
    assert "display" in dev
    assert {k for k in ("role", "device_role") if k in dev} == role_keys
    assert isinstance(dev["position"], float) == decimals
    vm = s.nb_get("/api/virtualization/virtual-machines/", name="web01.dc1.example.com").json()
    assert isinstance(vm["results"][0]["vcpus"], float) == decimals
    cf = s.nb_get("/api/extras/custom-fields/", name="salt_roles").json()["results"][0]
    assert types_key in cf
    assert cf["type"] == {"value": "multiselect", "label": "Multiple selection"}
    choices = ["web", "web.frontend", "web.backend", "db", "db.pg", "db.redis", "dns",
               "monitoring", "monitoring.agent"]
    if inline_choices:
        assert cf["choices"] == choices and "choice_set" not in cf
    else:
        assert "choices" not in cf
        full = s.nb_get(cf["choice_set"]["url"]).json()
        assert [c[0] for c in full["extra_choices"]] == choices
    prefix = s.nb_get("/api/ipam/prefixes/", prefix="192.0.2.0/24").json()["results"][0]
    if scope:
        assert "site" not in prefix
        assert prefix["scope_type"] == "dcim.site" and prefix["scope"]["slug"] == "dc1"
    else:
        assert prefix["site"]["slug"] == "dc1" and "scope" not in prefix


def test_detail_and_missing_objects(sim):
    r = sim.nb_get("/api/dcim/devices/999/")
    assert r.status_code == 404 and r.json() == {"detail": "Not found."}
    first = sim.nb_get("/api/dcim/devices/").json()["results"][0]
    assert sim.nb_get(first["url"]).json() == first
    assert sim.nb_get("/api/dcim/devices/", brief=1).json()["results"][0] == {
        "id": first["id"], "url": first["url"], "display": first["display"],
        "name": first["name"], "description": first["description"]}
