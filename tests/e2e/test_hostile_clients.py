"""Hostile and unlucky clients against the real daemon on the simulators.

One daemon serves the whole module; every test ends by checking that a well-behaved client
is still answered with the simulators' own role list and that the daemon's memory stayed
within its bounds (VmRSS and VmHWM from /proc). The daemon runs with an address-space cap
as a safety net, so a regression fails the test instead of exhausting the machine.
"""
import json
import os
import resource
import select
import socket
import struct
import subprocess
import sys
import threading
import time
import urllib.request
import zlib

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from test_service import BIN, ROOT, admin, requests_log, sim_world, wait_for  # noqa: E402

MiB = 1 << 20
# Settings of the daemon under test (written into the simulators' configuration).
BUDGET = 16 * MiB
MAX_REQUEST = 1 * MiB
PER_UID = 32
# Minions whose Vault secrets a roster reads or creates at once.
VAULT_AT_ONCE = 4
# Memory the daemon may use on top of its budget (code, heap of the data sources, stacks).
SLACK = 48 * MiB
ADDRESS_SPACE_CAP = 3 << 30
NOBODY = 65534


# --- wire helpers ---------------------------------------------------------------------------

def u32(n):
    return struct.pack(">I", n)


def pair(name, value):
    return u32(len(name)) + u32(len(value)) + name + value


def element(children):
    body = b"".join(children)
    return u32(len(children)) + u32(len(body)) + body


def request(records, checksum=True):
    """A request with one group holding `records` (lists of (name, value) byte pairs)."""
    group = element([element([pair(n, v) for n, v in rec]) for rec in records])
    body = b"\x02" + group + b"\x03"
    head = b"\x01" + u32(1) + u32(len(group))
    return (b"\x1b" + u32(zlib.crc32(body)) if checksum else b"") + head + body + b"\x04"


def decode_response(b):
    """(status, [(primary name, primary value, [echoed pairs])]) of an encoded response."""
    assert len(b) >= 18 and b[1] == 0x1B, b[:32]
    crc, groups, size = struct.unpack(">I", b[2:6])[0], *struct.unpack(">II", b[7:15])
    body = b[15:15 + size + 2]
    assert zlib.crc32(body) == crc, "checksum of the answer"
    pos = 1

    def take(n):
        nonlocal pos
        out = body[pos:pos + n]
        pos += n
        return out

    def read_pair():
        n, v = struct.unpack(">II", take(8))
        return take(n), take(v)

    answers = []
    for _ in range(groups):
        records, _ = struct.unpack(">II", take(8))
        for _ in range(records):
            pairs, _ = struct.unpack(">II", take(8))
            for _ in range(pairs):
                name, value = read_pair()
                count, _ = struct.unpack(">II", take(8))
                answers.append((name, value, [read_pair() for _ in range(count)]))
    return b[0], answers


