"""A selective answer on the zipcodes table's archive (11 row groups of 4,096 rows; the
zip codes 10000-10999 lie in one group) decodes the blocks of that group, not every
block of every column whose type its cells decide, and its figures count every block it
decoded:
- the archive records each column's type, learnt from every cell when it was written,
  so a program's first answer (each `qz7 sql` run is a new one) reads only that group;
- an archive written before records none: a column's type is learnt once per archive in
  a program, and the answer that learnt it counts the blocks it read to;
- a record the cells of an answer do not fit is damaged: the answer is the one learning
  gives, or a refusal, never one of the wrong type; a record cut short is no record."""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import time

import duckdb
import pyarrow as pa
import pytest

import qz7
import qz7_arrow
import qz7_duckdb
import qz7_sql
from qz7reader import QZ7Reader

ZIP = {0: (10000, 10999)}
# A quoted literal compares as a value of its column's type, which the cells decide.
STATEMENT = "SELECT * WHERE 0 = '10001'"
TAG = b"types"


def repacked(path, source, out, index):
    """A copy of the archive at path (of the table source) whose index stream is index."""
    streams = dict(QZ7Reader(str(path))._streams)
    streams["index"] = index
    body = qz7.pack(streams, 0, qz7.B_XZ, ("blocks",))[0]
    out.write_bytes(qz7.MAGIC + bytes([qz7.CODEC_ID["qcolumnar"]]) + body + hashlib.sha256(source).digest()
                    + qz7.INTEG_MAGIC)
    return str(out)


@pytest.fixture(scope="module")
def zipcodes_archives(corpus, tmp_path_factory):
    """(variants, figures): the zipcodes table's queryable archives, written once for the
    module and never changed (the tests read copies: see zipcodes), by kind; figures as
    zipcodes gives them."""
    tmp_path = tmp_path_factory.mktemp("zipcodes")
    source = (corpus / "csv" / "zipcodes.csv").read_bytes().split(b"\n", 1)[1]
    src = tmp_path / "zipcodes.csv"
    src.write_bytes(source)
    first = tmp_path / "zipcodes.qz7"
    qz7.compress("qcolumnar", str(src), str(first), preset=0, row_group=4096, quiet=True, keep_queryable=True)
    reader = QZ7Reader(str(first))
    ncols, entries = reader.schema["columns"], reader._entries
    index = reader._streams["index"]
    # The record follows the last index entry: per column a kind and a flags byte.
    at = index.rfind(TAG)
    variants = {"recorded": str(first), "before": str(first)}
    if at >= 0:
        entries_bytes, record = index[:at], index[at:]
        assert record[:len(TAG) + 1] == TAG + bytes([ncols]) and len(record) == len(TAG) + 1 + 2 * ncols
        def lying(col):  # the column's kind int64
            at = len(TAG) + 1 + 2 * col
            return repacked(first, source, tmp_path / f"lying{col}.qz7",
                            entries_bytes + record[:at] + b"\x00" + record[at + 1:])

        variants = {"recorded": str(first),
                    "before": repacked(first, source, tmp_path / "before.qz7", entries_bytes),
                    "lying": lying(3), "lying latitude": lying(1),
                    "cut": repacked(first, source, tmp_path / "cut.qz7", entries_bytes + record[:-1])}
    group = reader.scan(ZIP, None)[1]
    assert (group["groups_scanned"], group["total_groups"]) == (1, 11)
    shared = reader.scan(ZIP, [0])[1]  # the group's block of column 0 alone
    figures = {"group": (group["blocks_read"], group["bytes_read"]),
               "column 0": (len(entries[::ncols]), sum(e[1] for e in entries[::ncols])),
               "shared": (shared["blocks_read"], shared["bytes_read"]),
               "all": (len(entries), sum(e[1] for e in entries))}
    return variants, figures


@pytest.fixture
def zipcodes(zipcodes_archives, tmp_path):
    """(make, figures): make(kind) -> a new file holding the zipcodes table's queryable
    archive as written now ("recorded"), as written before types were recorded ("before"),
    or with a record that says column 3 (the city) holds integers ("lying"), or column 1
    (the latitude: "lying latitude"), or cut short ("cut"); figures: the blocks and bytes of the one group the condition leaves, of
    column 0, of the block of column 0 in that group and of every block."""
    variants, figures = zipcodes_archives
    copies = iter(range(1000))

    def make(kind="before"):
        path = tmp_path / f"copy{next(copies)}.qz7"
        shutil.copyfile(variants[kind], path)
        return str(path)

    return make, figures


