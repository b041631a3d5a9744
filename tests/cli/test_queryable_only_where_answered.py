"""Asked for a queryable archive, a file is taken as a table only where its records read
as rows of one table: a file whose records do not keeps the archive plain auto makes,
with the note that it cannot be queried, and no archive says it is queryable while its
queries are refused. A table's first line is its column names only where it reads as a
header, as DuckDB's read_csv decides."""
import hashlib
import re

import duckdb
import pytest

import qz7
import qz7reader
from command_line_status import run

MESSAGES = [b"started, 3 tasks", b"stopped", b"queue a, b, c drained", b"ok"]
PROSE = (b"It was a bright cold day in April, and the clocks were striking thirteen. Nobody\n"
         b"answered; the hallway smelt of boiled cabbage and old rag mats.\n"
         b"At one end of it a coloured poster, too large for indoor display, had been\n"
         b"tacked to the wall.\n\n")
SOURCE = (b"#include <stdio.h>\n\nstatic int add(int a, int b) { return a + b; }\n\n"
          b"int main(int argc, char **argv) {\n  (void)argv;\n  printf(\"%d, %d\\n\", argc, add(1, 2));\n"
          b"  for (int i = 0; i < 3; ++i) puts(\"x\");\n  return 0;\n}\n")
FEATURES = b"".join(b'{"type":"Feature","properties":{"id":%d,"name":"p%d"},"geometry":{"type":"Point",'
                    b'"coordinates":[%d.5,%d.25]}}%s\n' % (i, i, i % 90, i % 45, b"," if i < 399 else b"")
                    for i in range(400))

