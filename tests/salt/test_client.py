"""The Python protocol client: golden bytes (the same vectors as the C++ wire-format tests),
decoding failures, the exchange over a socket, and the settings every module reads."""

import ast
import struct
import types

import pytest

from salt_helpers import SALT_TREE, answering


def hexbytes(text):
    """Hexadecimal bytes separated by blanks; 'quoted' parts are taken as ASCII."""
    words = []
    i = 0
    while i < len(text):
        if text[i] == "'":
            j = text.index("'", i + 1)
            words.append(text[i + 1:j].encode())
            i = j + 1
        elif text[i].isspace():
            i += 1
        else:
            words.append(bytes.fromhex(text[i:i + 2]))
            i += 2
    return b"".join(words)


CMD_PAIR = hexbytes("00 00 00 03 00 00 00 07 'cmd' 'rolelst'")
GROUP = hexbytes("00 00 00 01 00 00 00 1a 00 00 00 01 00 00 00 12") + CMD_PAIR
REQUEST_BODY = b"\x02" + GROUP + b"\x03"
REQUEST_WITH = hexbytes("1b 2d c8 7f b3 01 00 00 00 01 00 00 00 22") + REQUEST_BODY + b"\x04"
REQUEST_WITHOUT = hexbytes("01 00 00 00 01 00 00 00 22") + REQUEST_BODY + b"\x04"
DATA_RESPONSE = hexbytes(
    "06 1b 87 3e 90 bd 01 00 00 00 01 00 00 00 3d 02"
    " 00 00 00 01 00 00 00 35 00 00 00 01 00 00 00 2d"
    " 00 00 00 04 00 00 00 07 'data' '[\"web\"]' 00 00 00 01 00 00 00 12") + CMD_PAIR + b"\x03\x04"
ERROR_RESPONSE = hexbytes(
    "15 1b 84 71 d1 9b 01 00 00 00 01 00 00 00 3b 02"
    " 00 00 00 01 00 00 00 33 00 00 00 01 00 00 00 2b"
    " 00 00 00 05 00 00 00 16 'error' 'checksums do not match' 00 00 00 00 00 00 00 00"
    " 03 04")

# The group count is outside the checksum: announcing two groups where one is present.
TOO_MANY_GROUPS = DATA_RESPONSE[:7] + struct.pack(">I", 2) + DATA_RESPONSE[11:]


def corrupt(raw, offset, value):
    return raw[:offset] + bytes([value]) + raw[offset + 1:]


def test_golden_vectors(client):
    assert len(REQUEST_WITH) == 51 and len(REQUEST_WITHOUT) == 46
    assert client.crc32(b"123456789") == 0xCBF43926
    assert client.encode_request([[[("cmd", "rolelst")]]]) == REQUEST_WITH
    assert client.encode_request([[[("cmd", b"rolelst")]]], checksum=False) == REQUEST_WITHOUT
    assert client.encode_response(6, [[[("data", '["web"]', [("cmd", "rolelst")])]]]) == \
        DATA_RESPONSE
    assert client.encode_response(21, [[[("error", "checksums do not match", [])]]]) == \
        ERROR_RESPONSE

    resp = client.decode_response(DATA_RESPONSE)
    assert (resp.status, resp.checksum) == (6, 0x873E90BD)
    [pair] = resp.pairs()
    assert (pair.name, pair.value, pair.originals) == (b"data", b'["web"]',
                                                       [(b"cmd", b"rolelst")])
    assert client.answer_of(pair) == ["web"]

    err = client.decode_response(ERROR_RESPONSE)
    assert err.status == 21 and err.pairs()[0].originals == []
    with pytest.raises(client.CommandError, match="^checksums do not match$"):
        client.answer_of(err.pairs()[0])

    for raw, checksum in ((REQUEST_WITH, 0x2DC87FB3), (REQUEST_WITHOUT, None)):
        req = client.decode_request(raw)
        assert req.checksum == checksum
        assert req.records() == [[(b"cmd", b"rolelst")]]


def test_round_trip_of_several_records_and_raw_values(client):
    records = [[("cmd", "roles"), ("role", "web,db"), ("objecttype", b"\x02"), ("sub", b"\x01")],
               [("cmd", "inventory"), ("ptrn", "h\u00e9.example.com")], []]
    req = client.decode_request(client.encode_request([records, []]))
    assert req.groups == [[[(client.to_bytes(n), client.to_bytes(v)) for n, v in r]
                           for r in records], []]
    # Zero groups: the twelve bytes 01, count 0, size 0, 02, 03, 04.
    assert client.encode_request([], checksum=False) == bytes.fromhex("010000000000000000020304")
    assert client.decode_response(b"").groups == []