def arrow_read(path, where=None):
    return qz7_duckdb.read_qz7(path, where=where)


def arrow_table(path, where=None):
    return qz7_arrow.to_arrow(path, where=where, with_stats=True)


_DUCK = duckdb.connect()  # one connection: opening one per answer would weigh on both sides
_NAMES = iter(range(10**6))


def duckdb_attach(path, where=None):
    name = f"t{next(_NAMES)}"
    stats = qz7_duckdb.attach_qz7(_DUCK, name, path, where=where)
    table = _DUCK.sql(f"SELECT * FROM {name}").to_arrow_table()
    _DUCK.unregister(name)
    return table, stats


def table_stream(path, where=None):
    """The table a run of row groups at a time, as exports larger than the budget read it."""
    stream = qz7_duckdb._TableStream(path, where=where)
    return pa.RecordBatchReader.from_stream(stream).read_all(), stream._stats()


def rows(table):
    """The table's rows in an order of their own (DuckDB may answer in any)."""
    return sorted(table.to_pylist(), key=repr)


def cpu(call, times=5):
    start = time.process_time()
    for _ in range(times):
        call()
    return time.process_time() - start


EXPORTS = [arrow_read, arrow_table, duckdb_attach, table_stream]
EXPORT_IDS = ["read_qz7", "to_arrow", "attach_qz7", "runs"]


@pytest.mark.parametrize("read", EXPORTS, ids=EXPORT_IDS)
def test_exports_learn_types_once_and_count_what_they_decoded(zipcodes, read):
    """An archive written before types were recorded."""
    make, figures = zipcodes
    whole, _ = read(make())
    path = make()
    # Every column's type is decided by its cells: the first answer reads them all, and says so.
    first, stats = read(path, ZIP)
    group_blocks, group_bytes = figures["group"]
    all_blocks, all_bytes = figures["all"]
    assert (stats["blocks_read"], stats["bytes_read"]) == (group_blocks + all_blocks, group_bytes + all_bytes)
    # Then only the group the condition leaves, with the same table.
    again, stats = read(path, ZIP)
    assert (stats["blocks_read"], stats["bytes_read"]) == (group_blocks, group_bytes)
    assert rows(again) == rows(first) and again.schema == first.schema == whole.schema
    assert rows(first) == sorted((r for r in whole.to_pylist() if 10000 <= float(r[whole.column_names[0]]) <= 10999),
                                 key=repr)
    assert 0 < first.num_rows < 4096
    # What it costs is what it touches: well below reading the whole table.
    assert cpu(lambda: read(path, ZIP)) <= 0.6 * cpu(lambda: read(path))


@pytest.mark.parametrize("read", EXPORTS, ids=EXPORT_IDS)
def test_exports_of_a_damaged_record_are_learning_s_or_refused(zipcodes, read):
    make, figures = zipcodes
    want, _ = read(make("before"), ZIP)
    all_blocks = figures["all"][0]
    # A record cut short is none: the types are learnt, every block read once.
    cut, stats = read(make("cut"), ZIP)
    assert rows(cut) == rows(want) and cut.schema == want.schema
    assert stats["blocks_read"] == figures["group"][0] + all_blocks
    # A record whose type the answer's cells do not fit (cities as integers).
    if read is table_stream:
        # The stream gives its types before its rows, and cannot take them back.
        with pytest.raises(ValueError, match="damaged archive: the type it records for column '.*' does not fit"):
            read(make("lying"), ZIP)
        return
    lying, _ = read(make("lying"), ZIP)
    assert rows(lying) == rows(want) and lying.schema == want.schema


@pytest.mark.parametrize("answer", [
    lambda path: qz7_duckdb.read_qz7(path, where={1: (40, 41)}),
    lambda path: sql_answer(path, "SELECT * WHERE 1 > 40"),
    lambda path: qz7.query(path, ["1:40:41"], limit=5),
], ids=["read_qz7", "qz7 sql", "qz7 query"])
def test_a_condition_on_cells_that_do_not_fit_their_recorded_type_is_refused(zipcodes, answer):
    """Latitudes recorded as integers: a comparison of their cells as integers would miss
    rows in silence, so the answer that meets one says the archive is damaged."""
    make, _ = zipcodes
    with pytest.raises(ValueError, match="damaged archive: a cell does not fit the type the archive records"):
        answer(make("lying latitude"))


