"""Recorded answers: the daemon's answers to a fixed set of questions, compared byte for byte
with a recording made earlier, on the demo world and on a generated estate.

However the daemon asks NetBox, Vault and the license service (one request per host or
batches of many, in parallel or not, from a shared copy or afresh), the same backend state
must give the same answers. The questions are asked warm (every value generated on first
use exists) and concurrently, so that shared and batched reads run.

The answer text is compared exactly as the daemon sent it (never parsed and re-written).
Only values that differ between two runs on fresh simulators are replaced before the
comparison, each by a placeholder that names what it stands for, so that a value moved to
another minion or another field is still a difference:

  <generated:MOUNT/PATH:KEY>     a value the daemon generated on first use and stored in
                                 Vault (passwords, the Salt minion key, the certificate's
                                 key and serial number, the creation time stamp), read from
                                 the simulated Vault's own store
  <stored:MOUNT/PATH:KEY>        a password, token or key the world file stores in Vault: the
                                 same each run, replaced so that a report never shows it
  <test-key:MOUNT/PATH:KEY>      a key this test generated for the estate (see estate)
  <certificate:...>              a certificate the simulated PKI issued: the simulator makes
                                 fresh CAs at each start, so every certificate differs; named
                                 by the minion whose stored serial it carries, or as the
                                 mount's root or intermediate CA
  <key:SOURCE:LABEL>             a key derived from a replaced private key SOURCE: its public
                                 key, or the same key in another PEM form; LABEL the PEM label
  <pkcs12:CERT+KEY>              a PKCS#12 bundle (fresh random salts at each build), named
                                 by the certificate and key found in it
  <netbox>                       scheme and authority of the simulated NetBox (a free port
                                 each start) in the links NetBox writes into its objects

Record anew (only when an answer is meant to change, with the reason in the commit):
    PW_RECORD_ANSWERS=1 PW_BIN_DIR=$PWD/build/release/bin \
        /usr/bin/python3 -m pytest -q tests/e2e/test_answer_set.py
Without PW_RECORD_ANSWERS a missing recording fails.
"""
import base64
import concurrent.futures
import difflib
import json
import os
import re
import signal
import subprocess
import sys
import urllib.parse
import urllib.request

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives.serialization import pkcs12

from test_service import (ROOT, Unshown, log_text, sim_world, start_daemon,  # noqa: F401
                          vault_request, wait_for, world)

sys.path.insert(0, os.path.join(ROOT, "salt", "utils"))
import pillarwell_client  # noqa: E402

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "answer_set")
RECORDING = os.environ.get("PW_RECORD_ANSWERS") == "1"
THREADS = 16

# Keys the daemon writes into a minion's secret whose values are the same in every run: they
# are compared as they are.
DETERMINISTIC_KEYS = {"x509_pki_mount"}
# Keys of stored values that are secrets even when the world file holds them: named, never
# shown in a report.
SECRET_KEY = re.compile(r"pass|secret|token|private|_key$", re.I)

PEM = re.compile(r"-----BEGIN ([A-Z0-9 ]+)-----(?:(?!-----).)*-----END \1-----", re.S)


# --- asking the daemon ------------------------------------------------------------------

def ask(sock, records):
    """One request of `records`; its answers as ("data" or "error", text), the text exactly
    as the daemon sent it, in the order of the records. (The daemon sends the
    answers of a request's records in the order they finish, which varies between runs;
    each answer echoes its record's pairs, by which clients match them, and so does this.)"""
    client = pillarwell_client.Client(sock, timeout=120)
    wanted = [[(n.encode(), v if isinstance(v, bytes) else v.encode()) for n, v in rec]
              for rec in records]
    lines = [None] * len(records)
    # Plain checks, not asserts: an assert's explanation would show the answer.
    for pair in client.request(records):
        text = pair.value.decode("utf-8")
        echo = [tuple(o) for o in pair.originals]
        if echo not in wanted or lines[wanted.index(echo)] is not None:
            pytest.fail("an answer to %s echoes no record or one answered already"
                        % title(records), pytrace=False)
        lines[wanted.index(echo)] = (pair.name.decode().lower(), text)
    if None in lines:
        pytest.fail("a record of %s got no answer" % title(records), pytrace=False)
    return lines


