"""The HTTP listener: /metrics scraped with Prometheus' own parser, /healthz and /readyz, the
refusals (404, 405, 431), and HTTPS with client certificates, all against the daemon on the
simulators."""
import http.client
import json
import os
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import xml.etree.ElementTree as ET

import pytest
from prometheus_client.parser import text_string_to_metric_families

from test_service import BIN, log_text, query, start_daemon, wait_for, world  # noqa: F401
from test_faults import admin

MID = "web01.dc1.example.com"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http_conf(w, port, **attrs):
    """The simulators' configuration with an HTTP listener on `port` (extra XML attributes
    and child lists as keyword arguments)."""
    tree = ET.parse(w["conf"])
    daemon = tree.getroot().find("daemon")
    h = ET.SubElement(daemon, "http", {"enable": "true", "addr": "127.0.0.1", "port": str(port)})
    for k, v in attrs.items():
        if isinstance(v, list):
            parent = ET.SubElement(h, k)
            for item in v:
                ET.SubElement(parent, "key" if k == "certKeys" else "cert").text = item
        else:
            h.set(k, v)
    path = os.path.join(w["dir"], "pw-http.xml")
    tree.write(path)
    return path


def get(port, path, method="GET", headers=None, context=None):
    if context is None:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    else:
        c = http.client.HTTPSConnection("127.0.0.1", port, timeout=10, context=context)
    try:
        c.request(method, path, headers=headers or {})
        r = c.getresponse()
        return r.status, dict(r.getheaders()), r.read().decode()
    finally:
        c.close()


