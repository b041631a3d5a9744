"""The bridge functions: to_arrow, the dataframes, batches, IPC and Feather files."""
import os
import subprocess
import sys

import pandas
import polars
import pyarrow as pa
import pyarrow.feather as feather
import pytest

import qz7_arrow
import qz7_duckdb
import qz7reader

TABLE = b"".join(b"%d,%d.5,t%d\n" % (i, i, i % 3) for i in range(50))
OPTS = dict(columns=["b", "a"], where={"a": (10, 19)}, names=["a", "f", "b"], types={"a": "string"})


@pytest.fixture
def table(archive):
    return archive(TABLE, row_group=10)


@pytest.fixture(scope="module")
def long_table(tmp_path_factory):
    """150,000 rows of one integer column."""
    import qz7

    folder = tmp_path_factory.mktemp("long")
    (folder / "t.csv").write_bytes(b"".join(b"%d\n" % i for i in range(150_000)))
    qz7.compress("qcolumnar", str(folder / "t.csv"), str(folder / "t.qz7"), preset=0, keep_queryable=True,
                 quiet=True, block_backend="zstd")
    return str(folder / "t.qz7")


def test_public_names_and_the_functions_taken_from_qz7_duckdb():
    assert qz7_arrow.__all__ == ["to_arrow", "to_pandas", "to_polars", "write_ipc", "write_feather", "batches",
                                 "schema_of"]
    assert qz7_arrow.schema_of is qz7_duckdb.schema_of and qz7_arrow.read_qz7 is qz7_duckdb.read_qz7


def test_to_arrow_is_read_qz7s_table_with_the_stats_on_request(table):
    # Read once first: the columns' types are learnt then, and the figures of later
    # answers count only the blocks their rows come from.
    qz7_duckdb.read_qz7(table, *OPTS.values())
    want, stats = qz7_duckdb.read_qz7(table, *OPTS.values())
    assert qz7_arrow.to_arrow(table, **OPTS).equals(want)
    got = qz7_arrow.to_arrow(table, OPTS["columns"], OPTS["where"], OPTS["names"], OPTS["types"], 1)
    assert isinstance(got, tuple) and got[0].equals(want) and got[1] == stats
    assert isinstance(qz7_arrow.to_arrow(table, with_stats=0), pa.Table)


@pytest.mark.parametrize("call", [
    lambda p: qz7_arrow.to_arrow(p, limit=5),
    lambda p: qz7_arrow.to_pandas(p, limit=5),
    lambda p: qz7_arrow.to_polars(p, limit=5),
    lambda p: next(qz7_arrow.batches(p, limit=5)),
    lambda p: qz7_arrow.write_ipc(p, p + ".arrow", limit=5),
    lambda p: qz7_arrow.write_feather(p, p + ".feather", limit=5),
    lambda p: qz7_arrow.to_pandas(p, p),
])
def test_unknown_options_and_extra_positionals_are_type_errors(table, call):
    with pytest.raises(TypeError):
        call(table)
    assert not os.path.exists(table + ".arrow") and not os.path.exists(table + ".feather")


def test_dataframes(table):
    want = qz7_arrow.to_arrow(table, **OPTS)
    assert qz7_arrow.to_pandas(table, **OPTS).equals(want.to_pandas())
    assert qz7_arrow.to_pandas(path=table).shape == (50, 3)
    assert qz7_arrow.to_polars(table, **OPTS).equals(polars.from_arrow(want))
    assert qz7_arrow.to_polars(table).dtypes == [polars.Int64, polars.Float64, polars.String]
    assert isinstance(qz7_arrow.to_pandas(table), pandas.DataFrame)


def test_to_polars_loads_polars_before_reading(monkeypatch, tmp_path):
    monkeypatch.setitem(sys.modules, "polars", None)
    with pytest.raises(ImportError):
        qz7_arrow.to_polars(str(tmp_path / "missing.qz7"))


@pytest.mark.parametrize("kw,sizes", [({}, [65536, 65536, 18928]), ({"max_chunksize": 1000}, [1000] * 150),
                                      ({"max_chunksize": 100_000, "where": {0: (10, 19)}}, [10])])
