"""Extraction of matching rows: the staging CSV, the new container, clean-up, and the
header query gives it."""
import csv
import hashlib
import io
import json

import pytest

import qz7
import qz7reader
from qz7_core import encode_varint


@pytest.fixture
def extract(tmp_path, rebuilt, capsys):
    """extract(header, rows) -> (the bytes the new container holds, its path)."""
    def run(header, rows, **kw):
        out = tmp_path / "x.qz7"
        qz7._extract_rows(str(out), header, rows, **kw)
        capsys.readouterr()
        return rebuilt(out), str(out)

    return run


@pytest.mark.parametrize("header,rows,expected", [
    (["a", "b"], [], b"a,b\r\n"),
    (["a"], [("x,y",), ('say "hi"',), ("l1\nl2",), ("cr\rmid",), ("sp ace",)],
     b'a\r\n"x,y"\r\n"say ""hi"""\r\n"l1\nl2"\r\n"cr\rmid"\r\nsp ace\r\n'),
    (["a", "b"], [(None, "1"), (None,), (), ("",)], b'a,b\r\n,1\r\n""\r\n\r\n""\r\n'),
    ([], [], b""),  # no names, no names line
    # A CR ending the last cell (a CR LF source) is the line end's.
    (["a", "b\r"], [("x", "y\r"), ("x\r", "y")], b"a,b\r\nx,y\r\n\"x\r\",y\r\n"),
    # Cells are Latin-1 texts of the source bytes and come back as those bytes.
    (["a"], [("caf\xc3\xa9", ), ("\xff\xfe",)], b"a\r\ncaf\xc3\xa9\r\n\xff\xfe\r\n"),
    (["\u20ac", "\xe9"], [(3, 2.5)], b"\xe2\x82\xac,\xe9\r\n3,2.5\r\n"),  # a name above U+00FF as UTF-8
], ids=["no_rows", "quoting", "empty_fields", "empty_header", "crlf_source", "source_bytes", "wide_names"])
def test_staging_csv_dialect(extract, header, rows, expected):
    data, path = extract(header, rows)
    assert data == expected
    with open(path, "rb") as f:
        assert f.read(5) == qz7.MAGIC + bytes([qz7.CODEC_ID["qcolumnar"]])


def test_small_extracts_stay_queryable_and_quoted_rows_structured(tmp_path, capsys):
    out = str(tmp_path / "x.qz7")
    qz7._extract_rows(out, ("v", "k"), iter([("1", "a, b"), ("2", 'q"q'), ("3", "c")]))
    assert "[qcolumnar transform (kept queryable; raw would be" in capsys.readouterr().out
    reader = qz7reader.QZ7Reader(out)
    assert reader.schema["structured"] == 3
    # Rows come back as the values they were written with.
    assert reader.scan({0: ("=", "2")}, None)[0] == [("2", 'q"q')]
    assert reader.column_names() == ["v", "k"] and reader.scan(None, [0])[0] == [("1",), ("2",), ("3",)]


@pytest.mark.parametrize("rows", [[], [("1", "2")]])
def test_the_header_record_gives_names_and_is_no_row(tmp_path, capsys, rows):
    out = str(tmp_path / "x.qz7")
    qz7._extract_rows(out, ["a", "b"], rows)
    reader = qz7reader.QZ7Reader(out)
    assert reader.column_names() == ["a", "b"] and reader.scan()[0] == rows


def broken_rows():
    yield ("1",)
    raise RuntimeError("row source failed")


class RefusingColumnar(qz7.QueryableColumnar):
    def decode(self, streams):
        return super().decode(streams)[:-1]


@pytest.mark.parametrize("case", ["rows_fail", "compress_fails", "gate_refuses", "success"])
def test_staging_file_goes_on_every_path(private_tmp, tmp_path, monkeypatch, capsys, case):
    out = tmp_path / "x.qz7"
    rows = [("1",), ("2",)]
    if case == "rows_fail":
        rows, expected = broken_rows(), RuntimeError
    elif case == "compress_fails":
        out.mkdir()
        expected = OSError
    elif case == "gate_refuses":
        monkeypatch.setattr(qz7, "QueryableColumnar", RefusingColumnar)
        expected = SystemExit
    if case == "success":
        qz7._extract_rows(str(out), ["n"], rows)
        assert out.is_file()
        return
    with pytest.raises(expected) as e:
        qz7._extract_rows(str(out), ["n"], rows)
    if case == "gate_refuses":
        assert e.value.code == 2 and not out.exists()
        assert "  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch\n" in capsys.readouterr().out
    if case == "rows_fail":
        assert not out.exists()


HEADERED = b"id,ts,price\r\n" + b"".join(b"%d,12:%02d,%d.25\r\n" % (i, i, i) for i in range(30))
HEADLESS = b"".join(b"%d,%d\n" % (i, i * i) for i in range(30))


