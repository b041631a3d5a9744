"""Crafted and damaged containers: every reader operation raises an ordinary error,
never crashes, and no directory makes a reader allocate what the file does not hold."""
import random
import resource

import pytest

import qz7
from reader_containers import NDJSON, TABLE, bare_table, container_bytes, qcolumnar_meta
from qz7_rangereader import RangeReader
from qz7reader import NotQueryable, QZ7Reader
from qz7_catalog import QZ7Catalog

v = qz7.encode_varint
HUGE = 2**62


def exercise(reader):
    """Every request a reader answers, on whatever it opened."""
    reader.column_names()
    reader.fields()
    reader.scan()
    reader.scan({0: (1, 5)}, [0, 0])
    reader.scan({0: ("=", "t3")}, [])
    reader.resolve("c0" if isinstance(reader, RangeReader) else "0")
    if isinstance(reader, QZ7Reader):
        reader.schema
        reader.column_bounds(0)
        reader.is_monotonic(0)


def catalogued(path):
    """The catalogue's opening of one file; it answers nothing that exercise asks."""
    QZ7Catalog([path])


def mutations(data, seed, n):
    rng = random.Random(seed)
    for _ in range(n):
        b = bytearray(data)
        for _ in range(rng.randint(1, 4)):
            kind = rng.random()
            at = rng.randrange(len(b))
            if kind < 0.5:
                b[at] = rng.randrange(256)
            elif kind < 0.7:
                b[at] = 0xFF
            elif kind < 0.85:
                del b[at:]
                if len(b) < 6:
                    break
            else:
                b[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 9)))
        yield bytes(b)


@pytest.mark.parametrize("kind", ["qcolumnar", "qjson"])
def test_damaged_containers_raise_ordinary_errors(make, write, kind):
    good = open(make(kind, TABLE if kind == "qcolumnar" else NDJSON, row_group=8), "rb").read()
    for i, data in enumerate(mutations(good, kind, 300)):
        path = write(data, f"m{i}.qz7")
        for cls in (QZ7Reader, RangeReader, catalogued):
            # Opening names damage as damage (NotQueryable for a damaged head); what an
            # opened reader answers may fail with the ordinary errors of its requests.
            try:
                reader = cls(path)
            except (qz7.QZ7Error, NotQueryable):
                continue
            try:
                if reader is not None:
                    exercise(reader)
            except (ValueError, KeyError, IndexError, TypeError, EOFError, OSError, ArithmeticError) as e:
                assert not isinstance(e, MemoryError)


@pytest.mark.parametrize("kind", ["qcolumnar", "qjson"])
def test_every_damaged_stream_directory_is_named_as_damage(make, write, kind):
    # Each byte of the head and directory flipped, and the file cut at each of them: the
    # three readers refuse every such file with the container's own error, or read it.
    good = open(make(kind, TABLE if kind == "qcolumnar" else NDJSON, row_group=8), "rb").read()
    end = min(len(good), 5 + 120)
    variants = [good[:at] for at in range(5, end)]
    for at in range(5, end):
        for mask in (0x01, 0x80, 0xFF):
            b = bytearray(good)
            b[at] ^= mask
            variants.append(bytes(b))
    refused = 0
    for i, data in enumerate(variants):
        path = write(data, f"d{i}.qz7")
        for opener in (QZ7Reader, RangeReader, lambda p: QZ7Catalog([p])):
            try:
                opener(path)
            except qz7.QZ7Error as e:
                assert str(e).startswith(("damaged archive", "corrupt backend")), e
                refused += 1
    assert refused > 3 * len(variants) * 0.9


def header(name, length, backend=2):
    return v(len(name)) + name + bytes([backend]) + v(length)


@pytest.mark.parametrize("data,memory_error,seek_error", [
    (qz7.MAGIC + bytes([7]) + v(HUGE), "damaged archive: stream count exceeds input size",
     "damaged archive: stream count exceeds input size"),
    (qz7.MAGIC + bytes([7, 1]) + header(b"meta", HUGE, 0), "damaged archive: stream body out of range",
     "damaged archive: stream body out of range"),
    (qz7.MAGIC + bytes([7, 1]) + header(b"blocks", HUGE), "damaged archive: stream body out of range",
     "damaged archive: stream body out of range"),
    (qz7.MAGIC + bytes([7, 1]) + v(HUGE) + b"meta", "damaged archive: stream name out of range",
     "damaged archive: cut short"),
    (container_bytes(bare_table(0, 0) | {"meta": qcolumnar_meta(HUGE, 0, [])}, 7),
     "damaged archive: qcolumnar meta: column-type table truncated",
     "damaged archive: qcolumnar meta: column-type table truncated"),
    (container_bytes(bare_table(3, HUGE), 7), "damaged archive: qcolumnar index: block grid exceeds index size",
     "damaged archive: qcolumnar index: block grid exceeds index size"),
], ids=["count", "meta-length", "blocks-length", "name-length", "column-count", "row-groups"])
def test_counts_and_lengths_beyond_the_file(write, data, memory_error, seek_error):
    path = write(data)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    for cls, message in ((QZ7Reader, memory_error), (RangeReader, seek_error)):
        with pytest.raises(qz7.QZ7Error) as e:
            cls(path)
        assert str(e.value) == message
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before < 64 * 1024


def test_a_block_entry_past_the_blocks_payload(write, tmp_path):
    # One group of one integer column whose block claims 2**60 bytes.
    streams = {"meta": qcolumnar_meta(1, 1, [1], 1, 1), "row_modes": b"\x01", "verbatim": b"",
               "index": v(2**60) + v(0) + v(2), "blocks": b"\x01abc"}
    path = write(container_bytes(streams, 7))
    with pytest.raises(ValueError, match=r"^block range \[0,1152921504606846976\) outside blocks region \(len 4\)$"):
        RangeReader(path).scan()
    with pytest.raises(ValueError):
        QZ7Reader(path).scan()
    assert QZ7Reader(path).column_bounds(0) == (0, 1)
