"""A changed bit in any small stream of a queryable archive written with the zstd backend
(meta, verbatim lines, the zone-map index, the NDJSON field paths) fails every reader,
never changes an answer: each zstd frame carries its content checksum."""
import pytest

import qz7
from damaged_blocks import stream_spans
from qz7_rangereader import RangeReader
from qz7reader import NotQueryable, QZ7Reader

# Four row groups of 300; the lines of records that span lines are stored verbatim.
TABLE = b"".join(b"%d,%d,%d.%d,st%d\n" % (i, i * 7 % 40, i % 100, i % 10, i % 7) for i in range(1200))
TABLE = TABLE.replace(b"\n600,", b'\n1600,25,"a\nb",st1\n600,').replace(b"\n900,", b'\n1900,7,"c\r\nd",x\n900,')
EVENTS = b"".join(b'{"id": %d, "n": %d, "k": "v%d"}\n' % (i, i * 7 % 40, i % 5) for i in range(1200))
EVENTS = EVENTS.replace(b'{"id": 600,', b'{"other": ["a", "record"]}\n{"id": 600,')


@pytest.fixture(scope="module")
def archives(tmp_path_factory):
    folder = tmp_path_factory.mktemp("zstd_streams")
    made = {}
    for kind, domain, data in [("table", "qcolumnar", TABLE), ("ndjson", "qjson", EVENTS)]:
        (folder / kind).write_bytes(data)
        qz7.compress(domain, str(folder / kind), str(folder / f"{kind}.qz7"), preset=0, quiet=True,
                     keep_queryable=True, row_group=300, backend=qz7.B_ZSTD, block_backend="zstd")
        made[kind] = (folder / f"{kind}.qz7").read_bytes()
    return made


def answers_of(tmp_path, data):
    """What both readers answer of the archive data: its column names, and the rows and
    statistics of a range query on the second column (pruned by its zone maps) and of a
    full scan."""
    path = tmp_path / "a.qz7"
    path.write_bytes(data)
    out = []
    for reader in (QZ7Reader(str(path)), RangeReader(str(path))):
        out += [reader.column_names(), reader.scan({1: (20, 30)}), reader.scan()]
    return out


# The streams the readers' answers depend on (names, rows, counts of rows not searched).
CASES = [("table", s) for s in ("meta", "verbatim", "index")] + \
        [("ndjson", s) for s in ("meta", "paths", "verbatim", "index")]


@pytest.mark.parametrize("kind,stream", CASES, ids=[f"{k}-{s}" for k, s in CASES])
def test_every_changed_bit_of_a_small_stream_fails_or_changes_nothing(archives, tmp_path, kind, stream):
    data = archives[kind]
    backend, start, length = stream_spans(data)[stream]
    assert backend == qz7.B_ZSTD and length > 0
    good = answers_of(tmp_path, data)
    assert good[1][0] and good[1][0] != good[2][0]  # the range query matches some rows, not all
    changed = []
    for pos in range(start, start + length):
        for bit in range(8):
            bad = bytearray(data)
            bad[pos] ^= 1 << bit
            try:
                got = answers_of(tmp_path, bytes(bad))
            except (ValueError, KeyError, IndexError, EOFError, NotQueryable):
                continue
            if got != good:
                changed.append((pos - start, bit))
    assert changed == []
