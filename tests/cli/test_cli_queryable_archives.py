"""Asked for a queryable archive, a user gets one or is told why: --optimize query keeps
the queryable encoding, an archive of a table or of records stored without the queryable
layout says how to make one, and a JSON array written across lines is reported not
queryable as one on a single line is."""
import json

import pytest

import qz7
from command_line_status import run

# Small tables, where a plain compressed copy is smaller than the queryable layout.
TABLES = {
    "csv": b"id,city,temp\n" + b"".join(b"%d,town%d,%d.5\n" % (i, i % 4, i % 30) for i in range(40)),
    "tsv_with_quotes": b'name\tn\n"Oslo, NO"\t1\nBergen\t2\nBod\xc3\xb8\t3\n',
}


@pytest.mark.parametrize("data", TABLES.values(), ids=TABLES.keys())
def test_optimize_query_keeps_the_queryable_encoding(tmp_path, monkeypatch, capsys, data):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "t.csv").write_bytes(data)
    assert run("compress", "auto", "t.csv", "t.qz7", "--optimize", "query", "--preset", "0") == 0
    assert "[qcolumnar transform (kept queryable; raw would be " in capsys.readouterr().out
    assert qz7.qz7_codec_id(str(tmp_path / "t.qz7")) == qz7.CODEC_ID["qcolumnar"]
    assert run("sql", "t.qz7", "SELECT *") == 0
    # The cells as a CSV writer quotes them: "Oslo, NO" holds the delimiter.
    delim = "\t" if b"\t" in data else ","
    rows = [",".join(f'"{c}"' if "," in c else c for c in line.replace('"', "").split(delim))
            for line in data.decode().splitlines()[1:]]
    assert capsys.readouterr().out.splitlines() == rows


@pytest.mark.parametrize("data,note", [
    (b"Jan  1 00:00:00 host app[1]: started\n" * 40, True),  # lines of a log
    (b"name\nalice\n\nbob\n" * 20, False),  # a table of one named column
    (b"".join(b'{"id":%d}\n' % i for i in range(40)), False),
    (b"a,b\n" + b"".join(b"%d,x%d\n" % (i, i % 7) for i in range(40)), False),
], ids=["log", "one-column", "records", "table"])
def test_optimize_query_says_when_the_archive_it_makes_is_not_queryable(tmp_path, monkeypatch, capsys, data, note):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "t.in").write_bytes(data)
    assert run("compress", "auto", "t.in", "t.qz7", "--optimize", "query", "--preset", "0") == 0
    err = capsys.readouterr().err
    queryable = qz7.qz7_codec_id(str(tmp_path / "t.qz7")) in (qz7.CODEC_ID["qcolumnar"], qz7.CODEC_ID["qjson"])
    assert queryable is not note
    if note:
        assert err.startswith("note: --optimize query chose ") and "t.in, which qz7 sql and qz7 query cannot read" in err
    else:
        assert "note:" not in err


def test_optimize_query_makes_ndjson_queryable_whatever_the_length_of_its_first_record(tmp_path, monkeypatch,
                                                                                      capsys):
    import duckdb

    monkeypatch.chdir(tmp_path)
    records = [{"id": i, "city": f"town{i % 7}", "note": "lorem ipsum " * 6_000 if i == 0 else f"note {i}"}
               for i in range(300)]
    (tmp_path / "r.ndjson").write_text("".join(json.dumps(r) + "\n" for r in records))
    assert run("compress", "auto", "r.ndjson", "r.qz7", "--optimize", "query", "--preset", "0") == 0
    out, err = capsys.readouterr()
    assert out.startswith("[auto] selected codec: qjson  [--optimize query]\n") and "note:" not in err
    for where in ("id = 0", "city = 'town3' AND id < 100", "id < 40"):
        assert run("sql", "r.qz7", f"SELECT id, city, note WHERE {where}") == 0
        want = duckdb.sql(f"SELECT id, city, note FROM read_json('r.ndjson') WHERE {where} ORDER BY id").fetchall()
        assert capsys.readouterr().out.splitlines() == [f"{i},{c},{n}" for i, c, n in want] != [], where


TABLE_TEXT = (" can't be searched - it holds a table stored without the queryable layout ({how}). To make a"
              " queryable archive, decompress it and compress the table with 'qz7 compress qcolumnar TABLE"
              " OUT.qz7 --keep-queryable'.")
RECORDS_TEXT = (" can't be searched - it holds JSON records stored without the queryable layout ({how}). To make"
                " a queryable archive, decompress it and compress the records with 'qz7 compress qjson RECORDS"
                " OUT.qz7 --keep-queryable'.")
LINES_TEXT = (" can't be searched - it holds lines of text stored without the queryable layout ({how}). If they"
              " are a table (a table of one column too), decompress it and compress the table with 'qz7 compress"
              " qcolumnar TABLE OUT.qz7 --keep-queryable' to make a queryable archive.")
OTHER_TEXT = (" can't be searched - it isn't tabular data. Query works on CSV/JSON-style data stored as a queryable"
              " (qcolumnar/qjson) archive. This file holds documents or other files; use 'decompress' to restore"
              " the originals, or export a quorvane-database to full-text search documents.")
