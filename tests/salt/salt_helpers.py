"""Helpers and fixtures of the Salt module tests (conftest.py registers the fixtures).

Modules are loaded the way Salt's loader does it: the file is imported as a module object
by path, the loader's dunders (`__opts__`, `__salt__`, `__pillar__`, `__context__`) are set
on it, and `__virtual__()` must name the module. The live fixture runs pillarwell-sim on the
demo world and the daemon on it, with the end-to-end suite's helpers (PW_BIN_DIR names the
binaries' folder, default build/release/bin).
"""

import importlib.util
import json
import logging
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import tempfile
import threading

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
SALT_TREE = REPO / "salt"
DEMO_WORLD = REPO / "sim" / "worlds" / "demo.json"

sys.path.insert(0, str(REPO / "tests" / "e2e"))
import test_service as e2e  # noqa: E402  (the end-to-end suite's helpers)

_loaded = 0


def load_module(kind, opts=None, tree=SALT_TREE):
    """Imports `tree`/`kind`/pillarwell.py as Salt's loader would and checks `__virtual__`."""
    global _loaded
    _loaded += 1
    path = pathlib.Path(tree) / kind / "pillarwell.py"
    name = "salt.loaded.ext.{}.pillarwell_{}".format(kind, _loaded)
    spec = importlib.util.spec_from_file_location(name, str(path))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    mod.__opts__ = dict(opts or {})
    mod.__salt__ = {}
    mod.__pillar__ = {}
    mod.__context__ = {}
    assert mod.__virtual__() == "pillarwell"
    return mod


def load_client(tree=SALT_TREE):
    path = pathlib.Path(tree) / "utils" / "pillarwell_client.py"
    spec = importlib.util.spec_from_file_location("pillarwell_client_under_test", str(path))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


@pytest.fixture
def client():
    return load_client()


def world_data():
    with open(DEMO_WORLD) as f:
        return json.load(f)


class FakeService:
    """A UNIX socket server that records each request and answers it with `answer(raw)`
    (bytes, or None to send nothing and hold the connection until the test ends)."""

    def __init__(self, answer):
        self.dir = tempfile.mkdtemp(prefix="pw-fake-", dir="/tmp")
        self.path = os.path.join(self.dir, "fake.sock")
        self.answer = answer
        self.requests = []
        self._stop = threading.Event()
        self._held = []
        self._srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._srv.bind(self.path)
        self._srv.listen(8)
        self._srv.settimeout(0.1)
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _read_request(self, conn):
        # Header: optional checksum (5 bytes), message start, group count, body size.
        data = b""
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                return data
            data += chunk
            off = 5 if data[:1] == b"\x1b" else 0
            if len(data) >= off + 9:
                size = int.from_bytes(data[off + 5:off + 9], "big")
                if len(data) >= off + 9 + size + 3:
                    return data

    def _run(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._srv.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            raw = self._read_request(conn)
            self.requests.append(raw)
            out = self.answer(raw)
            if out is None:
                self._held.append(conn)
                continue
            conn.sendall(out)
            conn.close()

    def close(self):
        self._stop.set()
        self._thread.join(timeout=5)
        self._srv.close()
        for c in self._held:
            c.close()
        if os.path.exists(self.path):
            os.unlink(self.path)
        os.rmdir(self.dir)


def answering(client_mod, reply):
    """An answer function: each request record gets `reply(pairs)` -> ("data", json value)
    or ("error", text), echoing the record's pairs, as the service does."""

    def answer(raw):
        req = client_mod.decode_request(raw)
        recs = []
        status = client_mod.STATUS_ACK
        for rec in req.records():
            kind, value = reply(rec)
            if kind == "error":
                status = client_mod.STATUS_NAK
            else:
                value = json.dumps(value)
            recs.append([(kind, value, rec)])
        return client_mod.encode_response(status, [recs])

    return answer


@pytest.fixture
def fake_service():
    made = []

    def make(answer):
        svc = FakeService(answer)
        made.append(svc)
        return svc

    yield make
    for svc in made:
        svc.close()


@pytest.fixture
def missing_socket(tmp_path):
    return str(tmp_path / "no-such.sock")


@pytest.fixture(scope="module")
def live():
    """pillarwell-sim on the demo world and the daemon on it; yields the socket path."""
    d = tempfile.mkdtemp(prefix="pw-salt-", dir="/tmp")
    w = {"dir": d, "sock": os.path.join(d, "pw.sock"), "conf": os.path.join(d, "pw.xml")}
    ready = os.path.join(d, "ready.json")
    sim = subprocess.Popen(
        [os.path.join(e2e.BIN, "pillarwell-sim"), "--world", str(DEMO_WORLD),
         "--ready-file", ready, "--config-out", w["conf"], "--socket", w["sock"]],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    daemon = None
    try:
        assert e2e.wait_for(lambda: os.path.exists(ready) and os.path.getsize(ready) > 0)
        daemon = e2e.start_daemon(w)
        assert e2e.wait_for(lambda: os.path.exists(w["sock"])), e2e.log_text(w)
        yield w["sock"]
    finally:
        if daemon is not None:
            daemon.terminate()
            daemon.wait(timeout=30)
        sim.terminate()
        sim.wait(timeout=10)
        shutil.rmtree(d, ignore_errors=True)


def error_records(caplog, logger_prefix="salt.loaded.ext."):
    return [r for r in caplog.records
            if r.levelno >= logging.ERROR and r.name.startswith(logger_prefix)]
