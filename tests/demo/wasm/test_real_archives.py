"""Archives that the queryable codec writes with the zstd profile, read back by the
sanitized decoder: every row of every corpus table, value for value, and a table's
header row left out of the rows."""
from __future__ import annotations

import csv
import json
from collections import Counter

import pytest

import qz7
import qz7reader


def zstd_profile(src, out) -> bytes:
    qz7.compress("qcolumnar", str(src), str(out), delimiter=",", quiet=True, keep_queryable=True,
                 backend=qz7.B_ZSTD, block_backend="zstd")
    return out.read_bytes()


def value_rows(body: bytes) -> list[list[bytes]]:
    """The rows of a table as the CSV reader reads them (the CR of a CR LF line end no
    cell's)."""
    lines = body.decode("latin-1").split("\n")
    if body.endswith(b"\n"):
        lines.pop()
    return [[c.encode("latin-1") for c in row] for row in csv.reader(line.removesuffix("\r") for line in lines)]


@pytest.mark.parametrize("name", ["airports.csv", "birdstrikes.csv", "sp500-2000.csv", "zipcodes.csv"])
def test_corpus_tables_read_back_cell_for_cell(corpus, tmp_path, block_check, name):
    body = (corpus / "csv" / name).read_bytes().split(b"\n", 1)[1]
    (tmp_path / "body.csv").write_bytes(body)
    data = zstd_profile(tmp_path / "body.csv", tmp_path / "body.qz7")
    result = block_check.one(tmp_path / "body.qz7")
    rows = value_rows(body)
    assert result["h"] > 0 and result["total"] == len(rows)
    got = [[] for _ in range(result["ncols"])]
    for group in result["groups"]:
        for c, column in enumerate(group["cols"]):
            assert column["text"] == group["rows"]
            got[c] += block_check.cells(column)
            if result["types"][c] == 1:
                values = [int(v) for v in block_check.cells(column)]
                assert column["ints"] == values and column["zone"] == [min(values), max(values)]
    assert got == [list(col) for col in zip(*rows)]
    assert len(data) < len(body)


def shown(cell: bytes) -> bytes:
    """A JSON value cell as the page shows it: a string as the text it spells, null as nothing."""
    if cell == b"null":
        return b""
    if len(cell) >= 2 and cell[:1] == b'"' and cell[-1:] == b'"':
        return json.loads(cell.decode("utf-8")).encode("utf-8")
    return cell


def ndjson_columns(path, tmp_path):
    """(archive path, the cells of every column as the codec stores them)."""
    out = tmp_path / "n.qz7"
    qz7.compress("qjson", str(path), str(out), quiet=True, keep_queryable=True, backend=qz7.B_ZSTD,
                 block_backend="zstd")
    rows, _ = qz7reader.QZ7Reader(str(out)).scan()
    return out, [[c.encode("latin-1") for c in col] for col in zip(*rows)]


@pytest.mark.parametrize("name", ["earthquakes.ndjson", "amazon_cellphones.ndjson"])
def test_corpus_ndjson_reads_back_as_text(corpus, tmp_path, block_check, name):
    out, columns = ndjson_columns(corpus / "json" / name, tmp_path)
    result = block_check.one(out)
    assert result["h"] > 0 and result["total"] == len(columns[0]) and result["ncols"] == len(columns)
    got = [[] for _ in columns]
    for group in result["groups"]:
        for c, column in enumerate(group["cols"]):
            got[c] += block_check.cells(column)
    assert got == [[shown(cell) for cell in col] for col in columns]


HARD = [
    # (JSON value text, what the page shows)
    (rb'"plain"', b"plain"),
    (rb'"caf\u00e9 \"q\" \\ \/ \b\f\n\r\t"', 'café "q" \\ / \b\f\n\r\t'.encode()),
    (rb'"\ud83d\udc7d"', "\U0001F47D".encode()),
    (rb'"\ud83d x \udc7d"', "\ufffd x \ufffd".encode()),
    (rb'"\x \u12"', rb"\x \u12"),
    (b'"\xe9"', b"\xe9"),
    (b"12.5", b"12.5"),
    (b"null", b""),
    (rb'"null"', b"null"),
    (b"[1, \"a\"]", b"[1, \"a\"]"),
]


def test_json_string_cells_show_their_text(tmp_path, block_check):
    lines = b"".join(b'{"k": ' + value + b', "n": %d}\n' % i for i, (value, _) in enumerate(HARD))
    (tmp_path / "hard.ndjson").write_bytes(lines)
    out, columns = ndjson_columns(tmp_path / "hard.ndjson", tmp_path)
    assert columns[0] == [value for value, _ in HARD]
    result = block_check.one(out)
    got = [cell for group in result["groups"] for cell in block_check.cells(group["cols"][0])]
    assert got == [text for _, text in HARD]


# (body, the cells of its middle column): quotes undone, and records whose quoted fields
# hold line breaks are rows (a block's cells end only at a line break outside quotes).
CELL_TABLES = {
    "quoted": (b'id,name,n\r\n1,"a, b",7\r\n2,"say ""hi""","8"\r\n3,plain,9\r\n', [b"a, b", b'say "hi"', b"plain"]),
    "line breaks": (b'id,body,n\r\n1,"a\r\nb",7\r\n2,"say ""hi""\nthere\n",8\r\n3,plain,9\r\n',
                    [b"a\r\nb", b'say "hi"\nthere\n', b"plain"]),
    "line breaks in the header": (b'id,"bo\r\ndy",n\r\n1,"a\nb",7\r\n2,x,8\r\n3,plain,9\r\n', [b"a\nb", b"x", b"plain"]),
    "line breaks in the header only": (b'"i\nd",body,n\n1,a,7\n2,b,8\n3,c,9\n', [b"a", b"b", b"c"]),
}


@pytest.mark.parametrize("table", CELL_TABLES)
@pytest.mark.parametrize("row_group", [1, 2, 100])
def test_a_header_row_is_no_row_and_cells_are_values(tmp_path, block_check, row_group, table):
    body, middle = CELL_TABLES[table]
    (tmp_path / "t.csv").write_bytes(body)
    qz7.compress("qcolumnar", str(tmp_path / "t.csv"), str(tmp_path / "t.qz7"), quiet=True, keep_queryable=True,
                 backend=qz7.B_ZSTD, block_backend="zstd", row_group=row_group)
    result = block_check.one(tmp_path / "t.qz7")
    assert result["total"] == 3 and result["types"] == [1, 0, 1]
    got = [[] for _ in range(3)]
    for group in result["groups"]:
        for c, column in enumerate(group["cols"]):
            got[c] += block_check.cells(column)
            if result["types"][c] == 1:
                assert column["ints"] == [int(v) for v in block_check.cells(column)]
    assert got == [[b"1", b"2", b"3"], middle, [b"7", b"8", b"9"]]


@pytest.mark.parametrize("tail,rows", [(b"", 0), (b"a ragged, line, here\r\n\r\n# a note\r\n\n", 2)])
def test_the_rows_stored_verbatim_are_counted(tmp_path, block_check, tail, rows):
    body = b"id,n\r\n" + b"".join(b"%d,%d\r\n" % (i, i * 2) for i in range(10)) + tail
    (tmp_path / "t.csv").write_bytes(body)
    qz7.compress("qcolumnar", str(tmp_path / "t.csv"), str(tmp_path / "t.qz7"), quiet=True, keep_queryable=True,
                 backend=qz7.B_ZSTD, block_backend="zstd")
    result = block_check.one(tmp_path / "t.qz7")
    assert (result["total"], result["verbatim_rows"]) == (10, rows)
