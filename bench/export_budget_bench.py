"""Peak memory of the exports of archives larger than the memory budget.

    python3 bench/export_budget_bench.py [--sizes 100,300] [--budget 64M] [--against DIR]
                                         [--fronts arrow_ipc,arrow_feather,bridge_pipe,...]

A generated request log (a CSV of an id, a time, a client address, a method, a path with
a random query, a status, a size and a duration, drawn at random row by row, so that its
archive keeps about a fifth of it) of each size in MB is kept queryable (`qz7 compress
qcolumnar --keep-queryable --preset 0 --block-backend zstd`), then exported by each front,
a child process at QZ7_MEMORY_BUDGET=--budget: `qz7 arrow` to an Arrow IPC stream
(arrow_ipc) and to a Feather file (arrow_feather), `qz7-tool qz7_arrow --to ipc` into a
pipe (bridge_pipe), `qz7-tool qz7_duckdb` counting the rows of status 200 (duckdb_count)
and selecting five rows by id (duckdb_select), and `qz7_duckdb.read_qz7` of those five
rows in a program of its own (read_qz7). The peak RSS of a child is read by a small
wrapper process (RUSAGE_CHILDREN) after it ends; each row gives it and the same less the
same export of a three-row archive (the program at rest), the child's wall time and what
it answered (the bytes written, or the last line it printed). The modules measured are
those this process imports (QZ7_MODULE_DIR first, as the tests take it) and, with
--against, those of another module folder (the installed ones of today's main, say) side
by side. Goal: every figure less the program at rest within the budget, at every size.
"""
import os
import random
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(REPO / "tests")]
from memory_inputs import run_measured  # noqa: E402

from lookup_budget_bench import env_of, keep_queryable, side_by_side  # noqa: E402

MB = 1 << 20
HEADER = b"id,ts,ip,method,path,status,bytes,ms\n"
COUNT = "SELECT count(*) FROM t WHERE status = 200"
SELECT = "SELECT * FROM t WHERE id BETWEEN 1000 AND 1004 ORDER BY id"
READ = ("import sys, qz7_duckdb; table, stats = qz7_duckdb.read_qz7(sys.argv[1], where={'id': (1000, 1004)}); "
        "print(table.num_rows, stats['blocks_read'])")


def request_log(path, size, rows=None, seed=1):
    """A request log of at least size bytes (or of rows rows), three requests a second."""
    rnd = random.Random(seed)
    methods = [b"GET"] * 8 + [b"POST", b"PUT"]
    with open(path, "wb") as f:
        f.write(HEADER)
        i = 0
        while (rows is None and f.tell() < size) or (rows is not None and i < rows):
            block = []
            for _ in range(20000 if rows is None else rows):
                t = i // 3
                block.append(b"%d,2026-03-%02d %02d:%02d:%02d,10.%d.%d.%d,%s,/api/v1/items/%d?page=%d&q=%x,%d,%d,%.3f\n"
                             % (i, 1 + t // 86400 % 28, t // 3600 % 24, t // 60 % 60, t % 60, rnd.randrange(256),
                                rnd.randrange(256), rnd.randrange(256), methods[rnd.randrange(10)],
                                rnd.randrange(10 ** 6), rnd.randrange(100), rnd.getrandbits(48),
                                404 if rnd.random() < 0.1 else 200, rnd.randrange(10 ** 6), rnd.random() * 1000))
                i += 1
            f.write(b"".join(block))


def argv_of(front, modules, archive, out):
    python, qz7, tool = sys.executable, str(modules / "qz7"), str(modules / "qz7-tool")
    return {
        "arrow_ipc": [python, qz7, "arrow", str(archive), str(out)],
        "arrow_feather": [python, qz7, "arrow", "--format", "feather", str(archive), str(out)],
        "bridge_pipe": ["bash", "-c", '"${@:2}" | cat > "$1"', "bash", str(out), python, tool, "qz7_arrow",
                        str(archive), "--to", "ipc", "--out", "/dev/stdout"],
        "duckdb_count": [python, tool, "qz7_duckdb", str(archive), COUNT],
        "duckdb_select": [python, tool, "qz7_duckdb", str(archive), SELECT],
        "read_qz7": [python, "-c", READ, str(archive)],
    }[front]


def answer(r, out):
    if r.returncode != 0:
        return "exit %d: %s" % (r.returncode, (r.stderr.strip().splitlines() or [""])[-1][:80])
    if out.exists():
        return f"{out.stat().st_size:,} bytes"
    return (r.stdout.strip().splitlines() or [""])[-1][:60]


def main():
    args, ours, sets = side_by_side(__doc__, "100,300",
                                    "arrow_ipc,arrow_feather,bridge_pipe,duckdb_count,duckdb_select,read_qz7")
    print(f"budget {args.budget}; modules: " + "; ".join(f"{n} {p}" for n, p in sets))
    print(f"{'MB':>5} {'archive MB':>10} {'front':14} {'modules':11} {'peak MiB':>9} {'over rest':>10} "
          f"{'seconds':>8}  answer")
    with tempfile.TemporaryDirectory(prefix="qz7-export-bench-") as tmp:
        tmp = Path(tmp)
        tiny_csv, tiny = tmp / "tiny.csv", tmp / "tiny.qz7"
        request_log(tiny_csv, 0, rows=3)
        for size in (int(s) for s in args.sizes.split(",")):
            csv, archive = tmp / f"log{size}.csv", tmp / f"log{size}.qz7"
            request_log(csv, size * MB)
            keep_queryable(ours, ((csv, archive), (tiny_csv, tiny)))
            csv.unlink()
            for front in args.fronts.split(","):
                for name, modules in sets:
                    env = env_of(modules, args.budget)
                    out = tmp / "out"
                    _, rest = run_measured(argv_of(front, modules, tiny, out), env)
                    out.unlink(missing_ok=True)
                    started = time.monotonic()
                    r, peak = run_measured(argv_of(front, modules, archive, out), env)
                    took = time.monotonic() - started
                    print(f"{size:>5} {archive.stat().st_size / MB:>10.1f} {front:14} {name:11} {peak / MB:>9.0f} "
                          f"{(peak - rest) / MB:>10.0f} {took:>8.1f}  {answer(r, out)}", flush=True)
                    out.unlink(missing_ok=True)
            archive.unlink()


if __name__ == "__main__":
    main()
