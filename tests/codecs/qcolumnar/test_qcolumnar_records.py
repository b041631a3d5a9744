"""Records whose quoted fields hold line breaks are rows of the queryable table, their
cells holding the line breaks, in both encoders alike, the header row too; whatever
cannot be a row keeps its lines verbatim, and every table rebuilds byte for byte."""
import pytest

import codec_qcolumnar as q

QC = q.QueryableColumnar
HEAD = b"id,body,tag\n"
LONG = b"x" * 700_000

# (input, rows: the header row and the records that are rows; rows are records)
CASES = {
    "crlf_inside_and_outside": (b"id,body,tag\r\n1,\"a\r\nb\",x\r\n2,\"c\nd\",y\r\n", 3, True),
    "no_final_newline": (HEAD + b'1,"a\nb",x\n2,"c\nd",y', 3, True),
    "quote_open_at_the_end": (HEAD + b'1,"a\nb",x\n2,"never\nclosed,z\n', 2, True),
    "record_of_1_4_mb": (HEAD + b'1,"' + LONG + b"\n" + LONG + b'",x\n2,"c\nd",y\n', 3, True),
    "unpaired_quote_in_a_cell": (HEAD + b'1,"a\nb",x\n2,c"d,y\n', 2, True),
    "blank_lines": (HEAD + b'\n1,"a\n\nb",x\n\r\n2,"c",y\n', 3, True),
    "another_field_count": (HEAD + b'1,"a\nb",x,extra\n2,"c\nd",y\n', 2, True),
    "doubled_quotes_at_line_ends": (HEAD + b'1,"a""\n""b",x\n2,"""\n""",y\n', 3, True),
    "text_after_the_closing_quote": (HEAD + b'1,"a\nb"c,x\n', 2, True),
    "quoted_delimiter_and_break": (HEAD + b'1,"a,\nb,",x\n', 2, True),
}


@pytest.mark.parametrize("data,rows,records", CASES.values(), ids=CASES.keys())
def test_records_spanning_lines_rebuild_byte_for_byte(tmp_path, data, rows, records):
    path = tmp_path / "t.csv"
    path.write_bytes(data)
    streams, stats, _ = QC().encode(path)
    bounded, _, _ = QC().encode_streaming(path)
    assert {k: bounded[k] for k in ("meta", "row_modes", "verbatim", "index", "blocks")} == \
        {k: streams[k] for k in ("meta", "row_modes", "verbatim", "index", "blocks")}
    assert QC().decode(streams) == data
    assert stats["structured"] == rows
    assert QC._parse_meta(streams["meta"])["records"] is records


# A header row with a line break in a column name: in its first, a middle or its last field.
SPANNING_HEADERS = {
    "first": b'"i\nd",body,tag\n',
    "middle": b'id,"bo\r\ndy",tag\r\n',
    "last": b'id,body,"t\nag"\n',
}
BODIES = {"one_line": b"1,a,x\n2,b,y\n", "spanning_lines": b'1,"a\nb",x\n2,b,y'}


@pytest.mark.parametrize("body", BODIES.values(), ids=BODIES.keys())
@pytest.mark.parametrize("header", SPANNING_HEADERS.values(), ids=SPANNING_HEADERS.keys())
@pytest.mark.parametrize("decision", [None, True], ids=["sniffed", "header_given"])
def test_a_header_row_spanning_lines_is_the_tables_header_row(tmp_path, header, body, decision):
    path = tmp_path / "t.csv"
    path.write_bytes(header + body)
    streams, stats, _ = QC(header=decision).encode(path)
    bounded, _, _ = QC(header=decision).encode_streaming(path)
    assert {k: bounded[k] for k in ("meta", "row_modes", "verbatim", "index", "blocks")} == \
        {k: streams[k] for k in ("meta", "row_modes", "verbatim", "index", "blocks")}
    meta = QC._parse_meta(streams["meta"])
    assert (meta["header"], meta["records"], stats["structured"], stats["verbatim"]) == (True, True, 3, 0)
    assert QC().decode(streams) == header + body
