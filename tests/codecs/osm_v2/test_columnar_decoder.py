"""ColumnarOSM.decode on hand-made stream sets: lockstep columns, lazy lookups, failures."""
import time

import pytest

from codec_osm_v2 import ColumnarOSM
from qz7_core import encode_signed_varint as sv
from qz7_core import encode_varint as uv
from qz7_core import encode_vocab

TS = 1325757600
TS_TEXT = "2012-01-05T10:00:00Z"


def streams(opcodes=b"", meta=b"\x00", keys=(), roles=(), verbatim=b"", **columns):
    out = {"meta": meta, "opcodes": bytes(opcodes), "tag_keys": encode_vocab(list(keys)),
           "roles": encode_vocab(list(roles)), "verbatim": verbatim}
    out.update(columns)
    return out


def node_columns(*ids, tags=None):
    """Columns of nodes with the given ids, all at TS, 49.6/6.1, no tags unless given."""
    cols = {"n_id": b"", "n_ver": uv(1) * len(ids), "n_ts": sv(TS) + sv(0) * (len(ids) - 1),
            "n_lat": sv(496000000) + sv(0) * (len(ids) - 1), "n_lon": sv(61000000) + sv(0) * (len(ids) - 1),
            "n_tagcnt": uv(0) * len(ids)}
    last = 0
    for i in ids:
        cols["n_id"] += sv(i - last)
        last = i
    if tags:
        cols.update(tags)
    return cols


def decode(s):
    return ColumnarOSM().decode(s).decode()


def node_line(i):
    return f'  <node id="{i}" version="1" timestamp="{TS_TEXT}" lat="49.6" lon="6.1"/>'


@pytest.mark.parametrize("meta,expected", [(b"\x00", ""), (b"\x01", "\n"), (b"\x02", "")])
def test_empty_opcodes(meta, expected):
    assert decode(streams(meta=meta)) == expected


def test_nodes_chain_their_coordinates():
    out = decode(streams([1, 0, 1], verbatim=uv(4) + b"<x/>", **node_columns(5, 2)))
    assert out.split("\n") == [node_line(5), "<x/>", node_line(2)]


def test_ways_and_relations_chain_refs_across_elements():
    cols = {"w_id": sv(1) + sv(1), "w_ver": uv(1) * 2, "w_ts": sv(TS) + sv(0), "w_ndcnt": uv(2) + uv(1),
            "w_ndref": sv(100) + sv(1) + sv(-2), "w_tagcnt": uv(0) * 2,
            "r_id": sv(7) + sv(1), "r_ver": uv(3) * 2, "r_ts": sv(TS) + sv(0), "r_memcnt": uv(1) * 2,
            "r_memtype": uv(0) + uv(1), "r_memref": sv(5) + sv(-2), "r_memrole": uv(0) + uv(1),
            "r_tagcnt": uv(1) + uv(0), "r_tagkey": uv(0), "r_tagval": uv(5) + b"route"}
    out = decode(streams([2, 2, 3, 200], keys=["type"], roles=["outer", ""], **cols)).split("\n")
    assert out[1:3] == ['    <nd ref="100"/>', '    <nd ref="101"/>'] and out[5] == '    <nd ref="99"/>'
    assert out[7:11] == ['  <relation id="7" version="3" timestamp="2012-01-05T10:00:00Z">',
                         '    <member type="node" ref="5" role="outer"/>', '    <tag k="type" v="route"/>', "  </relation>"]
    assert out[11:] == ['  <relation id="8" version="3" timestamp="2012-01-05T10:00:00Z">',
                        '    <member type="way" ref="3" role=""/>', "  </relation>"]


def test_columns_are_looked_up_only_when_read():
    # No way or relation columns at all, extra bytes everywhere: still decodes.
    s = streams([1], meta=b"\x00\xff", keys=["unused"], **node_columns(9))
    s["n_id"] += b"\x99"
    s["extra"] = b"x"
    assert decode(s) == node_line(9)


