"""hvac and raw HTTP against the Vault simulator."""

import datetime
import json
import re
import subprocess

import hvac
import hvac.exceptions
import pytest


def login(sim):
    c = hvac.Client(url=sim.vault)
    c.auth.approle.login(role_id=sim.info["vault"]["role_id"], secret_id=sim.info["vault"]["secret_id"])
    return c


def parse_time(text):
    """RFC 3339 with up to nine fractional digits and Z or a numeric offset."""
    m = re.fullmatch(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(?:\.(\d{1,9}))?(Z|[+-]\d\d:\d\d)", text)
    assert m, text
    base = datetime.datetime.fromisoformat(m.group(1) + (m.group(3).replace("Z", "+00:00")))
    return base + datetime.timedelta(microseconds=int((m.group(2) or "0").ljust(9, "0")) / 1000)


def test_approle_login_and_status(sim):
    c = login(sim)
    assert c.is_authenticated()
    assert c.sys.is_initialized() is True
    assert c.sys.is_sealed() is False
    auth = c.auth.token.lookup_self()["data"]
    assert auth["path"] == "auth/approle/login" and auth["meta"] == {"role_name": "pillarwell"}
    assert auth["policies"] == ["default", "pillarwell"]


@pytest.mark.parametrize("role_id,secret_id,message", [
    ("6f1b2c9e-3d4a-4b5c-8d7e-9f0a1b2c3d4e", "00000000-0000-4000-8000-000000000000",
     "invalid role or secret ID"),
    ("00000000-0000-4000-8000-000000000000", "0a9b8c7d-6e5f-4a3b-9c2d-1e0f9a8b7c6d",
     "invalid role or secret ID"),
    ("", "0a9b8c7d-6e5f-4a3b-9c2d-1e0f9a8b7c6d", "missing role_id"),
])
def test_login_rejects_bad_credentials(sim, role_id, secret_id, message):
    with pytest.raises(hvac.exceptions.InvalidRequest) as e:
        hvac.Client(url=sim.vault).auth.approle.login(role_id=role_id, secret_id=secret_id)
    assert e.value.errors == [message]


def test_sealed_vault_refuses_everything_but_status(fresh_sim):
    s = fresh_sim()
    c = login(s)
    s.admin_post("/_sim/vault/seal")
    status = s.vault_req("GET", "sys/seal-status", None).json()
    assert status["sealed"] is True and "cluster_name" not in status
    assert c.sys.is_sealed() is True
    r = s.vault_req("GET", "saltstack/data/services/db.pg", c.token)
    assert r.status_code == 503 and r.json() == {"errors": ["Vault is sealed"]}
    with pytest.raises(hvac.exceptions.VaultDown):
        c.auth.approle.login(role_id=s.info["vault"]["role_id"], secret_id=s.info["vault"]["secret_id"])
    s.admin_post("/_sim/vault/unseal")
    assert c.secrets.kv.v2.read_secret_version("services/db.pg", mount_point="saltstack")["data"]["data"]["port"] == 5432


def test_token_lookup_renew_revoke(fresh_sim):
    s = fresh_sim()
    c = login(s)
    d = c.auth.token.lookup_self()["data"]
    assert d["creation_ttl"] == 3600 and d["renewable"] is True and 0 < d["ttl"] <= 3600
    assert parse_time(d["expire_time"]) - parse_time(d["issue_time"]) == datetime.timedelta(seconds=3600)
    assert "last_renewal" not in d
    renewed = c.auth.token.renew_self(increment=1800)
    assert renewed["auth"]["lease_duration"] == 1800 and renewed["auth"]["client_token"] == c.token
    d = c.auth.token.lookup_self()["data"]
    assert d["creation_ttl"] == 3600 and d["ttl"] <= 1800
    assert parse_time(d["expire_time"]) - parse_time(d["last_renewal"]) == datetime.timedelta(seconds=1800)
    # A renewal cannot pass the max TTL.
    s.admin_post("/_sim/vault/token-ttl", {"max_ttl": 120})
    capped = c.auth.token.renew_self(increment=3600)
    assert 0 < capped["auth"]["lease_duration"] <= 120
    assert "capped" in capped["warnings"][0]
    c.auth.token.revoke_self()
    with pytest.raises(hvac.exceptions.Forbidden):
        c.auth.token.lookup_self()


@pytest.mark.parametrize("steer", ["/_sim/vault/tokens/expire", "/_sim/vault/tokens/revoke"])
def test_expired_or_revoked_token_is_denied(fresh_sim, steer):
    s = fresh_sim()
    token = s.vault_login()
    assert s.vault_req("GET", "auth/token/lookup-self", token).status_code == 200
    s.admin_post(steer)
    for method, path in (("GET", "auth/token/lookup-self"), ("PUT", "auth/token/renew-self"),
                         ("GET", "saltstack/data/services/db.pg")):
        r = s.vault_req(method, path, token, json={})
        assert r.status_code == 403 and r.json() == {"errors": ["permission denied"]}


def test_short_token_ttl_for_new_logins(fresh_sim):
    s = fresh_sim()
    s.admin_post("/_sim/vault/token-ttl", {"ttl": "90s", "max_ttl": "5m"})
    c = login(s)
    d = c.auth.token.lookup_self()["data"]
    assert d["creation_ttl"] == 90
    assert c.auth.token.renew_self(increment=3600)["auth"]["lease_duration"] <= 300


def test_expire_time_with_numeric_offset(fresh_sim):
    s = fresh_sim(edit=lambda w: w["vault"].update(expire_time_offset="+02:00"))
    d = login(s).auth.token.lookup_self()["data"]
    assert d["expire_time"].endswith("+02:00") and d["issue_time"].endswith("+02:00")
    assert parse_time(d["expire_time"]) - parse_time(d["issue_time"]) == datetime.timedelta(seconds=3600)


def test_root_token_has_no_expiry(sim):
    c = hvac.Client(url=sim.vault, token=sim.info["vault"]["root_token"])
    d = c.auth.token.lookup_self()["data"]
    assert d["expire_time"] is None and d["ttl"] == 0 and d["creation_ttl"] == 0
    assert d["policies"] == ["root"]


def test_kv2_create_read_patch_list_delete(fresh_sim):
    s = fresh_sim()
    c = login(s)
    kv = c.secrets.kv.v2
    r1 = kv.create_or_update_secret("team/app/one", {"a": "1", "b": "2"}, mount_point="saltstack")
    assert r1["data"]["version"] == 1 and r1["data"]["deletion_time"] == ""
    kv.create_or_update_secret("team/app/one", {"a": "10", "b": "2"}, mount_point="saltstack")
    assert kv.read_secret_version("team/app/one", mount_point="saltstack")["data"]["data"] == {"a": "10", "b": "2"}
    old = kv.read_secret_version("team/app/one", version=1, mount_point="saltstack")["data"]
    assert old["data"] == {"a": "1", "b": "2"} and old["metadata"]["version"] == 1
    kv.patch("team/app/one", {"c": "3"}, mount_point="saltstack")
    # A real merge patch: listed keys change, null removes, the rest stays.
    r = s.vault_req("PATCH", "saltstack/data/team/app/one", c.token,
                    headers={"Content-Type": "application/merge-patch+json"},
                    data=json.dumps({"data": {"a": "11", "b": None}}))
    assert r.status_code == 200 and r.json()["data"]["version"] == 4
    assert kv.read_secret_version("team/app/one", mount_point="saltstack")["data"]["data"] == {"a": "11", "c": "3"}
    kv.create_or_update_secret("team/app/two/deeper", {"x": "y"}, mount_point="saltstack")
    assert kv.list_secrets("team/app", mount_point="saltstack")["data"]["keys"] == ["one", "two/"]
    listed = s.vault_req("GET", "saltstack/metadata/team/app?list=true", c.token).json()
    assert listed["data"]["keys"] == ["one", "two/"]
    # Soft delete: 404 with the whole envelope, data null and deletion_time set.
    kv.delete_latest_version_of_secret("team/app/one", mount_point="saltstack")
    with pytest.raises(hvac.exceptions.InvalidPath):
        kv.read_secret_version("team/app/one", mount_point="saltstack")
    r = s.vault_req("GET", "saltstack/data/team/app/one", c.token)
    assert r.status_code == 404
    body = r.json()
    assert body["data"]["data"] is None and body["data"]["metadata"]["deletion_time"] != ""
    assert body["data"]["metadata"]["version"] == 4
    meta = kv.read_secret_metadata("team/app/one", mount_point="saltstack")["data"]
    assert meta["current_version"] == 4 and sorted(meta["versions"]) == ["1", "2", "3", "4"]


@pytest.mark.parametrize("method,path,headers,body,status,errors", [
    ("GET", "saltstack/data/no/such/secret", {}, None, 404, []),
    ("LIST", "saltstack/metadata/no/such/folder", {}, None, 404, []),
    ("PATCH", "saltstack/data/no/such/secret", {"Content-Type": "application/merge-patch+json"},
     {"data": {"a": 1}}, 404, []),
    ("PATCH", "saltstack/data/services/db.pg", {"Content-Type": "application/json"},
     {"data": {"a": 1}}, 415, ["PATCH requires Content-Type application/merge-patch+json"]),
    ("PUT", "saltstack/data/services/db.pg", {}, {"data": {"a": 1}, "options": {"cas": 7}}, 400,
     ["check-and-set parameter did not match the current version"]),
    ("PUT", "saltstack/data/services/db.pg", {}, {"nodata": 1}, 400, ["no data provided"]),
    ("PUT", "pki_dc1/issue/nope", {}, {"common_name": "x"}, 400, ["unknown role: nope"]),
    ("GET", "pki_dc1/cert/00:11", {}, None, 404, []),
])
def test_vault_error_shapes(sim, method, path, headers, body, status, errors):
    token = sim.vault_login()
    r = sim.vault_req(method, path, token, headers=dict(headers),
                      data=None if body is None else json.dumps(body))
    assert r.status_code == status
    assert r.json() == {"errors": errors}


def test_kv2_path_without_data_prefix_warns(sim):
    r = sim.vault_req("GET", "saltstack/services/db.pg", sim.vault_login())
    assert r.status_code == 404
    body = r.json()
    assert body["data"] is None and "Invalid path for a versioned K/V" in body["warnings"][0]


def test_other_kv_mounts(sim):
    c = login(sim)
    got = c.secrets.kv.v2.read_secret_version("monitoring/dc1", mount_point="shared_services")
    assert len(got["data"]["data"]["nsca_ng_psk"]) == 32
    assert c.secrets.kv.v2.list_secrets("minion", mount_point="saltstack")["data"]["keys"] == ["dc1/", "dc2/"]


def openssl(*args, stdin=None):
    return subprocess.run(["openssl", *args], input=stdin, capture_output=True, text=True, check=False)


def test_pki_issue_sign_read(sim, tmp_path):
    c = login(sim)
    pki = c.secrets.pki
    issued = pki.generate_certificate("server", "web01.dc1.example.com", mount_point="pki_dc1",
                                      extra_params={"private_key_format": "der", "format": "pem",
                                                    "alt_names": "www.example.com",
                                                    "ip_sans": "192.0.2.101"})["data"]
    assert issued["private_key"].startswith("-----BEGIN RSA PRIVATE KEY-----")
    assert issued["private_key_type"] == "rsa" and isinstance(issued["expiration"], int)
    assert re.fullmatch(r"([0-9a-f]{2}:){19}[0-9a-f]{2}", issued["serial_number"])
    assert len(issued["ca_chain"]) == 2 and issued["issuing_ca"] == issued["ca_chain"][0]
    (tmp_path / "leaf.pem").write_text(issued["certificate"] + "\n")
    (tmp_path / "int.pem").write_text(issued["ca_chain"][0] + "\n")
    (tmp_path / "root.pem").write_text(issued["ca_chain"][1] + "\n")
    v = openssl("verify", "-CAfile", str(tmp_path / "root.pem"), "-untrusted", str(tmp_path / "int.pem"),
                str(tmp_path / "leaf.pem"))
    assert v.returncode == 0, v.stdout + v.stderr
    text = openssl("x509", "-in", str(tmp_path / "leaf.pem"), "-noout", "-text").stdout
    assert re.search(r"Subject: O = Example Corp, OU = server, OU = dc1, CN = web01.dc1.example.com", text)
    assert "TLS Web Server Authentication, TLS Web Client Authentication" in text
    assert "DNS:web01.dc1.example.com, DNS:www.example.com, IP Address:192.0.2.101" in text
    # Read back by serial, and the chain in one text: intermediate first, root last.
    assert pki.read_certificate(issued["serial_number"], mount_point="pki_dc1")["data"]["certificate"] == issued["certificate"]
    chain = sim.vault_req("GET", "pki_dc1/cert/ca_chain", c.token).json()["data"]
    assert chain["certificate"] == chain["ca_chain"] == "\n".join(issued["ca_chain"])
    assert pki.list_roles(mount_point="pki_dc1")["data"]["keys"] == ["client", "server"]
    # Sign a request made with our own key: the certificate carries that key.
    key = tmp_path / "k.pem"
    assert openssl("genrsa", "-out", str(key), "2048").returncode == 0
    csr = openssl("req", "-new", "-key", str(key), "-subj", "/CN=db01.dc1.example.com/OU=server/OU=dc1",
                  "-addext", "subjectAltName=DNS:db01.dc1.example.com").stdout
    signed = pki.sign_certificate("server", csr, "db01.dc1.example.com", mount_point="pki_dc1",
                                  extra_params={"exclude_cn_from_sans": False})["data"]
    assert "private_key" not in signed
    (tmp_path / "signed.pem").write_text(signed["certificate"] + "\n")
    cert_pub = openssl("x509", "-in", str(tmp_path / "signed.pem"), "-noout", "-pubkey").stdout
    key_pub = openssl("rsa", "-in", str(key), "-pubout").stdout
    assert cert_pub and cert_pub == key_pub
    pkcs8 = pki.generate_certificate("server", "x.example.com", mount_point="pki_dc1",
                                     extra_params={"private_key_format": "pkcs8"})["data"]
    assert pkcs8["private_key"].startswith("-----BEGIN PRIVATE KEY-----")


def test_pki_role_with_negative_ttl_issues_expired_certificates(fresh_sim, tmp_path):
    def edit(w):
        w["vault"]["pki"]["pki_dc1"]["roles"].append({"name": "expired", "ttl": "-1h", "ou": ["server", "dc1"]})
    s = fresh_sim(edit=edit)
    c = login(s)
    cert = c.secrets.pki.generate_certificate("expired", "old.dc1.example.com", mount_point="pki_dc1")["data"]
    (tmp_path / "old.pem").write_text(cert["certificate"] + "\n")
    assert openssl("x509", "-in", str(tmp_path / "old.pem"), "-noout", "-checkend", "0").returncode != 0
    assert cert["expiration"] < datetime.datetime.now().timestamp()
