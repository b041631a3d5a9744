"""A table stored over the memory budget stays queryable: its archive is written a row
group at a time and `run_sql` answers a point query from it as DuckDB answers the table."""
import duckdb

import qz7_cloud

ROWS = 60000


def test_a_table_over_the_budget_answers_sql(tmp_path, monkeypatch):
    lines = ["id,name,price,city"] + [f"{i},name{i * 7919 % 100003},{i * 37 % 100000 / 100:.2f},c{i % 9}"
                                      for i in range(ROWS)]
    data = ("\n".join(lines) + "\n").encode()
    src = tmp_path / "t.csv"
    src.write_bytes(data)
    # About 2 MB of table is over the bound of a 160 MiB budget.
    monkeypatch.setenv("QZ7_MEMORY_BUDGET", "160M")
    svc = qz7_cloud.CloudService(str(tmp_path / "root"))
    svc.store.put("t", data)
    assert (tmp_path / "root" / "t.qz7").read_bytes()[:5] == b"QZ7\x02\x07"
    key = ROWS - 7
    want = duckdb.sql(f"SELECT id, price, city FROM read_csv('{src}') WHERE id = {key}").fetchall()
    got = svc.run_sql(f"SELECT id, price, city FROM t WHERE id = {key}")
    assert [[int(r[0]), float(r[1]), r[2]] for r in got["rows"]] == [list(w) for w in want]
    assert got["stats"]["groups_scanned"] < got["stats"]["total_groups"]
