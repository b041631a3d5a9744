"""A quoted field that closes in a later line of the same batch makes those lines one row,
as RFC 4180 and DuckDB's read_csv read the appended files: scans with and without
predicates, point reads, time travel, compaction, extracts and the command line's scan
answer what DuckDB reads. A quote still open where its batch ends leaves each line a row
(it never takes the lines after it), and segments a table wrote before it recorded
where that holds keep every line a row."""
import json
import os
import subprocess
import sys

import duckdb
import pytest

import long_row_tables as lrt
import qz7
import qz7_table


def rows(answer):
    return [tuple(r) for r in answer[0]]


def duckdb_rows(files, where="", select="*", dialect=""):
    """DuckDB's reading of the batch files, one after the other, every line data."""
    listed = "[" + ", ".join("'" + str(f).replace("'", "''") + "'" for f in files) + "]"
    return duckdb.sql(f"SELECT {select} FROM read_csv({listed}, header=false, all_varchar=true{dialect}) "
                      f"{where}").fetchall()


# An extract ends its records with CR LF and keeps the line feeds inside fields, which
# DuckDB's dialect sniffer does not settle on by itself.
EXTRACT_DIALECT = ", delim=',', quote='\"', escape='\"', new_line='\\r\\n'"


# A quoted field holding a line break, as spreadsheets write them.
SPREADSHEET_CSV = b'id,name,val\n1,"plain",10\n2,"two\nlines",20\n3,"x, y",30\n'


def test_a_quoted_line_break_is_one_row(new_table, batch, modules, private_tmp):
    path = batch(SPREADSHEET_CSV)
    t = new_table()
    t.append_csv(path)
    every = duckdb_rows([path])
    assert rows(t.scan()) == every and len(every) == 4
    assert rows(t.scan({2: ("=", "20")})) == duckdb_rows([path], "WHERE column2 = '20'") != []
    assert rows(t.scan({0: (2, 2)}, [1])) == duckdb_rows([path], "WHERE column0 = '2'", "column1")
    # The record counts its lines where a table counts lines.
    assert t.manifest["segments"][0]["rows"] == t.stats()["rows"] == 5
    r = subprocess.run([sys.executable, str(modules / "qz7-tool"), "qz7_table", t.dir, "scan", "0:2:2"],
                       env=dict(os.environ, TMPDIR=str(private_tmp)), capture_output=True, text=True)
    assert (r.returncode, r.stderr) == (0, "") and r.stdout.startswith("1 rows; ")


def record(i):
    """Record i of a CSV of 3,000 records: a line break in the first field of every
    seventh, in the third of every fifth, in the last of every thirteenth."""
    name = f'"first\nline {i}"' if i % 7 == 0 else f"n{i}"
    comment = f'"a, b\nc ""q"" {i % 40}"' if i % 5 == 1 else f"c{i % 50}"
    tag = f'"end\n{i % 3}"' if i % 13 == 3 else "t"
    return f"{name},{i},{comment},{tag}\n".encode()


# Batches cut between records: some begin with a record of several lines (700, 2100:
# its first field; 1433: its last field, so that its first line has every field).
CUTS = [0, 350, 700, 1433, 2100, 2600, 3000]


@pytest.fixture(scope="module")
def batch_files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("records")
    records = [record(i) for i in range(3000)]
    files = []
    for k, (a, b) in enumerate(zip(CUTS, CUTS[1:])):
        files.append(folder / f"b{k}.csv")
        files[-1].write_bytes(b"".join(records[a:b]))
    return files


def table_of(files, folder):
    t = qz7_table.AppendableTable(str(folder), 97)  # records cross row groups
    for f in files:
        t.append_csv(str(f))
    return t


@pytest.fixture(scope="module")
def appended(batch_files, tmp_path_factory):
    return table_of(batch_files, tmp_path_factory.mktemp("appended") / "t")


@pytest.fixture(scope="module")
def compacted(batch_files, tmp_path_factory):
    """The table with its first three segments merged, then all of them."""
    t = table_of(batch_files, tmp_path_factory.mktemp("compacted") / "t")
    t.compact(3)
    t.compact()
    return t


