"""_write_parquet: the Parquet file of the table from_qz7 makes, written a run of row
groups at a time when the table would not be read whole within the memory budget, with
the same columns, types and values."""
import pyarrow.parquet as pq
import pytest

import parquet_bridge as pb
import qz7


@pytest.fixture
def queryable(tmp_path):
    """The queryable archive of a CSV of 20,000 rows in row groups of 500."""
    src = tmp_path / "t.csv"
    with open(src, "w") as f:
        f.write("id,name,amount,day,flag\n")
        for i in range(20000):
            name = "" if i % 7 == 0 else f"name {i % 311}"
            f.write(f"{i},{name},{i * 0.25},2024-{1 + i % 12:02d}-{1 + i % 28:02d},{'true' if i % 3 else 'false'}\n")
    qz7.compress("qcolumnar", str(src), str(tmp_path / "t.qz7"), preset=0, quiet=True, keep_queryable=True,
                 row_group=500)
    return str(tmp_path / "t.qz7")


@pytest.mark.parametrize("budget, runs", [(None, False), ("33M", True)])
def test_the_parquet_file_holds_the_table_whatever_the_budget(queryable, tmp_path, monkeypatch, budget, runs):
    whole = pb.from_qz7(queryable, as_table=True)
    if budget:
        monkeypatch.setenv("QZ7_MEMORY_BUDGET", budget)
    out = tmp_path / "t.parquet"
    pb._write_parquet(queryable, str(out))
    written = pq.ParquetFile(out)
    # Cut into runs, the file holds a row group for each; read whole, one.
    assert (written.metadata.num_row_groups > 1) == runs
    assert written.schema_arrow == whole.schema
    assert written.read().equals(whole)
