"""Cells read as CSV fields: the cell record of the meta, the header row, values (quotes
removed, doubled quotes undone, no CR of a CR LF line end) in typing, zone maps, bloom
filters, comparisons and answers, and a meta without the record read as before."""
import csv
import io

import duckdb
import pytest

import codec_qcolumnar as q
from qz7_core import encode_varint

QC = q.QueryableColumnar
INT64_MAX = 2**63 - 1


def encode(tmp_path, data, **kw):
    path = tmp_path / "t.csv"
    path.write_bytes(data)
    streams = QC(**kw).encode(path)[0]
    assert QC().decode(streams) == data
    streaming = QC(**kw).encode_streaming(path)[0]
    same = ("meta", "index", "blocks")
    assert {k: streaming[k] for k in same} == {k: streams[k] for k in same}
    return streams


def rows(streams, preds=None, projection=None):
    return QC().query(streams, preds, projection)[0]


def duckdb_takes_a_header(path):
    """Whether DuckDB's read_csv takes the first line of the file for the column names."""
    return duckdb.sql(f"SELECT HasHeader FROM sniff_csv('{path}')").fetchall()[0][0]


def first_rows(data):
    """The first two records of a table as Python's csv module reads their values."""
    text = data.decode("utf-8-sig")
    return [tuple(r) for r in csv.reader(io.StringIO(text, newline=""))][:2]


@pytest.mark.parametrize("data", [
    b"id,name\n1,a\n", b"id,name\r\n1,a\r\n", b'"x, y",z\n1,2\n', b" id , name \n1,a\n",
    b"1,a\n2,b\n", b"x,nan\n1,2\n", b"NaN,inf,x\n1,2,3\n4,5,6\n", b"x,1_000\n1,2\n",
    b"a,,c\n1,2,3\n", b"a,b,\n1,2,3\n", b",name,score\n0,ann,1.5\n1,bob,2.5\n",
    b"name\nx\ny\n", b"value\n1\n2\n", b"id,name\n", b"1,2\n", b"ann,bob\ncid,dan\n", b"name,1\nann,2\n",
    b"zip,n\n00501,1\n00544,2\n", b"01.5,1\n0.5,2\n1.5,3\n", b"d,v\n2020-01-02,1\n2020-01-03,2\n",
    b"2020-01-02,ann\n2020-01-03,bob\n", b"true,1\nfalse,2\n", b",\n1,2\n3,4\n", b"\xef\xbb\xbfid,name\n1,a\n",
    b"\xef\xbb\xbf1,2\n3,4\n",
], ids=["plain", "crlf", "quoted_name", "spaced", "numbers", "nan_name", "nan_inf_names", "underscored",
        "empty_name", "trailing_empty_name", "index_column", "one_column", "one_column_over_numbers", "one_line",
        "one_line_of_numbers", "text_over_text", "text_and_numbers", "leading_zeros", "leading_zero_over_numbers",
        "dates", "dates_without_names", "booleans", "empty_first_line", "byte_order_mark",
        "byte_order_mark_without_names"])
def test_the_header_decision_is_the_one_duckdb_makes(tmp_path, data):
    streams = encode(tmp_path, data)
    meta = QC._parse_meta(streams["meta"])
    header = duckdb_takes_a_header(tmp_path / "t.csv")
    assert (meta["cells"], meta["header"]) == ("csv", header)
    records = first_rows(data)
    got = rows(streams)
    assert QC().query(streams)[1]["matched"] == meta["n_struct"] - header == len(got)
    if got and not data.startswith(b"\xef\xbb\xbf"):
        assert got[0] == records[1 if header else 0]


@pytest.mark.parametrize("data,kw,header", [
    (b"id,name\n1,a\n", {"header": False}, False),
    (b"1,2\n3,4\n", {"header": True}, True),
    (b"note\nid,name\n1,a\n", {}, False),   # the first line is not structured
    (b"note\nid,name\n1,a\n", {"header": True}, False),
], ids=["option_off", "option_on", "verbatim_first_line", "option_on_verbatim_first_line"])
def test_the_header_option_decides_for_a_structured_first_line(tmp_path, data, kw, header):
    meta = QC._parse_meta(encode(tmp_path, data, **kw)["meta"])
    assert (meta["cells"], meta["header"]) == ("csv", header)


@pytest.mark.parametrize("kw,cells,rows_of_data", [
    ({}, "csv", [("1", "a, b", "x"), ("2", 'q"q', "y")]),
    ({"quote_aware": True}, "csv", [("1", "a, b", "x"), ("2", 'q"q', "y")]),
    # The plain split: every delimiter cuts and a quote is text (the line cut into four
    # cells is kept verbatim); the header line is no row.
    ({"quote_aware": False}, "plain", [("2", '"q""q"', "y")]),
])
def test_quote_aware_false_is_the_plain_split(tmp_path, kw, cells, rows_of_data):
    data = b'id,name,city\n1,"a, b",x\n2,"q""q",y\n'
    streams = encode(tmp_path, data, **kw)
    meta = QC._parse_meta(streams["meta"])
    assert (meta["cells"], meta["header"]) == (cells, True)
    assert rows(streams) == rows_of_data


# Tables as the plain split cuts them, read by DuckDB with quoting turned off.
PLAIN_TABLES = {
    "crlf_names": b"name,score\r\nann,1\r\nbob,-23\r\n",
    "quotes_are_text": b'a,b\r\n"x",1\r\n"y ""z""",2\r\n',
    "quoted_names": b'"id","v"\n1,"a"\n2,"b"\n',
    "no_names": b"1,2\r\n3,-4\r\n",
    "blank_line": b"city,n\r\nOslo,1\r\n\r\nRome,2\r\n",
    "spaced_names": b" id , name \r\n1,a\r\n2,b\r\n",
}