QUESTIONS = [
    (None, None, "", "*"),
    ({1: (1000, 1010)}, None, "WHERE CAST(column1 AS INTEGER) BETWEEN 1000 AND 1010", "*"),
    ({1: (1433, 1433)}, [3, 0], "WHERE column1 = '1433'", "column3, column0"),
    ({1: (700, 700)}, None, "WHERE column1 = '700'", "*"),
    ({2: ("=", 'a, b\nc "q" 6')}, [1], "WHERE column2 = 'a, b\nc \"q\" 6'", "column1"),
    ({0: ("=", "first\nline 2100")}, None, "WHERE column0 = 'first\nline 2100'", "*"),
    ({3: ("=", "end\n1")}, [1], "WHERE column3 = 'end\n1'", "column1"),
]


@pytest.mark.parametrize("which", ["appended", "compacted"])
@pytest.mark.parametrize("where, select, sql_where, sql_select", QUESTIONS)
def test_every_scan_answers_what_duckdb_reads(batch_files, request, which, where, select, sql_where, sql_select):
    t = request.getfixturevalue(which)
    want = duckdb_rows(batch_files, sql_where, sql_select)
    answer = t.scan(where, select)
    assert rows(answer) == want and answer[1]["matched"] == len(want) and want
    assert "not_searched" not in answer[1]
    if which == "appended":
        assert rows(t.scan_as_of(len(t.manifest["events"]) - 1, where, select)) == want
    else:
        assert len(t.manifest["segments"]) == 1


def test_counts_extracts_and_the_command_line_answer_what_duckdb_reads(batch_files, appended, compacted, modules,
                                                                       tmp_path, private_tmp):
    lines = sum(f.read_bytes().count(b"\n") for f in batch_files)
    assert appended.stats()["rows"] == compacted.stats()["rows"] == lines == 4260
    every = duckdb_rows(batch_files)
    for table in (appended, compacted):
        out = tmp_path / f"{os.path.basename(table.dir)}.qz7"
        summary = table.extract(str(out), {1: (0, 2999)})
        assert (summary["rows"], summary["matched"]) == (3000, 3000)
        qz7.decompress(str(out), str(tmp_path / "x.csv"), quiet=True)
        assert duckdb_rows([tmp_path / "x.csv"], dialect=EXTRACT_DIALECT) == every
        r = subprocess.run([sys.executable, str(modules / "qz7-tool"), "qz7_table", table.dir, "scan"],
                           env=dict(os.environ, TMPDIR=str(private_tmp)), capture_output=True, text=True)
        assert (r.returncode, r.stderr) == (0, "")
        count, stats = r.stdout.splitlines()[0].split(" rows; ")
        assert int(count) == len(every) and json.loads(stats)["matched"] == len(every)


# Batches whose last record is still open where the batch ends: its lines are rows each,
# read within their lines, and the next batch starts afresh.
@pytest.mark.parametrize("batches, want", [
    ([b'1,a\n2,"open\n3,b\n', b'4,"x\ny",5\n6,c\n'],
     [("1", "a"), ("2", '"open'), ("3", "b"), ("4", "x\ny", "5"), ("6", "c")]),
    # A batch cut inside a record: neither part takes the other's lines.
    ([b'1,"two\n', b'parts",2\n3,"x\ny"\n'], [("1", '"two'), ('parts"', "2"), ("3", "x\ny")]),
    # A stray quote after a record of several lines in its batch.
    ([b'1,"a\nb",2\n3,"stray,4\n5,c,6\n', b'7,"d\ne",8\n'],
     [("1", "a\nb", "2"), ("3", '"stray,4'), ("5", "c", "6"), ("7", "d\ne", "8")]),
    # A first line whose last field goes on, in two columns: every line of it has the
    # table's two fields.
    ([b'1,"a\n2,b"\n3,c\n'], [("1", "a\n2,b"), ("3", "c")]),
])
def test_a_quote_open_at_its_batch_end_leaves_each_line_a_row(new_table, batch, batches, want):
    t = new_table(row_group=2)
    for data in batches:
        t.append_csv(batch(data))
    assert rows(t.scan()) == want
    key = want[-1][0]
    assert rows(t.scan({0: (int(key), int(key))})) == [want[-1]]
    if len(batches) > 1:
        t.compact()
        assert rows(t.scan()) == want and rows(qz7_table.AppendableTable(t.dir).scan()) == want
        assert rows(t.scan({0: (int(key), int(key))})) == [want[-1]]


