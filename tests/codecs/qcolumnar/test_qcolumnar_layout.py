"""The codec object, the meta and index parsers, and the worker settings read when
the module loads."""
import os
import struct
import subprocess
import sys

import pytest
from hypothesis import given, settings, strategies as st

import codec_qcolumnar as q
from qz7_core import encode_signed_varint, encode_varint

QC = q.QueryableColumnar


def meta_bytes(nlines=3, trailing=1, delim=b",", ncols=2, rg=16384, n_struct=2, nrg=1, coltypes=b"\x01\x00"):
    return (encode_varint(nlines) + bytes([trailing]) + encode_varint(len(delim)) + delim + encode_varint(ncols)
            + encode_varint(rg) + encode_varint(n_struct) + encode_varint(nrg) + coltypes)


def test_constants_and_shared_names():
    assert (q.T_TEXT, q.T_INT, q.T_DEC, q.B_BLK_XZ, q.B_BLK_ZSTD, q._BLOOM_K) == (0, 1, 2, 0, 1, 8)
    assert q._U64 == 2**64 - 1 and q._MAX_BLOCK_OUT == 2**32
    shared = ["T_TEXT", "T_INT", "T_DEC", "_block_compress", "_block_decompress", "_col_type", "_encode_zonemap",
              "_as_float", "_unquote", "_make_pool", "_compress_many", "_stream_lines", "_is_canonical_int",
              "_split_quote_aware", "_bloom_m", "_fnv1a", "_bloom_hashes", "_bloom_build", "_bloom_maybe",
              "_build_bloom_stream", "_parse_bloom_stream", "QueryableColumnar", "encode_varint",
              "encode_signed_varint", "decode_varint", "decode_signed_varint"]
    assert [n for n in shared if not hasattr(q, n)] == []


def test_constructor_keeps_plain_attributes():
    c = QC()
    assert vars(c) == {"delim": ",", "row_group": 16384, "block_backend": "auto", "bloom": False,
                       "quote_aware": None, "header": None, "stored_streams": ["blocks"]}
    c = QC("\t", 100, True, "zstd", quote_aware=1)
    assert (c.delim, c.row_group, c.bloom, c.block_backend, c.quote_aware) == ("\t", 100, True, "zstd", 1)
    assert QC(row_group=0).row_group == 16384 == QC.default_row_group and QC.block_preset == 6
    c.block_backend = "auto"
    del c.bloom
    assert not hasattr(c, "bloom")

    class Sub(QC):
        default_row_group = 7

    assert Sub().row_group == 7 and isinstance(Sub(), QC)


def test_parse_meta_reads_every_field_in_order():
    m = QC._parse_meta(meta_bytes(delim=b"||", coltypes=b"\x01\x03"))
    assert list(m) == ["nlines", "trailing", "delim", "ncols", "rg", "n_struct", "nrg", "coltypes"]
    assert m == {"nlines": 3, "trailing": 1, "delim": "||", "ncols": 2, "rg": 16384, "n_struct": 2, "nrg": 1,
                 "coltypes": [1, 3]}
    assert QC()._parse_meta(meta_bytes(trailing=2, delim=b"\xe9", ncols=0, coltypes=b""))["delim"] == "\xe9"
    assert QC._parse_meta(meta_bytes(nrg=2**70 - 1, ncols=0, coltypes=b""))["nrg"] == 2**70 - 1


@pytest.mark.parametrize("record,cells", [
    (b"", {}),
    (b"csv\x00", {"cells": "csv", "header": False, "records": False}),
    (b"csv\x01", {"cells": "csv", "header": True, "records": False}),
    (b"csv\x02", {"cells": "plain", "header": False, "records": False}),
    (b"csv\x03", {"cells": "plain", "header": True, "records": False}),
    (b"csv\x05", {"cells": "csv", "header": True, "records": True}),
], ids=["none", "csv_values", "csv_values_with_header", "plain_split", "plain_split_with_header", "records"])
def test_parse_meta_reads_the_cell_record(record, cells):
    m = QC._parse_meta(meta_bytes() + record)
    assert {k: m[k] for k in ("cells", "header", "records") if k in m} == cells


@pytest.mark.parametrize("meta,message", [
    (b"", "truncated varint"),
    (b"\x03", "qcolumnar meta truncated"),
    (b"\x03\x01\x05,", "qcolumnar meta delimiter truncated"),
    (b"\x03\x01" + b"\xff" * 9 + b"\x7f", "qcolumnar meta delimiter truncated"),
    (meta_bytes()[:-1], "qcolumnar meta: column-type table truncated"),
    (meta_bytes(ncols=2**69, coltypes=b"\x01"), "qcolumnar meta: column-type table truncated"),
    (b"\x03\x01\x01,\x02", "truncated varint"),
    (b"\x80" * 10 + b"\x00", "varint too long"),
    (meta_bytes() + b"cs6\x00", "qcolumnar meta: unknown record after the column types"),
    (meta_bytes() + b"csv\x08", "qcolumnar meta: unknown record after the column types"),
    (meta_bytes() + b"csv\x06", "qcolumnar meta: unknown record after the column types"),
    (meta_bytes() + b"csv\x01\x00", "qcolumnar meta: unknown record after the column types"),
    (meta_bytes() + b"csv", "qcolumnar meta: unknown record after the column types"),
    (meta_bytes() + b"junk", "qcolumnar meta: unknown record after the column types"),
], ids=["empty", "no_trailing", "short_delim", "huge_delim", "short_types", "huge_ncols", "cut_varint", "long",
        "unknown_record", "unknown_flag", "records_of_plain_split", "record_and_more", "record_cut", "junk"])