def test_batches_split_the_whole_table(long_table, kw, sizes):
    got = list(qz7_arrow.batches(long_table, **kw))
    assert [b.num_rows for b in got] == sizes
    assert pa.Table.from_batches(got).equals(qz7_arrow.to_arrow(long_table, where=kw.get("where")))


def test_batches_do_nothing_before_the_first_request(tmp_path, table):
    it = qz7_arrow.batches(str(tmp_path / "missing.qz7"), 10, columns=["nope"])
    assert iter(it) is it
    with pytest.raises(FileNotFoundError):
        next(it)
    assert next(it, "ended") == "ended"
    it = qz7_arrow.batches(table, 20, columns=[2])
    os.rename(table, table + ".moved")  # read at the first request, not before
    with pytest.raises(FileNotFoundError):
        next(it)


WRITERS = {"ipc": (qz7_arrow.write_ipc, lambda p: pa.ipc.open_stream(p).read_all()),
           "feather": (qz7_arrow.write_feather, feather.read_table)}


@pytest.mark.parametrize("kind", WRITERS)
def test_files_read_back_equal_and_their_size_is_returned(table, tmp_path, kind):
    write, read = WRITERS[kind]
    out = tmp_path / "out.bin"
    assert write(table, str(out), **OPTS) == out.stat().st_size
    assert read(str(out)).equals(qz7_arrow.to_arrow(table, **OPTS))
    assert write(table, out) == out.stat().st_size  # path-like output, replaced whole
    assert read(str(out)).equals(qz7_arrow.to_arrow(table))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a0.qz7", "out.bin"]


def test_the_ipc_file_is_a_stream_ended_by_its_marker(table, tmp_path):
    out = tmp_path / "out.arrow"
    qz7_arrow.write_ipc(table, str(out))
    assert out.read_bytes().endswith(b"\xff\xff\xff\xff\x00\x00\x00\x00")
    with pytest.raises(pa.ArrowInvalid):
        pa.ipc.open_file(str(out))


@pytest.mark.parametrize("kind", WRITERS)
@pytest.mark.parametrize("failure", ["missing", "not_queryable", "bad_column", "with_stats"])
def test_a_failed_export_leaves_an_existing_file_untouched(table, tmp_path, kind, failure):
    out = tmp_path / "keep.bin"
    out.write_bytes(b"precious")
    (tmp_path / "plain.qz7").write_bytes(b"QZ7\x00not an archive")
    source, opts, error = table, {}, (AttributeError, TypeError, ValueError)
    if failure == "missing":
        source, error = str(tmp_path / "none.qz7"), FileNotFoundError
    elif failure == "not_queryable":
        source, error = str(tmp_path / "plain.qz7"), qz7reader.NotQueryable
    elif failure == "bad_column":
        opts, error = {"columns": ["zz"]}, ValueError
    else:
        opts = {"with_stats": True}
    with pytest.raises(error):
        WRITERS[kind][0](source, str(out), **opts)
    assert out.read_bytes() == b"precious"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a0.qz7", "keep.bin", "plain.qz7"]


@pytest.mark.parametrize("kind", WRITERS)
def test_an_export_onto_its_own_input_is_refused(table, tmp_path, kind):
    before = open(table, "rb").read()
    os.symlink(table, tmp_path / "alias.qz7")
    for target in (table, str(tmp_path / "alias.qz7")):
        with pytest.raises(ValueError, match="over its own input"):
            WRITERS[kind][0](table, target)
    assert open(table, "rb").read() == before


def test_an_existing_outputs_mode_is_kept(table, tmp_path):
    out = tmp_path / "out.arrow"
    out.write_bytes(b"")
    out.chmod(0o640)
    qz7_arrow.write_ipc(table, str(out))
    assert out.stat().st_mode & 0o777 == 0o640


def test_no_arrow_library_is_linked():
    """The buffers go through the C data interface alone: pyarrow's own libraries come
    from another toolchain and one fixed version."""
    for module in (qz7_arrow, qz7_duckdb):
        out = subprocess.run(["readelf", "-d", module.__file__], capture_output=True, text=True, check=True).stdout
        needed = [line.split("[")[1].rstrip("]") for line in out.splitlines() if "(NEEDED)" in line]
        assert needed and not [n for n in needed if "arrow" in n or "parquet" in n], needed