def title(records):
    """The question as one line of the recording."""
    out = []
    for rec in records:
        out.append(" ".join("%s=%s" % (n, v if isinstance(v, str) else "0x" + v.hex())
                            for n, v in rec))
    return " | ".join(out)


def inventory_q(mid):
    return [[("cmd", "inventory"), ("ptrn", mid)]]


def roster_q(pattern, method):
    return [[("cmd", "roster"), ("ptrn", pattern), ("method", method)]]


def roster_list_q(ids):
    """A list target as the Salt roster sends it: one literal record per minion ID."""
    return [[("cmd", "roster"), ("ptrn", i), ("method", "literal")] for i in ids]


def roles_q(roles=None, filters=(), objecttype=3, sub=False):
    rec = [("cmd", "roles")]
    if roles is not None:
        rec.append(("role", roles))
    rec += [("filter", f) for f in filters]
    rec.append(("objecttype", bytes([objecttype])))
    if sub:
        rec.append(("sub", b"\x01"))
    return [rec]


def rolelst_q(sub=False):
    return [[("cmd", "rolelst")] + ([("sub", b"\x01")] if sub else [])]


def ask_all(sock, questions):
    """Asks every question, THREADS at a time; {title: answer lines}."""
    with concurrent.futures.ThreadPoolExecutor(THREADS) as pool:
        answers = list(pool.map(lambda q: ask(sock, q), questions))
    return Unshown((title(q), a) for q, a in zip(questions, answers))


def netbox_names(w):
    nb = w["info"]["netbox"]
    names = set()
    for path in ("dcim/devices/", "virtualization/virtual-machines/"):
        req = urllib.request.Request(nb["url"].rstrip("/") + "/api/" + path + "?limit=0",
                                     headers={"Authorization": "Token " + nb["token"],
                                              "Accept": "application/json"})
        page = json.loads(urllib.request.urlopen(req, timeout=10).read())
        assert page["next"] is None
        names.update(o["name"] for o in page["results"])
    return sorted(names)


# --- what varies between runs -----------------------------------------------------------

def sim_get(w, path):
    url = w["info"]["admin"]["url"].rstrip("/") + path
    return json.loads(urllib.request.urlopen(url, timeout=10).read())


def secret_paths(w, mount, path=""):
    keys = vault_request(w, "LIST", mount + "/metadata/" + urllib.parse.quote(path)).get(
        "data", {}).get("keys", [])
    for k in keys:
        if k.endswith("/"):
            yield from secret_paths(w, mount, path + k)
        else:
            yield path + k


def spki(key):
    return key.public_key().public_bytes(serialization.Encoding.DER,
                                         serialization.PublicFormat.SubjectPublicKeyInfo)


def der_items(der):
    """The (tag, content) elements of DER text."""
    out, i = [], 0
    while i < len(der):
        tag, n = der[i], der[i + 1]
        i += 2
        if n & 0x80:
            size = n & 0x7F
            n = int.from_bytes(der[i:i + size], "big")
            i += size
        out.append((tag, der[i:i + n]))
        i += n
    return out


RSA_OID = bytes.fromhex("2a864886f70d010101")


def public_der(pem):
    """The public key (SubjectPublicKeyInfo DER) of a PEM key. RSA private keys are read
    here: loading one through the library checks its primes, a second or so per key."""
    label = pem.split("-----")[1][len("BEGIN "):]
    body = base64.b64decode("".join(pem.split("-----")[2].split()))
    rsa_key = None
    if label == "RSA PRIVATE KEY":
        rsa_key = der_items(der_items(body)[0][1])
    elif label == "PRIVATE KEY":
        fields = der_items(der_items(body)[0][1])
        if der_items(fields[1][1])[0][1] == RSA_OID:
            rsa_key = der_items(der_items(fields[2][1])[0][1])
    if rsa_key:
        n, e = (int.from_bytes(rsa_key[k][1], "big") for k in (1, 2))
        key = rsa.RSAPublicNumbers(e, n).public_key()
    elif label.endswith("PRIVATE KEY"):
        key = serialization.load_pem_private_key(pem.encode(), None).public_key()
    elif label in ("PUBLIC KEY", "RSA PUBLIC KEY"):
        key = serialization.load_pem_public_key(pem.encode())
    else:
        return None
    return key.public_bytes(serialization.Encoding.DER,
                            serialization.PublicFormat.SubjectPublicKeyInfo)


