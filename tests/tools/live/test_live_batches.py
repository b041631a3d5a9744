"""Sealing rules, progress and summary texts, segments that hold the input's bytes, and
every line a row of the table."""
import time

import duckdb
import pytest

import qz7_table
from live_helpers import progress, stored, summary


def lines(n):
    return b"".join(b"%d,%d\n" % (i, i * 7) for i in range(n))


@pytest.mark.parametrize("n, batch_lines, rows", [
    (4, 4, [4]),            # sealed by its last line; the final seal finds nothing
    (5, 4, [4, 1]),         # the rest sealed at the end of the input
    (3, 0, [1, 1, 1]),      # 0 or less: every line its own segment
    (2, -5, [1, 1]),
])
def test_count_rule(live, tmp_path, n, batch_lines, rows):
    data = lines(n)
    r = live(data, "t", "--batch-lines", str(batch_lines))
    assert r.returncode == 0, r.stderr
    assert stored(tmp_path / "t") == (rows, data)

    found, rest = progress(r.stdout)
    assert rest == summary(n, len(rows))
    sizes = [p.stat().st_size for p in sorted((tmp_path / "t").glob("seg_*.qz7"))]
    cum_rows = cum_in = cum_out = 0
    for seg_id, (got, count, size) in enumerate(zip(found, rows, sizes)):
        cum_rows, cum_out = cum_rows + count, cum_out + size
        cum_in = len(b"".join(data.splitlines(keepends=True)[:cum_rows]))
        assert got == (seg_id, cum_rows, cum_in, cum_out, f"{cum_in / cum_out:.1f}")
    assert len(found) == len(rows)


def test_bytes_are_stored_as_they_came(live, tmp_path):
    # CR LF, NUL, invalid UTF-8, two-byte and three-byte UTF-8, a last line without LF.
    data = b"a,1\r\n\x00,2\n\xff\xfe,3\n\xc3\xa9,4\n\xe2\x82\xac,5\n\r\nlast,7"
    r = live(data, "t", "--batch-lines", "3")
    assert r.returncode == 0, r.stderr
    assert stored(tmp_path / "t") == ([3, 3, 1], data)
    found, rest = progress(r.stdout)
    assert [f[2] for f in found][-1] == len(data)  # bytes counted, not characters
    assert rest == summary(7, 3)


def test_empty_input_makes_no_segment(live, tmp_path):
    r = live(b"", "t")
    assert (r.returncode, r.stdout, r.stderr) == (0, summary(0, 0), b"")
    assert stored(tmp_path / "t") == ([], b"")

    live(b"x\n", "t")
    r = live(b"", "t")  # the summary counts the segments of earlier runs
    assert r.stdout == summary(0, 1)


def test_corpus_log_in_batches_round_trips(live, tmp_path, corpus):
    data = (corpus / "logs" / "Apache_2k.log").read_bytes()
    r = live(data, "t", "--batch-lines", "700")
    assert r.returncode == 0, r.stderr
    assert stored(tmp_path / "t") == ([700, 700, 600], data)


def test_row_group_option_builds_every_segment_with_it(live, tmp_path):
    import qz7reader

    r = live(lines(7), "t", "--row-group", "3")
    assert r.returncode == 0, r.stderr
    schema = qz7reader.QZ7Reader(str(tmp_path / "t" / "seg_000000.qz7")).schema
    assert (schema["rows"], schema["row_group"], schema["row_groups"]) == (7, 3, 3)


def test_each_line_is_handed_over_when_its_line_feed_arrives(live_process, tmp_path):
    p = live_process("t", "--batch-lines", "1")
    try:
        p.stdin.write(b"x,1\n")
        p.stdin.flush()
        # Sealed while the stream is still open: nothing waits for more input.
        assert progress(p.stdout.readline())[0][0][:3] == (0, 1, 4)
        p.stdin.write(b"y,2")
        p.stdin.close()
        assert p.wait(60) == 0
    finally:
        p.kill()
    assert stored(tmp_path / "t") == ([1, 1], b"x,1\ny,2")


def test_time_rule_seals_on_the_first_line_after_a_silence(live_process, tmp_path):
    p = live_process("t", "--batch-secs", "0.6")
    try:
        p.stdin.write(b"a,1\nb,2\n")
        p.stdin.flush()
        # The silence counts from when the lines were read (a loaded machine may start
        # the program later than they were written): they stand in the open batch then.
        deadline = time.monotonic() + 120
        while not any(f.read_bytes() == b"a,1\nb,2\n" for f in (tmp_path / "t").glob(".qz7batch.*.batch")):
            assert time.monotonic() < deadline, "the lines never reached the open batch"
            time.sleep(0.05)
        time.sleep(1.0)  # nothing is sealed during the silence
        assert not list((tmp_path / "t").glob("seg_*"))
        p.stdin.write(b"c,3\n")
        p.stdin.flush()
        assert progress(p.stdout.readline())[0][0][:2] == (0, 3)
        p.stdin.close()
        assert p.wait(60) == 0
        assert p.stdout.read() == summary(3, 1)
    finally:
        p.kill()
    assert stored(tmp_path / "t") == ([3], b"a,1\nb,2\nc,3\n")


def log_lines(n):
    """Log lines of one to three commas, as real logs have them: each batch's most common
    count makes its columns, the other lines are stored verbatim."""
    shapes = [b"%d INFO block %d, replica %d", b"%d WARN retry %d, node %d, rack", b"%d INFO a, b, c, %d %d",
              b"%d INFO sent %d, ok %d"]
    return b"".join(shapes[(i * 7) % 4 if i % 3 else 0] % (i, i, i) + b"\n" for i in range(n))


