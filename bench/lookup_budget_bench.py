"""Peak memory and time of lookups on tables larger than the memory budget.

    python3 bench/lookup_budget_bench.py [--sizes 30,100,300] [--budget 64M]
                                         [--against DIR] [--fronts sql,query,desktop]

    python3 bench/lookup_budget_bench.py --fronts sql_all,sql_extract,query_all,...

A generated request log (a CSV with a timestamp column, one row a second, a user-agent
text beside it) of each size in MB is kept queryable (`qz7 compress qcolumnar
--keep-queryable --preset 0 --block-backend zstd`), then asked for one moment through `qz7
sql "SELECT ts WHERE ts = '...'"`, `qz7 query --eq ts:...` and the desktop's query API
(`qz7_desktop.api_query`), each a child process at QZ7_MEMORY_BUDGET=--budget. The peak
RSS of a child is read by a small wrapper process (RUSAGE_CHILDREN) after it ends; each
row gives it and the same less the same question on a three-row archive (the program at
rest). The modules measured are those this process imports (QZ7_MODULE_DIR first, as the
tests take it) and, with --against, those of another module folder (the installed ones
of today's main, say) side by side, with the matched rows of both. Goal: every figure
less the program at rest within the budget, at every size.

The fronts whose names end in _all (and sql_extract, query_extract, remote, archiver) ask
instead for every row of status 200 (90% of the rows: `qz7 sql "SELECT * WHERE status =
200"`, `qz7 query --eq status:200`, each also with --extract, the desktop's query API with
its 1,000 rows, qz7remote over a local HTTP server, `sql-archiver query`): the answer
printed or written a few row groups at a time, its memory the same whatever it matches.
Each row also gives the child's wall time in seconds. An extract is compressed as `qz7
compress --keep-queryable` compresses, at the same budget.
"""
import argparse
import datetime
import os
import re
import shutil
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(REPO / "tests"), str(REPO / "tests" / "readers")]
from memory_inputs import run_measured  # noqa: E402
from range_server import RangeServer  # noqa: E402

MB = 1 << 20
MOMENT = "2026-03-01 02:00:00"
HEADER = b"ts,method,path,status,bytes,agent\n"
# The desktop's query API as its program runs it: with the allocator its program sets.
DESKTOP = ("import json, sys, qz7_desktop; qz7_desktop._tune_allocator(); "
           "status, body = qz7_desktop.api_query(json.dumps({'path': sys.argv[1], 'where': "
           "{'ts': ['=', sys.argv[2]]}, 'limit': 0}).encode()); "
           "print(status, body.get('stats', {}).get('matched'), body.get('error'))")
# The same for every row of status 200, the first 1,000 of them returned.
DESKTOP_ALL = ("import json, sys, qz7_desktop; qz7_desktop._tune_allocator(); "
               "status, body = qz7_desktop.api_query(json.dumps({'path': sys.argv[1], 'where': "
               "{'status': ['=', 200]}}).encode()); "
               "print(status, body.get('stats', {}).get('matched'), body.get('error'))")
SELECT_ALL = "SELECT * WHERE status = 200"


def module_folder():
    """The folder of the modules this process imports (QZ7_MODULE_DIR first)."""
    if os.environ.get("QZ7_MODULE_DIR"):
        sys.path.insert(0, str(Path(os.environ["QZ7_MODULE_DIR"]).resolve()))
    import qz7_core

    return Path(qz7_core.__file__).resolve().parent