def connect(path, timeout=30):
    """Connects like a patient client: a full listen queue (EAGAIN) is tried again."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    deadline = time.monotonic() + timeout
    while True:
        try:
            s.connect(path)
            return s
        except BlockingIOError:
            if time.monotonic() > deadline:
                s.close()
                raise
            time.sleep(0.01)


def read_all(s, timeout=30):
    """Everything until the daemon closes. A daemon that closes while our request bytes are
    still unread makes the last read fail with a reset, after the answer it sent."""
    s.settimeout(timeout)
    chunks = []
    while True:
        try:
            c = s.recv(1 << 16)
        except ConnectionResetError:
            c = b""
        if not c:
            return b"".join(chunks)
        chunks.append(c)


def exchange(path, data, shut=True):
    s = connect(path)
    try:
        s.sendall(data)
        if shut:
            s.shutdown(socket.SHUT_WR)
        return read_all(s)
    finally:
        s.close()


def errors_of(answer):
    status, answers = decode_response(answer)
    return status, [v.decode() for n, v, _ in answers if n == b"error"]


# --- the daemon -----------------------------------------------------------------------------

def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def cap_address_space():
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE_CAP, ADDRESS_SPACE_CAP))
    resource.setrlimit(resource.RLIMIT_NOFILE, (8192, 8192))


class Daemon:
    def __init__(self, w):
        self.w = w
        conf = os.path.join(w["dir"], "hostile.xml")
        with open(w["conf"]) as f:
            text = f.read()
        limits = (f'memoryBudget="{BUDGET}" maxRequestSize="{MAX_REQUEST}" '
                  f'maxConnectionsPerUid="{PER_UID}" writeTimeout="2"')
        assert 'enable="true" path=' in text
        text = text.replace('enable="true" path=', f'enable="true" {limits} path=', 1)
        assert "</data>" in text
        text = text.replace("</data>",
                            f"<vaultConcurrency>{VAULT_AT_ONCE}</vaultConcurrency></data>", 1)
        with open(conf, "w") as f:
            f.write(text)
        env = dict(os.environ)
        env.update({
            "PILLARWELL_LOG_FILES": os.path.join(w["dir"], "pw.log"),
            "PILLARWELL_JOURNAL_SOCKET": os.path.join(w["dir"], "no-journal"),
            "PILLARWELL_SYSLOG_SOCKET": os.path.join(w["dir"], "no-syslog"),
            "PILLARWELL_SYSTEMD_RUN_DIR": os.path.join(w["dir"], "no-systemd"),
        })
        env.pop("NOTIFY_SOCKET", None)
        self.proc = subprocess.Popen([os.path.join(BIN, "pillarwell"), "-d", "-c", conf], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     preexec_fn=cap_address_space)
        self.sock = w["sock"]
        assert wait_for(lambda: os.path.exists(self.sock)), self.log()[-4000:]
        # Another user of the machine may connect too (the attacker of the fairness tests).
        os.chmod(w["dir"], 0o755)
        os.chmod(self.sock, 0o777)
        self.roles = self.expected_roles()
        self.assert_serving()
        self.base_rss = self.rss()

    def log(self):
        p = os.path.join(self.w["dir"], "pw.log")
        return open(p).read() if os.path.exists(p) else ""

    def expected_roles(self):
        with open(os.path.join(ROOT, "sim/worlds/demo.json")) as f:
            world_data = json.load(f)
        found = set()

        def walk(x):
            if isinstance(x, dict):
                for k, v in x.items():
                    if k == "salt_roles" and isinstance(v, list):
                        found.update(r for r in v if isinstance(r, str))
                    walk(v)
            elif isinstance(x, list):
                for v in x:
                    walk(v)
        walk(world_data)
        return found

    def rss(self):
        return status_kib(self.proc.pid, "VmRSS") * 1024

    def hwm(self):
        return status_kib(self.proc.pid, "VmHWM") * 1024

    def assert_serving(self):
        """A well-behaved client gets the simulators' roles; memory stayed bounded."""
        assert self.proc.poll() is None, "daemon died:\n" + self.log()[-4000:]
        status, answers = decode_response(
            exchange(self.sock, request([[(b"cmd", b"rolelst")]])))
        assert status == 6, answers
        assert len(answers) == 1 and answers[0][0] == b"data"
        roles = json.loads(answers[0][1])
        assert self.roles and self.roles <= set(roles)
        assert self.hwm() < BUDGET + SLACK, f"VmHWM {self.hwm() >> 20} MiB"


@pytest.fixture(scope="module")
def daemon():
    gen = sim_world()
    d = Daemon(next(gen))
    yield d
    d.proc.terminate()
    d.proc.wait(timeout=30)
    next(gen, None)


def netbox_requests(w):
    return sum(1 for r in requests_log(w) if r.get("service") == "netbox")


# --- the faults -----------------------------------------------------------------------------

def zero_fill_bomb(announced, commands=24):
    """A request whose last pair announces `announced` bytes that never come (the client
    closes its side after 470 bytes). Every one of its 24 answers would echo the value."""
    pairs = b"".join(pair(b"cmd", b"rolelst") for _ in range(commands))
    big_head = u32(5) + u32(announced) + b"value"
    record_size = len(pairs) + len(big_head) + announced
    group_size = 8 + record_size
    body_size = 8 + group_size
    return (b"\x01" + u32(1) + u32(body_size) + b"\x02" + u32(1) + u32(group_size) +
            u32(commands + 1) + u32(record_size) + pairs + big_head)