def test_segments_written_before_keep_every_line_a_row(new_table, batch):
    """A table written before the manifest named the segments whose records take several
    lines holds the same segment bytes without the member: those segments answer every
    line as a row, as they did, also once compacted with a segment written since."""
    t = new_table()
    t.append_csv(batch(b'1,"a\nb",2\n'))
    assert t.manifest.pop("joined_records") == {"seg_000000.qz7": []}
    t._save()
    t = qz7_table.AppendableTable(t.dir)
    t.append_csv(batch(b'3,"c\nd",4\n5,e,6\n'))
    want = [("1", '"a'), ('b"', "2"), ("3", "c\nd", "4"), ("5", "e", "6")]
    assert rows(t.scan()) == want
    t.compact()
    assert rows(t.scan()) == want and rows(qz7_table.AppendableTable(t.dir).scan()) == want


def stray_log(*stray):
    """An 80-line log `N,INFO,msg N` whose lines N in stray open a quote they never close
    (`N,ERROR,"unbalanced N`)."""
    return b"".join((b'%d,ERROR,"unbalanced %d\n' if n in stray else b"%d,INFO,msg %d\n") % (n, n)
                    for n in range(1, 81))


def table_tool(modules, private_tmp, *args):
    r = subprocess.run([sys.executable, str(modules / "qz7-tool"), "qz7_table", *args],
                       env=dict(os.environ, TMPDIR=str(private_tmp)), capture_output=True, text=True)
    assert (r.returncode, r.stderr) == (0, "")
    return r.stdout


def test_stray_quotes_never_take_the_lines_after_them(batch, modules, tmp_path, private_tmp):
    """Two batches of the log, one with two stray quotes and one with four, appended by the
    command line: every line is a row, as DuckDB's read_csv reads the files, in every
    scan, point read, time travel, extract and compaction."""
    paths = [batch(stray_log(20, 30), "two.csv"), batch(stray_log(20, 30, 45, 61), "four.csv")]
    folder = str(tmp_path / "t")
    for path in paths:
        table_tool(modules, private_tmp, folder, "append", path)
    every = duckdb_rows(paths)
    assert len(every) == 160 and every[29] == ("30", "ERROR", '"unbalanced 30')

    def answers_as_duckdb(t):
        assert rows(t.scan()) == every
        point = duckdb_rows(paths, "WHERE column0 = '25'")
        assert rows(t.scan({0: ("=", "25")})) == point and len(point) == 2
        assert rows(t.scan({0: (29, 31)}, [2])) == duckdb_rows(paths, "WHERE column0 IN ('29', '30', '31')",
                                                               "column2")
        assert table_tool(modules, private_tmp, t.dir, "scan", "0:45:45").startswith("2 rows; ")
        out = tmp_path / "x.qz7"
        assert t.extract(str(out))["rows"] == 160
        qz7.decompress(str(out), str(tmp_path / "x.csv"), quiet=True)
        assert duckdb_rows([tmp_path / "x.csv"], dialect=EXTRACT_DIALECT) == every
        for f in (out, tmp_path / "x.csv"):
            f.unlink()

    t = qz7_table.AppendableTable(folder)
    assert "joined_records" not in t.manifest
    answers_as_duckdb(t)
    assert rows(t.scan_as_of(0, {0: ("=", "25")})) == [("25", "INFO", "msg 25")]
    t.compact()
    assert len(t.manifest["segments"]) == 1
    answers_as_duckdb(t)
    answers_as_duckdb(qz7_table.AppendableTable(folder))