@pytest.mark.parametrize("name", list(PLAIN_TABLES))
def test_the_plain_split_reads_a_table_as_duckdb_does_with_quoting_off(tmp_path, name):
    import qz7
    import qz7reader

    data = PLAIN_TABLES[name]
    streams = encode(tmp_path, data, quote_aware=False)
    source = f"read_csv('{tmp_path / 't.csv'}', quote='')"
    header = duckdb.sql(f"SELECT HasHeader FROM sniff_csv('{tmp_path / 't.csv'}', quote='')").fetchall()[0][0]
    described = duckdb.sql(f"DESCRIBE SELECT * FROM {source}").fetchall()
    want = [tuple(str(v) for v in r) for r in duckdb.sql(f"SELECT * FROM {source}").fetchall()]

    meta = QC._parse_meta(streams["meta"])
    assert (meta["cells"], meta["header"]) == ("plain", header)
    assert [t == q.T_INT for t in meta["coltypes"]] == [d[1] == "BIGINT" for d in described]
    assert rows(streams) == want
    for row in want:
        for c, value in enumerate(row):
            assert row in rows(streams, {c: ("=", value)}), (c, value)
    archive = tmp_path / "t.qz7"
    archive.write_bytes(qz7.MAGIC + bytes([qz7.CODEC_ID["qcolumnar"]])
                        + qz7.pack(streams, preset=0, stored=("blocks",))[0])
    names = qz7reader.QZ7Reader(str(archive)).column_names()
    assert names == ([d[0] for d in described] if header else None)


def test_values_in_answers_comparisons_and_types(tmp_path):
    data = (b'id,name,city,speed\r\n1,"a, b",x,10\r\n2,"say ""hi""",y,"7"\r\n'
            b'3,plain,"",-3\r\n4,"""","z""",20\r\n')
    streams = encode(tmp_path, data)
    # The CR of the line end and the quotes take no part in the types.
    assert QC._parse_meta(streams["meta"])["coltypes"] == [q.T_INT, q.T_TEXT, q.T_TEXT, q.T_INT]
    assert rows(streams) == [("1", "a, b", "x", "10"), ("2", 'say "hi"', "y", "7"), ("3", "plain", "", "-3"),
                             ("4", '"', 'z"', "20")]
    for preds, ids in [({1: ("=", "a, b")}, ["1"]), ({1: ("=", 'say "hi"')}, ["2"]), ({1: ("=", '"a, b"')}, []),
                       ({2: ("=", "")}, []), ({1: ("=", '"')}, ["4"]), ({2: ("=", 'z""')}, []),
                       ({3: (7, 10)}, ["1", "2"]), ({3: ("=", 20)}, ["4"]), ({3: (None, 0)}, ["3"])]:
        assert [r[0] for r in rows(streams, preds, [0])] == ids, preds
    entries = QC()._parse_index(streams["index"], QC._parse_meta(streams["meta"]))
    assert (entries[3][2], entries[3][3]) == (-3, 20)


def test_zone_maps_and_bloom_filters_leave_the_header_row_out(tmp_path):
    data = b"id,user\n" + b"".join(b'%d,"user%04d"\n' % (i, i) for i in range(1, 200))
    streams = encode(tmp_path, data, row_group=100, bloom=True)
    meta = QC._parse_meta(streams["meta"])
    entries = QC()._parse_index(streams["index"], meta)
    assert meta["coltypes"] == [q.T_INT, q.T_TEXT] and [e[2:] for e in entries[::2]] == [(1, 99), (100, 199)]
    got, stats = QC().query(streams, {1: ("=", "user0150")}, [0])
    assert got == [("150",)] and stats["groups_skipped"] == 1
    assert rows(streams, {1: ("=", "user")}) == rows(streams, {1: ("=", "id")}) == []


def test_a_group_of_the_header_row_alone(tmp_path):
    streams = encode(tmp_path, b"n,x\n5,1.5\n7,2.5\n", row_group=1)
    entries = QC()._parse_index(streams["index"], QC._parse_meta(streams["meta"]))
    assert [e[2:] for e in entries[:2]] == [(INT64_MAX, -INT64_MAX - 1), (float("inf"), float("-inf"))]
    got, stats = QC().query(streams, {0: (0, 10)})
    assert got == [("5", "1.5"), ("7", "2.5")] and stats["groups_skipped"] == 1
    assert QC().query(streams)[1]["matched"] == 2


def without_cell_record(meta):
    m = QC._parse_meta(meta)
    out = (encode_varint(m["nlines"]) + bytes([m["trailing"]]) + encode_varint(len(m["delim"]))
           + m["delim"].encode("latin-1"))
    for k in ("ncols", "rg", "n_struct", "nrg"):
        out += encode_varint(m[k])
    return out + bytes(m["coltypes"])


def test_a_meta_without_the_cell_record_reads_cells_as_their_text(tmp_path):
    data = b'id,name\r\n1,"a, b"\r\n2,"q""q"\r\n'
    streams = encode(tmp_path, data)
    old = dict(streams, meta=without_cell_record(streams["meta"]))
    assert list(QC._parse_meta(old["meta"])) == ["nlines", "trailing", "delim", "ncols", "rg", "n_struct", "nrg",
                                                 "coltypes"]
    assert QC().decode(old) == data
    # The header line is a row, and cells are what the blocks hold.
    assert rows(old) == [("id", "name\r"), ("1", '"a, b"\r'), ("2", '"q""q"\r')]
    assert rows(old, {1: ("=", '"a, b"\r')}, [0]) == [("1",)]
