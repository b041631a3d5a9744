"""Archives for the Arrow and DuckDB suites, compressed from bytes in the test's folder."""
import itertools

import duckdb
import pytest

import qz7


@pytest.fixture
def archive(tmp_path):
    """archive(data, domain="qcolumnar", row_group=None, name=None, header=None) -> path of
    a queryable archive of data (xz preset 0, zstd blocks: fast to make, same layout)."""
    count = itertools.count()

    def make(data, domain="qcolumnar", row_group=None, name=None, header=None):
        stem = name or f"a{next(count)}"
        src = tmp_path / f"{stem}.src"
        src.write_bytes(data)
        out = tmp_path / f"{stem}.qz7"
        qz7.compress(domain, str(src), str(out), preset=0, row_group=row_group, keep_queryable=True, quiet=True,
                     block_backend="zstd", header=header)
        src.unlink()
        return str(out)

    return make


@pytest.fixture(scope="session")
def oracle_table():
    """oracle_table(folder, name, data, rows) -> dict: the CSV bytes data written as name in
    folder ("csv"), their queryable archive ("archive"; xz preset 0, zstd blocks), and what
    DuckDB's read_csv reads from the CSV: its "source" expression, the column "names" and
    "types", and its "rows" as rows(relation of SELECT *) gives them."""

    def make(folder, name, data, rows):
        csv_path = folder / name
        csv_path.write_bytes(data)
        archive = folder / f"{name}.qz7"
        qz7.compress("qcolumnar", str(csv_path), str(archive), 0, keep_queryable=True, quiet=True,
                     block_backend="zstd")
        source = f"read_csv('{csv_path}')"
        described = duckdb.sql(f"DESCRIBE SELECT * FROM {source}").fetchall()
        return {"csv": csv_path, "archive": str(archive), "source": source, "names": [d[0] for d in described],
                "types": [d[1] for d in described], "rows": rows(duckdb.sql(f"SELECT * FROM {source}"))}

    return make
