"""A scan with a condition decodes its row groups a batch at a time, sized to the memory
budget, and keeps copies of the cells that pass; a column read to learn its type is read
a window of row groups at a time. At a budget so small that every batch and every window
is one row group, every answer (rows, statistics, refusals) is the one the default budget
gives, which holds the whole table at once."""
import shutil

import pytest

import qz7
import qz7_sql
from qz7_rangereader import RangeReader
from qz7reader import QZ7Reader

ROWS = 400


def table_csv():
    """id; a quoted note holding the delimiter and doubled quotes; ts, one moment written
    with a blank in the first row group and with a T in the last; late, dates but for one
    word in the last row; status; code, digits with leading zeros (text, as DuckDB reads
    them)."""
    lines = ["id,note,ts,late,status,code"]
    for i in range(ROWS):
        ts = f"2024-01-{1 + i % 28:02d}{'T' if i >= ROWS - 20 and i % 28 == 0 else ' '}05:00:00"
        late = "soon" if i == ROWS - 1 else f"2024-02-{1 + i % 28:02d}"
        lines.append(f'{i},"note {i % 9}, ""q{i % 5}"" x",{ts},{late},{"fail" if i % 11 == 0 else "ok"},{i % 50:03d}')
    return ("\n".join(lines) + "\n").encode()


@pytest.fixture(scope="module")
def archive(tmp_path_factory):
    folder = tmp_path_factory.mktemp("batches")
    src, out = folder / "t.csv", folder / "t.qz7"
    src.write_bytes(table_csv())
    qz7.compress("qcolumnar", str(src), str(out), 0, quote_aware=True, row_group=16, quiet=True,
                 keep_queryable=True)
    return str(out)


def answer(run):
    """What a question answers: its rows and statistics, or its refusal."""
    try:
        return "answered", run()
    except ValueError as e:
        return "refused", str(e)


def sql(archive, statement):
    def run():
        (rows, stats), reader = qz7_sql.run_sql(archive, statement)
        reader.close()
        return rows, stats
    return run


def scan(reader_class, archive, where, select=None):
    def run():
        return reader_class(archive).scan(where=where, select=select)
    return run


QUESTIONS = {
    "sql_text_equality": lambda a: sql(a, "SELECT * WHERE status = 'fail'"),
    "sql_quoted_note": lambda a: sql(a, "SELECT id, note WHERE note = 'note 4, \"q3\" x'"),
    "sql_range_and_text": lambda a: sql(a, "SELECT id, ts WHERE id BETWEEN 100 AND 350 AND status = 'ok'"),
    "sql_moment_written_two_ways": lambda a: sql(a, "SELECT id WHERE ts = '2024-01-01 05:00:00'"),
    "sql_moment_written_one_way": lambda a: sql(a, "SELECT id WHERE ts = '2024-01-02 05:00:00'"),
    "sql_late_word_keeps_text": lambda a: sql(a, "SELECT id, late WHERE late = 'soon'"),
    "sql_quoted_number_on_text_column": lambda a: sql(a, "SELECT id WHERE code = '007'"),
    "seek_reader_range": lambda a: scan(RangeReader, a, {0: (30, 300)}, [0, 1]),
    "memory_reader_equality": lambda a: scan(QZ7Reader, a, {4: ("=", "fail")}),
}


@pytest.mark.parametrize("question", QUESTIONS)
def test_an_answer_at_a_budget_of_one_group_a_batch_is_the_whole_tables(archive, tmp_path, monkeypatch, question):
    # Each answer on a copy of its own, of which nothing is learnt yet: a type is learnt
    # once per archive, and its figures count the blocks read to learn it.
    copies = [tmp_path / "whole.qz7", tmp_path / "batched.qz7"]
    for copy in copies:
        shutil.copyfile(archive, copy)
    whole = answer(QUESTIONS[question](str(copies[0])))
    monkeypatch.setenv("QZ7_MEMORY_BUDGET", "4K")
    batched = answer(QUESTIONS[question](str(copies[1])))
    assert batched == whole
    if whole[0] == "answered":
        rows = whole[1][0]
        assert rows, "every answered question finds rows"