class NoNames(qz7reader.QZ7Reader):
    def column_names(self):
        return None


@pytest.mark.parametrize("data,where,select,no_names,expected,count", [
    # The header row matches (no filter): written once, as the header.
    (HEADERED, None, None, False, HEADERED, 30),
    (HEADERED, ["id:3:4"], "ts,id,ts", False, b"ts,id,ts\r\n12:03,3,12:03\r\n12:04,4,12:04\r\n", 2),
    # A table without a header row: the extract has none either, and every row is data.
    (HEADLESS, ["0:5:6"], None, False, b"5,25\n6,36\n", 2),
    (HEADLESS, ["0:0:1"], None, False, b"0,0\n1,1\n", 2),
    (HEADLESS, ["0:5:6"], "1,0", True, b"25,5\r\n36,6\r\n", 2),
    (HEADLESS, ["0:99:99"], None, True, b"", 0),
    (HEADERED, ["id:99:99"], "ts", False, b"ts\r\n", 0),
], ids=["header_once", "projection", "no_header_row", "first_row_matches", "no_names", "no_names_no_rows",
        "names_and_no_rows"])
def test_query_extracts_under_a_header(container, rebuilt, tmp_path, monkeypatch, capsys, data, where, select,
                                       no_names, expected, count):
    src = container("qcolumnar", data)
    if no_names:
        monkeypatch.setattr(qz7reader, "QZ7Reader", NoNames)
    out = str(tmp_path / "sub.qz7")
    qz7.query(src, where, None, select, 0, extract=out)
    printed, err = capsys.readouterr()
    assert printed.endswith(f"extracted {count} matching rows -> {out}  "
                            "(a new verified, queryable .qz7 \u2014 source never rehydrated)\n")
    assert printed.startswith("[qcolumnar] tmp") and err.startswith("# matched ")
    assert rebuilt(out) == expected


def test_birdstrikes_texas_extract_is_the_header_and_the_source_lines(corpus, container, rebuilt, tmp_path, capsys):
    source = (corpus / "csv" / "birdstrikes.csv").read_bytes()
    lines = source.split(b"\n")
    src = container("qcolumnar", source)
    out = str(tmp_path / "tx.qz7")
    rows, stats = qz7.query(src, None, ["Origin State:Texas"], None, extract=out)
    want = [lines[0]] + [line for line in lines[1:] if line.split(b",")[5] == b"Texas"]
    assert stats["matched"] == len(want) - 1 == 1495
    assert rebuilt(out) == b"\n".join(want) + b"\n"


def test_ndjson_extract_keeps_utf8_and_every_row_structured(corpus, container, rebuilt, tmp_path, capsys):
    source = (corpus / "json" / "amazon_cellphones.ndjson").read_bytes()
    src = container("qjson", source)
    out = str(tmp_path / "all.qz7")
    qz7.query(src, None, None, None, extract=out)
    # Each line is one JSON array, one value: commas, quotes and non-ASCII text inside;
    # the extract holds the records as they were.
    assert rebuilt(out) == source
    schema = qz7reader.QZ7Reader(out).schema
    assert schema["structured"] == schema["rows"] == len(source.splitlines())


OLD_SOURCE = b'county,n\n"Union County, Troy Shelton",1\n"say ""hi""",2\nplain,3\n'


def archive_before_cell_values(tmp_path, data):
    """A table as archives were written before cells were read as CSV values: the same
    quote-aware cells, a meta without the cell record."""
    src = tmp_path / "old.csv"
    src.write_bytes(data)
    streams = qz7.QueryableColumnar(quote_aware=True).encode(str(src))[0]
    m = qz7.QueryableColumnar._parse_meta(streams["meta"])
    meta = encode_varint(m["nlines"]) + bytes([m["trailing"]]) + encode_varint(1) + b","
    for k in ("ncols", "rg", "n_struct", "nrg"):
        meta += encode_varint(m[k])
    streams["meta"] = meta + bytes(m["coltypes"])
    out = tmp_path / "old.qz7"
    body = qz7.pack(streams, 0, qz7.B_XZ, ("blocks",))[0]
    out.write_bytes(qz7.MAGIC + bytes([qz7.CODEC_ID["qcolumnar"]]) + body + hashlib.sha256(data).digest()
                    + qz7.INTEG_MAGIC)
    assert "cells" not in qz7reader.QZ7Reader(str(out))._meta
    return str(out)