# Files whose records are not rows of one table, each as users meet them.
NOT_TABLES = {
    "java_log": b"".join(b"2024-05-02 09:14:%02d,%03d INFO [main] org.example.App: %s\n"
                         % (i % 60, i * 7 % 1000, MESSAGES[i % 4]) for i in range(2000)),
    "ragged_rows": b"id,name,value\n" + b"".join(
        (b"%d,n%d,%d,extra\n" if i % 47 == 3 else b"%d,n%d,%d\n") % (i, i % 13, i * 7) for i in range(3000)),
    "line_before_header": b"# exported 2026-03-01 by report-tool\nid,name,value\n" + b"".join(
        b"%d,n%d,%d\n" % (i, i % 5, i * 3) for i in range(30)),
    "unquoted_delimiter": b"id,city,pop\n" + b"".join(
        (b"%d,Paris, France,%d\n" if i % 10 == 0 else b"%d,Lyon,%d\n") % (i, i * 11) for i in range(500)),
    "time_message_log": b"time,message\n" + b"".join(
        b"2026-03-01T10:%02d:%02d,%s\n" % (i // 60 % 60, i % 60, MESSAGES[i % 4]) for i in range(600)),
    "markdown_table": b"# Results\n\nThe runs, in order:\n\n| run | ms |\n|-----|----|\n" + b"".join(
        b"| r%d | %d |\n" % (i, i * 3) for i in range(20)) + b"\nAll ran; none failed.\n",
    "geojson_feature_per_line": b'{"type":"FeatureCollection","features":[\n' + FEATURES + b"]}\n",
    "source_code": SOURCE * 20,
    "prose": PROSE * 30,
}


def compress(*args):
    assert run("compress", "auto", *args, "--preset", "0") == 0


def info(path, capsys):
    capsys.readouterr()
    assert run("info", str(path)) == 0
    return capsys.readouterr().out


# Corpus files whose records are not rows of one table: arrays of JSON values on lines
# (whose strings escape quotes as JSON does), a JSON document of a feature a line, and a
# system log whose messages hold semicolons.
CORPUS_NOT_TABLES = ["json/amazon_cellphones.ndjson", "json/earthquakes.json", "logs/Linux_2k.log"]


@pytest.mark.parametrize("source", [*NOT_TABLES.values(), *CORPUS_NOT_TABLES],
                         ids=[*NOT_TABLES.keys(), *CORPUS_NOT_TABLES])
def test_a_file_whose_records_are_not_rows_keeps_the_plain_archive_with_the_note(corpus, tmp_path, monkeypatch,
                                                                                capsys, source):
    monkeypatch.chdir(tmp_path)
    data = (corpus / source).read_bytes() if isinstance(source, str) else source
    (tmp_path / "f.txt").write_bytes(data)
    compress("f.txt", "plain.qz7")
    plain = capsys.readouterr().out.splitlines()[0]
    compress("f.txt", "q.qz7", "--optimize", "query")
    out, err = capsys.readouterr()
    codec = out.splitlines()[0].removeprefix("[auto] selected codec: ").split()[0]
    assert plain.startswith(f"[auto] selected codec: {codec} ") and codec not in ("qcolumnar", "qjson"), out
    assert err.startswith(f"note: --optimize query chose {codec} for f.txt, which qz7 sql and qz7 query cannot read")
    assert (tmp_path / "q.qz7").stat().st_size <= (tmp_path / "plain.qz7").stat().st_size
    assert "queryable   : yes" not in info(tmp_path / "q.qz7", capsys)
    assert run("decompress", "q.qz7", "back") == 0
    assert (tmp_path / "back").read_bytes() == data


GOOD_ROWS = b"id,name,value\n" + b"".join(b"%d,n%d,%d\n" % (i, i % 13, i * 7) for i in range(600))
# Records that are no rows only past the records the rule reads.
LATE = {
    "csv": (GOOD_ROWS + b"600,n1,2,extra\n601,n2\n", "qcolumnar", 2),
    "ndjson": (b"".join(b'{"id":%d,"v":"x%d"}\n' % (i, i % 7) for i in range(600)) + b'{"id":600,"v":\n',
               "qjson", 1),
}


@pytest.mark.parametrize("data,codec,unread", LATE.values(), ids=LATE.keys())
def test_records_that_are_not_rows_past_the_sample_are_noted_and_no_archive_claims_queryable(
        tmp_path, monkeypatch, capsys, data, codec, unread):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "f.txt").write_bytes(data)
    compress("f.txt", "q.qz7", "--optimize", "query")
    out, err = capsys.readouterr()
    assert out.startswith(f"[auto] selected codec: {codec}")
    assert err == (f"note: --optimize query chose {codec} for f.txt, which qz7 sql and qz7 query cannot read: "
                   f"{unread} record{'s' if unread > 1 else ''} stored verbatim could not be read as rows of the "
                   "table; qz7 compress auto makes a smaller archive of it\n")
    # So does an archive written with the codec named, as archives were before.
    assert run("compress", codec, "f.txt", "named.qz7", "--keep-queryable", "--preset", "0") == 0
    for archive in ("q.qz7", "named.qz7"):
        lines = info(tmp_path / archive, capsys).splitlines()
        assert (f"queryable   : no ({unread} record{'s' if unread > 1 else ''} stored verbatim could not be read as"
                " rows of the table; decompress to reconstruct the original)") in lines
        assert run("sql", archive, "SELECT *") == 2
        assert run("decompress", archive, f"{archive}.back") == 0
        assert (tmp_path / f"{archive}.back").read_bytes() == data


MULTILINE = b"id,body,n\n" + b"".join(b'%d,"line one %d\nline two, with a comma\n\nend",%d\n' % (i, i, i * 3)
                                      for i in range(300))
BOM_NDJSON = b"\xef\xbb\xbf" + b"".join(b'{"id":%d,"city":"c%d"}\n' % (i, i % 9) for i in range(500))
ONE_COLUMN = b"email\n" + b"".join(b"user%d@example.org\n" % (i * 7919 % 10007) for i in range(800))
# Tables, and the archive bytes --optimize query wrote of them before it asked for rows.
TABLES = {
    "airports": ("csv/airports.csv", "qcolumnar",
                 "7b7b612cab32139ebe6d421d907baaf9c7249fe221d143c5c61a3d9b4fcba4d9"),
    "birdstrikes": ("csv/birdstrikes.csv", "qcolumnar",
                    "be0856b56a48ab23c617c3e9366ceb1232028c196468e17b5e10c7e5aa313f3c"),
    "sp500": ("csv/sp500-2000.csv", "qcolumnar", "8f8429d9122396bb7e5ab6a1b1d55e6e0bf0403a800b5b56dbe180f2c8f29850"),
    "zipcodes": ("csv/zipcodes.csv", "qcolumnar", "82a067d68e37bc01b767b4c249642025a23c0fcc46d3434e806c1f5ea532e9fa"),
    "templates": ("logs/OpenSSH_2k.log_templates.csv", "qcolumnar",
                  "ef344a9a328bd4d56ed56892cb57a0366585e28401e7beea088a0b13db9f3328"),
    "earthquakes": ("json/earthquakes.ndjson", "qjson",
                    "296590667c57bfb523643380d9bc1342e3927af0e05dde88cf3ed9f42edb67ee"),
    "multiline_bodies": (MULTILINE, "qcolumnar", "0abd1e6a683ed89d01c56e333e3c572e07b52f188850dae0774e576066addcea"),
    "ndjson_after_bom": (BOM_NDJSON, "qjson", "6ef344a7947de20ded5b110114141c4ff494bedab9f2fcc99eb024340c914aed"),
    "one_column": (ONE_COLUMN, "qcolumnar", "3c397f40855eec9be0c23b088fe8fed294e6f180b95464ac133037364c35250d"),
}


@pytest.mark.parametrize("source,codec,digest", TABLES.values(), ids=TABLES.keys())
def test_tables_keep_their_queryable_archives_byte_for_byte(corpus, tmp_path, capsys, source, codec, digest):
    path = corpus / source if isinstance(source, str) else tmp_path / "t.in"
    if not isinstance(source, str):
        path.write_bytes(source)
    out = tmp_path / "t.qz7"
    compress(str(path), str(out), "--optimize", "query")
    stdout, err = capsys.readouterr()
    assert stdout.startswith(f"[auto] selected codec: {codec}") and "note:" not in err
    assert hashlib.sha256(out.read_bytes()).hexdigest() == digest
    assert f"queryable   : yes ({codec})" in info(out, capsys)
    if isinstance(source, str) and codec == "qcolumnar":
        # The header row names the columns as DuckDB's read_csv names them.
        names = [d[0] for d in duckdb.sql(f"DESCRIBE SELECT * FROM read_csv('{path}')").fetchall()]
        assert qz7reader.QZ7Reader(str(out)).column_names() == names


def matched(err):
    """The count of rows a qz7 sql answer matched, from its summary line."""
    return int(re.search(r"^# matched ([\d,]+) \|", err, re.M).group(1).replace(",", ""))


HEADERLESS = {
    # DuckDB reads the first column as timestamps, so the first line is a record.
    "bar_log": b"".join(b"2026-03-01 10:%02d:%02d | %s | %s\n"
                        % (i // 60 % 60, i % 60, [b"WARN", b"INFO", b"ERROR"][i * 7 % 3], [b"ok", b"retry"][i % 4 // 3])
                        for i in range(2000)),
    "numbers": b"".join(b"%d,%d.%d,%d\n" % (i + 1, i * 3, i % 10, i * 7919 % 1000) for i in range(500)),
}


@pytest.mark.parametrize("data", HEADERLESS.values(), ids=HEADERLESS.keys())
def test_a_first_line_that_reads_as_a_record_is_one(tmp_path, monkeypatch, capsys, data):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "t.csv").write_bytes(data)
    compress("t.csv", "t.qz7", "--optimize", "query")
    assert capsys.readouterr().out.startswith("[auto] selected codec: qcolumnar")
    assert duckdb.sql("SELECT HasHeader FROM sniff_csv('t.csv')").fetchall() == [(False,)]
    assert qz7reader.QZ7Reader("t.qz7").column_names() is None
    first = data.split(b"\n")[0].decode()
    cells = first.split("|" if "|" in first else ",")
    # Every record is a row, the first one first, as many as DuckDB reads.
    assert run("sql", "t.qz7", "SELECT *") == 0
    out, err = capsys.readouterr()
    assert matched(err) == duckdb.sql("SELECT count(*) FROM read_csv('t.csv')").fetchall()[0][0]
    assert out.splitlines()[0] == ",".join(cells)
    # Each cell of the first record finds the rows DuckDB finds.
    for i, cell in enumerate(cells):
        assert run("sql", "t.qz7", f"SELECT * WHERE c{i} = '{cell}'") == 0
        want = duckdb.sql(f"SELECT count(*) FROM read_csv('t.csv') WHERE column{i} = '{cell}'").fetchall()[0][0]
        assert matched(capsys.readouterr().err) == want > 0, cell