def request_log(path, size):
    """A request log of at least size bytes: 20,000 rows a second apart, repeated."""
    start = datetime.datetime(2026, 3, 1)
    agents = [b"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/%d.0.%d.%d Safari/537.36 client-%d"
              % (100 + k, k * 7, k * 13, k) for k in range(50)]
    block = b"".join(b"%s,GET,/api/v1/items/%d?page=%d&sort=name,%d,%d,%s\n"
                     % ((start + datetime.timedelta(seconds=i)).strftime("%Y-%m-%d %H:%M:%S").encode(),
                        (i * 7919) % 100000, i % 50, 404 if i % 13 == 0 else 200, (i * 31) % 50000,
                        agents[(i * 7) % 50]) for i in range(20000))
    with open(path, "wb") as f:
        f.write(HEADER)
        for _ in range(-(-size // len(block))):
            f.write(block)
    return block


def argv_of(front, modules, archive, where):
    """The argument vector of a front end; where: the archive's URL, shelf (a folder of
    the database archiver holding it) and extract path."""
    python, qz7 = sys.executable, str(modules / "qz7")
    if front == "sql":
        return [python, qz7, "sql", str(archive), f"SELECT ts WHERE ts = '{MOMENT}'"]
    if front == "query":
        return [python, qz7, "query", str(archive), "--eq", f"ts:{MOMENT}"]
    if front == "desktop":
        return [python, "-c", DESKTOP, str(archive), MOMENT]
    return {
        "sql_all": [python, qz7, "sql", str(archive), SELECT_ALL],
        "sql_extract": [python, qz7, "sql", str(archive), SELECT_ALL, "--extract", str(where["extract"])],
        "query_all": [python, qz7, "query", str(archive), "--eq", "status:200"],
        "query_extract": [python, qz7, "query", str(archive), "--eq", "status:200", "--extract",
                          str(where["extract"])],
        "desktop_all": [python, "-c", DESKTOP_ALL, str(archive)],
        "remote": [python, str(modules / "qz7-tool"), "qz7remote", where["url"], '{"3": ["=", 200]}'],
        "archiver": [python, str(modules / "sql-archiver"), "query", "--out", str(where["shelf"]), "--table", "log",
                     "--where", "status=200"],
    }[front]


def env_of(modules, budget):
    env = {k: v for k, v in os.environ.items() if k not in ("QZ7_MODULE_DIR", "PYTHONPATH")}
    env["PYTHONPATH"] = str(modules)
    env["QZ7_MEMORY_BUDGET"] = budget
    return env


def matched(front, r):
    if r.returncode != 0:
        return "exit %d: %s" % (r.returncode, (r.stderr.strip().splitlines() or [""])[-1][:80])
    if front.startswith("desktop"):
        return r.stdout.split()[1]
    for pattern in (r"# matched ([\d,]+)", r"extracted ([\d,]+) matching", r"\.\.\. (\d+) matched;",
                    r"of at least (\d+) matching"):
        found = re.search(pattern, r.stdout + r.stderr)
        if found:
            return found.group(1)
    return "?"


def keep_queryable(modules, pairs):
    """Each (table, archive) of pairs kept queryable by the qz7 of modules (xz preset 0,
    zstd blocks, a 1 GiB budget), unless the archive is there already."""
    for src, out in pairs:
        if out.exists():
            continue
        r, _ = run_measured([sys.executable, str(modules / "qz7"), "compress", "qcolumnar", "--keep-queryable",
                             "--preset", "0", "--block-backend", "zstd", src, out], env_of(modules, "1G"))
        if r.returncode != 0:
            raise SystemExit(r.stderr)


def side_by_side(doc, sizes, fronts):
    """The arguments of a benchmark of peaks at a budget (--sizes, --budget, --against,
    --fronts; doc's first line describes it), this build's module folder and the (name,
    module folder) pairs to measure side by side."""
    ap = argparse.ArgumentParser(description=doc.splitlines()[0])
    ap.add_argument("--sizes", default=sizes, help="table sizes in MB, comma-separated")
    ap.add_argument("--budget", default="64M", help="QZ7_MEMORY_BUDGET of the commands measured")
    ap.add_argument("--against", help="another module folder to measure beside (e.g. today's installed modules)")
    ap.add_argument("--fronts", default=fronts)
    args = ap.parse_args()
    ours = module_folder()
    return args, ours, [("this build", ours)] + ([("against", Path(args.against).resolve())] if args.against else [])


def main():
    args, ours, sets = side_by_side(__doc__, "30,100,300", "sql,query,desktop")
    fronts = args.fronts.split(",")
    print(f"budget {args.budget}; moment {MOMENT}; modules: " + "; ".join(f"{n} {p}" for n, p in sets))
    print(f"{'MB':>5} {'front':13} {'modules':11} {'peak MiB':>9} {'over rest':>10} {'seconds':>8} {'matched':>10}")
    server = RangeServer()
    with tempfile.TemporaryDirectory(prefix="qz7-lookup-bench-") as tmp:
        tmp = Path(tmp)
        tiny_csv, tiny = tmp / "tiny.csv", tmp / "tiny.qz7"
        for size in (int(s) for s in args.sizes.split(",")):
            csv, archive = tmp / f"log{size}.csv", tmp / f"log{size}.qz7"
            block = request_log(csv, size * MB)
            if not tiny.exists():
                tiny_csv.write_bytes(HEADER + b"".join(block.splitlines(keepends=True)[:3]))
            keep_queryable(ours, ((csv, archive), (tiny_csv, tiny)))
            csv.unlink()
            places = {}
            for name, at in (("big", archive), ("tiny", tiny)):
                shelf = tmp / f"shelf_{name}"
                shutil.rmtree(shelf, ignore_errors=True)
                shelf.mkdir()
                os.link(at, shelf / "log__000000000001.qz7")
                server.objects[f"/{name}.qz7"] = at.read_bytes() if "remote" in fronts else b""
                places[name] = {"url": server.url(f"/{name}.qz7"), "shelf": shelf, "extract": tmp / f"out_{name}.qz7"}
            for front in fronts:
                for name, modules in sets:
                    env = env_of(modules, args.budget)
                    _, rest = run_measured(argv_of(front, modules, tiny, places["tiny"]), env)
                    started = time.monotonic()
                    r, peak = run_measured(argv_of(front, modules, archive, places["big"]), env)
                    took = time.monotonic() - started
                    print(f"{size:>5} {front:13} {name:11} {peak / MB:>9.0f} {(peak - rest) / MB:>10.0f} "
                          f"{took:>8.1f} {matched(front, r):>10}", flush=True)
                    for place in places.values():
                        place["extract"].unlink(missing_ok=True)
            server.objects.clear()
            archive.unlink()
    server.close()


if __name__ == "__main__":
    main()
