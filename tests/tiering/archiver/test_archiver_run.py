"""The archive run on SQLite: selection, export, verification, sidecar, delete, ledger,
the no-op run, clean-up on every path, and the refusals."""
import hashlib
import json
import os
import sqlite3
import time

import pytest

import qz7
import sql_archiver as sa
from archiver_reference import export_csv, stamp

LEDGER = ".sql_archiver_ledger.jsonl"
ODD_ROWS = [
    (1, "plain", 1.5, None),
    (2, "", None, b"\x00\xff"),
    (3, "comma, inside", -2.0, b""),
    (4, 'say "hi"', 1e20, None),
    (5, "line\nbreak", 0.1, None),
    (6, "carriage\rreturn", 3.0, None),
    (7, "naïve ✓ 𝄞", 7.25, None),
]


def make_table(conn, name, rows, columns="id INTEGER, name TEXT, score REAL, blob BLOB"):
    conn.execute(f'CREATE TABLE "{name}" ({columns})')
    marks = ",".join("?" * len(rows[0])) if rows else ""
    conn.executemany(f'INSERT INTO "{name}" VALUES ({marks})', rows)
    conn.commit()


def source_rows(conn, name):
    return conn.execute(f'SELECT * FROM "{name}" ORDER BY 1').fetchall()


def run(conn, table, before, out, watermark="id", **kw):
    lines = []
    rec = sa.archive(conn, table, watermark, before, str(out), log=lines.append, **kw)
    return rec, lines


def files(out):
    return sorted(os.listdir(out))


def archive_bytes(out, name):
    qz7.decompress(str(out / name), str(out.parent / "back.csv"))
    data = (out.parent / "back.csv").read_bytes()
    os.remove(out.parent / "back.csv")
    return data


def test_first_run_exports_the_cold_rows_byte_exact(lite, tmp_path, capsys):
    make_table(lite, "ev", ODD_ROWS)
    out = tmp_path / "arch"
    rec, lines = run(lite, "ev", 6, out)
    stdout = capsys.readouterr().out.splitlines()
    expected = export_csv(ODD_ROWS[:5])
    name = f"ev__{stamp('ev', 1, 5)}.qz7"
    assert files(out) == sorted([LEDGER, name, name + ".schema.json"])
    assert archive_bytes(out, name) == expected
    qz7_bytes = os.path.getsize(out / name)
    assert list(rec) == ["table", "watermark", "action", "rows", "wm_low", "wm_high", "before", "csv_bytes",
                         "qz7_bytes", "ratio", "qz7", "deleted_from_source", "sha256", "ts"]
    assert rec | {"ts": 0} == {
        "table": "ev", "watermark": "id", "action": "archived", "rows": 5, "wm_low": 1, "wm_high": 5, "before": 6,
        "csv_bytes": len(expected), "qz7_bytes": qz7_bytes, "ratio": round(len(expected) / qz7_bytes, 3),
        "qz7": name, "deleted_from_source": 0, "sha256": hashlib.sha256(expected).hexdigest(), "ts": 0}
    assert abs(rec["ts"] - time.time()) < 60
    assert lines == [f"  archived 5 rows of ev [1..5] -> {name} ({rec['ratio']!r}x)"]
    sidecar = (out / (name + ".schema.json")).read_text()
    assert sidecar == '{"columns": [{"name": "id"}, {"name": "name"}, {"name": "score"}, {"name": "blob"}], ' \
                      '"rows": 5, "header": false}'
    ledger = [json.loads(l) for l in (out / LEDGER).read_text().splitlines()]
    assert [{k: v for k, v in r.items() if k != "chain"} for r in ledger] == [rec]
    # The check copy's decompression speaks on stdout even with a log of the caller's.
    assert len(stdout) == 2 and stdout[0].startswith("[qcolumnar] decompressed -> ")
    assert stdout[1] == "  integrity: SHA-256 verified (decode == original)"
    assert len(source_rows(lite, "ev")) == 7


