"""Archives that the queryable codec writes with the zstd profile, read back by the
sanitized decoder: every row of every corpus table, value for value, and a table's
header row left out of the rows."""
from __future__ import annotations

import csv

import pytest

import qz7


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


@pytest.mark.parametrize("row_group", [1, 2, 100])
def test_a_header_row_is_no_row_and_cells_are_values(tmp_path, block_check, row_group):
    body = b'id,name,n\r\n1,"a, b",7\r\n2,"say ""hi""","8"\r\n3,plain,9\r\n'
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
    assert got == [[b"1", b"2", b"3"], [b"a, b", b'say "hi"', b"plain"], [b"7", b"8", b"9"]]


@pytest.mark.parametrize("tail,rows", [(b"", 0), (b"a ragged, line, here\r\n\r\n# a note\r\n\n", 2)])
def test_the_rows_stored_verbatim_are_counted(tmp_path, block_check, tail, rows):
    body = b"id,n\r\n" + b"".join(b"%d,%d\r\n" % (i, i * 2) for i in range(10)) + tail
    (tmp_path / "t.csv").write_bytes(body)
    qz7.compress("qcolumnar", str(tmp_path / "t.csv"), str(tmp_path / "t.qz7"), quiet=True, keep_queryable=True,
                 backend=qz7.B_ZSTD, block_backend="zstd")
    result = block_check.one(tmp_path / "t.qz7")
    assert (result["total"], result["verbatim_rows"]) == (10, rows)
