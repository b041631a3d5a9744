"""NDJSON that a tool began with a UTF-8 byte-order mark: the mark is bytes before the
first record, never a part of it. The file is told as NDJSON by its records, archived
queryable when asked, answered as DuckDB reads the file (its first record included) by
qz7 sql, the DuckDB registration and the Arrow export, and given back byte for byte,
mark and all."""
from __future__ import annotations

import csv
import io
import json

import duckdb
import pytest

import qz7
import qz7_arrow
import qz7_duckdb
from command_line_status import run

MARK = b"\xef\xbb\xbf"
QUESTIONS = ["SELECT id, name, score, ok WHERE id = 0",
             "SELECT id, score WHERE name = 'n1'",
             "SELECT id, name WHERE ok = 'true'"]


def text(value):
    """A value as qz7 sql writes it: JSON's words for booleans."""
    return json.dumps(value) if isinstance(value, bool) else str(value)


@pytest.mark.parametrize("command", [("auto", "--optimize", "query"), ("qjson", "--keep-queryable")],
                         ids=["auto --optimize query", "qjson --keep-queryable"])
def test_ndjson_after_a_byte_order_mark_is_queryable_and_kept_whole(tmp_path, capsys, command):
    data = MARK + "".join(json.dumps({"id": i, "name": f"n{i % 9}", "score": i * 0.5, "ok": i % 3 == 0}) + "\n"
                          for i in range(100)).encode()
    src, archive, back = tmp_path / "r.ndjson", tmp_path / "r.qz7", tmp_path / "back"
    src.write_bytes(data)
    assert run("compress", command[0], str(src), str(archive), *command[1:]) == 0
    assert qz7.qz7_codec_id(str(archive)) == qz7.CODEC_ID["qjson"]
    capsys.readouterr()

    read = f"read_json('{src}')"
    for question in QUESTIONS:
        assert run("sql", str(archive), question) == 0, question
        select, where = question.split(" WHERE ")
        want = duckdb.sql(f"{select} FROM {read} WHERE {where}").fetchall()
        answer = list(csv.reader(io.StringIO(capsys.readouterr().out)))
        assert answer == [[text(v) for v in row] for row in want] != [], question

    every_row = duckdb.sql(f"SELECT * FROM {read}")
    con = duckdb.connect()
    qz7_duckdb.attach_qz7(con, "archive", str(archive))
    assert con.sql("SELECT * FROM archive").fetchall() == every_row.fetchall()
    table = qz7_arrow.to_arrow(str(archive))
    assert table.column_names == every_row.columns == ["id", "name", "score", "ok"]
    assert [tuple(r.values()) for r in table.to_pylist()] == every_row.fetchall()

    qz7.decompress(str(archive), str(back))
    assert back.read_bytes() == data