def sql_answer(path, statement):
    (rows, stats), reader = qz7_sql.run_sql(path, statement)
    reader.close()
    return rows, stats


def query_answer(path, eq):
    """qz7 query, which reads the archive into memory (QZ7Reader)."""
    return qz7.query(path, eq=eq, limit=5)


# Per front end: its answer in this process, the condition (and no condition) it takes,
# its command line's arguments, and the figure its command line prints of what it read
# (the file size, its block bytes, the block bytes read).
FRONT_ENDS = {
    "qz7 sql": (sql_answer, STATEMENT, "SELECT *", ["sql", STATEMENT],
                lambda size, blocks, read: f"read {size - blocks + read:,}/{size:,} B"),
    "qz7 query": (query_answer, ["0:'10001'"], None, ["query", "--eq", "0:'10001'"],
                  lambda size, blocks, read: f"read {read:,}/{blocks:,} block bytes"),
}


@pytest.mark.parametrize("kind", ["before", "recorded"])
@pytest.mark.parametrize("front_end", list(FRONT_ENDS))
def test_answers_learn_a_column_type_once_and_count_what_they_decoded(zipcodes, modules, front_end, kind):
    answer, condition, everything, args, figure = FRONT_ENDS[front_end]
    make, figures = zipcodes
    path = make(kind)
    size = os.path.getsize(path)
    group_blocks, group_bytes = figures["group"]
    col_blocks, col_bytes = figures["column 0"] if kind == "before" else (0, 0)
    if kind == "before":  # the group's block of column 0 is read twice and counted once
        col_blocks, col_bytes = col_blocks - figures["shared"][0], col_bytes - figures["shared"][1]
    all_bytes = figures["all"][1]

    # Column 0 is typed once, from all its blocks, which the first answer counts, each
    # once; a recorded type is read from none.
    rows, stats = answer(path, condition)
    assert stats["groups_scanned"] == 1 and [r[0] for r in rows] == ["10001"]
    assert (stats["blocks_read"], stats["bytes_read"]) == (group_blocks + col_blocks, group_bytes + col_bytes)
    if "file_bytes_read" in stats:
        assert stats["file_bytes_read"] == size - all_bytes + group_bytes + col_bytes
    again, stats = answer(path, condition)
    assert again == rows
    assert (stats["blocks_read"], stats["bytes_read"]) == (group_blocks, group_bytes)
    assert cpu(lambda: answer(path, condition)) <= 0.6 * cpu(lambda: answer(path, everything))

    # The command line, a process of its own, says what it read, typing included.
    done = subprocess.run([sys.executable, str(modules / "qz7"), args[0], make(kind), *args[1:]], capture_output=True,
                          text=True, check=True)
    assert figure(size, all_bytes, group_bytes + col_bytes) in done.stderr
    assert done.stdout.splitlines() == [",".join(rows[0])]


# A program's first answer, in a process of its own, and the process time it took: the
# call alone (the modules loaded and DuckDB's engine warmed up on a table of its own).
FIRST_ANSWER = r"""
import json, sys, time
import duckdb, pyarrow as pa, qz7_arrow, qz7_duckdb, qz7_sql
front_end, path, selective = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
# One engine thread: idle workers of a pool waiting for tasks on a busy machine would
# weigh on the CPU time of either side.
con = duckdb.connect(config={"threads": 1})
con.sql("SELECT count(*) FROM range(10)").fetchall()
con.register("warm", pa.table({"x": [1, 2]}))
con.sql("SELECT * FROM warm").to_arrow_table()
start = time.process_time()
if front_end == "read_qz7":
    table, stats = qz7_arrow.read_qz7(path, where={0: (10000, 10999)} if selective else None)
    rows = table.num_rows
elif front_end == "qz7_duckdb":
    stats = qz7_duckdb.attach_qz7(con, "t", path, where={0: (10000, 10999)} if selective else None)
    rows = con.sql("SELECT * FROM t").to_arrow_table().num_rows
else:
    (answer, stats), reader = qz7_sql.run_sql(path, "SELECT * WHERE 0 = '10001'" if selective else "SELECT *")
    reader.close()
    rows = stats["matched"]
spent = time.process_time() - start
print(json.dumps({"cpu": spent, "rows": rows, "blocks": stats["blocks_read"], "bytes": stats["bytes_read"]}))
"""


