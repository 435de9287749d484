"""Client of the Pillarwell socket protocol, shared by the Salt modules of this tree.

Pure Python 3.9+, standard library only. It speaks the service's binary framing: a request
is a list of record groups, each a list of records, each a list of (name, value) pairs; a
response has the same shape, with each pair carrying the request pairs it answers. Integers
are unsigned 32-bit big-endian; the body (from the body-start byte through the body-end
byte) is covered by a CRC-32 (IEEE 802.3, as zlib computes it).

The Salt modules load this file by path (see ``load_client`` in each module), so it must not
import anything from Salt and must stay importable as a stand-alone file.
"""

import json
import socket
import struct
import time
import zlib

__virtualname__ = "pillarwell_client"

DEFAULT_SOCKET = "/run/pillarwell/server.sock"
DEFAULT_TIMEOUT = 60.0

STATUS_ACK = 6
STATUS_NAK = 21

HDR_CKSUM = 0x1B
HDR_MSGSTART = 0x01
HDR_BODYSTART = 0x02
HDR_BODYEND = 0x03
HDR_MSGEND = 0x04

# Answers of a roster over thousands of hosts are large; anything past this is refused
# rather than buffered.
MAX_RESPONSE_BODY = 1 << 30

# Status byte, checksum marker, checksum, message start, group count, body size.
_RESPONSE_HEADER = 15


def __virtual__():
    # Loadable as a Salt utils module too; nothing in it needs Salt.
    return __virtualname__


class PillarwellError(Exception):
    """Any failure to get an answer from the service."""


class ProtocolError(PillarwellError):
    """An answer that does not follow the framing (bad header, checksum, truncation)."""


class CommandError(PillarwellError):
    """The service answered a command with an "error" pair; the message is its text."""


class ConnectionFailed(PillarwellError):
    """The socket could not be reached, or the exchange failed or timed out."""


class ResponsePair:
    """One answer pair: its name and value, and the request pairs it echoes."""

    __slots__ = ("name", "value", "originals")

    def __init__(self, name, value, originals):
        self.name = name
        self.value = value
        self.originals = originals

    def original(self, name):
        """The value of the last echoed request pair called `name` (bytes), or None."""
        found = None
        for n, v in self.originals:
            if n == name:
                found = v
        return found

    def __repr__(self):
        # Values may hold secrets: show names and sizes only.
        return "ResponsePair(%r, <%d bytes>, %r)" % (
            self.name, len(self.value), [n for n, _ in self.originals])


class Response:
    """A decoded answer: status byte, checksum and groups of records of `ResponsePair`."""

    __slots__ = ("status", "checksum", "groups")

    def __init__(self, status, checksum, groups):
        self.status = status
        self.checksum = checksum
        self.groups = groups

    def pairs(self):
        """Every answer pair, in order."""
        return [p for g in self.groups for rec in g for p in rec]


class Request:
    """A decoded request (used to check what a client sends)."""

    __slots__ = ("checksum", "groups")

    def __init__(self, checksum, groups):
        self.checksum = checksum
        self.groups = groups

    def records(self):
        return [rec for g in self.groups for rec in g]


def to_bytes(value):
    """Names and values are byte strings on the wire; text is sent as UTF-8."""
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value)
    if isinstance(value, str):
        return value.encode("utf-8")
    raise TypeError("a field name or value must be bytes or str, not %s" % type(value).__name__)


def crc32(data):
    return zlib.crc32(data) & 0xFFFFFFFF


def _u32(n):
    if n < 0 or n > 0xFFFFFFFF:
        raise ValueError("a length or count does not fit in 32 bits")
    return struct.pack(">I", n)


def encode_pair(name, value):
    name = to_bytes(name)
    value = to_bytes(value)
    return _u32(len(name)) + _u32(len(value)) + name + value


def _encode_list(children):
    body = b"".join(children)
    return _u32(len(children)) + _u32(len(body)) + body


def encode_record(pairs):
    """A request record: a list of (name, value) pairs."""
    return _encode_list([encode_pair(n, v) for n, v in pairs])


def encode_group(records):
    return _encode_list([encode_record(r) for r in records])


def encode_request(groups, checksum=True):
    """Encodes a request: `groups` is a list of groups, each a list of records, each a list
    of (name, value) pairs. With `checksum` the service verifies the body's CRC-32."""
    encoded = [encode_group(g) for g in groups]
    inner = b"".join(encoded)
    body = bytes([HDR_BODYSTART]) + inner + bytes([HDR_BODYEND])
    head = bytes([HDR_MSGSTART]) + _u32(len(encoded)) + _u32(len(inner))
    if checksum:
        head = bytes([HDR_CKSUM]) + struct.pack(">I", crc32(body)) + head
    return head + body + bytes([HDR_MSGEND])