def test_runs_continue_above_the_cursor_and_delete_exactly_their_range(lite, tmp_path):
    rows = [(i, f"r{i}") for i in range(1, 21)]
    make_table(lite, "ev", rows, "id INTEGER, v TEXT")
    out = tmp_path / "arch"
    first, _ = run(lite, "ev", 8, out, delete=True, batch=3)
    second, lines = run(lite, "ev", 15, out, delete=True, batch=3)
    assert (first["wm_low"], first["wm_high"], first["deleted_from_source"]) == (1, 7, 7)
    assert (second["wm_low"], second["wm_high"], second["deleted_from_source"]) == (8, 14, 7)
    assert lines[0].endswith("  [deleted 7 from source]")
    assert archive_bytes(out, second["qz7"]) == export_csv(rows[7:14])
    assert source_rows(lite, "ev") == rows[14:]
    # A row re-inserted at the cursor (14) or at the bound is never selected.
    lite.execute("INSERT INTO ev VALUES (14, 'again'), (18, 'x')")
    lite.commit()
    third, _ = run(lite, "ev", 18, out, delete=True)
    assert (third["wm_low"], third["wm_high"], third["rows"]) == (15, 17, 3)
    assert sorted(source_rows(lite, "ev")) == [(14, "again"), (18, "r18"), (18, "x"), (19, "r19"), (20, "r20")]


def test_integer_watermarks_order_as_numbers(lite, tmp_path):
    make_table(lite, "ev", [(i, i) for i in range(1, 11)], "id INTEGER, v INTEGER")
    rec, lines = run(lite, "ev", 11, tmp_path)
    assert (rec["wm_low"], rec["wm_high"]) == (1, 10)
    assert rec["qz7"] == "ev__" + hashlib.sha1(b"ev:1:10").hexdigest()[:12] + ".qz7"
    assert "[1..10]" in lines[0]


def test_text_watermarks_order_as_text(lite, tmp_path):
    stamps = ["2024-01-09 23:59:59", "2024-01-10 00:00:00", "2024-01-10 00:00:00.5", "2024-01-02 08:00:00"]
    make_table(lite, "ev", [(s, n) for n, s in enumerate(stamps)], "ts TEXT, n INTEGER")
    rec, _ = run(lite, "ev", "2024-02", tmp_path, watermark="ts")
    assert (rec["wm_low"], rec["wm_high"], rec["before"]) == ("2024-01-02 08:00:00", "2024-01-10 00:00:00.5", "2024-02")
    assert sa.last_watermark(str(tmp_path), "ev", "ts") == "2024-01-10 00:00:00.5"


def test_small_batches_give_the_same_archive(lite, tmp_path):
    rows = [(i, f"name {i % 7}", i * 0.25, None) for i in range(50)]
    make_table(lite, "ev", rows)
    a, _ = run(lite, "ev", 100, tmp_path / "a", batch=1)
    b, _ = run(lite, "ev", 100, tmp_path / "b")
    assert a["sha256"] == b["sha256"] and archive_bytes(tmp_path / "a", a["qz7"]) == export_csv(rows)


def test_one_column_records(lite, tmp_path):
    # An empty value alone on its record is written as two double quotes, never as an
    # empty line; the others are quoted as any cell is.
    make_table(lite, "single", [("",), ("a,b",), ('"',), ("\r",), ("z",)], "v TEXT")
    rec, _ = run(lite, "single", "y", tmp_path / "arch", watermark="v")
    assert archive_bytes(tmp_path / "arch", rec["qz7"]) == b'""\n"\r"\n""""\n"a,b"\n'
    assert (rec["rows"], rec["wm_low"], rec["wm_high"]) == (4, "", "a,b")


def test_nothing_cold_is_a_no_op(lite, tmp_path):
    make_table(lite, "ev", [(5, "x")], "id INTEGER, v TEXT")
    out = tmp_path / "new" / "arch"
    rec, lines = run(lite, "ev", 5, out, delete=True)
    assert rec == {"table": "ev", "action": "noop", "rows": 0}
    assert lines == ["  nothing cold to archive for ev (< 5)"]
    assert out.is_dir() and files(out) == []
    assert source_rows(lite, "ev") == [(5, "x")]


def test_default_log_prints_the_summary(lite, tmp_path, capsys):
    make_table(lite, "ev", [(1, "x")], "id INTEGER, v TEXT")
    sa.archive(lite, "ev", "id", "1", str(tmp_path))
    assert capsys.readouterr().out == "  nothing cold to archive for ev (< 1)\n"


