"""Delta tiering on tables the Delta reader library writes from the corpus tables.

    python3 bench/delta_bench.py

Each CSV table of the corpus gets a column "part" (row number modulo 4) and becomes a
Delta table in three versions: its first half written, its second half appended,
and the rows of part 0 overwritten with a predicate, so the versions share some files
and the older ones keep files of their own. Then "delta-qz7 tier --delete-original"
and "delta-qz7 rehydrate" run on it through the command line. Reported per table and
in total: the tiered Parquet bytes and what their removal reclaimed (goal: at least
60 %), the times of both commands, and the checks: after rehydrating, every version
reads back through the reader library equal to what it read before tiering, every
active file has exactly the size its add action records, and the files only older
versions use are byte for byte untouched.
"""
import json
import os
import subprocess
import sys
import tempfile
import time
import warnings
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import pyarrow as pa  # noqa: E402
import pyarrow.compute as pc  # noqa: E402
import pyarrow.csv as pacsv  # noqa: E402
from deltalake import DeltaTable, write_deltalake  # noqa: E402

import delta_qz7  # noqa: E402
from common import corpus_files  # noqa: E402

RECLAIM_GOAL = 0.60


def read(path, version):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        t = DeltaTable(str(path), version=version).to_pyarrow_table()
    return t.sort_by([(c, "ascending") for c in t.column_names])


def recorded_sizes(path):
    sizes = {}
    for f in sorted((path / "_delta_log").glob("*.json")):
        for line in f.read_text().splitlines():
            action = json.loads(line)
            if "add" in action:
                sizes[action["add"]["path"]] = action["add"]["size"]
    return sizes


def cli(*args):
    tool = Path(delta_qz7.__file__).resolve().parent / "qz7-tool"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(tool.parent), os.environ.get("PYTHONPATH")])))
    t = time.perf_counter()
    r = subprocess.run([sys.executable, str(tool), "delta_qz7", *args], capture_output=True, text=True, env=env)
    if r.returncode != 0:
        raise SystemExit(r.stderr)
    return time.perf_counter() - t, r.stdout


def main():
    total_tiered = total_reclaimed = 0
    ok = True
    print(f"{'table':<16}{'files':>6}{'tiered B':>12}{'reclaimed B':>13}{'share':>8}{'tier s':>8}{'MB/s':>7}"
          f"{'rehyd s':>9}  versions equal, sizes exact, old files untouched")
    with tempfile.TemporaryDirectory() as work:
        for f in corpus_files("csv/*.csv"):
            table = pacsv.read_csv(f)
            table = table.append_column("part", pa.array([i % 4 for i in range(table.num_rows)], pa.int64()))
            half = table.num_rows // 2
            path = Path(work) / f.stem
            write_deltalake(str(path), table.slice(0, half))
            write_deltalake(str(path), table.slice(half), mode="append")
            write_deltalake(str(path), table.filter(pc.equal(table["part"], 0)), mode="overwrite",
                            predicate="part = 0")
            versions = {v: read(path, v) for v in range(3)}
            active = set(delta_qz7.active_data_files(str(path)))
            old_only = {p: p.read_bytes() for p in path.rglob("*.parquet") if str(p) not in active}
            t_tier, out = cli("tier", "--delete-original", str(path))
            lines = [json.loads(line) for line in open(delta_qz7._ledger_path(str(path)))]
            tiered = sum(r["parquet_bytes"] for r in lines)
            reclaimed = sum(r["parquet_bytes"] for r in lines if r.get("original_deleted")) - \
                sum(r["qz7_bytes"] for r in lines if r.get("original_deleted"))
            t_rehyd, _ = cli("rehydrate", str(path))
            equal = all(read(path, v).equals(want) for v, want in versions.items())
            sizes = recorded_sizes(path)
            exact = all(os.path.getsize(path / rel) == size for rel, size in sizes.items()
                        if str(path / rel) in active or os.path.exists(path / rel))
            untouched = all(p.read_bytes() == data for p, data in old_only.items())
            ok = ok and equal and exact and untouched
            total_tiered += tiered
            total_reclaimed += reclaimed
            print(f"{f.stem:<16}{len(lines):>6}{tiered:>12,}{reclaimed:>13,}{reclaimed / tiered:>8.1%}{t_tier:>8.2f}"
                  f"{tiered / t_tier / 1e6:>7.2f}{t_rehyd:>9.2f}  {equal}, {exact}, {untouched}")
    share = total_reclaimed / total_tiered
    print(f"{'total':<16}{'':>6}{total_tiered:>12,}{total_reclaimed:>13,}{share:>8.1%}   goal >= {RECLAIM_GOAL:.0%}: "
          f"{'met' if share >= RECLAIM_GOAL else 'MISSED'}; checks {'all passed' if ok else 'FAILED'}")


if __name__ == "__main__":
    main()
