"""The page's block decoder, built for the host with sanitizers: what it reads back from
zstd-profile archives, what it refuses, and that damaged archives never crash it."""
from __future__ import annotations

import random
import struct
import sys
from pathlib import Path

import pytest

import handmade
import qz7

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "readers"))
from damaged_blocks import ZSTD, damaged, directory_offsets  # noqa: E402  (tests/readers)

ROWS = [["1", "alpha", "1.5"], ["-7", "", "2"], ["300", "b\u00e9ta", "n/a"], ["0", "x,y", "1e3"],
        ["-0", "tab\there", "-0.5"]]


def write(tmp_path, name, data):
    path = tmp_path / name
    path.write_bytes(data)
    return path


def expect_rows(block_check, result, rows, rg):
    assert result["h"] > 0
    assert (result["ncols"], result["total"]) == (len(rows[0]), len(rows))
    assert result["nrg"] == len(result["groups"]) == -(-len(rows) // rg)
    for g, group in enumerate(result["groups"]):
        part = rows[g * rg:(g + 1) * rg]
        assert group["rows"] == len(part)
        for c, column in enumerate(group["cols"]):
            assert column["text"] == len(part)
            assert block_check.cells(column) == [r[c].encode("latin-1") for r in part]


@pytest.mark.parametrize("rg", [1, 2, 16384])
@pytest.mark.parametrize("backend", [qz7.B_ZSTD, qz7.B_STORED])
def test_cells_integers_and_zone_maps_read_back(tmp_path, block_check, rg, backend):
    path = write(tmp_path, "a.qz7", handmade.archive(ROWS, rg=rg, backend=backend))
    result = block_check.one(path)
    expect_rows(block_check, result, ROWS, rg)
    assert result["types"] == [handmade.T_INT, handmade.T_TEXT, handmade.T_TEXT]
    for g, group in enumerate(result["groups"]):
        values = [int(r[0]) for r in ROWS[g * rg:(g + 1) * rg]]
        ints, text, _ = group["cols"]
        assert (ints["int"], ints["ints"]) == (len(values), values)
        assert ints["zone"] == [min(values), max(values)]
        assert text["int"] == -5 and text["zone"] is None  # not an integer column


def test_archive_without_trailer_and_with_a_latin1_delimiter(tmp_path, block_check):
    streams = handmade.streams_of(ROWS, delim="\u00a7")
    data = handmade.container([(n, 2, s) for n, s in streams.items()], trailer=None)
    expect_rows(block_check, block_check.one(write(tmp_path, "a.qz7", data)), ROWS, 16384)


def test_int64_extremes_are_exact_and_wider_zone_maps_are_ignored(tmp_path, block_check):
    top, bottom = 2**63 - 1, -2**63
    rows = [[str(top)], [str(bottom)], [str(2**53 + 1)]]
    result = block_check.one(write(tmp_path, "a.qz7", handmade.archive(rows)))
    assert result["groups"][0]["cols"][0]["ints"] == [top, bottom, 2**53 + 1]
    assert result["groups"][0]["cols"][0]["zone"] == [bottom, top]
    # A hand-made integer column beyond int64 (the encoder types such columns otherwise):
    # no zone map, and the integer decode fails instead of wrapping.
    wide = [[str(2**63)], ["5"]]
    data = handmade.archive(wide, coltypes=[handmade.T_INT], zone=lambda t, cells: (
        handmade.signed_varint(5) + handmade.signed_varint(2**63)))
    column = block_check.one(write(tmp_path, "b.qz7", data))["groups"][0]["cols"][0]
    assert column["zone"] is None and column["int"] < 0
    assert block_check.cells(column) == [str(2**63).encode(), b"5"]


def raw_frame(content: bytes) -> bytes:
    """A zstd frame with no declared content size: one raw block."""
    return b"\x28\xb5\x2f\xfd\x00\x00" + struct.pack("<I", (len(content) << 3) | 1)[:3] + content


def rle_frame(declared: int, length: int) -> bytes:
    """A single-segment zstd frame declaring `declared` bytes, holding one RLE block."""
    return (b"\x28\xb5\x2f\xfd\xe0" + struct.pack("<Q", declared)
            + struct.pack("<I", (length << 3) | 3)[:3] + b"a")


def test_frames_without_a_declared_size_decode_by_streaming(tmp_path, block_check):
    data = handmade.archive([["a"], ["b"]], block=lambda raw: b"\x01" + raw_frame(raw))
    column = block_check.one(write(tmp_path, "a.qz7", data))["groups"][0]["cols"][0]
    assert block_check.cells(column) == [b"a", b"b"]


@pytest.mark.parametrize("frame", [
    rle_frame(2**40, 100),   # declares more than the frame can hold: refused before allocating
    rle_frame(2**33, 100),   # declares more than the block ceiling
    rle_frame(1000, 100),    # declares more than it holds
    raw_frame(b"a\nb")[:-1],  # cut short
], ids=["lying-header", "over-ceiling", "short-content", "truncated"])
def test_bad_block_frames_give_empty_columns(tmp_path, block_check, frame):
    data = handmade.archive([["a"], ["b"]], block=lambda raw: b"\x01" + frame)
    result = block_check.one(write(tmp_path, "a.qz7", data))
    assert result["h"] > 0
    assert result["groups"][0]["cols"][0]["text"] == -3


@pytest.mark.parametrize("where", ["inside", "checksum"])
def test_a_changed_bit_in_a_block_fails_its_checksum(tmp_path, block_check, where):
    rows = [[str(i), f"name{i % 13}", f"{i}.25"] for i in range(300)]
    (tmp_path / "t.csv").write_text("".join(",".join(r) + "\n" for r in rows))
    qz7.compress("qcolumnar", str(tmp_path / "t.csv"), str(tmp_path / "t.qz7"), quiet=True, keep_queryable=True,
                 row_group=100, backend=qz7.B_ZSTD, block_backend="zstd")
    data = (tmp_path / "t.qz7").read_bytes()
    expect_rows(block_check, block_check.one(tmp_path / "t.qz7"), rows, 100)
    # The first block, integer column 0 of group 0, is refused by both decodes; the rest read.
    result = block_check.one(write(tmp_path, "bad.qz7", damaged(data, ZSTD, where)))
    first, *others = result["groups"][0]["cols"]
    assert (first["text"], first["int"]) == (-3, -3)
    assert [block_check.cells(c) for c in others] == [[r[c].encode() for r in rows[:100]] for c in (1, 2)]


def streams_with(**changes):
    streams = handmade.streams_of(ROWS)
    streams.update(changes)
    return [(n, 1 if n != "blocks" else 2, s if n == "blocks" else handmade.zstd(s))
            for n, s in streams.items() if s is not None]


def meta(nlines=5, ncols=3, rg=16384, n_struct=5, nrg=1, types=b"\x01\x00\x00"):
    v = handmade.varint
    return v(nlines) + b"\x01" + v(1) + b"," + v(ncols) + v(rg) + v(n_struct) + v(nrg) + types


NOT_QUERYABLE = {
    "empty file": b"",
    "bad magic": b"QZ7\x03\x07" + handmade.directory([]),
    "other codec": handmade.container(streams_with(), codec=4),
    "raw container": qz7.MAGIC + b"\xff\x01" + handmade.zstd(b"a,b\n"),
    "bundle": qz7.MAGIC + b"\x0c" + handmade.directory([]),
    "xz streams": handmade.archive(ROWS, backend=qz7.B_XZ),
    "unknown backend 7": handmade.container([(n, 7 if n == "meta" else b, s) for n, b, s in streams_with()]),
    "xz blocks": handmade.archive(ROWS, block=lambda raw: b"\x00" + qz7._backend_compress(raw, 0, 0)),
    "no index stream": handmade.container(streams_with(index=None)),
    "count past the end": qz7.MAGIC + b"\x07" + handmade.varint(1000) + b"\x00",
    "truncated directory": handmade.archive(ROWS)[:40],
    "groups disagree with rows": handmade.container(streams_with(meta=meta(nrg=2))),
    "rows without columns": handmade.container(streams_with(meta=meta(ncols=0, types=b""))),
    "zero group size": handmade.container(streams_with(meta=meta(rg=0))),
    "type table cut": handmade.container(streams_with(meta=meta(types=b"\x01"))),
    "rows beyond 2^31": handmade.container(streams_with(meta=meta(n_struct=2**31, rg=2**31))),
    "rows beyond what blocks hold": handmade.container(streams_with(meta=meta(n_struct=10**8, rg=10**8))),
    "index shorter than the grid": handmade.container(streams_with(index=b"\x01")),
    "block past the stream": handmade.container(streams_with(blocks=b"\x01")),
    "ten-byte varint that continues": handmade.container(streams_with(meta=b"\xff" * 11)),
    "unknown meta record": handmade.container(streams_with(meta=meta() + b"cs6\x00")),
    "unknown cell flag": handmade.container(streams_with(meta=meta() + b"csv\x02")),
    "bytes after the cell record": handmade.container(streams_with(meta=meta() + b"csv\x00\x00")),
}


@pytest.mark.parametrize("data", NOT_QUERYABLE.values(), ids=NOT_QUERYABLE.keys())
def test_anything_but_a_zstd_profile_archive_does_not_open(tmp_path, block_check, data):
    assert block_check.one(write(tmp_path, "a.qz7", data)) == {"h": 0}


def test_missing_file_does_not_open(tmp_path, block_check):
    assert block_check.one(tmp_path / "missing.qz7") == {"h": 0}


def test_damaged_archives_never_crash_or_hang(tmp_path, block_check):
    """Truncations, bit flips and random bytes over archives whose streams are stored (so
    damage reaches the meta and index parsers) and zstd-compressed, in one sanitized run."""
    rnd = random.Random(7)
    rows = [[str(rnd.randint(-10**12, 10**12)), rnd.choice(["a", "bb", "", "c\u00e9"]), str(rnd.random())]
            for _ in range(300)]
    bases = [handmade.archive(rows, rg=64, backend=qz7.B_STORED), handmade.archive(rows, rg=100)]
    paths = []
    for b, base in enumerate(bases):
        for i, cut in enumerate(sorted(rnd.sample(range(len(base)), 60))):
            paths.append(write(tmp_path, f"cut{b}_{i}", base[:cut]))
        for i in range(250):
            data = bytearray(base)
            for _ in range(rnd.randint(1, 4)):
                # Mostly the directory, meta and index at the front; the blocks too.
                at = rnd.randrange(min(len(data), 400)) if rnd.random() < 0.7 else rnd.randrange(len(data))
                data[at] ^= 1 << rnd.randrange(8)
            paths.append(write(tmp_path, f"flip{b}_{i}", bytes(data)))
    for i in range(40):
        paths.append(write(tmp_path, f"random{i}", qz7.MAGIC + b"\x07" + rnd.randbytes(rnd.randint(0, 300))))
    results = block_check.run(paths, quiet=True)
    assert len(results) == len(paths)
    assert any(r["h"] == 0 for r in results) and any(r["h"] > 0 for r in results)


def test_the_directory_is_checked_against_its_record(tmp_path, block_check):
    """Every flipped bit of the directory of an archive written now, or of its record, is
    refused or reads as the whole archive; one written before the record reads."""
    (tmp_path / "t.csv").write_bytes(b"".join(",".join(r).encode("latin-1") + b"\n" for r in ROWS))
    qz7.compress("qcolumnar", str(tmp_path / "t.csv"), str(tmp_path / "a.qz7"), 0, quiet=True, keep_queryable=True,
                 backend=qz7.B_ZSTD, block_backend="zstd")
    data = (tmp_path / "a.qz7").read_bytes()
    record = len(data) - 36 - 12
    paths = [tmp_path / "a.qz7", write(tmp_path, "old.qz7", data[:record] + data[-36:])]
    for at in directory_offsets(data) + [record, record + 7, record + 8]:
        for bit in range(8):
            flipped = bytearray(data)
            flipped[at] ^= 1 << bit
            paths.append(write(tmp_path, f"{at}_{bit}.qz7", bytes(flipped)))
    # What each file reads as, but its handle.
    whole, old, *damaged_results = [{k: v for k, v in r.items() if k != "h"} for r in block_check.run(paths)]
    assert whole["total"] == 4 and old == whole  # the first row is the header
    assert all(r == {} or r == whole for r in damaged_results)
    assert {} in damaged_results
