"""A query reads what it answers from: a point query on a table of many segments reads
the segment whose bounds can match (hashed against its record as it is read) and the
metadata of the others, never the whole table; a file swapped over a segment is still
refused, whether the query reads it or its bounds rule it out."""
import json
import os
import random
import re
import shutil
import subprocess
import sys

import pytest

import qz7_table

SEGMENTS = 25
ROWS = 3000

# Sums the bytes the system calls of a child read from the files of a folder.
READ_CALL = re.compile(r"\b(?:read|pread64|readv|preadv2?)\(\d+<([^>]*)>.*\)\s+=\s+(\d+)$")

POINT_QUERY = """\
import sys, qz7_table
rows, stats = qz7_table.AppendableTable(sys.argv[1]).scan({0: (int(sys.argv[2]), int(sys.argv[2]))})
print(len(rows), stats["segments_skipped"], stats["segments_scanned"])
"""


@pytest.fixture(scope="module")
def wide(tmp_path_factory):
    """A table of 25 segments of 3,000 rows each (a key, then 64 random hex digits, so
    that a segment's blocks outweigh its metadata as in tables of real size)."""
    folder = tmp_path_factory.mktemp("wide")
    t = qz7_table.AppendableTable(str(folder / "t"))
    rnd = random.Random(88)
    batch = folder / "batch.csv"
    for s in range(SEGMENTS):
        batch.write_text("".join(f"{s * ROWS + i},{rnd.getrandbits(256):064x}\n" for i in range(ROWS)))
        t.append_csv(str(batch))
    return folder / "t"


def bytes_read(modules, table, key):
    """(the query's answer line, bytes read from segment files, from the manifest)."""
    log = table.parent / "strace.log"
    r = subprocess.run(["strace", "-f", "-y", "-e", "trace=read,pread64,readv,preadv", "-o", str(log),
                        sys.executable, "-c", f"import sys; sys.path.insert(0, {str(modules)!r})\n" + POINT_QUERY,
                        str(table), str(key)], capture_output=True, text=True, timeout=120)
    segments = manifest = 0
    for line in log.read_text().splitlines():
        m = READ_CALL.search(line)
        if not m or not m[1].startswith(str(table) + "/"):
            continue
        if m[1].endswith("/_manifest.json"):
            manifest += int(m[2])
        else:
            segments += int(m[2])
    log.unlink()
    return r, segments, manifest


def test_a_point_query_reads_the_segment_it_answers_from(wide, modules):
    sizes = [os.path.getsize(p) for p in wide.glob("seg_*.qz7")]
    assert len(sizes) == SEGMENTS
    r, segments, manifest = bytes_read(modules, wide, 23 * ROWS + 456)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["1", str(SEGMENTS - 1), "1"]
    # Today's whole-table hash read every segment on each query.
    assert segments < 3 * max(sizes), (segments, sum(sizes))
    # The manifest once (today: three times).
    assert manifest == os.path.getsize(wide / "_manifest.json")


def test_a_table_written_before_reads_little_after_its_next_write(wide, modules, tmp_path):
    """A manifest without the frames of its segments: its point queries hash the
    segments they skip, until the next writer records their frames."""
    table = tmp_path / "t"
    shutil.copytree(wide, table)
    m = json.loads((table / "_manifest.json").read_text())
    del m["zone_digests"]
    (table / "_manifest.json").write_text(json.dumps(m, indent=2))
    size = sum(os.path.getsize(p) for p in table.glob("seg_*.qz7"))
    r, before, _ = bytes_read(modules, table, 23 * ROWS + 456)
    assert r.returncode == 0 and r.stdout.split() == ["1", str(SEGMENTS - 1), "1"], r.stderr
    assert before >= size
    (tmp_path / "more.csv").write_text(f"{SEGMENTS * ROWS},{'0' * 64}\n")
    qz7_table.AppendableTable(str(table)).append_csv(str(tmp_path / "more.csv"))
    r, after, _ = bytes_read(modules, table, 23 * ROWS + 456)
    assert r.returncode == 0 and r.stdout.split() == ["1", str(SEGMENTS), "1"], r.stderr
    assert after < 3 * size / SEGMENTS


@pytest.mark.parametrize("swapped", [
    23,  # the segment the query reads its row from
    7,   # a segment its bounds rule out: its rows would go missing in silence
])
def test_a_swapped_segment_is_refused_by_a_point_query(wide, modules, tmp_path, swapped):
    table = tmp_path / "t"
    shutil.copytree(wide, table)
    # Another segment of the same table, of the same rows count and nearly its size, in
    # its place.
    shutil.copy(table / "seg_000020.qz7", table / f"seg_{swapped:06d}.qz7")
    r, _, _ = bytes_read(modules, table, 23 * ROWS + 456)
    assert r.returncode == 1
    assert r.stderr.strip().splitlines()[-1] == \
        f"RuntimeError: segment seg_{swapped:06d}.qz7 does not match its recorded digest -- refusing"
