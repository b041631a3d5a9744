"""main, cli and the program entry: printed rows, the overflow line, the statistics
line, usage and exit statuses."""
import os
import subprocess
import sys

import duckdb
import pytest

import qz7_sql


@pytest.fixture
def counted(archive):
    """A table of 1,234 rows: n, n * 10, in row groups of 100."""
    return archive(b"".join(b"%d,%d\n" % (i, i * 10) for i in range(1234)), row_group=100)


def test_the_usage_text_is_the_module_description():
    lines = qz7_sql.__doc__.split("\n")
    assert qz7_sql.__doc__.startswith("\n") and qz7_sql.__doc__.endswith("\n") and len(lines) == 18
    assert lines[1] == "A small SQL-ish front-end over queryable QZ-7 files. Compiles a constrained"
    assert lines[7] == "    SELECT * | col[, col...]"
    assert lines[10] == "            | col (>= | <= | > | <) v          (numeric)"
    assert lines[11] == "            | col = v                          (numeric or 'string')"
    assert lines[13:15] == ["`col` is a field/column name or index. Strict >/< exclude the bound on every",
                            "column type. Run:"]
    assert lines[16] == ('    qz7 sql trades.qz7 "SELECT aggId, price WHERE ts BETWEEN 1704067200000 AND '
                         '1704067201000 AND price >= 42000"')


@pytest.mark.parametrize("argv", [[], ["qz7_sql"], ["qz7_sql", "missing.qz7"]])
def test_too_few_arguments_print_the_usage_and_return_2(tmp_path, monkeypatch, capsys, argv):
    monkeypatch.chdir(tmp_path)
    assert qz7_sql.main(argv) == 2
    assert capsys.readouterr() == (qz7_sql.__doc__ + "\n", "")


@pytest.mark.parametrize("hi, printed", [(-1, 0), (49, 50), (50, 51), (10**6, 1234)])
def test_at_most_fifty_rows_are_printed_then_the_total(counted, capsys, hi, printed):
    assert qz7_sql.main(["qz7_sql", counted, f"SELECT 1, 0 WHERE 0 <= {hi}", "ignored"]) == 0
    out, err = capsys.readouterr()
    shown = min(printed, 50)
    # Standard output holds the rows alone; the total goes beside the statistics.
    assert out.splitlines() == [f"{i * 10},{i}" for i in range(shown)]
    assert err.splitlines()[:-1] == ([f"... ({printed:,} rows total; showing 50)"] if printed > 50 else [])


def test_the_statistics_line_reports_the_scan(counted, capsys):
    statement = "SELECT 0 WHERE 0 BETWEEN 250 AND 420"
    (_, stats), reader = qz7_sql.run_sql(counted, statement)
    reader.close()
    assert qz7_sql.main(["qz7_sql", counted, statement]) == 0
    ratio = stats["file_size"] / stats["file_bytes_read"]
    assert capsys.readouterr().err == (
        "... (171 rows total; showing 50)\n"
        f"# matched 171 | groups 3/13 | read {stats['file_bytes_read']:,}/{stats['file_size']:,} B "
        f"({ratio:.0f}x less I/O)\n")


def scaled_reader(size, read, rows):
    """A seek reader whose scan reports the given figures and rows."""

    class Answer(list):
        """Lists of rows and their stats, as the reader's _scan_batches gives them."""
        stats = None

    class Scaled(qz7_sql.RangeReader):
        def _scan_batches(self, where=None, select=None, records=False):
            _, stats = super().scan(where=where, select=select)
            stats.update(file_size=size, file_bytes_read=read, matched=1204, groups_scanned=3, total_groups=40)
            answer = Answer([rows] if rows else [])
            answer.stats = stats
            return answer

    return Scaled


@pytest.mark.parametrize("size, read, ratio", [
    (1048576, 123456, "8"), (10, 4, "2"), (7, 2, "4"), (500, 0, "500"), (0, 0, "0")])
def test_the_io_ratio_has_no_decimals_and_ties_go_to_even(counted, monkeypatch, capsys, size, read, ratio):
    monkeypatch.setattr(qz7_sql, "RangeReader", scaled_reader(size, read, []))
    assert qz7_sql.main(["qz7_sql", counted, "SELECT *"]) == 0
    assert capsys.readouterr().err == \
        f"# matched 1,204 | groups 3/40 | read {read:,}/{size:,} B ({ratio}x less I/O)\n"


def test_cells_print_as_utf8_text_in_csv_fields(counted, monkeypatch, capsys):
    rows = [("a,b", None, "Z\u00c3\u00bcrich"), ("bad \xff\xfe", "line\nbreak"), ()]
    monkeypatch.setattr(qz7_sql, "RangeReader", scaled_reader(1, 1, rows))
    qz7_sql.main(["qz7_sql", counted, "SELECT *"])
    assert capsys.readouterr().out == '"a,b",,Z\u00fcrich\nbad \ufffd\ufffd,"line\nbreak"\n\n'


# Cells a CSV reader splits or misreads unless quoted, among cells that need nothing.
AWKWARD = (b'id,s,t,n\n1,"a,b,c",plain,87\n2,"say ""hi""","x"",""y",5\n3,",","""",7\n'
           + b"".join(b'%d,"k,%d",w%d,%d\n' % (i, i, i, i) for i in range(4, 64)))


