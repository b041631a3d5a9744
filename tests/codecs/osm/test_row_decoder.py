"""CodecOSM.decode on hand-made row-major stream sets: replay, running values, failures."""
import time

import pytest

from codec_osm import CodecOSM
from qz7_core import encode_signed_varint as sv
from qz7_core import encode_varint as uv
from qz7_core import encode_vocab

TS = 1325757600  # 2012-01-05T10:00:00Z
TS_TEXT = "2012-01-05T10:00:00Z"


def streams(opcodes=b"", meta=b"\x00", keys=(), roles=(), nodes=b"", ways=b"", relations=b"", verbatim=b"", **extra):
    out = {"meta": meta, "opcodes": bytes(opcodes), "tag_keys": encode_vocab(list(keys)), "roles": encode_vocab(list(roles)),
           "nodes": nodes, "ways": ways, "relations": relations, "verbatim": verbatim}
    out.update(extra)
    return out


def text_record(s):
    return uv(len(s.encode())) + s.encode()


def node_record(id_delta, ts_delta=TS, tags=b"\x00", version=1, lat=0, lon=0):
    return sv(id_delta) + uv(version) + sv(ts_delta) + sv(lat) + sv(lon) + tags


def decode(s):
    return CodecOSM().decode(s).decode()


@pytest.mark.parametrize("meta,expected", [(b"\x00", ""), (b"\x01", "\n"), (b"\x02", ""), (b"\x01\x01", "\n")])
def test_empty_opcodes(meta, expected):
    assert decode(streams(meta=meta)) == expected


@pytest.mark.parametrize("op", [3, 4, 200, 255])
def test_every_other_opcode_replays_a_relation(op):
    rec = sv(5) + uv(1) + sv(TS) + uv(0) + b"\x00"
    assert decode(streams([op], relations=rec)) == f'  <relation id="5" version="1" timestamp="{TS_TEXT}"/>'


def test_running_values_per_kind():
    nodes = node_record(10, lat=496000000, lon=-1) + node_record(-3, 0)
    ways = (sv(7) + uv(1) + sv(TS) + uv(2) + sv(1000) + sv(1) + b"\x00"
            + sv(1) + uv(2) + sv(-60) + uv(0) + b"\x00"
            + sv(1) + uv(3) + sv(0) + uv(1) + sv(-2) + b"\x00")
    rels = sv(1) + uv(1) + sv(TS) + uv(2) + uv(0) + sv(5) + uv(0) + uv(1) + sv(-2) + uv(1) + b"\x00"
    rels += sv(1) + uv(1) + sv(0) + uv(1) + uv(2) + sv(4) + uv(0) + b"\x00"
    out = decode(streams([1, 2, 0, 1, 2, 2, 3, 3], roles=["outer", ""], nodes=nodes, ways=ways, relations=rels,
                         verbatim=text_record("<x/>")))
    assert out.split("\n") == [
        f'  <node id="10" version="1" timestamp="{TS_TEXT}" lat="49.6" lon="-0.0000001"/>',
        f'  <way id="7" version="1" timestamp="{TS_TEXT}">', '    <nd ref="1000"/>', '    <nd ref="1001"/>', "  </way>",
        "<x/>",
        f'  <node id="7" version="1" timestamp="{TS_TEXT}" lat="0" lon="0"/>',
        '  <way id="8" version="2" timestamp="2012-01-05T09:59:00Z"/>',    # no refs: last_nd stays 1001
        '  <way id="9" version="3" timestamp="2012-01-05T09:59:00Z">', '    <nd ref="999"/>', "  </way>",
        f'  <relation id="1" version="1" timestamp="{TS_TEXT}">', '    <member type="node" ref="5" role="outer"/>',
        '    <member type="way" ref="3" role=""/>', "  </relation>",
        f'  <relation id="2" version="1" timestamp="{TS_TEXT}">', '    <member type="relation" ref="7" role="outer"/>',
        "  </relation>"]


@pytest.mark.parametrize(
    "verbatim,lines",
    [(text_record(""), [""]), (text_record("a\n\nb"), ["a", "", "b"]), (text_record("é"), ["é"]),
     (uv(10) + b"abc", ["abc"])],  # a length past the end takes what is there
)
def test_verbatim_records(verbatim, lines):
    assert decode(streams([0], verbatim=verbatim)).split("\n") == lines


def test_verbatim_bytes_need_not_be_utf8():
    # Lines the encoder could not read as UTF-8 are kept verbatim, byte for byte.
    assert CodecOSM().decode(streams([0, 0], verbatim=uv(1) + b"\xff" + uv(2) + b"\xe9x")) == b"\xff\n\xe9x"