@pytest.mark.parametrize("announced,want", [
    (MAX_REQUEST - 1024, "EOF"),  # within the request limit: the zeros are not made up
    (64 * MiB - 1024, "message exceeds the size limit"),
])
def test_zero_filled_values_are_never_materialised(daemon, announced, want):
    data = zero_fill_bomb(announced)
    assert len(data) < 500
    netbox_before = netbox_requests(daemon.w)
    # Ten clients send it and do not read their answers.
    idle = []
    for _ in range(10):
        s = connect(daemon.sock)
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        idle.append(s)
    time.sleep(1)
    assert daemon.proc.poll() is None, daemon.log()[-4000:]
    assert daemon.rss() < BUDGET + SLACK, f"VmRSS {daemon.rss() >> 20} MiB"
    for s in idle:
        status, errors = errors_of(read_all(s))
        assert status == 21 and errors == [want], errors
        s.close()
    assert netbox_requests(daemon.w) == netbox_before, "no command of a refused request runs"
    daemon.assert_serving()


def test_quadratic_echo_is_refused_before_any_command(daemon):
    data = request([[(b"cmd", b"rolelst")] * 3000], checksum=False)
    assert len(data) < 55000
    netbox_before = netbox_requests(daemon.w)
    status, errors = errors_of(exchange(daemon.sock, data))
    assert status == 21 and errors == ["request exceeds the limit of 64 commands"]
    assert netbox_requests(daemon.w) == netbox_before
    # Few commands, but each echoes a large record: the echo cap refuses it.
    fat = [(b"cmd", b"rolelst")] * 8 + [(b"pad", b"x" * (256 << 10))]
    status, errors = errors_of(exchange(daemon.sock, request([fat])))
    assert status == 21 and errors == ["answers would echo more than 1048576 bytes of the request"]
    assert netbox_requests(daemon.w) == netbox_before
    daemon.assert_serving()
    assert netbox_requests(daemon.w) > netbox_before, "the count above sees NetBox calls"


def test_announced_sizes_cost_nothing(daemon):
    """32 held connections announcing a 64 MiB body, and one announcing just under the
    request limit: no memory for what has not arrived, and everyone else is served."""
    held = []
    for _ in range(32):
        s = connect(daemon.sock)
        s.sendall(bytes.fromhex("01000000010400000002"))
        held.append(s)
    under = connect(daemon.sock)
    under.sendall(b"\x01" + u32(1) + u32(MAX_REQUEST - 8) + b"\x02")
    time.sleep(0.5)
    daemon.assert_serving()
    assert daemon.rss() < 64 * MiB + SLACK
    # Over the limit: a clear error, then the connection is closed.
    status, errors = errors_of(read_all(held[0]))
    assert status == 21 and errors == ["message exceeds the size limit"]
    for s in held + [under]:
        s.close()


