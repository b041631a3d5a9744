"""Rows of the Delta suites' tables and what the reader library reads back."""
import pyarrow as pa


def rows(n, part, start=0):
    return pa.table({"p": pa.array([part] * n), "x": pa.array(range(start, start + n), pa.int64()),
                     "s": pa.array([f"v{i}, \"q\"" for i in range(start, start + n)])})


def read_version(path, version=None):
    """The rows a version of the table reads as through the reader library, in a fixed order."""
    import warnings

    from deltalake import DeltaTable

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return DeltaTable(str(path), version=version).to_pyarrow_table().sort_by("x")
