"""The ext_pillar and the roster against the daemon on the demo world: a device's and a VM's
pillar, and roster entries for every target type. Expected values come from the world file.
"""

import pytest

from salt_helpers import load_module, world_data


def world_object(name):
    nb = world_data()["netbox"]
    for kind, items in (("vm", nb["virtual_machines"]), ("device", nb["devices"])):
        for item in items:
            if item["name"] == name:
                return kind, item
    raise AssertionError("%s is not in the demo world" % name)


def expected_host(name):
    """The roster host: the primary IPv4 address (the item's primary_ip4, else the first IPv4
    address of its interfaces), else the same for IPv6, else the name; without prefix
    length."""
    _, item = world_object(name)
    for key, v6 in (("primary_ip4", False), ("primary_ip6", True)):
        if item.get(key):
            return item[key].split("/")[0]
        for iface in item.get("interfaces") or []:
            for addr in iface.get("addresses") or []:
                text = addr if isinstance(addr, str) else addr["address"]
                if (":" in text) == v6:
                    return text.split("/")[0]
    return name


def opts_for(path):
    return {"pillarwell": {"socket": path, "timeout": 120}}


@pytest.mark.parametrize("minion", ["db01.dc1.example.com", "web01.dc1.example.com"])
def test_pillar_of_a_device_and_a_vm(live, minion):
    kind, _ = world_object(minion)
    mod = load_module("pillar", opts_for(live))
    pillar = mod.ext_pillar(minion, {})
    assert pillar["ID"] == minion
    assert pillar["is_virtual"] is (kind == "vm")
    assert pillar["netbox"]["name"] == minion
    nested = mod.ext_pillar(minion, {}, key="inventory")
    assert list(nested) == ["inventory"] and nested["inventory"]["ID"] == minion


@pytest.mark.parametrize("tgt, tgt_type, names", [
    ("web01.dc1.example.com", "glob", ["web01.dc1.example.com"]),
    ("web0*.dc1.example.com", "glob", ["web01.dc1.example.com", "web02.dc1.example.com"]),
    (r"^db0[12]\.", "pcre", ["db01.dc1.example.com", "db02.dc2.example.com"]),
    (["web01.dc1.example.com", "db01.dc1.example.com"], "list",
     ["db01.dc1.example.com", "web01.dc1.example.com"]),
    ("web01.dc1.example.com,db02.dc2.example.com", "list",
     ["db02.dc2.example.com", "web01.dc1.example.com"]),
])
def test_roster_targets(live, tgt, tgt_type, names):
    mod = load_module("roster", opts_for(live))
    got = mod.targets(tgt, tgt_type)
    assert sorted(got) == names
    for name in names:
        assert got[name]["host"] == expected_host(name)


def test_roster_glob_matching_nothing(live):
    mod = load_module("roster", opts_for(live))
    assert mod.targets("nothing-here-*", "glob") == {}
