"""Every real table of the corpus, as Parquet, to an archive and back: equal values."""
import pyarrow.csv as pacsv
import pytest

import parquet_bridge as pb
from parquet_helpers import assert_same_table, write_parquet

TABLES = ["airports.csv", "birdstrikes.csv", "sp500-2000.csv", "zipcodes.csv"]


@pytest.mark.parametrize("name", TABLES)
def test_a_corpus_table_comes_back_equal(corpus, tmp_path, name, capsys):
    source = write_parquet(tmp_path / "t.parquet", pacsv.read_csv(corpus / "csv" / name))
    r = pb.to_qz7(str(tmp_path / "t.parquet"))
    assert (r["rows"], r["cols"]) == (source.num_rows, source.num_columns)
    assert_same_table(pb.from_qz7(r["out"], as_table=True), source)