def encode_response(status, groups):
    """Encodes a response (the service's side; used by tests and fakes). `groups` is a list
    of groups, each a list of records, each a list of (name, value, originals) triples."""
    enc_groups = []
    for g in groups:
        enc_recs = []
        for rec in g:
            enc_pairs = []
            for name, value, originals in rec:
                enc_pairs.append(encode_pair(name, value) +
                                 _encode_list([encode_pair(n, v) for n, v in originals]))
            enc_recs.append(_encode_list(enc_pairs))
        enc_groups.append(_encode_list(enc_recs))
    inner = b"".join(enc_groups)
    body = bytes([HDR_BODYSTART]) + inner + bytes([HDR_BODYEND])
    return (bytes([status, HDR_CKSUM]) + struct.pack(">I", crc32(body)) +
            bytes([HDR_MSGSTART]) + _u32(len(enc_groups)) + _u32(len(inner)) + body +
            bytes([HDR_MSGEND]))


class _Cursor:
    """Reads fields the way the service does: a field that starts past the end fails with
    "EOF"; one cut short keeps the bytes it got and is zero-filled."""

    __slots__ = ("data", "pos")

    # Zero-filling is for short reads of honest sizes; a truncated answer announcing huge
    # fields must not make the client allocate them.
    MAX_FILL = 1 << 26

    def __init__(self, data):
        self.data = data
        self.pos = 0

    def read(self, n):
        if n == 0:
            return b""
        if self.pos >= len(self.data):
            raise ProtocolError("EOF")
        chunk = bytes(self.data[self.pos:self.pos + n])
        self.pos += len(chunk)
        if len(chunk) < n:
            if n - len(chunk) > self.MAX_FILL:
                raise ProtocolError("message exceeds the size limit")
            chunk += bytes(n - len(chunk))
        return chunk

    def u32(self):
        return struct.unpack(">I", self.read(4))[0]


def _element(cur):
    """A list element's bytes: its count, its size Z and the Z bytes that follow."""
    head = cur.read(8)
    return head + cur.read(struct.unpack(">I", head[4:])[0])


def _children(data, read_child):
    cur = _Cursor(data)
    count = cur.u32()
    inner = _Cursor(cur.read(cur.u32()))
    return [read_child(inner) for _ in range(count)]


def _decode_pair(cur):
    name_len = cur.u32()
    value_len = cur.u32()
    return cur.read(name_len), cur.read(value_len)


def _response_pair(cur):
    name, value = _decode_pair(cur)
    return ResponsePair(name, value, _children(_element(cur), _decode_pair))


def _decode_groups(cur, group_count, read_pair):
    def record(c):
        return _children(_element(c), read_pair)

    return [_children(_element(cur), record) for _ in range(group_count)]


def _read_body(cur, checksum, max_body):
    group_count = cur.u32()
    size = cur.u32()
    if size > max_body:
        raise ProtocolError("message exceeds the size limit")
    body = cur.read(size + 2)
    if checksum is not None and crc32(body) != checksum:
        raise ProtocolError("checksums do not match")
    inner = _Cursor(body)
    inner.read(1)  # body start; its value is not checked
    return group_count, inner


def decode_request(data, max_body=MAX_RESPONSE_BODY):
    """Decodes a request as the service does (no groups for empty input)."""
    if not data:
        return Request(None, [])
    cur = _Cursor(data)
    checksum = None
    if cur.read(1)[0] == HDR_CKSUM:
        checksum = cur.u32()
        cur.read(1)  # message start; its value is not checked
    group_count, inner = _read_body(cur, checksum, max_body)
    return Request(checksum, _decode_groups(inner, group_count, _decode_pair))


def decode_response(data, max_body=MAX_RESPONSE_BODY):
    """Decodes an answer. The checksum is mandatory in answers and always verified."""
    if not data:
        return Response(None, None, [])
    cur = _Cursor(data)
    status = cur.read(1)[0]
    if cur.read(1)[0] != HDR_CKSUM:
        raise ProtocolError("a header mismatch occurred")
    checksum = cur.u32()
    cur.read(1)
    group_count, inner = _read_body(cur, checksum, max_body)
    return Response(status, checksum, _decode_groups(inner, group_count, _response_pair))


def response_length(header):
    """The full length of an answer from its first 15 bytes (None while fewer arrived)."""
    if len(header) < _RESPONSE_HEADER:
        return None
    return _RESPONSE_HEADER + struct.unpack(">I", header[11:15])[0] + 3


def _connect(sock, address, deadline):
    """Connects before `deadline`. A UNIX socket whose listen queue is momentarily full
    refuses a non-blocking connect with EAGAIN instead of waiting: try again shortly."""
    pause = 0.005
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise socket.timeout("timed out")
        sock.settimeout(left)
        try:
            sock.connect(address)
            return
        except BlockingIOError:
            time.sleep(min(pause, max(left, 0)))
            pause = min(pause * 2, 0.1)