def every_line_a_row(table_dir, data):
    """The table's rows are the lines of data, in their order, each with the fields it
    has (data holds no double quote: a line's fields are its text cut at the commas)."""
    assert b'"' not in data
    t = qz7_table.AppendableTable(str(table_dir))
    rows, stats = t.scan()
    lines = data.decode("latin-1").splitlines()
    assert [tuple(r) for r in rows] == [tuple(line.split(",")) for line in lines]
    assert t.stats()["rows"] == len(lines) and "not_searched" not in stats


@pytest.mark.parametrize("data, batch_lines", [
    (b"alice,login\nbob,logout\n", 50000),  # a first line of names is a row like the others
    (b"city,state\nAustin,TX\n", 1),
    (b"1,a\n2,b\n40\n3,c,d\n", 50000),  # lines of fewer and more fields than the first
    (log_lines(400), 70),
], ids=["names", "one-line-batches", "short-and-long", "log"])
def test_every_line_read_is_a_row(live, tmp_path, data, batch_lines):
    r = live(data, "t", "--batch-lines", str(batch_lines))
    assert r.returncode == 0, r.stderr
    every_line_a_row(tmp_path / "t", data)


def test_every_line_of_a_real_log_is_a_row(live, tmp_path, corpus):
    data = (corpus / "logs" / "Linux_2k.log").read_bytes()
    r = live(data, "t", "--batch-lines", "500")
    assert r.returncode == 0, r.stderr
    assert progress(r.stdout)[1] == summary(len(data.splitlines()), 4)
    every_line_a_row(tmp_path / "t", data)



def test_a_seal_never_cuts_a_record_of_several_lines(live, tmp_path):
    """3,000 CSV records, every third with a quoted field of two to four lines, sealed
    every 500 lines: each batch ends where a record ends, and the table answers what
    DuckDB's read_csv reads of the input."""
    def record(i):
        text = "\n".join(f"part {k}, of {i}" for k in range(2 + i // 3 % 3)) if i % 3 == 0 else f"one line {i}"
        return f'{i},"{text}",{i * 7}\n'.encode()

    data = b"".join(record(i) for i in range(3000))
    (tmp_path / "in.csv").write_bytes(data)
    r = live(data, "t", "--batch-lines", "500")
    assert r.returncode == 0, r.stderr
    rows_per_batch, stored_bytes = stored(tmp_path / "t")
    assert stored_bytes == data and sum(rows_per_batch) == data.count(b"\n") and len(rows_per_batch) > 5
    # Seals that fell due inside a record waited for its last line.
    assert any(lines != 500 for lines in rows_per_batch[:-1])
    want = duckdb.sql(f"SELECT * FROM read_csv('{tmp_path / 'in.csv'}', header=false, all_varchar=true)").fetchall()
    t = qz7_table.AppendableTable(str(tmp_path / "t"))
    assert [tuple(row) for row in t.scan()[0]] == want and len(want) == 3000
    assert [tuple(row) for row in t.scan({0: (1500, 1503)})[0]] == want[1500:1504]


def test_a_stray_quote_leaves_every_line_a_row(live, tmp_path):
    """A log whose record 10 quotes a message of two lines and whose record 20 opens a
    quote it never closes, sealed every 25 lines: record 10 is one row; record 20 and
    every line after it are a row each, read within their lines. The seal that falls
    due inside the open quote waits 25 lines for it to close, then ends the batch."""
    def line(i):
        if i == 10:
            return b'10,WARN,"disk full\nretrying"\n', ("10", "WARN", "disk full\nretrying")
        if i == 20:
            return b'20,ERROR,"unbalanced\n', ("20", "ERROR", '"unbalanced')
        return b"%d,INFO,msg %d\n" % (i, i), (str(i), "INFO", f"msg {i}")

    data = b"".join(line(i)[0] for i in range(80))
    r = live(data, "t", "--batch-lines", "25")
    assert r.returncode == 0, r.stderr
    assert stored(tmp_path / "t") == ([50, 25, 6], data)
    t = qz7_table.AppendableTable(str(tmp_path / "t"))
    rows, stats = t.scan()
    assert [tuple(r) for r in rows] == [line(i)[1] for i in range(80)] and stats["matched"] == 80
    assert [tuple(r) for r in t.scan({0: (20, 24)})[0]] == [line(i)[1] for i in range(20, 25)]


@pytest.mark.parametrize("stray, batches", [
    # Line 30 breaks the record line 20 opened and opens one of its own: the seal due at
    # line 25 waits its 25 lines, and ends the batch at line 50.
    ((20, 30), [50, 25, 5]),
    ((20, 30, 45, 61), [50, 30]),
])
def test_stray_quotes_never_take_the_lines_after_them(live, tmp_path, stray, batches):
    """An 80-line log `N,INFO,msg N` whose lines in stray open a quote they never close,
    sealed every 25 lines: every line is a row, as DuckDB's read_csv reads the input,
    also once the table is compacted."""
    data = b"".join((b'%d,ERROR,"unbalanced %d\n' if n in stray else b"%d,INFO,msg %d\n") % (n, n)
                    for n in range(1, 81))
    (tmp_path / "in.csv").write_bytes(data)
    r = live(data, "t", "--batch-lines", "25")
    assert r.returncode == 0, r.stderr
    assert stored(tmp_path / "t") == (batches, data)
    want = duckdb.sql(f"SELECT * FROM read_csv('{tmp_path / 'in.csv'}', header=false, all_varchar=true)").fetchall()
    assert len(want) == 80 and want[19] == ("20", "ERROR", '"unbalanced 20')
    t = qz7_table.AppendableTable(str(tmp_path / "t"))
    for _ in range(2):
        assert [tuple(row) for row in t.scan()[0]] == want
        assert [tuple(row) for row in t.scan({0: ("=", "25")})[0]] == [want[24]]
        t.compact()