@pytest.mark.parametrize("raw, message", [
    (corrupt(DATA_RESPONSE, 1, 0x01), "a header mismatch occurred"),
    (corrupt(DATA_RESPONSE, 40, 0x65), "checksums do not match"),
    (corrupt(REQUEST_WITH, 44, 0x4c), "checksums do not match"),
    (TOO_MANY_GROUPS, "EOF"),
    (DATA_RESPONSE[:2], "EOF"),
], ids=["header", "response-checksum", "request-checksum", "group-count", "truncated"])
def test_decoding_failures(client, raw, message):
    decode = client.decode_request if raw[:1] == b"\x1b" else client.decode_response
    with pytest.raises(client.ProtocolError, match="^%s$" % message):
        decode(raw)


def test_response_length_from_header(client):
    assert client.response_length(DATA_RESPONSE[:14]) is None
    assert client.response_length(DATA_RESPONSE[:15]) == len(DATA_RESPONSE)


def test_exchange_reads_exactly_one_answer(client, fake_service):
    # The fake keeps no connection open past its answer; a service that kept it open would
    # still be read only up to the announced length (checked by response_length above).
    svc = fake_service(answering(client, lambda rec: ("data", {"seen": len(rec)})))
    got = client.Client(svc.path, 5).call("rolelst", ("sub", b"\x01"))
    assert got == {"seen": 2}
    assert client.decode_request(svc.requests[0]).records() == [[(b"cmd", b"rolelst"),
                                                                 (b"sub", b"\x01")]]


@pytest.mark.parametrize("answer, error, message", [
    (lambda raw: b"", "ProtocolError", "closed the connection without an answer"),
    (lambda raw: DATA_RESPONSE[:30], "ProtocolError", "closed after 30 of 79 bytes"),
    (lambda raw: corrupt(DATA_RESPONSE, 0, 0x07), "ProtocolError", "unknown status byte 7"),
    (lambda raw: ERROR_RESPONSE, "CommandError", "^checksums do not match$"),
    (lambda raw: None, "ConnectionFailed", "no complete answer from .* within 0.3s"),
], ids=["closed", "cut-short", "bad-status", "error-pair", "silent"])
def test_exchange_failures(client, fake_service, answer, error, message):
    svc = fake_service(answer)
    with pytest.raises(getattr(client, error), match=message):
        client.Client(svc.path, 0.3).call("rolelst")


def test_nak_without_error_text_is_a_protocol_error(client, fake_service):
    svc = fake_service(lambda raw: client.encode_response(21, [[[("data", "[]", [])]]]))
    with pytest.raises(client.ProtocolError, match="without an error text"):
        client.Client(svc.path, 5).call("rolelst")


def test_missing_socket(client, missing_socket):
    with pytest.raises(client.ConnectionFailed, match="No such file or directory"):
        client.Client(missing_socket, 5).call("rolelst")


@pytest.mark.parametrize("opts, overrides, want", [
    ({}, None, ("/run/pillarwell/server.sock", 60.0)),
    ({"pillarwell": {"socket": "/a.sock", "timeout": 5}}, None, ("/a.sock", 5.0)),
    ({"pillarwell": {"socket": "/a.sock", "timeout": 5}}, {"socket": "/b.sock", "key": "x"},
     ("/b.sock", 5.0)),
    ({"pillarwell": {"timeout": "2.5"}}, {"timeout": 7}, ("/run/pillarwell/server.sock", 7.0)),
    # Salt passes __opts__ as a read-only mapping proxy, not a dict.
    (types.MappingProxyType({"pillarwell": {"socket": "/c.sock"}}), None, ("/c.sock", 60.0)),
    ({"pillarwell": {"timeout": 0}}, None, "positive number"),
    ({"pillarwell": {"timeout": "soon"}}, None, "number of seconds"),
    ({"pillarwell": {"socket": ""}}, None, "non-empty path"),
    ({"pillarwell": "/a.sock"}, None, "must be a mapping"),
])
def test_settings(client, opts, overrides, want):
    if isinstance(want, str):
        with pytest.raises(ValueError, match=want):
            client.settings(opts, overrides)
    else:
        assert client.settings(opts, overrides) == want


@pytest.mark.parametrize("path", sorted(str(p.relative_to(SALT_TREE))
                                        for p in SALT_TREE.rglob("*.py")))
def test_modules_parse_as_python_3_9(path):
    # The modules run inside Salt masters on Python 3.9 and newer.
    source = (SALT_TREE / path).read_text()
    ast.parse(source, filename=path, feature_version=(3, 9))