def scrape(port):
    status, headers, body = get(port, "/metrics")
    assert status == 200
    assert headers["Content-Type"].startswith("text/plain; version=0.0.4")
    samples = {}
    for fam in text_string_to_metric_families(body):
        for s in fam.samples:
            samples[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return samples


def val(samples, name, **labels):
    return samples.get((name, tuple(sorted(labels.items()))), 0.0)


@pytest.fixture
def served(world):
    port = free_port()
    p = start_daemon(world, conf=http_conf(world, port))
    assert wait_for(lambda: os.path.exists(world["sock"])), log_text(world)
    assert wait_for(lambda: probe(port)), log_text(world)
    yield world, port, p
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
        assert p.wait(timeout=30) == 0, log_text(world)


def probe(port):
    try:
        get(port, "/healthz")
        return True
    except OSError:
        return False


def test_counters_move_with_commands_and_faults(served):
    w, port, _ = served
    before = scrape(port)
    assert val(before, "pillarwell_build_info", **{k: v for (n, ls), _ in before.items()
                                                   if n == "pillarwell_build_info"
                                                   for k, v in ls}) == 1
    assert val(before, "process_resident_memory_bytes") > 0
    assert val(before, "process_open_fds") > 0
    assert time.time() - 300 < val(before, "process_start_time_seconds") <= time.time()
    assert val(before, "pillarwell_vault_logins_total", result="ok") >= 1
    assert val(before, "pillarwell_vault_token_ttl_seconds") > 0

    # A new minion: its secrets are generated (the demo world holds no secret for it yet).
    rc, _, err = query(w, "inventory", "ptrn=" + MID)
    assert rc == 0, err
    # An unknown minion and an unknown command are errors.
    assert query(w, "inventory", "ptrn=nosuch.example.com")[0] == 1
    assert query(w, "nosuchcommand")[0] == 1
    # A Vault 5xx fails the next inventory and is counted under its status class.
    admin(w, "POST", "/_sim/fail", {"service": "vault", "path_prefix": "/v1/saltstack/"})
    assert query(w, "inventory", "ptrn=" + MID)[0] == 1
    admin(w, "DELETE", "/_sim/fail")
    assert query(w, "rolelst")[0] == 0
    after = scrape(port)

    def delta(name, **labels):
        return val(after, name, **labels) - val(before, name, **labels)

    cases = [
        (("pillarwell_commands_total",), {"command": "inventory", "result": "ok"}, 1),
        (("pillarwell_commands_total",), {"command": "inventory", "result": "error"}, 2),
        (("pillarwell_commands_total",), {"command": "invalid", "result": "error"}, 1),
        (("pillarwell_commands_total",), {"command": "rolelst", "result": "ok"}, 1),
        (("pillarwell_command_duration_seconds_count",), {"command": "inventory"}, 3),
        (("pillarwell_command_duration_seconds_bucket",), {"command": "inventory", "le": "+Inf"}, 3),
        (("pillarwell_secrets_generated_total",), {"kind": "root_password"}, 1),
        (("pillarwell_secrets_generated_total",), {"kind": "minion_key"}, 1),
        (("pillarwell_secrets_generated_total",), {"kind": "certificate_issued"}, 1),
    ]
    for (name,), labels, want in cases:
        assert delta(name, **labels) == want, (name, labels)
    assert delta("pillarwell_backend_requests_total", service="vault", method="GET", **{"class": "5xx"}) >= 1
    assert delta("pillarwell_backend_requests_total", service="netbox", method="GET", **{"class": "2xx"}) >= 1
    assert delta("pillarwell_backend_request_duration_seconds_count", service="netbox") >= 1
    # The second inventory of MID took the realm list and the shared objects from the window.
    assert delta("pillarwell_shared_object_misses_total") >= 1
    assert delta("pillarwell_shared_object_hits_total") >= 1
    assert val(after, "pillarwell_commands_in_flight") == 0
    # The scrape's own connection is not a socket connection.
    assert val(after, "pillarwell_connections_in_flight") == 0
    # No label carries a minion ID or anything else that grows with the estate.
    for (name, labels), _ in after.items():
        for _, v in labels:
            assert "example.com" not in v and "web01" not in v, (name, labels)


def test_health_follows_vault(served):
    w, port, _ = served
    for path in ("/healthz", "/readyz"):
        status, headers, body = get(port, path)
        assert (status, json.loads(body)) == (200, {"status": "ok"}), body
        assert headers["Content-Type"] == "application/json"
    cases = [
        ("sealed", ("POST", "/_sim/vault/seal", {}), "vault: sealed",
         ("POST", "/_sim/vault/unseal", {})),
        ("unreachable", ("POST", "/_sim/fail", {"service": "vault", "drop": True}),
         "vault: unreachable", ("DELETE", "/_sim/fail", None)),
    ]
    for name, cause, problem, repair in cases:
        admin(w, *cause)
        try:
            for path in ("/healthz", "/readyz"):
                status, _, body = get(port, path)
                doc = json.loads(body)
                assert status == 503 and doc["status"] == "unavailable", (name, body)
                assert any(p.startswith(problem) for p in doc["problems"]), (name, body)
        finally:
            admin(w, *repair)
        assert get(port, "/healthz")[0] == 200, name


def test_refusals(served):
    _, port, _ = served
    cases = [
        ("GET", "/", None, 404),
        ("GET", "/metrics/x", None, 404),
        ("GET", "/secret?x=1", None, 404),
        ("POST", "/metrics", None, 405),
        ("PUT", "/healthz", None, 405),
        ("DELETE", "/readyz", None, 405),
        ("GET", "/metrics", {"X-Big": "a" * 20000}, 431),
        ("HEAD", "/metrics", None, 200),
        ("GET", "/metrics?name=x", None, 200),
    ]
    for method, path, headers, want in cases:
        status, hdrs, body = get(port, path, method, headers)
        assert status == want, (method, path)
        if want == 405:
            assert hdrs["Allow"] == "GET, HEAD"
        if method == "HEAD":
            assert body == "" and int(hdrs["Content-Length"]) > 0


def test_stopping_shows_while_answers_drain(world):
    port = free_port()
    p = start_daemon(world, conf=http_conf(world, port))
    assert wait_for(lambda: os.path.exists(world["sock"])) and wait_for(lambda: probe(port))
    admin(world, "POST", "/_sim/latency", {"service": "netbox", "ms": 400})
    result = {}
    t = threading.Thread(target=lambda: result.update(r=query(world, "inventory", "ptrn=" + MID)))
    t.start()
    assert wait_for(lambda: val(scrape(port), "pillarwell_connections_in_flight") == 1)
    p.send_signal(signal.SIGTERM)

    def stopping():
        try:
            status, _, body = get(port, "/healthz")
        except OSError:
            return False
        return status == 503 and "stopping" in json.loads(body)["problems"]
    assert wait_for(stopping, timeout=10), log_text(world)
    t.join(timeout=30)
    assert result["r"][0] == 0, result
    assert p.wait(timeout=30) == 0, log_text(world)


@pytest.fixture(scope="module")
def pki():
    """A CA, a server certificate for 127.0.0.1, a client certificate from that CA and one
    from another CA (EC keys: quick to make)."""
    d = tempfile.mkdtemp(prefix="pw-pki-", dir="/tmp")

    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=d)

    for ca in ("ca", "other-ca"):
        run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", ca + ".key", "-out", ca + ".pem", "-days", "2", "-subj",
            "/CN=" + ca)
    for name, ca, ext in (("server", "ca", "subjectAltName=IP:127.0.0.1"),
                          ("client", "ca", "extendedKeyUsage=clientAuth"),
                          ("stranger", "other-ca", "extendedKeyUsage=clientAuth")):
        run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name)
        with open(os.path.join(d, name + ".ext"), "w") as f:
            f.write(ext + "\n")
        run("x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
            "-CAcreateserial", "-out", name + ".pem", "-days", "2", "-extfile", name + ".ext")
    return d