def test_parse_meta_errors(meta, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        QC._parse_meta(meta)


def test_parse_index_walks_the_grid_with_running_offsets():
    m = {"nrg": 2, "ncols": 3, "coltypes": [1, 2, 0]}
    index = b""
    expected = []
    off = 0
    for g in range(2):
        for c, clen in enumerate([5 + g, 300, 7]):
            index += encode_varint(clen)
            zone = (None, None)
            if c == 0:
                zone = (-2**69 + g, 2**69 - 1)
                index += encode_signed_varint(zone[0]) + encode_signed_varint(zone[1])
            elif c == 1:
                zone = (-0.0, float("inf"))
                index += struct.pack("<dd", *zone)
            expected.append((off, clen) + zone)
            off += clen
    got = QC()._parse_index(index + b"\x00\x00", m)
    assert got == expected and all(type(e) is tuple for e in got)
    assert struct.pack("<d", got[1][2]) == struct.pack("<d", -0.0)


@pytest.mark.parametrize("index,m,result", [
    (b"", {"nrg": 0, "ncols": 5, "coltypes": [1] * 5}, []),
    (b"", {"nrg": 2**70, "ncols": 0, "coltypes": []}, []),
    (b"\x05\x06", {"nrg": 2, "ncols": 1, "coltypes": [3]}, [(0, 5, None, None), (5, 6, None, None)]),
])
def test_parse_index_small_grids(index, m, result):
    assert QC()._parse_index(index, m) == result


@pytest.mark.parametrize("index,m,message", [
    (b"\x01" * 5, {"nrg": 2, "ncols": 3, "coltypes": [0, 0, 0]}, "qcolumnar index: block grid exceeds index size"),
    (b"\x01" * 5, {"nrg": 2**69, "ncols": 2**69, "coltypes": [0]}, "qcolumnar index: block grid exceeds index size"),
    (b"\x01" + b"\x00" * 8, {"nrg": 1, "ncols": 1, "coltypes": [2]}, "qcolumnar index: decimal zone map truncated"),
    (b"\x01\x02\x80", {"nrg": 1, "ncols": 1, "coltypes": [1]}, "truncated varint"),
    (b"\x80" * 11, {"nrg": 1, "ncols": 1, "coltypes": [0]}, "varint too long"),
], ids=["grid", "huge_grid", "decimal_cut", "int_zone_cut", "long_clen"])
def test_parse_index_errors(index, m, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        QC()._parse_index(index, m)


PARSER_ERRORS = ("truncated varint", "varint too long", "qcolumnar meta truncated",
                 "qcolumnar meta delimiter truncated", "qcolumnar meta: column-type table truncated",
                 "qcolumnar meta: unknown record after the column types",
                 "qcolumnar index: block grid exceeds index size", "qcolumnar index: decimal zone map truncated")


@settings(max_examples=300, deadline=None)
@given(st.binary(max_size=40), st.binary(max_size=60))
def test_random_footers_parse_or_fail_with_the_layout_errors(meta, index):
    try:
        m = QC._parse_meta(meta)
        entries = QC()._parse_index(index, m)
    except ValueError as e:
        assert str(e) in PARSER_ERRORS
        return
    assert len(entries) == m["nrg"] * m["ncols"] <= len(index)


def load_workers(env):
    code = "import codec_qcolumnar as q; print(q.ENCODE_WORKERS, q.DECODE_WORKERS)"
    full = {k: v for k, v in os.environ.items() if not k.startswith("QZ7_")} | env
    return subprocess.run([sys.executable, "-c", code], env=full, capture_output=True, text=True)


def test_worker_settings_when_the_module_loads():
    default = min(os.cpu_count() or 2, 8)
    assert load_workers({}).stdout.split() == [str(default)] * 2
    assert load_workers({"QZ7_ENCODE_WORKERS": "1", "QZ7_DECODE_WORKERS": " 12 "}).stdout.split() == ["1", "12"]
    assert load_workers({"QZ7_ENCODE_WORKERS": "", "QZ7_DECODE_WORKERS": "-3"}).stdout.split() == [str(default), "-3"]
    bad = load_workers({"QZ7_DECODE_WORKERS": "two"})
    assert bad.returncode != 0 and "ValueError" in bad.stderr


@pytest.mark.parametrize("missing", ["qz7_core", "codec_ssh", "codec_osm"])
def test_the_module_does_not_load_without_its_varint_services(missing):
    code = f"import sys; sys.modules[{missing!r}] = None\ntry:\n import codec_qcolumnar\nexcept ImportError:\n print('refused')"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.stdout.strip() == "refused", out.stderr