@pytest.mark.parametrize("table,watermark,error,message", [
    ("ev", "ID", ValueError, "'ID' is not in list"),
    ('e"v', "id", ValueError, "invalid identifier: 'e\"v'"),
    ("ev", "i\x00d", ValueError, "invalid identifier: 'i\\x00d'"),
    ("missing", "id", sqlite3.OperationalError, "no such table: missing"),
])
def test_refusals_before_any_file(lite, tmp_path, table, watermark, error, message):
    make_table(lite, "ev", [(1, "x")], "id INTEGER, v TEXT")
    with pytest.raises(error) as e:
        run(lite, table, watermark=watermark, before=9, out=tmp_path / "arch")
    assert str(e.value) == message
    assert files(tmp_path / "arch") == []


@pytest.mark.parametrize("table", ["../up", "a/b", "a\\b", "..", ".", "n\x00ul"])
def test_table_names_that_would_leave_the_directory(lite, tmp_path, table):
    with pytest.raises(ValueError, match="invalid table name"):
        run(lite, table, 9, tmp_path / "arch")
    assert not (tmp_path / "arch").exists()


def test_batch_must_be_positive(lite, tmp_path):
    with pytest.raises(ValueError, match="batch must be at least 1"):
        run(lite, "ev", 9, tmp_path, batch=0)


def test_arguments_after_the_directory_are_keyword_only(lite, tmp_path):
    with pytest.raises(TypeError):
        sa.archive(lite, "ev", "id", 9, str(tmp_path), True)


class BrokenRebuild(qz7.QueryableColumnar):
    """Decodes one byte short: the verification gate refuses the container."""

    def decode(self, streams):
        return super().decode(streams)[:-1]


def test_gate_refusal_ends_the_run_with_status_2_and_leaves_nothing(lite, tmp_path, monkeypatch, capsys):
    make_table(lite, "ev", ODD_ROWS)
    monkeypatch.setattr(qz7, "QueryableColumnar", BrokenRebuild)
    with pytest.raises(SystemExit) as e:
        run(lite, "ev", 99, tmp_path / "arch", delete=True)
    assert e.value.code == 2
    assert "REFUSING TO TRUST THIS OUTPUT" in capsys.readouterr().out
    assert files(tmp_path / "arch") == [] and len(source_rows(lite, "ev")) == 7


def test_a_rebuild_that_differs_removes_the_archive(lite, tmp_path, monkeypatch):
    make_table(lite, "ev", ODD_ROWS)
    real = sa.decompress

    def decompress_with_extra_byte(src, dst):
        real(src, dst)
        with open(dst, "ab") as f:
            f.write(b"!")

    monkeypatch.setattr(sa, "decompress", decompress_with_extra_byte)
    with pytest.raises(RuntimeError, match="^archive failed byte-exact verification; source left intact$"):
        run(lite, "ev", 99, tmp_path / "arch", delete=True)
    assert files(tmp_path / "arch") == [] and len(source_rows(lite, "ev")) == 7


def test_a_failed_decompression_leaves_nothing(lite, tmp_path, monkeypatch):
    make_table(lite, "ev", ODD_ROWS)

    def fail(src, dst):
        raise qz7.QZ7Error("INTEGRITY CHECK FAILED")

    monkeypatch.setattr(sa, "decompress", fail)
    with pytest.raises(qz7.QZ7Error):
        run(lite, "ev", 99, tmp_path / "arch", delete=True)
    assert files(tmp_path / "arch") == []
    assert len(source_rows(lite, "ev")) == 7


def test_a_ledger_that_cannot_take_the_record_stops_the_run_before_the_delete(lite, tmp_path):
    make_table(lite, "ev", [(i, "x") for i in range(1, 6)], "id INTEGER, v TEXT")
    (tmp_path / LEDGER).write_text('{"table": "ev", "watermark": "other", "action": "archived", "wm_high": 1}\n')
    with pytest.raises(KeyError):
        run(lite, "ev", 99, tmp_path, delete=True)
    assert len(source_rows(lite, "ev")) == 5


def test_percent_in_names(lite, tmp_path):
    make_table(lite, "p%s", [(1, "x")], '"i%d" INTEGER, v TEXT')
    rec, _ = run(lite, "p%s", 9, tmp_path, watermark="i%d", delete=True)
    assert rec["rows"] == 1 and source_rows(lite, "p%s") == []