RECORDS = b"".join(b'{"id":%d,"code":"c%d"}\n' % (i, i % 3) for i in range(30))
# Varied enough that the table and record codecs beat a plain compressed copy.
READINGS = [(i // 60 % 60, i % 60, i * 7919 % 100003, i * 31 % 977) for i in range(3000)]
READINGS_CSV = b"ts,id,v\n" + b"".join(b"2024-01-01T00:%02d:%02d,%d,%d\n" % r for r in READINGS)
READINGS_NDJSON = b"".join(b'{"ts":"2024-01-01T00:%02d:%02d","id":%d,"v":%d}\n' % r for r in READINGS)
LOG = b"".join(b"Jan  1 00:00:%02d host app[1]: started job %d\n" % (i % 60, i) for i in range(30))
VARIED_LOG = b"".join(b"Jan  1 %02d:%02d:%02d host app[%d]: started job %d for user%d\n"
                     % (i // 3600 % 24, i // 60 % 60, i % 60, i * 7919 % 30011, i * 104729 % 1000003, i * 31 % 977)
                     for i in range(3000))
PLAIN = "a plain compressed copy"


@pytest.mark.parametrize("domain,data,kw,codec_id,text", [
    ("qcolumnar", TABLES["csv"], {}, 255, TABLE_TEXT.format(how="as " + PLAIN)),
    ("qcolumnar", TABLES["csv"], {"backend": qz7.B_ZSTD}, 255, TABLE_TEXT.format(how="as " + PLAIN)),
    ("columnar", READINGS_CSV, {}, 4, TABLE_TEXT.format(how="by the columnar codec")),
    ("qjson", RECORDS, {}, 255, RECORDS_TEXT.format(how="as " + PLAIN)),
    ("json", READINGS_NDJSON, {}, 1, RECORDS_TEXT.format(how="by the json codec")),
    ("log", LOG, {}, 255, LINES_TEXT.format(how="as " + PLAIN)),
    ("log", VARIED_LOG, {}, 3, LINES_TEXT.format(how="by the log codec")),
    ("log", b"name\n" + b"".join(b"item%d\n" % (i % 37) for i in range(2000)), {}, 255,
     LINES_TEXT.format(how="as " + PLAIN)),
    ("log", bytes(range(256)) * 40, {}, 255, OTHER_TEXT),
], ids=["raw_table", "raw_table_zstd", "columnar", "raw_records", "json", "raw_log", "log", "one_column",
        "binary"])
def test_an_archive_stored_without_the_queryable_layout_says_how_to_make_one(tmp_path, capsys, domain, data, kw,
                                                                             codec_id, text):
    src, out = tmp_path / "src", tmp_path / "a.qz7"
    src.write_bytes(data)
    qz7.compress(domain, str(src), str(out), preset=0, quiet=True, **kw)
    assert qz7.qz7_codec_id(str(out)) == codec_id
    with pytest.raises(SystemExit) as e:
        qz7.main(["sql", str(out), "SELECT *"])
    assert (e.value.code, *capsys.readouterr()) == (3, "", "error: a.qz7" + text + "\n")


def test_a_framed_table_says_how_to_make_a_queryable_archive(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "t.csv").write_bytes(TABLES["csv"])
    assert run("compress", "columnar", "t.csv", "t.qz7", "--stream", "--preset", "0") == 0
    capsys.readouterr()
    assert run("sql", "t.qz7", "SELECT *") == 3
    assert capsys.readouterr().err == "error: t.qz7" + TABLE_TEXT.format(how="by the columnar codec") + "\n"


ARRAY = [{"dept": f"d{i % 5}", "amount": i * 10, "year": 2020 + i % 3} for i in range(60)]


@pytest.mark.parametrize("text,reason", [
    (json.dumps(ARRAY, indent=2), "its lines are not whole JSON records"),
    (json.dumps(ARRAY, indent=1).replace("\n", "\r\n") + "\r\n", "its lines are not whole JSON records"),
    (json.dumps(ARRAY), "its records are inside one JSON array on a line"),
], ids=["pretty_printed", "pretty_printed_crlf", "one_line"])
def test_a_json_array_kept_queryable_is_reported_not_queryable(tmp_path, monkeypatch, capsys, text, reason):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "a.json").write_bytes(text.encode())
    assert run("compress", "qjson", "a.json", "a.qz7", "--keep-queryable", "--preset", "0") == 0
    assert capsys.readouterr().out.startswith(f"  note: this file will NOT be queryable in place -- {reason} (a "
                                              "queryable NDJSON file holds one JSON record a line)\n")
    assert run("info", "a.qz7") == 0
    assert capsys.readouterr().out.splitlines()[-1] == "queryable   : no (decompress to reconstruct the original)"
    assert run("sql", "a.qz7", "SELECT *") == 3
    assert run("decompress", "a.qz7", "back.json") == 0
    assert (tmp_path / "back.json").read_bytes() == text.encode()
