"""serialize / deserialize of codec_osm_v2: the developer stream file."""
import lzma

import pytest

from codec_osm_v2 import deserialize, serialize
from fitted_xz import xz_compress


@pytest.mark.parametrize(
    "streams,head",
    [({}, b"\x00"), ({f"s{i}": b"x" for i in range(31)}, b"\x1f"), ({f"s{i}": b"" for i in range(128)}, b"\x80\x01"),
     ({"a" * 127: b""}, b"\x01\x7f"), ({"a" * 128: b""}, b"\x01\x80\x01")],
)
def test_counts_and_name_lengths(streams, head):
    blob, sizes = serialize(streams, 0)
    assert blob.startswith(head) and list(sizes) == list(streams)
    assert deserialize(blob) == streams and list(deserialize(blob)) == list(streams)


def test_every_stream_in_the_sets_order():
    streams = {"z": b"last?", "": b"empty name", "a": b"", "m": bytes(range(256))}
    blob, sizes = serialize(streams=streams, preset=1)
    assert sizes == {k: (len(v), len(xz_compress(v, preset=1))) for k, v in streams.items()}
    assert deserialize(blob=blob + b"trailing") == streams


@pytest.mark.parametrize("streams,error", [({"é": b""}, UnicodeEncodeError), ({"a": "text"}, TypeError),
                                          ({"a": b""}, lzma.LZMAError)])
def test_serialize_errors(streams, error):
    with pytest.raises(error):
        serialize(streams, 10 if error is lzma.LZMAError else 0)


def test_every_proper_prefix_fails_and_duplicates_keep_the_first_place():
    blob, _ = serialize({"a": b"1", "b": b"2"}, 0)
    for cut in range(len(blob)):
        with pytest.raises((ValueError, lzma.LZMAError)):
            deserialize(blob[:cut])
    one = xz_compress(b"1")
    dup = b"\x03" + b"\x01a" + bytes([len(one)]) + one + b"\x01b" + bytes([len(one)]) + one
    dup += b"\x01a" + bytes([len(xz_compress(b"3"))]) + xz_compress(b"3")
    got = deserialize(dup)
    assert list(got.items()) == [("a", b"3"), ("b", b"1")]


def test_non_ascii_names_are_refused_on_reading():
    with pytest.raises(UnicodeDecodeError):
        deserialize(b"\x01\x01\xe9\x00")
