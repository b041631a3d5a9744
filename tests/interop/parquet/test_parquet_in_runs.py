"""_write_parquet: the Parquet file of the table from_qz7 makes, written a piece at a time
and laid out by the table alone, so that the same archive gives the same bytes whatever
the memory budget: a queryable table a row group of the archive at a time, any other
table's CSV a block at a time."""
import hashlib

import pyarrow as pa
import pyarrow.csv as pacsv
import pyarrow.parquet as pq
import pytest

import parquet_bridge as pb
import qz7

ROWS = 20000


def write_csv(path):
    with open(path, "w") as f:
        f.write("id,name,amount,day,flag\n")
        for i in range(ROWS):
            name = "" if i % 7 == 0 else f"name {i % 311}"
            f.write(f"{i},{name},{i * 0.25},2024-{1 + i % 12:02d}-{1 + i % 28:02d},{'true' if i % 3 else 'false'}\n")


@pytest.fixture(scope="module")
def archives(tmp_path_factory):
    """name -> archive: the queryable archive of a CSV of ROWS rows in row groups of 500,
    the archive of the same CSV by the table codec that records no cells, and the cold-tier
    archive (with its sidecar) of a Parquet file of that table."""
    root = tmp_path_factory.mktemp("archives")
    src = root / "t.csv"
    write_csv(src)
    qz7.compress("qcolumnar", str(src), str(root / "queryable.qz7"), preset=0, quiet=True, keep_queryable=True,
                 row_group=500)
    qz7.compress("columnar", str(src), str(root / "columnar.qz7"), preset=0, quiet=True)
    table = pacsv.read_csv(src)
    pq.write_table(table.append_column("half", pa.array([float(i % 5) for i in range(ROWS)], pa.float16())),
                   root / "s.parquet")
    pb.to_qz7(str(root / "s.parquet"), str(root / "sidecar.parquet.qz7"), row_group=700)
    return {name: str(root / f"{name}.qz7") for name in ("queryable", "columnar", "sidecar.parquet")}


@pytest.mark.parametrize("name", ["queryable", "columnar", "sidecar.parquet"])
def test_the_parquet_file_is_the_same_at_every_budget(archives, tmp_path, monkeypatch, capsys, name):
    whole = pb.from_qz7(archives[name], as_table=True)
    digests = set()
    for budget in (None, "33M", "64G"):
        if budget:
            monkeypatch.setenv("QZ7_MEMORY_BUDGET", budget)
        out = tmp_path / f"{budget}.parquet"
        pb._write_parquet(archives[name], str(out))
        digests.add(hashlib.sha256(out.read_bytes()).hexdigest())
        written = pq.ParquetFile(out)
        assert written.schema_arrow == whole.schema
        assert written.read().equals(whole)
    assert len(digests) == 1
    if name == "queryable":
        # A row group of the file for each of the archive's 500 rows (the header row counts
        # among the archive's rows).
        assert [written.metadata.row_group(i).num_rows for i in (0, 1, 39, 40)] == [499, 500, 500, 1]
    capsys.readouterr()
