"""Every corpus table (without its header row) and the earthquake NDJSON: each column
equals the reader's cells under the conversion rules, and the IPC file reads back equal."""
import pyarrow as pa
import pytest

import qz7_arrow
import qz7_duckdb
from cells import expected_table, same_values

TABLES = ["airports.csv", "birdstrikes.csv", "sp500-2000.csv", "zipcodes.csv"]


@pytest.mark.parametrize("name", TABLES + ["earthquakes.ndjson"])
def test_corpus_archives_read_as_their_cells(corpus, archive, tmp_path, name):
    if name.endswith(".csv"):
        data = (corpus / "csv" / name).read_bytes().split(b"\n", 1)[1]
        path = archive(data, row_group=4096)
    else:
        path = archive((corpus / "json" / name).read_bytes(), "qjson", row_group=4096)
    got, stats = qz7_duckdb.read_qz7(path)
    want, want_stats = expected_table(path)
    assert got.num_rows > 1000 and stats == want_stats
    same_values(got, want)
    out = tmp_path / "t.arrow"
    assert qz7_arrow.write_ipc(path, str(out)) == out.stat().st_size
    assert pa.ipc.open_stream(str(out)).read_all().equals(got)
