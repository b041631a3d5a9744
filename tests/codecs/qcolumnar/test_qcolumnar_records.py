"""Records whose quoted fields hold line breaks are rows of the queryable table, their
cells holding the line breaks, in both encoders alike; whatever cannot be a row keeps
its lines verbatim, and every table rebuilds byte for byte."""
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
    "record_past_the_room_for_one": (HEAD + b'1,"' + LONG + b"\n" + LONG + b'",x\n2,"c\nd",y\n', 2, True),
    # Read as before: the header row's first line a row, the records' lines kept whole.
    "header_spanning_lines": (b'"i\nd",body,tag\n1,"a\nb",x\n', 1, False),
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
