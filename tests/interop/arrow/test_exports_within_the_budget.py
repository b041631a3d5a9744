"""Exports of a table larger than the memory budget keep the budget: `qz7 arrow` and
`qz7_arrow --to ipc/feather` write it a run of row groups at a time, with the schema and
values of the table read whole; DuckDB scans it as a stream of record batches; a
dataframe that does not fit is refused before any work, in one line naming its size and
the budget. Every run of row groups answers its part of the whole table, the rows kept
apart (verbatim records, blank rows) in their places. An archive larger than the budget
is read by seeking, whatever the export: none holds the archive itself."""
import json
import os
import re
import subprocess
import sys

import duckdb
import pyarrow as pa
import pyarrow.feather
import pyarrow.ipc
import pytest

import qz7_arrow
import qz7_duckdb
from memory_inputs import program, run_measured, write_generated, write_random_table

MB = 1 << 20
BUDGET = "64M"


@pytest.fixture(scope="module")
def big(tmp_path_factory, modules):
    """A 30 MB generated table and its queryable archive (written within a budget, a row
    group at a time), and a three-row archive for the program at rest."""
    folder = tmp_path_factory.mktemp("big")
    csv, archive, tiny_csv, tiny = (folder / n for n in ("big.csv", "big.qz7", "tiny.csv", "tiny.qz7"))
    write_generated(csv, "csv", 30 * MB)
    tiny_csv.write_bytes(b"id,name\n1,a\n2,b\n")
    for src, out in ((csv, archive), (tiny_csv, tiny)):
        r = subprocess.run(program(modules, "qz7", "compress", "qcolumnar", "--keep-queryable", "--preset", "0",
                                   "--backend", "zstd", "--block-backend", "zstd", "--memory-budget", "256M", src,
                                   out),
                           capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
    return {"csv": csv, "archive": archive, "tiny": tiny, "folder": folder}


@pytest.fixture(scope="module")
def whole(big):
    """The table as read whole (the default budget holds it)."""
    return qz7_arrow.to_arrow(str(big["archive"]))


def at_budget():
    return {**os.environ, "QZ7_MEMORY_BUDGET": BUDGET}


def over_rest(modules, argv, tiny_argv):
    """(completed process, its peak RSS less that of the same command on the tiny archive)."""
    _, rest = run_measured(program(modules, *tiny_argv), at_budget())
    r, peak = run_measured(program(modules, *argv), at_budget())
    return r, peak - rest


@pytest.mark.parametrize("command,read", [
    (["qz7", "arrow", "{a}", "{out}"], "ipc"),
    (["qz7", "arrow", "{a}", "{out}", "--format", "feather"], "feather"),
    (["qz7-tool", "qz7_arrow", "{a}", "--to", "ipc", "--out", "{out}"], "ipc"),
    (["qz7-tool", "qz7_arrow", "{a}", "--to", "feather", "--out", "{out}"], "feather"),
], ids=["qz7_arrow_ipc", "qz7_arrow_feather", "bridge_ipc", "bridge_feather"])
def test_an_export_larger_than_the_budget_keeps_it_and_holds_the_whole_table(modules, big, whole, tmp_path, command,
                                                                             read):
    """The export of the 30 MB table at a 64 MiB budget (read whole it held about seven
    times the CSV) holds, beyond the same command on a three-row archive, no more than the
    budget; what it wrote reads back as the table read whole, schema and values."""
    out = tmp_path / f"out.{read}"

    def argv(archive, dest):
        return [w.format(a=archive, out=dest) for w in command]

    r, held = over_rest(modules, argv(big["archive"], out), argv(big["tiny"], tmp_path / "tiny.out"))
    assert r.returncode == 0, r.stderr
    assert held <= 64 * MB, f"{held / MB:.0f} MiB beyond the program at rest"
    table = pyarrow.ipc.open_stream(out).read_all() if read == "ipc" else pyarrow.feather.read_table(out)
    assert table.schema == whole.schema
    assert table.equals(whole)


@pytest.mark.parametrize("frame,into", [("pandas", "a pandas DataFrame"), ("polars", "a Polars DataFrame")])
def test_a_dataframe_larger_than_the_budget_is_refused_before_any_work(modules, big, frame, into):
    """The table and its dataframe take more than the budget: refused in one line that
    names the table's size and the budget, before the table is read (the process holds no
    more than the same command on a three-row archive, and a few MiB)."""
    r, held = over_rest(modules, ["qz7-tool", "qz7_arrow", big["archive"], "--to", frame],
                        ["qz7-tool", "qz7_arrow", big["tiny"], "--to", frame])
    assert r.returncode == 1 and r.stdout == ""
    line, = r.stderr.splitlines()
    assert re.fullmatch(rf"error: not enough memory to read big\.qz7 into {into} \(\d+\.\d MB\) within the "
                        rf"64 MiB budget: .*QZ7_MEMORY_BUDGET", line), line
    assert held <= 16 * MB, f"{held / MB:.0f} MiB beyond the program at rest"


def test_a_dataframe_of_a_table_within_the_budget_is_read(big, monkeypatch):
    """A projection that fits beside its dataframe is read, at the same budget."""
    monkeypatch.setenv("QZ7_MEMORY_BUDGET", BUDGET)
    frame = qz7_arrow.to_pandas(str(big["archive"]), columns=["status"], where={"id": (0, 99999)})
    assert frame["status"].tolist() == duckdb.sql(
        f"SELECT status FROM read_csv('{big['csv']}') WHERE id <= 99999").fetchnumpy()["status"].tolist()


def test_duckdb_scans_a_table_larger_than_the_budget_in_runs(modules, big):
    """qz7_duckdb registers the table as a stream of record batches: its query keeps the
    budget (beyond the demonstration on a three-row archive) and answers as DuckDB's
    read_csv of the CSV."""
    sql = "SELECT count(*), sum(num), count(DISTINCT name), min(date), max(price) FROM t"
    r, held = over_rest(modules, ["qz7-tool", "qz7_duckdb", big["archive"], sql],
                        ["qz7-tool", "qz7_duckdb", big["tiny"], "SELECT count(*) FROM t"])
    assert r.returncode == 0, r.stderr
    assert held <= 64 * MB, f"{held / MB:.0f} MiB beyond the program at rest"
    expected = duckdb.sql(sql.replace("FROM t", f"FROM read_csv('{big['csv']}')")).fetchall()
    assert r.stdout.splitlines()[-1] == str(expected)


PAD = b"p" * 3000  # each row group of 100 rows holds more than a run is given at 33 MiB
EDGES = {0, 1, 98, 99, 100, 101, 199, 200, 999}  # rows at the edges of row groups


def quoted_breaks():
    lines = [b"id,text,n,pad"]
    for i in range(1000):
        text = b'"two\nlines %d"' % i if i in EDGES else b"plain%d" % (i % 7)
        lines.append(b"%d,%s,%d,%s" % (i, text, i * 37 % 1000, PAD))
    return b"\n".join(lines) + b"\n"


def blank_rows():
    lines = [b"name"]
    for i in range(1000):
        lines += [b"v%d%s" % (i, PAD)] + ([b""] if i in EDGES else [])
    return b"\n".join(lines) + b"\n\n"


def records_of_other_keys():
    rows = [{"id": i, "extra": {"k": i}, "v": str(i)} if i in EDGES else {"id": i, "v": 2 * i, "s": "x%d" % i + "p" * 3000}
            for i in range(1000)]
    return b"".join(json.dumps(r).encode() + b"\n" for r in rows)


def types_late():
    lines = [b"d,b,z,pad"]
    for i in range(1000):
        d = b"2024-01-01 10:00:00" if i == 400 else b"2024-01-%02d" % (1 + i % 28)
        lines.append(b"%s,%s,%s,%s" % (d, b"true" if i % 2 else b"false", b"00%d" % i if i == 300 else b"%d" % i, PAD))
    return b"\n".join(lines) + b"\n"


@pytest.mark.parametrize("data,domain,options", [
    (quoted_breaks, "qcolumnar", {}),
    (quoted_breaks, "qcolumnar", {"where": {"n": (10, 500)}}),
    (quoted_breaks, "qcolumnar", {"where": {"n": (10, 500)}, "columns": ["text", "pad", "id"]}),
    (quoted_breaks, "qcolumnar", {"names": ["a", "a", "b", "c"], "types": {"b": "string"}}),
    (blank_rows, "qcolumnar", {}),
    (records_of_other_keys, "qjson", {}),
    (records_of_other_keys, "qjson", {"where": {"v": (10, 500)}, "columns": ["s", "id", "extra.k"]}),
    (types_late, "qcolumnar", {}),
], ids=["records_at_group_edges", "filtered", "filtered_projected", "names_repeated_and_typed",
        "blank_rows_of_one_column", "ndjson_records_of_other_keys", "ndjson_filtered_projected",
        "types_decided_by_late_rows"])
def test_runs_of_row_groups_answer_the_whole_table(archive, monkeypatch, data, domain, options):
    """Cut into runs of one row group (a 33 MiB budget), the batches hold the table read
    whole: the records kept verbatim and the blank rows each in its place, the types that
    the last rows decide, the names and the filter's rows."""
    path = archive(data(), domain, row_group=100)
    monkeypatch.delenv("QZ7_MEMORY_BUDGET", raising=False)
    table, stats = qz7_arrow.to_arrow(path, with_stats=True, **options)
    monkeypatch.setenv("QZ7_MEMORY_BUDGET", "33M")
    stream = qz7_duckdb._TableStream(path, **options)
    reader = pa.RecordBatchReader.from_stream(stream)
    batches = list(reader)
    assert len(batches) > 2
    assert reader.schema == table.schema
    assert pa.Table.from_batches(batches, schema=reader.schema).equals(table)
    # The figures are the same, but for the blocks the runs read to decide the types
    # (every run, before the first batch), which they count too.
    decoded = ("blocks_read", "bytes_read")
    runs = stream._stats()
    assert {k: v for k, v in runs.items() if k not in decoded} == {k: v for k, v in stats.items() if k not in decoded}
    assert all(runs[k] >= stats[k] for k in decoded)


LARGE_BUDGET = {**os.environ, "QZ7_MEMORY_BUDGET": "48M"}


@pytest.fixture(scope="module")
def large_records(tmp_path_factory, modules):
    """A table of large_archive's shape as 60 MB of NDJSON records (an archive of about
    26 MB) and three of them: "big" and "tiny", each with its "ndjson" and "archive"."""
    folder = tmp_path_factory.mktemp("large_records")
    paths = {}
    for name, size in (("big", 60 * MB), ("tiny", 1)):
        src, archive = folder / f"{name}.ndjson", folder / f"{name}.qz7"
        write_random_table(src, size, records=True)
        r = subprocess.run(program(modules, "qz7", "compress", "qjson", "--keep-queryable", "--preset", "0",
                                   "--backend", "zstd", "--block-backend", "zstd", src, archive),
                           capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
        paths[name] = {"ndjson": src, "archive": archive}
    return paths


def duckdb_source(at):
    """What DuckDB reads of the file an archive was made of."""
    return f"read_json('{at['ndjson']}')" if "ndjson" in at else f"read_csv('{at['csv']}')"


def holds_duckdb_reading(table, source):
    """The table holds what DuckDB reads of source: the same column names and types, the
    same rows (a digest of each), in the order of the file (their ids count up)."""
    con = duckdb.connect()
    con.register("export", table)
    assert [d[:2] for d in con.sql("DESCRIBE export").fetchall()] == \
        [d[:2] for d in con.sql(f"DESCRIBE SELECT * FROM {source}").fetchall()]
    digest = "SELECT count(*), sum(hash(id, a, b, status)) FROM {}"
    assert con.sql(digest.format("export")).fetchall() == con.sql(digest.format(source)).fetchall()
    assert table.column("id").equals(pa.chunked_array([pa.array(range(table.num_rows), pa.int64())]))


def piped(argv, out):
    """argv with its standard output sent through a pipe into the file out."""
    return ["bash", "-c", '"${@:2}" | cat > "$1"', "bash", out, *argv]


# What a command writes ("ipc", "feather") or prints (the rows of its last line, "rows").
LARGE_EXPORTS = {
    "arrow_ipc": ("table", ["qz7", "arrow", "{a}", "{out}"], "ipc"),
    "arrow_feather": ("table", ["qz7", "arrow", "--format", "feather", "{a}", "{out}"], "feather"),
    "bridge_ipc_to_a_pipe": ("table", ["qz7-tool", "qz7_arrow", "{a}", "--to", "ipc", "--out", "/dev/stdout"], "ipc"),
    "duckdb_count": ("table", ["qz7-tool", "qz7_duckdb", "{a}", "SELECT count(*) FROM t WHERE status = 200"], "rows"),
    "duckdb_selective": ("table", ["qz7-tool", "qz7_duckdb", "{a}",
                                   "SELECT * FROM t WHERE id BETWEEN 1000 AND 1004 OR a LIKE 'ab+%' ORDER BY id"],
                         "rows"),
    "records_arrow_ipc": ("records", ["qz7", "arrow", "{a}", "{out}"], "ipc"),
}


@pytest.mark.parametrize("case", list(LARGE_EXPORTS))
def test_an_export_of_an_archive_larger_than_the_budget_keeps_it(modules, request, tmp_path, case):
    """At a 48 MiB budget, an export of an archive larger than the budget (60 MB of a
    table's cells, 26 MB of NDJSON records) holds, beyond the same command on a three-row
    archive, no more than the budget (reading the archive into memory held three times
    its size); what it writes, to a file or a pipe, or answers is what DuckDB reads of
    the file the archive was made of."""
    kind, command, wrote = LARGE_EXPORTS[case]
    archives = request.getfixturevalue("large_archive" if kind == "table" else "large_records")

    def argv(at, out):
        run = program(modules, *[w.format(a=at["archive"], out=out) for w in command])
        return piped(run, out) if case.endswith("pipe") else run

    out = tmp_path / f"out.{wrote}"
    _, rest = run_measured(argv(archives["tiny"], tmp_path / "tiny.out"), LARGE_BUDGET)
    r, peak = run_measured(argv(archives["big"], out), LARGE_BUDGET)
    assert r.returncode == 0, r.stderr[-2000:]
    assert peak - rest <= 48 * MB, f"{(peak - rest) / MB:.0f} MiB beyond the program at rest"
    source = duckdb_source(archives["big"])
    if wrote == "rows":
        sql = command[-1].replace("FROM t", f"FROM {source}")
        assert r.stdout.splitlines()[-1] == str(duckdb.sql(sql).fetchall())
        return
    with pa.memory_map(str(out)) as f:
        table = pyarrow.ipc.open_stream(f).read_all() if wrote == "ipc" else pyarrow.feather.read_table(f)
    out.unlink()  # near a hundred MB: gone once read
    holds_duckdb_reading(table, source)


# Library calls of the exports, each printing what it gives as JSON.
CALLS = {
    "read_qz7": "table, stats = qz7_duckdb.read_qz7(path, columns=['id', 'a'], where={'id': (1000, 1004)})\n"
                "out = [table.to_pylist(), stats]",
    "to_arrow_of_no_column": "table, stats = qz7_arrow.to_arrow(path, columns=[], with_stats=True)\n"
                             "out = [table.num_rows, stats]",
    "schema_of": "out = qz7_duckdb.schema_of(path)",
}


@pytest.mark.parametrize("call", list(CALLS))
def test_a_library_export_of_an_archive_larger_than_the_budget_keeps_it(modules, large_archive, call):
    """At a 48 MiB budget, read_qz7 of a few rows, to_arrow of no column (the count of
    the rows an export leaves out) and schema_of an archive larger than the budget hold,
    beyond the same call on a three-row archive, no more than the budget; they give what
    they give when the archive is read into memory (the default budget), figures
    included, and read_qz7's rows are DuckDB's."""
    script = f"import json, sys, qz7_arrow, qz7_duckdb\npath = sys.argv[1]\n{CALLS[call]}\nprint(json.dumps(out))"

    def argv(at):
        return [sys.executable, "-c", script, str(at["archive"])]

    _, rest = run_measured(argv(large_archive["tiny"]), LARGE_BUDGET)
    r, peak = run_measured(argv(large_archive["big"]), LARGE_BUDGET)
    assert r.returncode == 0, r.stderr[-2000:]
    assert peak - rest <= 48 * MB, f"{(peak - rest) / MB:.0f} MiB beyond the program at rest"
    whole = subprocess.run(argv(large_archive["big"]), capture_output=True, text=True,
                           env={k: v for k, v in os.environ.items() if k != "QZ7_MEMORY_BUDGET"})
    assert whole.returncode == 0, whole.stderr[-2000:]
    assert r.stdout == whole.stdout
    if call == "read_qz7":
        want = duckdb.sql(f"SELECT id, a FROM {duckdb_source(large_archive['big'])} WHERE id BETWEEN 1000 AND 1004")
        assert json.loads(r.stdout)[0] == [{"id": i, "a": a} for i, a in want.fetchall()]
