"""Real data: a corpus table, header removed, appended in batches, scanned, travelled
and compacted."""
import os

import qz7


def test_sp500_batches_through_compaction(corpus, new_table, batch, tmp_path):
    lines = (corpus / "csv" / "sp500-2000.csv").read_bytes().splitlines(keepends=True)[1:]
    parts = [b"".join(lines[i:i + 1000]) for i in range(0, len(lines), 1000)]
    t = new_table()
    for part in parts:
        t.append_csv(batch(part))
    assert t.stats()["rows"] == len(lines) and len(parts) == 6

    cells = [line.decode().rstrip("\n").split(",") for line in lines]
    want = [tuple(c) for c in cells if 1400 <= float(c[4]) <= 1410]
    rows, st = t.scan({4: (1400, 1410)})
    assert [tuple(r) for r in rows] == want and st["matched"] == len(want) > 0
    assert st["segments_skipped"] > 0  # the years whose closes never came near

    rec = t.compact(3)
    assert rec["rows"] == 3000 and t.verify_immutable() and t.verify_chain()
    qz7.decompress(t.segment_paths()[0], str(tmp_path / "merged.csv"))
    assert (tmp_path / "merged.csv").read_bytes() == b"".join(parts[:3])
    rows, _ = t.scan()
    assert [tuple(r) for r in rows] == [tuple(c) for c in cells]
    # After the compaction the states before it need the deleted files; the current one does not.
    assert [os.path.basename(p) for p in t.segments_as_of(6)] == [f"seg_00000{i}.qz7" for i in (3, 4, 5, 6)]
    assert sorted(tuple(r) for r in t.scan_as_of(6, {4: (1400, 1410)})[0]) == sorted(want)


def test_a_log_whose_lines_have_other_numbers_of_fields(corpus, new_table, batch):
    """A real log, a few of whose lines hold a comma: appended in batches, every line is
    answered, the lines with a comma with the fields they have."""
    data = (corpus / "logs" / "Linux_2k.log").read_bytes()
    assert b'"' not in data  # its fields are its text cut at the commas
    lines = data.splitlines(keepends=True)
    t = new_table()
    for i in range(0, len(lines), 700):
        t.append_csv(batch(b"".join(lines[i:i + 700])))
    want = [tuple(line.decode("latin-1").rstrip("\n").split(",")) for line in lines]
    assert 10 < sum(len(w) > 1 for w in want) < len(want) / 10
    rows, stats = t.scan()
    assert [tuple(r) for r in rows] == want and "not_searched" not in stats
    # Only the lines with a comma have a second field.
    rows, _ = t.scan({1: ("=", "  (anonymous)")}, [0])
    assert [tuple(r) for r in rows] == [w[:1] for w in want if w[1:] == ("  (anonymous)",)] and len(rows) >= 2
    t.compact()
    assert [tuple(r) for r in t.scan()[0]] == want