class Unnamed(Exception):
    """A value of the run that cannot be named (its message shows no value)."""


class Varying:
    """The values of one run that another run on fresh simulators has different, each with
    its name: read from the simulated Vault's store and PKI after the warm-up."""

    def __init__(self, w, world_data, test_values):
        self.plain = {}  # value -> names (a value two secrets share is named by both)
        self.pems = {}  # a PEM value without surrounding blanks -> the value
        self.keys = {}  # public key (DER) of a replaced private key -> its name
        self.certs = {}  # serial number -> name
        for value, name in test_values.items():
            self.add(value, name)
        kv_world = world_data.get("vault", {}).get("kv", {})
        for mount in kv_world:
            # What the world file stores: a path's secret, or the last version of its history.
            initial = {p: v[-1] for p, v in kv_world[mount].get("history", {}).items() if v}
            initial.update(kv_world[mount].get("secrets", {}))
            for path in secret_paths(w, mount):
                data = sim_get(w, "/_sim/vault/kv/%s/%s" % (mount, urllib.parse.quote(path)))
                for key, value in (data["data"] or {}).items():
                    if key in DETERMINISTIC_KEYS:
                        continue
                    if initial.get(path, {}).get(key) == value:
                        if (isinstance(value, str) and len(value) >= 8 and SECRET_KEY.search(key)
                                and self.name_of(value) is None):
                            self.add(value, "stored:%s/%s:%s" % (mount, path, key))
                        continue
                    if not isinstance(value, str) or len(value) < 8:
                        pytest.fail("%s/%s:%s: a short generated value cannot be told apart in "
                                    "an answer" % (mount, path, key), pytrace=False)
                    name = "generated:%s/%s:%s" % (mount, path, key)
                    if key == "x509_serial":
                        self.certs[int(value.replace(":", ""), 16)] = \
                            "certificate:%s/%s" % (mount, path)
                    self.add(value, name)
        for mount in world_data.get("vault", {}).get("pki", {}):
            ca = sim_get(w, "/_sim/vault/pki/%s/ca" % mount)
            for which in ("root", "intermediate"):
                cert = x509.load_pem_x509_certificate(ca[which].encode())
                self.certs[cert.serial_number] = "certificate:%s:%s" % (mount, which)
        # The NetBox simulator listens on a free port: the links in NetBox objects name it.
        u = urllib.parse.urlsplit(w["info"]["netbox"]["url"])
        self.origin = "%s://%s" % (u.scheme, u.netloc)

    def add(self, value, name):
        self.plain.setdefault(value, []).append(name)
        if "-----BEGIN" in value:
            self.pems[value.strip()] = value
        if "PRIVATE KEY-----" in value:
            self.keys[public_der(value)] = name

    def name_of(self, value):
        names = self.plain.get(value)
        return "|".join(sorted(names)) if names else None

    def pem_name(self, pem):
        """The placeholder of one PEM block, or None for a block that is the same each run."""
        name = self.name_of(self.pems.get(pem.strip()))
        if name:
            return name
        if pem.startswith("-----BEGIN CERTIFICATE-----"):
            return self.certs.get(x509.load_pem_x509_certificate(pem.encode()).serial_number)
        source = self.keys.get(public_der(pem))
        label = pem.split("-----")[1][len("BEGIN "):]
        return "key:%s:%s" % (source, label) if source else None

    def pkcs12_name(self, bundle, password):
        key, cert, extra = pkcs12.load_key_and_certificates(base64.b64decode(bundle),
                                                            password.encode())
        parts = [self.certs.get(cert.serial_number, "?") if cert else "no certificate",
                 self.keys.get(spki(key), "?") if key else "no key"]
        parts += [self.certs.get(c.serial_number, "?") for c in extra or []]
        if "?" in parts:
            raise Unnamed("a PKCS#12 bundle holds a certificate or key of no known source")
        return "pkcs12:" + "+".join(parts)

    def normalise(self, text):
        """`text` (an answer exactly as sent) with every varying value replaced."""
        # PEM blocks first: they hold the certificate dates, serials and keys.
        def pem(m):
            value = json.loads('"%s"' % m.group(0))
            name = self.pem_name(value)
            return "<%s>" % name if name else m.group(0)
        text = PEM.sub(pem, text)
        # PKCS#12 bundles, found through the parsed answer and replaced in the text.
        if '"pfx_bundle"' in text:
            for bundle, password in pfx_bundles(json.loads(text)):
                text = text.replace(json_text(bundle), "<%s>" % self.pkcs12_name(bundle, password))
        # The other stored values, longest first (none is part of another).
        for value in sorted(self.plain, key=len, reverse=True):
            if "-----BEGIN" in value:
                continue
            enc = json_text(value)
            if enc in text:
                text = text.replace(enc, "<%s>" % self.name_of(value))
        return text.replace(self.origin + "/", "<netbox>/")

    def assert_replaced(self, question, kind, text):
        """Fails (naming the value, never showing it) when a normalised answer still holds a
        value of the run: a form of it the normalisation missed would otherwise be shown in
        a diff, and a recording would hold it."""
        found = "\0".join(strings(json.loads(text))) if kind == "data" else text
        for value in self.plain:
            plain = value.strip()
            if plain in found:
                pytest.fail("the answer to %s holds the value of <%s> unreplaced"
                            % (question, self.name_of(value)), pytrace=False)


