"""Rows a scan cannot test (stored verbatim, no row of the table) refuse every answer,
naming how many, in the readers and the command lines alike; NDJSON lines that cannot be
read as records refuse the answer; and lines that differ from the records only in their
end (the record before the closing bracket of a JSON array, a line without the CR of the
others) are records a scan answers."""
import json
import subprocess
import sys

import pytest

import codec_qjson2
from qz7_rangereader import RangeReader
from qz7reader import QZ7Reader

REFUSAL = "{n} records stored verbatim could not be read as rows of the table"


def records(n, end=b"\n"):
    return [b'{"id": %d, "kind": "%s", "v": %d.5}' % (i, b"ab"[i % 2:i % 2 + 1], i) for i in range(n)]


def json_array(lines, end):
    return b"[" + end + (b"," + end).join(lines) + end + b"]" + end


TABLE = b"id,v\n" + b"".join(b"%d,x%d\n" % (i, i) for i in range(20))


@pytest.mark.parametrize("kind,data,not_searched,rows", [
    ("qcolumnar", TABLE, 0, 20),
    # A line of another width and a note are rows no scan tests; blank lines are no rows.
    ("qcolumnar", TABLE + b"a ragged line, with, more, cells\n\n# a note\n\r\n21,x21\n", 2, 21),
    ("qcolumnar", TABLE.replace(b"\n", b"\r\n") + b"\r\n", 0, 20),
    ("qjson", b"\n".join(records(30)) + b"\n", 0, 30),
    # A JSON array: the brackets are no records; the last record, without the comma of
    # the others, is one.
    ("qjson", json_array(records(30), b"\r\n"), 0, 30),
    ("qjson", json_array(records(30), b"\n"), 0, 30),
    # The first record shares its line with the array's opening bracket.
    ("qjson", b"[" + b",\n".join(records(30)) + b"]\n", 0, 30),
    ("qjson", b"\r\n".join(records(30)) + b"\n", 0, 30),
    # A record of another key and an empty record are rows of their own.
    ("qjson", b"\n".join(records(30)) + b'\n{"other": 1}\n{}\n', 0, 32),
], ids=["table", "ragged_table", "crlf_table", "ndjson", "json_array_crlf", "json_array_lf", "array_on_its_lines",
        "last_line_without_cr", "ndjson_with_others"])
def test_statistics_count_the_rows_no_scan_tests(make, kind, data, not_searched, rows):
    path = make(kind, data, row_group=8)
    memory = QZ7Reader(path)
    for reader in (memory, RangeReader(path)):
        if not_searched:
            # Records no row of the table can hold: the answer fails naming how many.
            with pytest.raises(ValueError, match=f"^{REFUSAL.format(n=not_searched)}$"):
                reader.scan()
            continue
        got, stats = reader.scan()
        assert len(got) == stats["matched"] == rows and "not_searched" not in stats
    # The codecs' own queries answer the structured rows alone.
    own = memory._codec.query(memory._streams)[1]
    assert own["matched"] == memory.schema["structured"]
    if not_searched:
        assert own["not_searched"] == not_searched
        return
    stats = memory.scan()[1]
    if memory.schema["structured"] == rows:
        assert own == stats
    else:
        assert own["matched"] < rows
        assert {k: v for k, v in own.items() if k not in ("matched", "not_searched")} == \
            {k: v for k, v in stats.items() if k != "matched"}


def test_the_last_record_of_a_json_array_is_answered(make):
    data = json_array(records(31), b"\r\n")
    reader = QZ7Reader(make("qjson", data))
    column = reader.resolve("id")
    assert [r[0] for r in reader.scan({column: (25, None)}, [column])[0]] == [str(i) for i in range(25, 31)]
    assert [json.loads(r[0]) for r in reader.scan({reader.resolve("kind"): ("=", "b")}, [column])[0]] == \
        [i for i in range(31) if i % 2]


def test_the_multi_template_codec_answers_and_counts_alike(tmp_path):
    other = [b'{"name": "n%d", "ok": true}' % i for i in range(9)]
    data = json_array(records(20) + other, b"\r\n") + b"a log line 7\r\n"
    src = tmp_path / "t.json"
    src.write_bytes(data)
    codec = codec_qjson2.MultiTemplateJSON()
    streams, stats, _ = codec.encode(str(src))
    assert codec.decode(streams) == data
    # The last record (no comma) joins its template; only the log line has no template.
    assert [t[2] for t in codec.templates(streams)] == [20, 9] and stats["verbatim"] == 3
    rows, stats = codec.query(streams, 1, None, [0])
    assert rows == [(f'"n{i}"',) for i in range(9)]
    assert stats["not_searched"] == 1