def client_context(pki, cert=None):
    ctx = ssl.create_default_context(cafile=os.path.join(pki, "ca.pem"))
    if cert:
        ctx.load_cert_chain(os.path.join(pki, cert + ".pem"), os.path.join(pki, cert + ".key"))
    return ctx


def tls_get(port, ctx):
    try:
        return get(port, "/healthz", context=ctx)[0]
    except (ssl.SSLError, ConnectionError, http.client.RemoteDisconnected):
        return "refused"


@pytest.mark.parametrize("mode,answers", [
    # client certificate sent: none, from our CA, from another CA
    ("full", {None: "refused", "client": 200, "stranger": "refused"}),
    ("validate", {None: 200, "client": 200, "stranger": "refused"}),
    ("required", {None: "refused", "client": 200, "stranger": 200}),
    ("none", {None: 200, "client": 200, "stranger": 200}),
])
def test_https_checks_client_certificates(world, pki, mode, answers):
    port = free_port()
    conf = http_conf(world, port, https="true", tlsClientAuth=mode,
                     certChains=[os.path.join(pki, "server.pem")],
                     certKeys=[os.path.join(pki, "server.key")],
                     clientCaCerts=[os.path.join(pki, "ca.pem")])
    p = start_daemon(world, conf=conf)
    try:
        assert wait_for(lambda: os.path.exists(world["sock"])), log_text(world)
        assert wait_for(lambda: tls_get(port, client_context(pki, "client")) == 200), log_text(world)
        for cert, want in answers.items():
            assert tls_get(port, client_context(pki, cert)) == want, (mode, cert)
        # Plain HTTP on the HTTPS port gets no answer.
        with pytest.raises((http.client.HTTPException, ConnectionError)):
            get(port, "/healthz")
    finally:
        p.send_signal(signal.SIGTERM)
        assert p.wait(timeout=30) == 0, log_text(world)


@pytest.mark.skipif(not os.path.exists("/usr/bin/prometheus"),
                    reason="Debian's prometheus is not installed (install-deps leaves it out: "
                           "its package starts a service on a systemd host)")
def test_prometheus_scrapes_it(served, tmp_path):
    _, port, _ = served
    prom_port = free_port()
    conf = tmp_path / "prometheus.yml"
    conf.write_text(
        "global:\n  scrape_interval: 1s\n"
        "scrape_configs:\n  - job_name: pillarwell\n    static_configs:\n"
        "      - targets: ['127.0.0.1:%d']\n" % port)
    p = subprocess.Popen(["/usr/bin/prometheus", "--config.file", str(conf),
                          "--storage.tsdb.path", str(tmp_path / "data"),
                          "--web.listen-address", "127.0.0.1:%d" % prom_port],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def api(path):
        c = http.client.HTTPConnection("127.0.0.1", prom_port, timeout=5)
        try:
            c.request("GET", path)
            return json.loads(c.getresponse().read())
        finally:
            c.close()

    def target():
        try:
            active = api("/api/v1/targets")["data"]["activeTargets"]
        except (OSError, ValueError, KeyError):
            return None
        return active[0] if active and active[0]["health"] != "unknown" else None

    try:
        assert wait_for(lambda: target() is not None, timeout=20)
        t = target()
        assert (t["health"], t["lastError"]) == ("up", ""), t

        def build_info():
            res = api("/api/v1/query?query=pillarwell_build_info")["data"]["result"]
            return res[0] if res else None
        assert wait_for(lambda: build_info() is not None, timeout=10)
        assert build_info()["value"][1] == "1"
    finally:
        p.terminate()
        p.wait(timeout=10)
