"""Fixtures that run pillarwell-sim for the conformance tests.

PW_SIM_BIN names the simulator binary (default: build/release/bin/pillarwell-sim);
PW_FIXTURES_DIR the recorded service payloads (default: tests/fixtures).
"""

import copy
import json
import os
import pathlib
import signal
import subprocess
import time

import pytest
import requests

REPO = pathlib.Path(__file__).resolve().parents[2]
DEMO_WORLD = REPO / "sim" / "worlds" / "demo.json"


def sim_binary():
    return os.environ.get("PW_SIM_BIN", str(REPO / "build" / "release" / "bin" / "pillarwell-sim"))


def recorded_fixtures_dir():
    return pathlib.Path(os.environ.get("PW_FIXTURES_DIR", str(REPO / "tests" / "fixtures")))


class Sim:
    """One running pillarwell-sim process."""

    def __init__(self, world, tmp, extra_args=()):
        self.dir = pathlib.Path(tmp)
        self.world_path = self.dir / "world.json"
        self.world_path.write_text(json.dumps(world))
        self.ready_path = self.dir / "ready.json"
        self.args = [sim_binary(), "--world", str(self.world_path),
                     "--ready-file", str(self.ready_path), *extra_args]
        self.proc = subprocess.Popen(self.args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 60
        while not self.ready_path.exists():
            if self.proc.poll() is not None:
                raise RuntimeError("pillarwell-sim exited: " + self.proc.stderr.read().decode())
            if time.monotonic() > deadline:
                self.proc.kill()
                raise RuntimeError("pillarwell-sim did not become ready")
            time.sleep(0.02)
        self.info = json.loads(self.ready_path.read_text())
        self.netbox = self.info["netbox"]["url"]
        self.vault = self.info["vault"]["url"]
        self.licenses = self.info["licenses"]["url"]
        self.admin = self.info["admin"]["url"]

    # --- steering -----------------------------------------------------------------
    def admin_post(self, path, body=None):
        r = requests.post(self.admin + path, json=body or {}, timeout=10)
        assert r.status_code == 200, r.text
        return r.json()

    def admin_get(self, path, **params):
        r = requests.get(self.admin + path, params=params, timeout=10)
        assert r.status_code == 200, r.text
        return r.json()

    def fail(self, **rule):
        return self.admin_post("/_sim/fail", rule)["id"]

    def clear_faults(self):
        requests.delete(self.admin + "/_sim/fail", timeout=10)

    def log(self, service=None):
        params = {"service": service} if service else {}
        return self.admin_get("/_sim/log", **params)["entries"]

    def clear_log(self):
        requests.delete(self.admin + "/_sim/log", timeout=10)

    # --- raw clients ----------------------------------------------------------------
    def nb_get(self, path, token=None, **params):
        token = self.info["netbox"]["token"] if token is None else token
        headers = {"Accept": "application/json"}
        if token:
            headers["Authorization"] = "Token " + token
        url = path if path.startswith("http") else self.netbox + path
        return requests.get(url, headers=headers, params=params, timeout=10)

    def vault_login(self):
        r = requests.post(self.vault + "/v1/auth/approle/login", timeout=10,
                          json={"role_id": self.info["vault"]["role_id"],
                                "secret_id": self.info["vault"]["secret_id"]})
        assert r.status_code == 200, r.text
        return r.json()["auth"]["client_token"]

    def vault_req(self, method, path, token, **kw):
        headers = kw.pop("headers", {})
        if token:
            headers["X-Vault-Token"] = token
        return requests.request(method, self.vault + "/v1/" + path.lstrip("/"), headers=headers,
                                timeout=30, **kw)

    def lic_get(self, path="/api/v1/licenses", token=None, **params):
        token = self.info["licenses"]["token"] if token is None else token
        headers = {"Accept": "application/json"}
        if token:
            headers["Authorization"] = "Bearer " + token
        return requests.get(self.licenses + path, headers=headers, params=params, timeout=10)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


@pytest.fixture(scope="session")
def demo_world():
    return json.loads(DEMO_WORLD.read_text())


@pytest.fixture(scope="session")
def sim(demo_world, tmp_path_factory):
    """The demo world, shared by the read-only tests of the session."""
    s = Sim(demo_world, tmp_path_factory.mktemp("demo"))
    yield s
    s.stop()


@pytest.fixture
def fresh_sim(demo_world, tmp_path):
    """A private demo world for tests that change state or steer the simulator."""
    started = []

    def start(world=None, extra_args=(), edit=None):
        w = copy.deepcopy(world if world is not None else demo_world)
        if edit:
            edit(w)
        s = Sim(w, tmp_path / ("sim%d" % len(started)), extra_args)
        started.append(s)
        return s

    (tmp_path / "sim0").mkdir()
    for i in range(1, 8):
        (tmp_path / ("sim%d" % i)).mkdir()
    yield start
    for s in started:
        s.stop()


@pytest.fixture(scope="session")
def fixtures_dir():
    d = recorded_fixtures_dir()
    assert d.is_dir(), "fixtures not found at %s (set PW_FIXTURES_DIR)" % d
    return d