@pytest.fixture
def qz7_cli(modules, tmp_path):
    def run(*args, status=0):
        done = subprocess.run([sys.executable, str(modules / "qz7"), *map(str, args)], cwd=tmp_path,
                              capture_output=True, text=True)
        assert done.returncode == status, done.stderr
        return done

    return run


def test_the_command_lines_fail_naming_the_records_they_cannot_search(qz7_cli, modules, tmp_path, corpus):
    (tmp_path / "t.csv").write_bytes(TABLE + b"a ragged line, with, more, cells\n\n# a note\n")
    qz7_cli("compress", "qcolumnar", "t.csv", "t.qz7", "--preset", "0", "--keep-queryable")
    for args in (["query", "t.qz7", "--where", "id:0:5"], ["query", "t.qz7", "--extract", "x.qz7"],
                 ["sql", "t.qz7", "SELECT v WHERE id <= 5"], ["sql", "t.qz7", "SELECT *", "--extract", "y.qz7"],
                 ["sql", "t.qz7", "SELECT v WHERE v = 'x3'"]):
        done = qz7_cli(*args, status=2)
        assert (done.stdout, done.stderr) == ("", f"error: {REFUSAL.format(n=2)}\n"), args
    assert not (tmp_path / "x.qz7").exists() and not (tmp_path / "y.qz7").exists()
    # A real GeoJSON document: its first and last lines hold the collection around a
    # feature and stay verbatim, no JSON record each: the answer is refused, never given
    # without those features.
    qz7_cli("compress", "qjson", corpus / "json" / "earthquakes.json", "e.qz7", "--preset", "0")
    done = subprocess.run([sys.executable, str(modules / "qz7"), "query", "e.qz7", "--where", "properties.mag:4.5:10",
                           "--select", "properties.mag"], cwd=tmp_path, capture_output=True, text=True)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr == "error: 2 records stored verbatim could not be read as rows of the table\n"
    # A JSON array with CR LF line ends: every record is answered, nothing is left out.
    lines = (corpus / "json" / "earthquakes.ndjson").read_bytes().splitlines()
    (tmp_path / "a.json").write_bytes(json_array(lines, b"\r\n"))
    qz7_cli("compress", "qjson", "a.json", "a.qz7", "--preset", "0")
    done = qz7_cli("query", "a.qz7", "--where", "properties.mag:4.5:10", "--select", "properties.mag",
                   "--limit", "10000")
    want = [f for f in json.loads((tmp_path / "a.json").read_bytes()) if 4.5 <= f["properties"]["mag"] <= 10]
    assert done.stderr.startswith(f"# matched {len(want)} rows") and "not searched" not in done.stderr
    assert [float(v) for v in done.stdout.split()] == [f["properties"]["mag"] for f in want]


def test_remote_and_catalogued_answers_fail_naming_the_records_they_cannot_search(modules, tmp_path):
    from range_server import RangeServer
    import qz7
    import qz7_catalog

    src = tmp_path / "t.csv"
    src.write_bytes(TABLE + b"a ragged line, with, more, cells\n")
    archive = tmp_path / "t.qz7"
    qz7.compress("qcolumnar", str(src), str(archive), preset=0, keep_queryable=True, quiet=True)
    message = REFUSAL.format(n=1).replace("records", "record")
    server = RangeServer("total")
    try:
        server.objects["/t.qz7"] = archive.read_bytes()
        for predicates in ([], ['{"0": [0, 5]}'], ['{"1": ["=", "x3"]}']):
            done = subprocess.run([sys.executable, str(modules / "qz7-tool"), "qz7remote", server.url("/t.qz7"),
                                   *predicates], capture_output=True, text=True)
            assert (done.returncode, done.stderr.splitlines()[-1]) == (1, f"error: {message}"), predicates
            assert "matched" not in done.stdout
    finally:
        server.close()
    # A catalogue of files, one of them with such a record, also where its bounds rule
    # it out.
    (tmp_path / "clean.csv").write_bytes(TABLE)
    qz7.compress("qcolumnar", str(tmp_path / "clean.csv"), str(tmp_path / "clean.qz7"), preset=0,
                 keep_queryable=True, quiet=True)
    catalog = qz7_catalog.QZ7Catalog([str(tmp_path / "clean.qz7"), str(archive)])
    for where in (None, {0: (1000, 2000)}):
        with pytest.raises(ValueError, match=f"^{message}$"):
            catalog.scan(where)
