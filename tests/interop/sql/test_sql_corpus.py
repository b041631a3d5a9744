"""The corpus tables without their header rows: SELECT * gives every row as the CSV
reader reads it, and numeric ranges give what a plain filter of the CSV gives."""
import csv

import pytest

import qz7
import qz7_sql


def number(cell):
    try:
        return float(cell)
    except ValueError:
        return None


# name, statement, the plain filter of a row (a list of cells).
CASES = [
    ("airports.csv", "SELECT * WHERE 5 BETWEEN 30 AND 40 AND 6 <= -100",
     lambda r: 30 <= float(r[5]) <= 40 and float(r[6]) <= -100),
    # Column 13 is text (it has empty cells): a strict bound is exact on its numbers.
    ("birdstrikes.csv", "SELECT * WHERE 13 > 150 AND 12 >= 1",
     lambda r: (number(r[13]) or 0) > 150 and int(r[12]) >= 1),
    ("sp500-2000.csv", "SELECT * WHERE 6 > 1000000000 AND 1 BETWEEN 1400 AND 1450",
     lambda r: int(r[6]) > 1000000000 and 1400 <= float(r[1]) <= 1450),
    ("zipcodes.csv", "SELECT * WHERE 0 BETWEEN 10000 AND 10999", lambda r: 10000 <= float(r[0]) <= 10999),
]


@pytest.mark.parametrize("name, statement, keep", CASES, ids=[c[0] for c in CASES])
def test_corpus_tables(corpus, tmp_path, name, statement, keep):
    data = (corpus / "csv" / name).read_bytes().split(b"\n", 1)[1]
    src, path = tmp_path / name, str(tmp_path / "t.qz7")
    src.write_bytes(data)
    qz7.compress("qcolumnar", str(src), path, preset=0, row_group=4096, quiet=True, keep_queryable=True)

    lines = data.decode("latin-1").split("\n")
    if lines[-1] == "":
        lines.pop()
    # Quoted cells keep their delimiters, and the CR of a CR LF line end is no cell's.
    structured = [tuple(c) for c in csv.reader(line.removesuffix("\r") for line in lines)]

    (rows, _), reader = qz7_sql.run_sql(path, "SELECT *")
    reader.close()
    assert rows == structured

    (rows, stats), reader = qz7_sql.run_sql(path, statement)
    reader.close()
    assert rows == [r for r in structured if keep(r)] and len(rows) > 0
    if name == "zipcodes.csv":
        # One row group in eleven, and under a tenth of the file.
        assert (stats["groups_scanned"], stats["total_groups"]) == (1, 11)
        assert stats["file_bytes_read"] * 10 <= stats["file_size"]