def test_a_segment_recorded_with_records_its_quotes_do_not_make_reads_every_line_a_row(new_table, batch):
    """Tables used to name a batch with stray quotes among those holding records of several
    lines (its lines 20 to 30 read as one): the lines of such a segment are read again by
    the rule, every one a row, also once compacted with a batch that holds such a record."""
    path = batch(stray_log(20, 30))
    t = new_table()
    t.append_csv(path)
    t.manifest["joined_records"] = {"seg_000000.qz7": []}
    t._save()
    t = qz7_table.AppendableTable(t.dir)
    t.append_csv(batch(b'81,WARN,"disk full\nretrying"\n82,INFO,msg 82\n'))
    want = duckdb_rows([path]) + [("81", "WARN", "disk full\nretrying"), ("82", "INFO", "msg 82")]
    assert len(want) == 82
    for table in (t, "compacted"):
        if table == "compacted":
            t.compact()
            table = qz7_table.AppendableTable(t.dir)
        assert rows(table.scan()) == want
        assert rows(table.scan({0: ("=", "25")})) == [("25", "INFO", "msg 25")]
        assert rows(table.scan({0: (81, 81)})) == [want[80]]


# A quote that ends its field before other text is no end of a field: the record it was
# in is none (its lines are rows each) and the line is read afresh.
@pytest.mark.parametrize("data, want", [
    # The quote that opens a record of several lines breaks the stray one before it.
    (b'1,"stray\n2,"two\nlines",3\n4,e\n', [("1", '"stray'), ("2", "two\nlines", "3"), ("4", "e")]),
    # A field closed before other text in the line that would close the record.
    (b'1,"a\nb"x,2\n3,c\n', [("1", '"a'), ('b"x', "2"), ("3", "c")]),
    # Lines that close the quote of the one before and open one of their own.
    (b'1,"a\nb","c\nd"e\n5,f\n', [("1", '"a'), ('b"', '"c'), ('d"e',), ("5", "f")]),
    # A quote before a CR LF line end closes its field.
    (b'1,"a\r\nb"\r\n2,c\r\n', [("1", "a\r\nb"), ("2", "c")]),
])
def test_a_quote_before_other_text_breaks_the_record_it_would_close(new_table, batch, data, want):
    t = new_table(row_group=2)
    t.append_csv(batch(data))
    t.append_csv(batch(b"9,z\n"))
    want = want + [("9", "z")]
    assert rows(t.scan()) == want
    t.compact()
    assert rows(t.scan()) == want and rows(t.scan({0: (9, 9)})) == [("9", "z")]


def ticket_batch(first, count, every=0):
    """Tickets first .. first + count - 1 as `id,status,amount,"body"` lines; with every,
    one ticket in every holds a pasted log of 30 to 70 KB over several hundred lines."""
    return b"".join(b"%d,%s,%d.%02d,%s\n" % (i, lrt.STATUSES[i % 4], i % 2000, i % 100,
                                              lrt.ticket_body(i, 30000 + i * 7919 % 40000 if lrt.is_long(i, every)
                                                              else 0, "spanning"))
                    for i in range(first, first + count))


def test_a_batch_of_long_bodies_spanning_lines_compacts_with_a_batch_of_short_rows(batch, modules, tmp_path,
                                                                                    private_tmp):
    """One ticket in a hundred of the first batch carries a long body over many lines
    (more lines than all its other records): compaction reads each batch as its append
    did, and every row and cell stays as DuckDB reads the batches, in one segment."""
    paths = [batch(ticket_batch(0, 1500, 100), "long.csv"), batch(ticket_batch(1500, 800), "short.csv")]
    folder = str(tmp_path / "t")
    for path in paths:
        table_tool(modules, private_tmp, folder, "append", path)
    every = duckdb_rows(paths)
    assert len(every) == 2300 and sum(len(r[3]) > 30000 for r in every) == 15
    table_tool(modules, private_tmp, folder, "compact")
    t = qz7_table.AppendableTable(folder)
    assert len(t.manifest["segments"]) == 1
    assert rows(t.scan()) == every
    assert rows(t.scan({0: (150, 150)})) == duckdb_rows(paths, "WHERE column0 = '150'") != []
    assert rows(t.scan({1: ("=", "pending")}, [0, 3])) == duckdb_rows(paths, "WHERE column1 = 'pending'",
                                                                    "column0, column3")
