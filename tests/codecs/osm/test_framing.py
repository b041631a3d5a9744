"""serialize / deserialize of codec_osm: the benchmark framing of the row-major streams."""
import lzma

import pytest

from codec_osm import deserialize, serialize
from fitted_xz import xz_compress

ORDER = ["meta", "opcodes", "tag_keys", "roles", "nodes", "ways", "relations", "verbatim"]


def stream_set(**overrides):
    s = {name: name.encode() * i for i, name in enumerate(ORDER)}
    s.update(overrides)
    return s


def test_writes_the_eight_streams_in_fixed_order():
    s = dict(reversed(list(stream_set(extra=b"not written").items())))
    blob, sizes = serialize(s, preset=0)
    assert blob[0] == 8 and list(sizes) == ORDER
    assert list(deserialize(blob)) == ORDER and deserialize(blob) == {k: s[k] for k in ORDER}
    for name in ORDER:
        assert sizes[name] == (len(s[name]), len(xz_compress(s[name], preset=0)))


def test_payloads_are_the_interpreters_xz_streams():
    s = stream_set(nodes=bytes(range(256)) * 50)
    blob, _ = serialize(streams=s)
    assert xz_compress(s["nodes"], preset=9) in blob
    assert blob.startswith(b"\x08\x04meta" + bytes([len(xz_compress(b""))]) + xz_compress(b""))


@pytest.mark.parametrize(
    "streams,preset,error",
    [({}, 0, KeyError), (stream_set(roles=None) | {"ways": None}, 0, TypeError),
     ({k: v for k, v in stream_set().items() if k != "nodes"}, 0, KeyError),
     (stream_set(), 10, lzma.LZMAError), (stream_set(), -1, OverflowError), (stream_set(), 2**32, OverflowError),
     (stream_set(), "9", TypeError), (stream_set(meta="text"), 0, TypeError)],
)
def test_serialize_errors(streams, preset, error):
    with pytest.raises(error):
        serialize(streams, preset)


def test_serialize_reports_the_first_missing_stream():
    with pytest.raises(KeyError, match="opcodes"):
        serialize({"meta": b""})


def test_preset_none_is_the_default_preset():
    blob, _ = serialize(stream_set(), None)
    assert xz_compress(b"opcodes", preset=None) in blob


def frame(*records, count=None):
    out = bytes([len(records) if count is None else count])
    for name, payload in records:
        out += bytes([len(name)]) + name + bytes([len(payload)]) + payload
    return out


@pytest.mark.parametrize(
    "blob,expected",
    [(b"\x00", {}), (b"\x00trailing", {}),
     (frame((b"a", xz_compress(b"1")), (b"b", xz_compress(b"2")), (b"a", xz_compress(b"3"))), {"a": b"3", "b": b"2"}),
     (frame((b"", xz_compress(b"x"))) + b"tail", {"": b"x"})],
)
def test_deserialize_table(blob, expected):
    got = deserialize(blob)
    assert got == expected and list(got) == list(expected)


@pytest.mark.parametrize(
    "blob,error",
    [(b"", ValueError), (frame((b"a", xz_compress(b"1")), count=2), ValueError), (frame((b"\xe9", xz_compress(b"1"))), UnicodeDecodeError),
     (frame((b"a", b"")), lzma.LZMAError), (frame((b"a", b"garbage")), lzma.LZMAError), (b"\x01\x05ab", ValueError),
     (b"\xff" * 10 + b"\x01", ValueError), ("text", TypeError)],
)
def test_deserialize_errors(blob, error):
    with pytest.raises(error):
        deserialize(blob)


def test_every_proper_prefix_fails():
    blob, _ = serialize(stream_set(), 0)
    for cut in range(len(blob)):
        with pytest.raises((ValueError, lzma.LZMAError)):
            deserialize(blob[:cut])