@pytest.mark.parametrize("front_end", ["query", "sql"])
def test_an_archive_written_before_cell_values_extracts_its_cells_as_they_are(tmp_path, rebuilt, capsys, front_end):
    src, out = archive_before_cell_values(tmp_path, OLD_SOURCE), str(tmp_path / "x.qz7")
    if front_end == "query":
        qz7.query(src, ["n:1:2"], None, None, extract=out)
    else:
        qz7.main(["sql", src, "SELECT * WHERE n <= 2", "--extract", out])
    lines = OLD_SOURCE.splitlines()
    assert rebuilt(out) == b"\r\n".join(lines[:3]) + b"\r\n"
    reader = qz7reader.QZ7Reader(out)
    assert reader.column_names() == ["county", "n"]
    assert reader.scan()[0] == [("Union County, Troy Shelton", "1"), ('say "hi"', "2")]


RECORDS = [{"type": "Crash", "id": 3357324 + i, "ok": i % 2 == 0, "note": None, "at": {"x": i / 4}} for i in range(12)]
NDJSON_SHAPES = {
    "ndjson": b"".join(json.dumps(r).encode() + b"\n" for r in RECORDS),
    "array_a_record_a_line": b"[\n" + b",\n".join(json.dumps(r).encode() for r in RECORDS) + b"\n]\n",
}


@pytest.mark.parametrize("select,fields", [(None, None), ("id,type", ["id", "type"])], ids=["records", "fields"])
@pytest.mark.parametrize("front_end", ["query", "sql"])
@pytest.mark.parametrize("shape", list(NDJSON_SHAPES))
def test_an_ndjson_extract_holds_the_matching_records_as_json(container, rebuilt, tmp_path, capsys, shape,
                                                              front_end, select, fields):
    src, out = container("qjson", NDJSON_SHAPES[shape]), str(tmp_path / "x.qz7")
    if front_end == "query":
        qz7.query(src, ["id:3357326:3357329"], None, select, extract=out)
    else:
        qz7.main(["sql", src, f"SELECT {select or '*'} WHERE id BETWEEN 3357326 AND 3357329", "--extract", out])
    data = rebuilt(out)
    want = [{k: r[k] for k in fields} if fields else r for r in RECORDS[2:6]]
    assert [json.loads(line) for line in data.splitlines()] == want
    if fields is None:  # the records as the source wrote them, without what joins them into an array
        assert data == b"".join(json.dumps(r).encode() + b"\n" for r in RECORDS[2:6])
    reader = qz7reader.QZ7Reader(out)
    assert reader.kind == "qjson" and reader.schema["rows"] == len(want)


def records_kept_verbatim(other):
    """40 records {"id": i, "v": i}; every tenth, from the fourth, other(i) of its own,
    which the codec keeps verbatim."""
    return "".join(json.dumps({"id": i, "v": i, **(other(i) if i % 10 == 3 else {})}) + "\n"
                   for i in range(40)).encode()


KEPT_VERBATIM = {
    "nested_keys_added": records_kept_verbatim(lambda i: {"o": {"c": i, "d": "x"}}),
    # A key that holds an object in some records and null or a number in others.
    "object_or_null": records_kept_verbatim(lambda i: {"v": {"c": i}} if i % 20 == 3 else {"v": None}),
    "object_or_number": records_kept_verbatim(lambda i: {"v": {"c": [i, {"d": None}]}}),
}


@pytest.mark.parametrize("front_end", ["query", "sql"])
@pytest.mark.parametrize("shape", list(KEPT_VERBATIM))
def test_an_ndjson_extract_holds_records_kept_verbatim_as_the_file_holds_them(container, rebuilt, tmp_path, capsys,
                                                                               shape, front_end):
    data = KEPT_VERBATIM[shape]
    src, out = container("qjson", data), str(tmp_path / "x.qz7")
    assert qz7reader.QZ7Reader(src)._streams["verbatim"]
    if front_end == "query":
        qz7.query(src, ["id:0:29"], None, None, extract=out)
    else:
        qz7.main(["sql", src, "SELECT * WHERE id <= 29", "--extract", out])
    # The matching records, byte for byte: nested objects nested, every key as written.
    assert rebuilt(out) == b"".join(data.splitlines(keepends=True)[:30])
    assert qz7reader.QZ7Reader(out).schema["rows"] == 30


@pytest.mark.parametrize("front_end", ["query", "sql"])
def test_an_ndjson_extract_of_some_fields_nests_them_as_the_records_do(container, rebuilt, tmp_path, capsys,
                                                                        front_end):
    data = KEPT_VERBATIM["nested_keys_added"]
    src, out = container("qjson", data), str(tmp_path / "x.qz7")
    if front_end == "query":
        qz7.query(src, ["id:10:29"], None, "id,o.c", extract=out)
    else:
        qz7.main(["sql", src, "SELECT id, o.c WHERE id BETWEEN 10 AND 29", "--extract", out])
    records = [json.loads(line) for line in data.splitlines()[10:30]]
    want = [{"id": r["id"], **({"o": {"c": r["o"]["c"]}} if "o" in r else {})} for r in records]
    assert [json.loads(line) for line in rebuilt(out).splitlines()] == want