def test_tags_and_extra_streams():
    tags = uv(2) + uv(1) + text_record("a&amp;") + uv(0) + text_record("")
    out = decode(streams([1], keys=["k0", "k1"], nodes=node_record(1, tags=tags), extra=b"ignored"))
    assert out.split("\n")[1:] == ['    <tag k="k1" v="a&amp;"/>', '    <tag k="k0" v=""/>', "  </node>"]


@pytest.mark.parametrize(
    "s,error,match",
    [
        ({}, KeyError, "meta"),
        ({"meta": b""}, IndexError, None),
        ({"meta": b"\x00"}, KeyError, "opcodes"),
        ({"meta": b"\x00", "opcodes": b"", "tag_keys": b"\x01a"}, ValueError, "subsection"),
        ({"meta": b"\x00", "opcodes": b"", "tag_keys": b"\x00"}, KeyError, "roles"),
        (streams(verbatim=None), TypeError, None),
        (streams([1], nodes=sv(1)), ValueError, "truncated varint"),
        (streams([1], nodes=b"\xff" * 10 + b"\x01"), ValueError, "varint too long"),
        (streams([1], nodes=node_record(1, tags=uv(1) + uv(0) + text_record("v"))), IndexError, None),
        (streams([1], keys=["k"], nodes=node_record(1, tags=uv(1) + uv(0) + uv(1) + b"\xff")), UnicodeDecodeError, None),
        (streams([1, 1], keys=["k"], nodes=node_record(1, tags=uv(1) + uv(0) + uv(9) + b"v")), ValueError, "truncated varint"),
        (streams([3], relations=sv(1) + uv(1) + sv(TS) + uv(1) + uv(3) + sv(1) + uv(0) + b"\x00"), KeyError, "3"),
        (streams([3], roles=["r"], relations=sv(1) + uv(1) + sv(TS) + uv(1) + uv(0) + sv(1) + uv(1) + b"\x00"), IndexError, None),
        (streams([0, 0], verbatim=uv(5) + b"ab"), ValueError, "truncated varint"),  # cursor left past the end
        (streams([1], nodes=node_record(1, ts_delta=253402300800)), ValueError, "year 10000"),
        (streams([1], nodes=node_record(1, ts_delta=2**68)), ValueError, "^timestamp out of range"),
        (streams([2], ways=sv(1) + uv(1) + sv(TS) + uv(2**64) + sv(1)), ValueError, "truncated varint"),
    ],
)
def test_decode_failures(s, error, match):
    with pytest.raises(error, match=match):
        CodecOSM().decode(s)


def test_huge_values_render_as_integers():
    nodes = sv(2**69 - 1) + uv(2**70 - 1) + sv(TS) + sv(-(2**69)) + sv(0) + b"\x00"
    head = decode(streams([1], nodes=nodes))
    lat = f"{-(2**69) / 1e7:.7f}".rstrip("0").rstrip(".")
    assert f'id="{2**69 - 1}" version="{2**70 - 1}"' in head and f'lat="{lat}"' in head


def test_output_beyond_the_ceiling_fails_without_building_it():
    # One 100 kB key named by a million two-byte tags: 100 GB of text from a few MB.
    key = "k" * 100_000
    tags = uv(1_000_000) + (uv(0) + uv(0)) * 1_000_000
    codec = CodecOSM()
    codec.max_output = 50_000_000
    start = time.thread_time()  # the work of this thread, whatever else the machine runs
    with pytest.raises(ValueError, match="ceiling"):
        codec.decode(streams([1], keys=[key], nodes=node_record(1, tags=tags)))
    assert time.thread_time() - start < 5
    assert CodecOSM.max_output == 2**34


def test_damaged_stream_sets_fail_cleanly(tmp_path):
    import random

    from osm_reference import generated_document

    path = tmp_path / "doc.osm"
    path.write_text(generated_document(8, elements=60), encoding="utf-8")
    good, _, raw = CodecOSM().encode(path)
    rng = random.Random(12)
    codec = CodecOSM()
    codec.max_output = 50 * len(raw)
    for _ in range(1500):
        damaged = dict(good)
        name = rng.choice(list(damaged))
        data = bytearray(damaged[name])
        for _ in range(rng.randrange(1, 4)):
            if data and rng.random() < 0.6:
                data[rng.randrange(len(data))] = rng.randrange(256)
            else:
                del data[rng.randrange(len(data) + 1):]
        damaged[name] = bytes(data)
        try:
            out = codec.decode(damaged)
        except (ValueError, KeyError, IndexError, OverflowError):
            continue
        assert isinstance(out, bytes) and len(out) <= codec.max_output