def json_text(value):
    """A text value as the daemon writes it inside a JSON string: UTF-8 kept, the usual
    escapes, and <, >, &, U+2028, U+2029 as \\u escapes."""
    out = json.dumps(value, ensure_ascii=False)[1:-1]
    for c in "<>&\u2028\u2029":
        out = out.replace(c, "\\u%04x" % ord(c))
    return out


def strings(doc):
    if isinstance(doc, str):
        yield doc
    elif isinstance(doc, dict):
        for k, v in doc.items():
            yield k
            yield from strings(v)
    elif isinstance(doc, list):
        for v in doc:
            yield from strings(v)


def pfx_bundles(doc):
    if isinstance(doc, dict):
        if isinstance(doc.get("pfx_bundle"), str) and doc["pfx_bundle"]:
            yield doc["pfx_bundle"], doc.get("pfx_passwd") or ""
        for v in doc.values():
            yield from pfx_bundles(v)
    elif isinstance(doc, list):
        for v in doc:
            yield from pfx_bundles(v)


# --- the recording ----------------------------------------------------------------------

def normalised(answers, varying):
    """{title: answer lines} with every value of the run replaced: "data" and the JSON text
    as sent (compact: one line), or "error" and the error text as a JSON string."""
    out = {}
    for t, lines in answers.items():
        out[t] = []
        for kind, text in lines:
            try:
                text = varying.normalise(text)
            except Exception as e:  # noqa: BLE001 (a traceback would show the raw answer)
                pytest.fail("normalising the answer to %s failed: %s" % (
                    t, e if isinstance(e, Unnamed) else type(e).__name__), pytrace=False)
            varying.assert_replaced(t, kind, text)
            if kind != "data":
                text = json.dumps(text, ensure_ascii=False)
            elif "\n" in text:
                pytest.fail("the answer to %s spans lines" % t, pytrace=False)
            out[t].append(kind + " " + text)
    return out


def render(answers):
    out = []
    for t, lines in answers.items():
        out.append(">>> " + t)
        out += lines
    return "\n".join(out) + "\n"


