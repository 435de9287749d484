"""pynetbox and raw HTTP against the NetBox simulator."""

import pynetbox
import pytest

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
