"""Over the memory budget a queryable codec still writes a queryable archive: its row
groups are written as the input is read and the gate decodes them a row group at a time.
The archive answers `qz7 query` and `qz7 sql` as DuckDB answers the file and rebuilds it
byte for byte; an input that cannot stay queryable is refused before anything is written."""
import csv
import io
import json
import os
import subprocess

import codec_qcolumnar
import codec_qjson
import duckdb
import pytest

import qz7
from memory_inputs import program, sha256_of

# A budget under which a few MB of table take the bounded path (as 50 MB do at the default).
BUDGET = "96M"
ROWS = 90000
CITIES = ["Oslo", "Lima", "São Paulo", "Pune"]


def qz7_cli(modules, *args):
    return subprocess.run(program(modules, "qz7", *args), capture_output=True, text=True,
                          env={**os.environ, "QZ7_MEMORY_BUDGET": BUDGET})


def write_csv(path):
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write("id,name,price,city,note\n")
        for i in range(ROWS):
            note = f'"said ""hi"", {i % 7}"' if i % 5 == 0 else ("" if i % 11 == 0 else f"n{i % 313}")
            f.write(f"{i},name{i * 7919 % 100003},{i * 37 % 100000 / 100:.2f},{CITIES[i % 4]},{note}\n")


def write_ndjson(path):
    with open(path, "w", encoding="utf-8") as f:
        for i in range(ROWS):
            f.write(json.dumps({"id": i, "user": {"name": f"u{i % 977}", "age": i % 90}, "score": i * 0.37 % 1000,
                                "city": CITIES[i % 4]}, ensure_ascii=False) + "\n")


TABLES = {
    "qcolumnar": (write_csv, "read_csv", ["id", "name", "price", "city", "note"], "id,name,price,city,note"),
    "qjson": (write_ndjson, "read_json", ["id", "user.name", "user.age", "score", "city"],
              'id,"user".name,"user".age,score,city'),
}


def same_value(cell, value):
    """A cell of a qz7 answer (CSV text; JSON values in their JSON form) against DuckDB's value."""
    if value is None:
        return cell in ("", "null")
    if isinstance(value, (int, float)):
        return float(cell) == float(value)
    text = json.loads(cell) if cell.startswith('"') and cell.endswith('"') and not cell.startswith('""') else cell
    return text == str(value)


def rows_of(text):
    return [row for row in csv.reader(io.StringIO(text)) if row and not row[0].startswith("#")]


@pytest.fixture(scope="module", params=sorted(TABLES))
def archive(request, modules, tmp_path_factory):
    domain = request.param
    write, _, _, _ = TABLES[domain]
    folder = tmp_path_factory.mktemp(domain)
    src, out = folder / "in", folder / "in.qz7"
    write(src)
    r = qz7_cli(modules, "compress", domain, "--keep-queryable", src, out)
    return domain, src, out, r


def test_the_archive_is_queryable_and_rebuilds_the_input(modules, archive, tmp_path):
    domain, src, out, r = archive
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[0].endswith("the queryable container, its row groups written as they are read")
    assert "RAW" not in r.stdout and "[bounded-memory]" in r.stdout
    assert out.read_bytes()[:5] == b"QZ7\x02" + bytes([{"qcolumnar": 7, "qjson": 8}[domain]])
    back = tmp_path / "back"
    r = qz7_cli(modules, "decompress", out, back)
    assert r.returncode == 0, r.stderr
    assert sha256_of(back) == sha256_of(src)


@pytest.mark.parametrize("key", [0, ROWS // 2 + 1, ROWS - 3])
def test_a_point_query_answers_as_duckdb(modules, archive, key):
    domain, src, out, r = archive
    assert r.returncode == 0, r.stderr
    _, reader, names, sql_names = TABLES[domain]
    want = duckdb.sql(f"SELECT {sql_names} FROM {reader}('{src}') WHERE id = {key}").fetchall()
    assert len(want) == 1
    q = qz7_cli(modules, "query", "--eq", f"id:{key}", "--select", ",".join(names), out)
    s = qz7_cli(modules, "sql", out, f"SELECT {','.join(names)} WHERE id = {key}")
    for answer in (q, s):
        assert answer.returncode == 0, answer.stderr
        got = rows_of(answer.stdout)
        assert len(got) == 1 and len(got[0]) == len(names), answer.stdout
        assert all(same_value(cell, value) for cell, value in zip(got[0], want[0])), (got, want)


def test_a_range_across_row_groups_answers_as_duckdb(modules, archive):
    domain, src, out, r = archive
    assert r.returncode == 0, r.stderr
    _, reader, _, _ = TABLES[domain]
    lo, hi = 1000, ROWS - 1000
    column = "price" if domain == "qcolumnar" else "score"
    where = f"id BETWEEN {lo} AND {hi} AND {column} BETWEEN 0 AND 5"
    want = {row[0] for row in duckdb.sql(f"SELECT id FROM {reader}('{src}') WHERE {where}").fetchall()}
    assert len(want) > 100
    q = qz7_cli(modules, "query", "--where", f"id:{lo}:{hi}", "--where", f"{column}:0:5", "--select", "id",
                "--limit", str(ROWS), out)
    assert q.returncode == 0, q.stderr
    assert {int(row[0]) for row in rows_of(q.stdout)} == want
    s = qz7_cli(modules, "sql", out, f"SELECT id WHERE {where}")
    assert s.returncode == 0, s.stderr
    assert f"# matched {len(want)} " in s.stderr


def test_over_the_budget_no_archive_is_decoded_whole(archive, tmp_path, monkeypatch):
    """The gate of compress, and decompress of an archive large against the budget, go a
    row group at a time; a damaged block is an error that leaves nothing written."""
    domain, src, out, r = archive
    codec_class = {"qcolumnar": codec_qcolumnar.QueryableColumnar, "qjson": codec_qjson.QueryableJSON}[domain]

    def whole_decode(self, streams):
        raise AssertionError("the whole archive was decoded")

    monkeypatch.setattr(codec_class, "decode", whole_decode)
    monkeypatch.setenv("QZ7_MEMORY_BUDGET", BUDGET)
    again, back = tmp_path / "again.qz7", tmp_path / "back"
    qz7.compress(domain, str(src), str(again), quote_aware=True, quiet=True, keep_queryable=True)
    assert again.read_bytes()[:5] == out.read_bytes()[:5]
    # 33 MiB leaves 1 MiB of room beside the program: the archive is large against it.
    monkeypatch.setenv("QZ7_MEMORY_BUDGET", "33M")
    qz7.decompress(str(again), str(back))
    assert sha256_of(back) == sha256_of(src)
    damaged = bytearray(again.read_bytes())
    damaged[len(damaged) // 2] ^= 0x10
    again.write_bytes(damaged)
    back.unlink()
    with pytest.raises(ValueError):
        qz7.decompress(str(again), str(back))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["again.qz7"]


def test_an_input_that_cannot_stay_queryable_is_refused_before_any_work(modules, tmp_path):
    src, out = tmp_path / "in.csv", tmp_path / "out.qz7"
    write_csv(src)
    r = qz7_cli(modules, "compress", "qjson", "--keep-queryable", src, out)
    assert r.returncode != 0 and r.stdout == ""
    assert r.stderr == "error: cannot keep in.csv queryable: it does not read as NDJSON (one JSON record a line), " \
                       "so no query would reach its records\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.csv"]