def parse(text):
    """{title: [answer lines]} of a recording, in order."""
    out, cur = {}, None
    for line in text.splitlines():
        if line.startswith(">>> "):
            cur = out.setdefault(line[4:], [])
        elif line and not line.startswith("#"):
            cur.append(line)
    return out


def readable(line):
    """An answer line cut after each JSON value, for a diff of a few short lines."""
    return re.sub(r'([{\[]|,(?="))', "\\1\n", line).splitlines()


def difference(expected, actual):
    """A readable account of the first answers that differ (normalised texts only)."""
    exp, act = parse(expected), parse(actual)
    if list(exp) != list(act):
        missing = [t for t in exp if t not in act]
        extra = [t for t in act if t not in exp]
        return "the questions differ: missing %s, new %s" % (missing[:5], extra[:5])
    differing = [t for t in exp if exp[t] != act[t]]
    return "%d of %d answers differ; the first: %s\n%s" % (
        len(differing), len(exp), differing[0], unified(exp[differing[0]], act[differing[0]]))


def unified(expected_lines, actual_lines, names=("recorded", "answered")):
    """A unified diff of answer lines cut into short lines, at most 40 lines of it."""
    shown = list(difflib.unified_diff(
        [s for line in expected_lines for s in readable(line)],
        [s for line in actual_lines for s in readable(line)], *names, n=3, lineterm=""))
    more = "\n... %d more diff lines" % (len(shown) - 40) if len(shown) > 40 else ""
    return "\n".join(shown[:40]) + more


def check_against_recording(name, header, text):
    path = os.path.join(DATA, name)
    if RECORDING:
        os.makedirs(DATA, exist_ok=True)
        with open(path, "w") as f:
            f.write(header + text)
        return
    if not os.path.exists(path):
        pytest.fail("no recording %s: record it with PW_RECORD_ANSWERS=1" % path)
    with open(path) as f:
        expected = f.read()
    if list(parse(expected).items()) != list(parse(text).items()):
        pytest.fail(difference(expected, text), pytrace=False)


def run_daemon(w, world_data, warm_ids, questions, test_values=None, together=()):
    """Starts the daemon on `w`, warms it up, asks `questions`; the normalised recording.
    The inventories of the minions `together` are also asked in one request, as many
    commands at once, and must be the answers to the same minions asked one by one."""
    p = start_daemon(w)
    try:
        assert wait_for(lambda: os.path.exists(w["sock"])), log_text(w)
        # Warm-up: every minion's inventory and every roster once, so that every password,
        # key and certificate made on first use exists before the answers are taken.
        warm = [inventory_q(m) for m in warm_ids] + [q for q in questions if q[0][0][1] == "roster"]
        for t, lines in ask_all(w["sock"], warm).items():
            # Only error texts are shown: a data answer holds secrets.
            errors = [a for a in lines if a[0] != "data"]
            assert not errors or "ghost" in t, (t, errors)
        batch = [inventory_q(m)[0] for m in together]
        answers = ask_all(w["sock"], questions + ([batch] if batch else []))
        answers = normalised(answers, Varying(w, world_data, test_values or {}))
        if batch:
            got = answers.pop(title(batch))
            alone = [answers[title(inventory_q(m))][0] for m in together]
            for m, a, b in zip(together, alone, got):
                if a != b:
                    pytest.fail("the inventory of %s differs when asked together with %d others:"
                                "\n%s" % (m, len(batch) - 1,
                                           unified([a], [b], ("alone", "together"))),
                                pytrace=False)
        return render(answers)
    finally:
        p.send_signal(signal.SIGTERM)
        assert p.wait(timeout=60) == 0, log_text(w)


HEADER = """\
# Recorded answers of the daemon (tests/e2e/test_answer_set.py). One question per ">>>"
# line, then its answers: "data" and the JSON text as the daemon sent it, or "error" and
# the error text as a JSON string; values that vary between runs are replaced by named
# placeholders.
"""