@pytest.mark.parametrize("statement", ["SELECT *", "SELECT s, n WHERE id <= 3", "SELECT t, id WHERE n = 87",
                                       "SELECT n, s WHERE id > 2"])
def test_rows_print_as_csv_that_duckdb_reads_back_as_the_table(modules, archive, tmp_path, statement):
    path = archive(AWKWARD)
    (tmp_path / "t.csv").write_bytes(AWKWARD)
    done = subprocess.run([sys.executable, str(modules / "qz7"), "sql", path, statement], capture_output=True)
    assert done.returncode == 0, done.stderr
    (tmp_path / "out.csv").write_bytes(done.stdout)
    got = duckdb.sql(f"SELECT * FROM read_csv('{tmp_path / 'out.csv'}', header=false, all_varchar=true)").fetchall()
    query = statement.replace("SELECT *", "SELECT id, s, t, n").replace(" WHERE", " FROM {t} WHERE")
    if " FROM " not in query:
        query += " FROM {t}"
    want = [tuple(None if v is None else str(v) for v in row)
            for row in duckdb.sql(query.format(t=f"read_csv('{tmp_path / 't.csv'}')")).fetchall()]
    assert got == want[:50]
    # The total of a longer answer stays off the rows.
    assert (b"rows total" in done.stderr) == (len(want) > 50)


@pytest.mark.parametrize("statement", ["SELECT * WHERE s = 'a,b,c'", "SELECT n, s, t WHERE id >= 1",
                                       "SELECT id, s, t, n"])
def test_a_statement_by_names_reads_the_file_once(modules, archive, statement):
    """The names of the table's columns are read once, the reader's own: a statement that
    needs every block says it read the file once."""
    path = archive(AWKWARD)
    done = subprocess.run([sys.executable, str(modules / "qz7"), "sql", path, statement], capture_output=True,
                          text=True)
    assert done.returncode == 0, done.stderr
    size = os.path.getsize(path)
    assert f" | read {size:,}/{size:,} B (1x less I/O)" in done.stderr


def test_the_reader_is_closed_when_main_returns(counted, tracked, capsys):
    qz7_sql.main(["qz7_sql", counted, "SELECT 0 WHERE 0 = 7"])
    assert capsys.readouterr().out == "7\n"
    assert tracked[0]._f.closed


@pytest.mark.parametrize("statement, error_line", [("SELECT * WHERE 0 != 1", "error: unsupported operator '!='"),
                                                   ("SELECT * WHERE c7 = 1", "error: unknown column/field 'c7'; "
                                                                              "available: use integer indices"),
                                                   ("SELECT 9", "error: qcolumnar: projection column 9 is "
                                                                "outside 0..1 (the table has 2 columns)")])
def test_errors_end_in_one_line_before_anything_is_printed(counted, capsys, statement, error_line):
    with pytest.raises(SystemExit) as e:
        qz7_sql.main(["qz7_sql", counted, statement])
    assert (e.value.code, *capsys.readouterr()) == (1, "", error_line + "\n")


@pytest.mark.parametrize("statement, error_line", [
    ("select * where ts >= '2024-02-30T16:42:00'",
     "error: '2024-02-30T16:42:00' is not a value of the TIMESTAMP column 'ts' (write a date YYYY-MM-DD, optionally "
     "followed by a time HH:MM[:SS[.ffffff]] and a zone offset such as Z or +02:00)"),
    ("select * where n BETWEEN 1 AND 'two'", "error: 'two' is not a value of the BIGINT column 'n'"),
])
def test_a_range_with_a_text_that_is_no_value_of_its_column_names_why(modules, archive, statement, error_line):
    stamps = archive(b"ts,n\n2024-01-02T16:41:00,1\n2024-01-02T16:42:00,2\n")
    done = subprocess.run([sys.executable, str(modules / "qz7"), "sql", stamps, statement], capture_output=True,
                          text=True)
    assert (done.returncode, done.stdout, done.stderr) == (2, "", error_line + "\n")


def test_cli_and_main_without_argv_read_the_process_arguments(counted, monkeypatch, capsys):
    monkeypatch.setattr(sys, "argv", ["qz7_sql", counted, "SELECT 1 WHERE 0 = 3"])
    assert qz7_sql.cli() == 0 and capsys.readouterr().out == "30\n"
    assert qz7_sql.main() == 0 and capsys.readouterr().out == "30\n"
    monkeypatch.setattr(sys, "argv", ["qz7_sql"])
    assert qz7_sql.cli() == 2


def test_the_program_entry_exits_with_mains_status(modules, counted):
    def tool(*args):
        return subprocess.run([sys.executable, str(modules / "qz7-tool"), "qz7_sql", *args],
                              capture_output=True, text=True)

    done = tool(counted, "SELECT 0, 1 WHERE 0 BETWEEN 1 AND 2")
    assert (done.returncode, done.stdout) == (0, "1,10\n2,20\n")
    assert done.stderr.startswith("# matched 2 | groups 1/13 | read ")
    done = tool(counted)
    assert (done.returncode, done.stdout) == (2, qz7_sql.__doc__ + "\n")
    done = tool(counted, "SELECT * WHERE nope > 1")
    assert (done.returncode, done.stdout, done.stderr) == (
        1, "", "error: unknown column/field 'nope'; available: use integer indices\n")
