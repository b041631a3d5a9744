"""Archives that the queryable codec writes with the zstd profile, read back by the
sanitized decoder: every structured row of every corpus table, cell for cell."""
from __future__ import annotations

from collections import Counter

import pytest

import qz7


def zstd_profile(src, out) -> bytes:
    qz7.compress("qcolumnar", str(src), str(out), delimiter=",", quiet=True, keep_queryable=True,
                 backend=qz7.B_ZSTD, block_backend="zstd")
    return out.read_bytes()


def structured_rows(body: bytes) -> list[list[bytes]]:
    lines = body.split(b"\n")
    if body.endswith(b"\n"):
        lines.pop()
    split = [ln.split(b",") for ln in lines]
    ncols = Counter(len(cells) for cells in split).most_common(1)[0][0]
    return [cells for cells in split if len(cells) == ncols]


@pytest.mark.parametrize("name", ["airports.csv", "birdstrikes.csv", "sp500-2000.csv", "zipcodes.csv"])
def test_corpus_tables_read_back_cell_for_cell(corpus, tmp_path, block_check, name):
    body = (corpus / "csv" / name).read_bytes().split(b"\n", 1)[1]
    (tmp_path / "body.csv").write_bytes(body)
    data = zstd_profile(tmp_path / "body.csv", tmp_path / "body.qz7")
    result = block_check.one(tmp_path / "body.qz7")
    rows = structured_rows(body)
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