def test_memory_budget_is_shared_by_all_connections(daemon):
    """Requests that really send their bytes: together they may not hold more than the
    budget; the ones past it are refused, and afterwards everyone is served again."""
    payload = b"y" * (MAX_REQUEST - 64)
    data = request([[(b"cmd", b"nosuchcommand"), (b"pad", payload)]], checksum=False)
    conns = [connect(daemon.sock) for _ in range(BUDGET // MAX_REQUEST + 8)]

    def send(s):
        try:
            s.sendall(data[:-2])  # all but the end markers: the request stays incomplete
        except (BrokenPipeError, ConnectionResetError):
            pass

    threads = [threading.Thread(target=send, args=(s,)) for s in conns]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert daemon.rss() < BUDGET + SLACK, f"VmRSS {daemon.rss() >> 20} MiB"
    refused = 0
    for s in conns:
        r, _, _ = select.select([s], [], [], 0.5)
        got = read_all(s) if r else b""  # held ones are dropped at the body deadline
        if got:
            status, errors = errors_of(got)
            assert status == 21 and errors == ["the server's memory budget is exhausted"], errors
            refused += 1
        s.close()
    assert refused >= 8
    daemon.assert_serving()
    # Once the connections are gone, the memory they used goes back to the system.
    assert wait_for(lambda: daemon.rss() < daemon.base_rss + 8 * MiB, timeout=10), \
        f"VmRSS {daemon.rss() >> 20} MiB, {daemon.base_rss >> 20} MiB at the start"


HALF = request([[(b"cmd", b"rolelst")]])[:20]
ROLELST = pair(b"cmd", b"rolelst")
# A record that announces 26 bytes but whose second pair claims a value of almost 4 GiB.
HUGE_VALUE = (b"\x01" + u32(1) + u32(8 + 8 + 26) + b"\x02" + u32(1) + u32(8 + 26) + u32(2) +
              u32(26) + ROLELST + u32(5) + u32(0xFFFFFFF0) + b"\x03\x04")


@pytest.mark.parametrize("name,data,shut,want", [
    ("garbage", bytes(range(7, 200)), True, "message exceeds the size limit"),
    ("wrong checksum", b"\x1b\xde\xad\xbe\xef" + request([[(b"cmd", b"rolelst")]], False),
     True, "checksums do not match"),
    ("huge group count", b"\x01" + u32(0xFFFFFFFF) + u32(0) + b"\x02\x03\x04", True, "EOF"),
    ("huge pair count", b"\x01" + u32(1) + u32(16) + b"\x02" + u32(1) + u32(8) +
     u32(0xFFFFFFFF) + u32(0) + b"\x03\x04", True, "EOF"),
    ("huge value length", HUGE_VALUE, True, "EOF"),
    ("half sent, then closed", HALF, True, "checksums do not match"),
    ("half sent, held open", HALF, False, None),
    ("vanishes before the answer", request([[(b"cmd", b"rolelst")]] * 4), None, None),
])
def test_malformed_and_vanishing_clients(daemon, name, data, shut, want):
    s = connect(daemon.sock)
    s.sendall(data)
    if shut is None:
        s.close()
    elif shut:
        s.shutdown(socket.SHUT_WR)
    if shut is False:
        daemon.assert_serving()  # while the half request is held open
        assert read_all(s, timeout=30) == b"", "closed without an answer at the deadline"
    elif shut:
        status, errors = errors_of(read_all(s))
        assert status == 21 and errors == [want], errors
    s.close()
    daemon.assert_serving()


# Another user: opens `count` connections that send nothing. With churn it reconnects as
# soon as one is answered or closed. Prints "ready N" once they are open and, after the stop
# file appears, how many of its connections received an answer.
ATTACKER = r"""
import os, resource, socket, sys, time
path, count, churn = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1"
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 64), hard))

def open_one():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.setblocking(False)
    try:
        s.connect(path)
    except OSError:
        s.close()
        return None
    return s

def answered(s):
    try:
        return s.recv(4096)
    except BlockingIOError:
        return None
    except OSError:
        return b""

conns = [s for s in (open_one() for _ in range(count)) if s is not None]
print("ready", len(conns), flush=True)
got_answer = 0
end = time.time() + 60
while time.time() < end and not os.path.exists(path + ".stop"):
    if churn:
        for i, s in enumerate(conns):
            got = answered(s)
            if got is None:
                continue
            got_answer += bool(got)
            s.close()
            conns[i] = open_one() or open_one()
        conns = [s for s in conns if s is not None]
    time.sleep(0.01)
for s in conns:
    got_answer += bool(answered(s))
print("answered", got_answer, flush=True)
"""


@pytest.mark.parametrize("count,churn", [(1000, False), (5000, True)])
def test_one_user_cannot_starve_the_others(daemon, count, churn):
    """Another user opens many idle connections (with churn it reconnects as soon as one is
    closed). Past its share it is refused with an error; the others keep being served."""
    stop = daemon.sock + ".stop"
    att = subprocess.Popen([sys.executable, "-c", ATTACKER, daemon.sock, str(count),
                            "1" if churn else "0"],
                           stdout=subprocess.PIPE, text=True, user=NOBODY, group=NOBODY,
                           extra_groups=[])
    try:
        assert att.stdout.readline().startswith("ready")
        time.sleep(0.5)
        daemon.assert_serving()
        assert daemon.rss() < BUDGET + SLACK
    finally:
        open(stop, "w").close()
        out = att.stdout.read()
        att.wait(timeout=90)
        os.unlink(stop)
    # Connections past the share got the error answer instead of waiting.
    assert int(out.split()[-1]) >= count // 2, out
    assert f"too many connections from uid {NOBODY} (limit {PER_UID})" in daemon.log()
    daemon.assert_serving()


# --- the ID asked is the ID served ----------------------------------------------------------

def minion_secret_paths(w):
    """Every secret path below minion/ of the minion KV mount, as Vault itself lists them."""
    from test_service import vault_request

    def walk(path):
        keys = vault_request(w, "LIST", "saltstack/metadata/" + urllib.request.quote(path)).get(
            "data", {}).get("keys", [])
        for k in keys:
            if k.endswith("/"):
                yield from walk(path + k)
            else:
                yield path + k
    return set(walk("minion/"))


def backend_requests(w):
    """Requests to the backends other than the token renewal's own look at its token."""
    return [r for r in requests_log(w) if not r["path"].endswith(("/lookup-self", "/renew-self"))]


BAD_TARGETS = [
    ("trailing space", b"web01.dc1.example.com ", "ends with white space"),
    ("leading space", b" web01.dc1.example.com", "begins with white space"),
    ("leading ideographic space", "\u3000web01".encode(), "begins with white space"),
    ("tab", b"web01\t", "holds a control character"),
    ("trailing no-break space", "web01.dc1.example.com\u00a0".encode(), "ends with white space"),
    ("newline inside", b"web01.dc1.example.com\nx", "holds a control character"),
    ("escape sequence", b"web01\x1b[2J.dc1.example.com", "holds a control character"),
    ("C1 control", "web01\u009b31m".encode(), "holds a control character"),
    ("NUL", b"web01\x00", "holds a control character"),
    ("empty", b"", "is empty"),
]


@pytest.mark.parametrize("name,target,why", BAD_TARGETS, ids=[c[0] for c in BAD_TARGETS])
def test_ids_and_patterns_with_blanks_or_controls_are_refused_before_any_backend(
        daemon, name, target, why):
    secrets = minion_secret_paths(daemon.w)  # (these listings are in the request log too)
    before = len(backend_requests(daemon.w))
    for cmd, extra, what in [(b"inventory", [], "minion ID"),
                             (b"roster", [], "roster pattern"),
                             (b"roster", [(b"method", b"literal")], "roster pattern"),
                             (b"roster", [(b"method", b"glob")], "roster pattern"),
                             (b"roster", [(b"method", b"regex")], "roster pattern")]:
        status, errors = errors_of(exchange(
            daemon.sock, request([[(b"cmd", cmd), (b"ptrn", target)] + extra])))
        assert status == 21 and len(errors) == 1, errors
        assert errors[0].startswith(f"invalid {what} ") and why in errors[0], errors
        # The value is quoted escaped: the answer holds no raw control character.
        assert not any(ord(c) < 0x20 or 0x7F <= ord(c) < 0xA0 for c in errors[0]), errors
    # No "ptrn" at all is the empty ID.
    status, errors = errors_of(exchange(daemon.sock, request([[(b"cmd", b"inventory")]])))
    assert status == 21 and errors == [
        'invalid minion ID "": it is empty; refused before any lookup'], errors
    assert len(backend_requests(daemon.w)) == before, backend_requests(daemon.w)[before:]
    assert minion_secret_paths(daemon.w) == secrets
    daemon.assert_serving()


def test_netbox_answering_another_name_is_not_the_minion(daemon):
    """NetBox answers a name lookup with an object of another name (recent releases strip
    filter values; here the simulator answers every VM lookup with web01): the minion asked
    for is not found, and no secret is created under its name."""
    nb = daemon.w["info"]["netbox"]
    real = "web01.dc1.example.com"
    req = urllib.request.Request(
        nb["url"].rstrip("/") + "/api/virtualization/virtual-machines/?name=" + real,
        headers={"Authorization": "Token " + nb["token"], "Accept": "application/json"})
    body = json.loads(urllib.request.urlopen(req, timeout=5).read())
    assert [vm["name"] for vm in body["results"]] == [real]
    asked = "web09.dc1.example.com"
    secrets = minion_secret_paths(daemon.w)
    assert not any(p.endswith("/" + asked) for p in secrets)
    rule = json.loads(admin_call(daemon.w, "POST", "/_sim/fail", {
        "service": "netbox", "path_prefix": "/api/virtualization/virtual-machines/",
        "status": 200, "body": body}))
    try:
        for cmd in (b"inventory", b"roster"):
            status, answers = decode_response(exchange(
                daemon.sock, request([[(b"cmd", cmd), (b"ptrn", asked.encode())]])))
            assert status == 21 and [n for n, _, _ in answers] == [b"error"], answers
        # The real minion is still served under its own name.
        status, answers = decode_response(exchange(
            daemon.sock, request([[(b"cmd", b"inventory"), (b"ptrn", real.encode())]])))
        assert status == 6 and json.loads(answers[0][1])["ID"] == real
    finally:
        admin_call(daemon.w, "DELETE", "/_sim/fail")
    assert not any(p.endswith("/" + asked) for p in minion_secret_paths(daemon.w))
    assert "NetBox answered the lookup of 'web09.dc1.example.com' with " \
           "'web01.dc1.example.com'" in daemon.log()
    daemon.assert_serving()


def admin_call(w, method, path, body=None):
    url = w["info"]["admin"]["url"].rstrip("/") + path
    data = json.dumps(body).encode() if body is not None else None
    return urllib.request.urlopen(urllib.request.Request(url, data=data, method=method),
                                  timeout=5).read()


# --- logs cannot be forged ------------------------------------------------------------------

def test_client_values_cannot_forge_log_lines(daemon):
    """Every value of a request that a log line prints (IDs, patterns, options, role names,
    filters, pair names) has its control characters escaped: no line of the client's making,
    no terminal sequence; the value is still readable in the log."""
    forged = "FORGED-%d" % os.getpid()
    evil = ("x\n" + forged + " [CRITICAL] taken over\r\n" + forged + "\x1b[2J\u009b31m").encode()
    records = [
        [(b"cmd", b"inventory"), (b"ptrn", evil)],
        [(b"cmd", b"roster"), (b"ptrn", evil)],
        [(b"cmd", b"roster"), (b"ptrn", b"web01.dc1.example.com"), (b"method", evil)],
        [(b"cmd", b"inventory"), (b"ptrn", b"web01.dc1.example.com"), (b"opt", evil)],
        [(b"cmd", b"roles"), (b"role", evil)],
        [(b"cmd", b"roles"), (b"filter", b"site:" + evil), (b"filter", evil + b":x")],
        [(b"cmd", b"rolelst"), (evil, b"1")],
    ]
    for rec in records:
        exchange(daemon.sock, request([rec]))
    text = daemon.log()
    assert forged in text, "the values are logged (escaped)"
    for line in text.splitlines():
        assert not line.startswith(forged), line
    assert "\x1b" not in text and "\u009b" not in text
    assert "\\n" + forged in text
    daemon.assert_serving()


# --- a client that hangs up stops its work --------------------------------------------------

def world_minions(w):
    with open(w["world"]) as f:
        nb = json.load(f)["netbox"]
    return [x["name"] for x in nb["devices"] + nb["virtual_machines"]]


def test_a_client_that_hangs_up_stops_the_creation_of_secrets(daemon):
    """`roster *` over an estate without secrets, from a client that hangs up once the
    daemon has started on it: the creations not yet begun never start (at most the few in
    flight finish), and the daemon says when the stopped command has ended."""
    have = {p.rsplit("/", 1)[1] for p in minion_secret_paths(daemon.w)}
    missing = [m for m in world_minions(daemon.w) if m not in have]
    assert len(missing) > VAULT_AT_ONCE, missing
    before = daemon.log().count("ended after they were stopped")
    # A slow Vault: each creation takes several round trips of 150 ms, so the hang-up is
    # seen (within the listener's watch turn) before the first ones end and free a slot.
    admin(daemon.w, "/_sim/latency", {"service": "vault", "ms": 150})
    s = connect(daemon.sock)
    s.sendall(request([[(b"cmd", b"roster"), (b"ptrn", b"*"), (b"method", b"glob")]]))
    s.shutdown(socket.SHUT_WR)  # a half-close is not a hang-up: the daemon still answers it
    marker = "Populating Vault values from NetBox for %d" % len(world_minions(daemon.w))
    assert wait_for(lambda: marker in daemon.log(), timeout=30), daemon.log()[-3000:]
    s.close()
    assert wait_for(lambda: daemon.log().count("ended after they were stopped") > before,
                    timeout=60), daemon.log()[-3000:]
    assert "has hung up; its command(s) start no new step" in daemon.log()
    admin(daemon.w, "/_sim/latency", {"service": "vault", "ms": 0})
    created = {p.rsplit("/", 1)[1] for p in minion_secret_paths(daemon.w)} - have
    assert created <= set(missing) and len(created) <= VAULT_AT_ONCE, created
    daemon.assert_serving()