@pytest.mark.parametrize(
    "s,error,match",
    [
        ({"meta": b"\x00", "opcodes": b"", "tag_keys": b"\x00", "roles": b"\x00"}, KeyError, "verbatim"),
        (streams([1], **{k: v for k, v in node_columns(1).items() if k != "n_lon"}), KeyError, "n_lon"),
        (streams([1], **node_columns(1, tags={"n_tagcnt": uv(1)})), KeyError, "n_tagkey"),
        (streams([1], **node_columns(1, tags={"n_tagcnt": uv(1), "n_tagkey": uv(0)})), KeyError, "n_tagval"),
        (streams([1], **node_columns(1, tags={"n_tagcnt": uv(1), "n_tagkey": uv(0), "n_tagval": uv(0)})), IndexError, None),
        (streams([1], keys=["k"], **node_columns(1, tags={"n_tagcnt": uv(1), "n_tagkey": uv(0), "n_tagval": uv(1) + b"\xe9"})),
         UnicodeDecodeError, None),
        (streams([1, 1], keys=["k"], **node_columns(1, 2, tags={"n_tagcnt": uv(1) * 2, "n_tagkey": uv(0) * 2,
                                                                "n_tagval": uv(9) + b"v"})), ValueError, "truncated varint"),
        (streams([1, 1], **node_columns(1)), ValueError, "truncated varint"),
        (streams([3], r_id=sv(1), r_ver=uv(1), r_ts=sv(TS), r_memcnt=uv(1), r_memtype=uv(7), r_memref=sv(1), r_memrole=uv(0)),
         KeyError, "7"),
        (streams([2], w_id=sv(1), w_ver=uv(1), w_ts=sv(TS), w_ndcnt=uv(2**69), w_ndref=sv(1) * 3), ValueError, "truncated"),
        (streams([1], **node_columns(1, tags={"n_ts": sv(-(10**12))})), ValueError, "year -29719 is out of range"),
        (streams([1], **node_columns(1, tags={"n_ts": sv(-(2**64))})), ValueError, "^timestamp out of range"),
    ],
)
def test_decode_failures(s, error, match):
    with pytest.raises(error, match=match):
        ColumnarOSM().decode(s)


def test_verbatim_bytes_need_not_be_utf8():
    assert ColumnarOSM().decode(streams([0, 1], verbatim=uv(2) + b"\xff\xfe", **node_columns(3))) == (
        b"\xff\xfe\n" + node_line(3).encode())


def test_a_value_cut_short_by_its_stream_is_kept_when_nothing_follows():
    s = streams([1], keys=["k"], **node_columns(1, tags={"n_tagcnt": uv(1), "n_tagkey": uv(0), "n_tagval": uv(9) + b"abc"}))
    assert decode(s).split("\n")[1] == '    <tag k="k" v="abc"/>'


def test_a_vocabulary_item_holding_nul_shifts_the_later_ids():
    s = streams([1], **node_columns(1, tags={"n_tagcnt": uv(1), "n_tagkey": uv(1), "n_tagval": uv(0)}))
    s["tag_keys"] = b"\x02a\x00b\x00c\x00"  # written from ["a\0b", "c"]: the reader sees "a", "b"
    assert decode(s).split("\n")[1] == '    <tag k="b" v=""/>'


def test_output_beyond_the_ceiling_fails_without_building_it():
    tags = {"n_tagcnt": uv(1_000_000), "n_tagkey": uv(0) * 1_000_000, "n_tagval": uv(0) * 1_000_000}
    codec = ColumnarOSM()
    codec.max_output = 10_000_000
    start = time.thread_time()  # the work of this thread, whatever else the machine runs
    with pytest.raises(ValueError, match="ceiling"):
        codec.decode(streams([1], keys=["k" * 100_000], **node_columns(1, tags=tags)))
    assert time.thread_time() - start < 5


def test_damaged_stream_sets_fail_cleanly(tmp_path):
    import random

    from osm_reference import generated_document

    path = tmp_path / "doc.osm"
    path.write_text(generated_document(7, elements=60), encoding="utf-8")
    good, _, raw = ColumnarOSM().encode(path)
    rng = random.Random(11)
    codec = ColumnarOSM()
    codec.max_output = 50 * len(raw)
    for _ in range(1500):
        damaged = dict(good)
        for name in rng.sample(list(damaged), rng.randrange(1, 4)):
            data = bytearray(damaged[name])
            action = rng.randrange(4)
            if action == 0 and data:
                data[rng.randrange(len(data))] = rng.randrange(256)
            elif action == 1:
                del data[rng.randrange(len(data) + 1):]
            elif action == 2:
                data[rng.randrange(len(data) + 1):0] = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 12)))
            else:
                data = bytearray(b"\xff" * rng.randrange(1, 11))
            damaged[name] = bytes(data)
        try:
            out = codec.decode(damaged)
        except (ValueError, KeyError, IndexError, OverflowError):
            continue
        assert isinstance(out, bytes) and len(out) <= codec.max_output
