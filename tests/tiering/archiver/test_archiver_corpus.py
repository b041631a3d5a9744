"""The real tables of the corpus, loaded into SQLite and archived in two runs with delete
and small batches: byte-exact archives, and queries over both that give back every row."""
import csv
import sqlite3

import pytest

import qz7
import sql_archiver as sa
from archiver_reference import cells, export_csv


@pytest.mark.parametrize("name", ["airports.csv", "birdstrikes.csv", "sp500-2000.csv", "zipcodes.csv"])
def test_corpus_table_in_two_runs(corpus, tmp_path, name):
    with open(corpus / "csv" / name, newline="", encoding="utf-8") as f:
        header, *records = list(csv.reader(f))
    rows = [(i, *r) for i, r in enumerate(records, 1)]
    conn = sqlite3.connect(tmp_path / "src.db")
    columns = ", ".join('"' + c.replace('"', '""') + '" TEXT' for c in header)
    conn.execute(f"CREATE TABLE src (rid INTEGER, {columns})")
    conn.executemany(f"INSERT INTO src VALUES ({', '.join('?' * (len(header) + 1))})", rows)
    conn.commit()

    out = tmp_path / "arch"
    half = len(rows) // 2
    recs = [sa.archive(conn, "src", "rid", before, str(out), delete=True, batch=997, log=lambda line: None)
            for before in (half + 1, len(rows) + 1)]
    assert conn.execute("SELECT count(*) FROM src").fetchone() == (0,)
    for rec, part in zip(recs, (rows[:half], rows[half:])):
        assert rec["rows"] == rec["deleted_from_source"] == len(part)
        qz7.decompress(str(out / rec["qz7"]), str(tmp_path / "back"))
        assert (tmp_path / "back").read_bytes() == export_csv(part)
    got, names, per_file = sa.query(str(out), "src", limit=len(rows) + 1)
    assert names == ["rid", *header] and len(per_file) == 2
    assert sorted(got, key=lambda r: int(r[0])) == [cells(r) for r in rows]