def exchange(path, request, timeout=DEFAULT_TIMEOUT, max_body=MAX_RESPONSE_BODY):
    """Sends `request` (bytes) to the socket at `path` ("@name" for the abstract namespace)
    and returns the raw answer. `timeout` (seconds) bounds the whole exchange. The answer
    ends where its header says, or where the service closes the connection."""
    deadline = time.monotonic() + timeout
    address = "\0" + path[1:] if path.startswith("@") else path
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        try:
            _connect(sock, address, deadline)
            sock.sendall(request)
            answer = bytearray()
            want = None
            while want is None or len(answer) < want:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise socket.timeout("timed out")
                sock.settimeout(left)
                chunk = sock.recv(65536)
                if not chunk:
                    break
                answer += chunk
                if want is None:
                    want = response_length(answer)
                    if want is not None and want > max_body + _RESPONSE_HEADER + 3:
                        raise ProtocolError("answer from %s is too large" % path)
        except socket.timeout:
            raise ConnectionFailed("no complete answer from %s within %gs" % (path, timeout))
        except OSError as exc:
            raise ConnectionFailed("%s: %s" % (path, exc.strerror or exc))
    finally:
        sock.close()
    if want is not None and len(answer) < want:
        raise ProtocolError("the connection to %s closed after %d of %d bytes of the answer"
                            % (path, len(answer), want))
    if not answer:
        raise ProtocolError("%s closed the connection without an answer" % path)
    return bytes(answer)


def answer_of(pair):
    """The value of one answer pair: parsed JSON for "data", CommandError for "error"."""
    if pair.name.lower() == b"error":
        raise CommandError(pair.value.decode("utf-8", "replace"))
    if pair.name != b"data":
        raise ProtocolError("unexpected answer pair %r" % pair.name.decode("utf-8", "replace"))
    try:
        return json.loads(pair.value.decode("utf-8"))
    except ValueError as exc:
        raise ProtocolError("the answer is not valid JSON: %s" % exc)


class Client:
    """Asks one Pillarwell service. Settings: the socket path and a timeout in seconds for
    each exchange."""

    def __init__(self, socket_path=DEFAULT_SOCKET, timeout=DEFAULT_TIMEOUT):
        self.socket_path = socket_path
        self.timeout = timeout

    def request(self, records):
        """Sends `records` (lists of (name, value) pairs) in one request; returns the
        answer pairs, each echoing the pairs of the record it answers."""
        raw = exchange(self.socket_path, encode_request([records]), self.timeout)
        resp = decode_response(raw)
        if resp.status not in (STATUS_ACK, STATUS_NAK):
            raise ProtocolError("unknown status byte %d in the answer" % resp.status)
        pairs = resp.pairs()
        if resp.status == STATUS_NAK and not any(p.name.lower() == b"error" for p in pairs):
            raise ProtocolError("the service reported a failure without an error text")
        return pairs

    def call(self, command, *pairs):
        """Runs one command with argument pairs; returns its decoded JSON answer."""
        answers = self.request([[("cmd", command)] + list(pairs)])
        if not answers:
            raise ProtocolError("no answer to the %s command" % command)
        # An answer without echoed pairs is the service refusing the request as a whole
        # (for example a checksum mismatch): its error applies to this command.
        return answer_of(answers[0])

    def inventory(self, minion_id):
        return self.call("inventory", ("ptrn", minion_id))

    def roster(self, pattern, method):
        return self.call("roster", ("ptrn", pattern), ("method", method))

    def rolelst(self, sub=False):
        return self.call("rolelst", *_sub_pair(sub))

    def roles(self, roles=None, filters=(), objecttype=3, sub=False):
        """`roles`: a comma-separated text or None (every role); `filters`: "key:value"
        texts; `objecttype`: 1 devices, 2 virtual machines, 3 both."""
        pairs = []
        if roles is not None:
            pairs.append(("role", roles))
        pairs.extend(("filter", f) for f in filters)
        pairs.append(("objecttype", bytes([objecttype])))
        pairs.extend(_sub_pair(sub))
        return self.call("roles", *pairs)


def _sub_pair(sub):
    # The service reads the flag as true only for the single byte 0x01.
    return [("sub", b"\x01")] if sub else []


def settings(opts, overrides=None):
    """The (socket, timeout) a module uses: the master configuration's `pillarwell` mapping,
    then `overrides` (keyword arguments of an ext_pillar entry), which win. Raises ValueError
    for values that cannot be used."""
    conf = {}
    # Salt hands `__opts__` over as a mapping proxy: use only get().
    base = opts.get("pillarwell") if opts is not None else None
    if base is not None and not isinstance(base, dict):
        raise ValueError("the master option 'pillarwell' must be a mapping")
    conf.update(base or {})
    conf.update({k: v for k, v in (overrides or {}).items() if k in ("socket", "timeout")})
    path = conf.get("socket", DEFAULT_SOCKET)
    if not isinstance(path, str) or not path:
        raise ValueError("pillarwell: 'socket' must be a non-empty path")
    timeout = conf.get("timeout", DEFAULT_TIMEOUT)
    if isinstance(timeout, str):
        try:
            timeout = float(timeout)
        except ValueError:
            raise ValueError("pillarwell: 'timeout' must be a number of seconds")
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or not timeout > 0:
        raise ValueError("pillarwell: 'timeout' must be a positive number of seconds")
    return path, float(timeout)