# --- the demo world ---------------------------------------------------------------------

UNKNOWN = ["ghost.dc1.example.com", "WEB01.DC1.EXAMPLE.COM", "web01", "web01.dc1.example.com."]


def test_demo_world_answers_as_recorded(world):
    with open(world["world"]) as f:
        world_data = json.load(f)
    ids = netbox_names(world)
    questions = [inventory_q(m) for m in ids + UNKNOWN] + [
        roster_q("*", "glob"),
        roster_q("web*", "glob"),
        roster_q("*.dc2.example.com", "glob"),
        roster_q(r"^(db|app)0\d\.", "regex"),
        roster_q("web01.dc1.example.com", "literal"),
        roster_q("ghost.dc1.example.com", "literal"),
        roster_list_q(["web02.dc1.example.com", "db01.dc1.example.com",
                       "ghost.dc1.example.com", "lab-test01.example.net"]),
        rolelst_q(), rolelst_q(sub=True),
        roles_q(), roles_q(sub=True),
        roles_q("web.frontend,db.pg,nothing.here"),
        roles_q(filters=["site:dc1"]),
        roles_q("web", filters=["tenant:acme"], sub=True),
        roles_q(objecttype=1), roles_q(objecttype=2, filters=["site:dc2"]),
    ]
    text = run_daemon(world, world_data, ids, questions)
    check_against_recording("demo.txt", HEADER, text)


# --- a generated estate -----------------------------------------------------------------

# NetBox 4.5 (prefixes scoped, not sited, since 4.2), where the demo world is 4.1.
ESTATE = ["--devices", "80", "--vms", "80", "--sites", "3", "--tenants", "6", "--known", "1",
          "--licensed", "0.4", "--netbox-version", "4.5.0", "--seed", "20261218"]


def shape_addresses(netbox):
    """Gives the estate the address layouts whose prefix choice is easy to get wrong (an
    address's candidates are the prefixes of its own VRF that enclose its network): a
    container without site around every site's block (never the most specific, so never
    used: a prefix without site fails the address), the same prefix in another VRF with a
    gateway of its own, VRF addresses whose prefix the global table has too, the same prefix
    twice in one table inside a container (its addresses get no prefix data), addresses no
    prefix holds, hosts with several interfaces and interfaces without addresses."""
    netbox["vrfs"] = [{"name": "mgmt", "rd": "65000:100"}, {"name": "cust-a", "rd": "65000:200"}]
    netbox["prefixes"] += [
        {"prefix": "198.18.0.0/15", "status": "container"},
        {"prefix": "198.18.0.0/22", "site": "dc2", "vrf": "cust-a",
         "custom_fields": {"gw": "198.18.3.254"}},
        {"prefix": "10.99.0.0/24", "site": "dc1", "vrf": "mgmt", "status": "reserved",
         "custom_fields": {"gw": "10.99.0.254"}},
        {"prefix": "10.99.0.0/24", "site": "dc2", "custom_fields": {"gw": "10.99.0.1"}},
        {"prefix": "172.16.0.0/16", "site": "dc3", "status": "container",
         "custom_fields": {"gw": "172.16.255.254"}},
        {"prefix": "172.16.0.0/24", "site": "dc3"},
        {"prefix": "172.16.0.0/24", "site": "dc3"},
    ]
    for n, host in enumerate(netbox["devices"] + netbox["virtual_machines"]):
        if n % 7 == 3:
            addresses = [{"address": "10.99.0.%d/24" % (n + 2), "vrf": "mgmt"},
                         "100.64.0.%d/24" % (n + 2)]
            if n % 14 == 3:
                addresses.append("172.16.0.%d/24" % (n + 2))
            host["interfaces"].append({"name": "mgmt0", "addresses": addresses})
        if n % 11 == 5:
            host["interfaces"].append({"name": "spare0"})


