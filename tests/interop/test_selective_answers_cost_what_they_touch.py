"""A selective answer on the zipcodes table's archive (11 row groups of 4,096 rows; the
zip codes 10000-10999 lie in one group) decodes the blocks of that group, not every
block of every column whose type its cells decide: a column's type is learnt once per
archive, and the figures of the answer that learnt it count the blocks it read to,
whether it reads the file a block at a time or holds it in memory (qz7 query)."""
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


@pytest.fixture
def zipcodes(corpus, tmp_path):
    """make() -> a new file holding the zipcodes table's queryable archive (a copy, so
    that nothing of it has been learnt), and its figures: the blocks and bytes of the
    one group the condition leaves, of column 0 and of every block."""
    src = tmp_path / "zipcodes.csv"
    src.write_bytes((corpus / "csv" / "zipcodes.csv").read_bytes().split(b"\n", 1)[1])
    first = tmp_path / "zipcodes.qz7"
    qz7.compress("qcolumnar", str(src), str(first), preset=0, row_group=4096, quiet=True, keep_queryable=True)
    reader = QZ7Reader(str(first))
    ncols, entries = reader.schema["columns"], reader._entries
    group = reader.scan(ZIP, None)[1]
    assert (group["groups_scanned"], group["total_groups"]) == (1, 11)
    figures = {"group": (group["blocks_read"], group["bytes_read"]),
               "column 0": (len(entries[::ncols]), sum(e[1] for e in entries[::ncols])),
               "all": (len(entries), sum(e[1] for e in entries))}
    copies = iter(range(1000))

    def make():
        path = tmp_path / f"copy{next(copies)}.qz7"
        shutil.copyfile(first, path)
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


@pytest.mark.parametrize("read", [arrow_read, arrow_table, duckdb_attach, table_stream],
                         ids=["read_qz7", "to_arrow", "attach_qz7", "runs"])
def test_exports_learn_types_once_and_count_what_they_decoded(zipcodes, read):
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


@pytest.mark.parametrize("front_end", list(FRONT_ENDS))
def test_answers_learn_a_column_type_once_and_count_what_they_decoded(zipcodes, modules, front_end):
    answer, condition, everything, args, figure = FRONT_ENDS[front_end]
    make, figures = zipcodes
    path = make()
    size = os.path.getsize(path)
    group_blocks, group_bytes = figures["group"]
    col_blocks, col_bytes = figures["column 0"]
    all_bytes = figures["all"][1]

    # Column 0 is typed once, from all its blocks, which the first answer counts.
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
    done = subprocess.run([sys.executable, str(modules / "qz7"), args[0], make(), *args[1:]], capture_output=True,
                          text=True, check=True)
    assert figure(size, all_bytes, group_bytes + col_bytes) in done.stderr
    assert done.stdout.splitlines() == [",".join(rows[0])]