def first_answer(front_end, path, selective):
    done = subprocess.run([sys.executable, "-c", FIRST_ANSWER, front_end, path, "1" if selective else "0"],
                          capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


@pytest.mark.parametrize("front_end", ["read_qz7", "qz7_duckdb", "qz7 sql"])
def test_a_program_s_first_selective_answer_decodes_what_it_touches(zipcodes, front_end):
    make, figures = zipcodes
    path = make("recorded")
    selective, whole = first_answer(front_end, path, True), first_answer(front_end, path, False)
    assert (selective["blocks"], selective["bytes"]) == figures["group"]
    assert (whole["blocks"], whole["bytes"]) == figures["all"]
    assert 0 < selective["rows"] < whole["rows"] == 42049
    assert selective["cpu"] <= 0.6 * whole["cpu"]


def agreement_tables(corpus):
    """{name: CSV bytes}: the corpus tables, the typing suites' tables (every date form,
    a date column that gains times late, numbers, truth values, NaN, integers past 64
    bits) and integers past 38 digits, beside and among text."""
    from literal_tables import CSV_MOMENT_FORMS, SOURCES, late_csv, moments_csv
    tables = {p.name: p.read_bytes() for p in sorted((corpus / "csv").glob("*.csv"))}
    tables.update({name: data() for name, data in SOURCES.items() if name.endswith(".csv")})
    tables.update({f"{form}.csv": moments_csv(form) for form in CSV_MOMENT_FORMS})
    tables["late.csv"] = late_csv()
    digits = "1234567890" * 4
    tables["digits.csv"] = b"".join(b"%d,%s%d,%s\n" % (i, digits.encode(), i, (digits if i % 3 else "x").encode())
                                    for i in range(200))
    return tables


def test_the_recorded_types_are_those_learnt_from_the_cells(corpus, tmp_path):
    """Each column's record, written as the archive was, is what readers learn from all its
    cells: the exports' types and values, whether a column is of truth values or of
    moments in a form, and the answers of qz7 sql."""
    from qz7_rangereader import RangeReader
    for name, data in agreement_tables(corpus).items():
        src = tmp_path / name
        src.write_bytes(data)
        recorded = tmp_path / (name + ".qz7")
        qz7.compress("qcolumnar", str(src), str(recorded), 0, quiet=True, keep_queryable=True, row_group=50)
        index = QZ7Reader(str(recorded))._streams["index"]
        before = repacked(recorded, data, tmp_path / (name + ".before.qz7"), index[:index.rindex(TAG)])
        ours, theirs = table_stream(str(recorded))[0], table_stream(before)[0]
        assert ours.schema == theirs.schema and repr(ours.to_pylist()) == repr(theirs.to_pylist()), name  # NaN too
        ours, theirs = RangeReader(str(recorded)), RangeReader(before)
        schema = QZ7Reader(before).schema
        ncols = schema["columns"]
        assert all(ours._recorded_type(c) is not None and theirs._recorded_type(c) is None for c in range(ncols))
        for c in range(ncols):
            assert ours._boolean_column(c) == theirs._boolean_column(c), (name, c)
            assert ours._temporal_column(c) == theirs._temporal_column(c), (name, c)
        # qz7 sql casts a literal to the column's type: on each column, the value of a
        # row in its middle, by equality and by range, answer alike (or are refused alike).
        middle = ours.scan({}, None)[0][schema["rows"] // 2]
        for c in range(ncols):
            literal = middle[c].replace("'", "''")
            for statement in (f"SELECT * WHERE {c} = '{literal}'", f"SELECT * WHERE {c} >= '{literal}'"):
                answers = []
                for path in (str(recorded), before):
                    try:
                        answers.append(sql_answer(path, statement)[0])
                    except ValueError as e:
                        answers.append(str(e))
                assert answers[0] == answers[1], (name, statement)