def odd_hosts(netbox):
    """A few hosts unlike the others: one without tenant, one without interfaces and
    primary addresses (its roster host is its name), a VM without Salt roles, and a device
    that has the name of a VM (the VM is the minion)."""
    devices, vms = netbox["devices"], netbox["virtual_machines"]
    devices[0].pop("tenant")
    for key in ("interfaces", "primary_ip4", "primary_ip6"):
        devices[1].pop(key)
    vms[0]["custom_fields"].pop("salt_roles")
    twin = json.loads(json.dumps(devices[2]))
    twin.update(name=vms[1]["name"], serial="SN-TWIN", interfaces=[])
    for key in ("primary_ip4", "primary_ip6"):
        twin.pop(key)
    devices.append(twin)


@pytest.fixture
def estate(tmp_path):
    """A generated estate of 160 hosts on 3 sites (more than 50 per kind, so that reads of
    many hosts at once span several batches), shaped by shape_addresses and odd_hosts.
    Every host has its secret: this test gives
    each a Salt minion key of its own (RSA-1024, made here in milliseconds instead of an
    RSA-4096 key of the daemon's at seconds each), and the PKI hands out EC keys."""
    path = str(tmp_path / "estate.json")
    subprocess.run([sys.executable, os.path.join(ROOT, "sim/gen_world.py"), *ESTATE,
                    "-o", path], check=True)
    with open(path) as f:
        data = json.load(f)
    shape_addresses(data["netbox"])
    odd_hosts(data["netbox"])
    test_values = Unshown()
    for name, secret in sorted(data["vault"]["kv"]["saltstack"]["secrets"].items()):
        if name.startswith("minion/"):
            key = rsa.generate_private_key(65537, 1024)
            pem = key.private_bytes(serialization.Encoding.PEM,
                                    serialization.PrivateFormat.TraditionalOpenSSL,
                                    serialization.NoEncryption()).decode()
            secret["minion_key"] = pem
            test_values[pem] = "test-key:saltstack/%s:minion_key" % name
    # The log check of sim_world takes every stored text of 10 or more characters for a
    # secret; the generated cluster secrets hold their role's name, which the debug log
    # names as a role. Give them a text of their own.
    for name, secret in data["vault"]["kv"]["saltstack"]["secrets"].items():
        if name.startswith("services/"):
            secret["role"] = "cluster secret of " + secret["role"]
    for engine in data["vault"].get("pki", {}).values():
        for role in engine.get("roles", []):
            role["key_type"], role["key_bits"] = "ec", 256
    # A root token lets the test list the simulated Vault's secrets.
    data["vault"]["root_token"] = "hvs.estate-root-%s" % os.urandom(8).hex()
    with open(path, "w") as f:
        json.dump(data, f)
    for w in sim_world(path):
        w["data"], w["test_values"] = Unshown(data), test_values
        yield w


def test_estate_answers_as_recorded(estate):
    ids = netbox_names(estate)
    assert len(ids) == 160
    unknown = ["ghost0001.dc1.example.com", ids[0].upper(), ids[0].split(".")[0]]
    questions = [inventory_q(m) for m in ids + unknown] + [
        roster_q("*", "glob"),
        roster_q("*.dc2.example.com", "glob"),
        roster_q(r"^(web|db|dns)\w*\.dc[13]\.", "regex"),
        roster_q(ids[7], "literal"),
        roster_list_q(ids[::23] + ["ghost0001.dc1.example.com"]),
        rolelst_q(), rolelst_q(sub=True),
        roles_q(), roles_q(sub=True),
        # More role names than one NetBox query takes.
        roles_q(",".join(["db.pg", "web.frontend", "ci.runner"] +
                         ["absent%02d" % i for i in range(60)])),
        roles_q(filters=["site:dc2"]),
        roles_q("web", filters=["tenant:tenant-3"], sub=True),
        roles_q(objecttype=1), roles_q(objecttype=2, filters=["site:dc3"]),
    ]
    # As many commands in one request as the socket takes (64): more than a batch of 50.
    text = run_daemon(estate, estate["data"], ids, questions, estate["test_values"],
                      together=ids[1::2][:64])
    check_against_recording("estate.txt", HEADER, text)
