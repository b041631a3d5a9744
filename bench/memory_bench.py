"""Peak memory of the commands against the memory budget, and against xz, side by side.

    python3 bench/memory_bench.py [--cases log,csv] [--log-gib 2] [--csv-gib 1] [--budget 1G] [--preset 9]

Each case is one function that generates its input in a temporary folder (a block at a
time, never whole in memory), runs the commands as child processes and returns rows of
(what, wall seconds, peak RSS). The peak RSS of a child is read by a small wrapper
process from resource.getrusage(RUSAGE_CHILDREN) after the child ends, so every figure
is that command's own. Every row is printed against the budget (QZ7_MEMORY_BUDGET,
default 1 GiB) with its verdict, and beside the same work done by `xz -9e -T1` / `xz -d`.
Outputs are compared with the input by a digest read in pieces; the files are removed
as soon as a case is done.

Cases: log (`qz7 compress auto` and `qz7 decompress` of a generated log, 2 GiB by
default), csv (the same for a generated table, 1 GiB), qcsv (`qz7 compress qcolumnar
--keep-queryable` of a generated table, 100 MB by default, then a point query through
`qz7 query` and `qz7 sql`, and the decompress). Goal: every qz7 row within the budget.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from common import qz7_launcher  # noqa: E402
from memory_inputs import sha256_of, write_generated  # noqa: E402

GIB = 1 << 30
MEASURE = ("import resource, subprocess, sys; r = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL); "
           "print(r.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")


def measured(argv, env=None, stdout=None):
    """(seconds, peak RSS in bytes) of argv run as a child; raises when it fails."""
    t = time.perf_counter()
    if stdout is None:
        r = subprocess.run([sys.executable, "-c", MEASURE, *map(str, argv)], capture_output=True, text=True, env=env)
    else:
        # The shell writes the child's output to the file: the wrapper measures the shell and its child.
        cmd = " ".join(f"'{a}'" for a in map(str, argv)) + f" > '{stdout}'"
        r = subprocess.run([sys.executable, "-c", MEASURE, "bash", "-c", cmd], capture_output=True, text=True, env=env)
    seconds = time.perf_counter() - t
    status, kib = r.stdout.split()
    if status != "0":
        raise RuntimeError(f"{argv[0]} ... failed ({status}): {r.stderr.strip()}")
    return seconds, int(kib) * 1024


def qz7_and_xz_rows(kind, size, budget, preset):
    """Compress and decompress of a generated kind of input of size bytes, by qz7 auto and
    by xz -9e -T1."""
    rows = []
    qz7 = qz7_launcher()
    env = {**os.environ, "QZ7_MEMORY_BUDGET": budget}
    with tempfile.TemporaryDirectory(prefix="memory_bench_") as work:
        src, out, back = Path(work) / f"in.{kind}", Path(work) / "out.qz7", Path(work) / "back"
        digest = write_generated(src, kind, size)
        n = src.stat().st_size
        s, rss = measured([*qz7, "compress", "auto", src, out, "--preset", preset], env)
        rows.append((f"qz7 compress auto --preset {preset}", s, rss, out.stat().st_size, n))
        s, rss = measured([*qz7, "decompress", out, back], env)
        assert sha256_of(back) == digest, "decompressed bytes differ"
        rows.append(("qz7 decompress", s, rss, None, n))
        out.unlink()
        back.unlink()
        xz_out = Path(work) / "in.xz"
        s, rss = measured(["xz", "-9e", "-T1", "-c", src], stdout=xz_out)
        rows.append(("xz -9e -T1", s, rss, xz_out.stat().st_size, n))
        s, rss = measured(["xz", "-d", "-c", xz_out], stdout=back)
        assert sha256_of(back) == digest, "xz gave other bytes"
        rows.append(("xz -d", s, rss, None, n))
    return rows


def queryable_csv_rows(size, budget):
    """A generated table of size bytes through the queryable columnar codec (over the
    in-memory bound it is written a row group at a time), a point query of the archive,
    and xz -9e -T1 of the same table."""
    rows = []
    qz7 = qz7_launcher()
    env = {**os.environ, "QZ7_MEMORY_BUDGET": budget}
    with tempfile.TemporaryDirectory(prefix="memory_bench_") as work:
        src, out, back = Path(work) / "in.csv", Path(work) / "out.qz7", Path(work) / "back"
        digest = write_generated(src, "csv", size)
        n = src.stat().st_size
        s, rss = measured([*qz7, "compress", "qcolumnar", "--keep-queryable", src, out], env)
        rows.append(("qz7 compress qcolumnar", s, rss, out.stat().st_size, n))
        key = 7 * 20000 + 12345  # one id of the generated table's last block
        s, rss = measured([*qz7, "query", "--eq", f"id:{key}", out], env)
        rows.append((f"qz7 query --eq id:{key}", s, rss, None, n))
        s, rss = measured([*qz7, "sql", out, f"SELECT id, price WHERE id = {key}"], env)
        rows.append(("qz7 sql ... WHERE id = K", s, rss, None, n))
        s, rss = measured([*qz7, "decompress", out, back], env)
        assert sha256_of(back) == digest, "decompressed bytes differ"
        rows.append(("qz7 decompress", s, rss, None, n))
        out.unlink()
        back.unlink()
        xz_out = Path(work) / "in.xz"
        s, rss = measured(["xz", "-9e", "-T1", "-c", src], stdout=xz_out)
        rows.append(("xz -9e -T1", s, rss, xz_out.stat().st_size, n))
    return rows


def queryable_csv_case(args):
    return queryable_csv_rows(int(args.qcsv_mb * 1e6), args.budget)


def log_case(args):
    return qz7_and_xz_rows("log", int(args.log_gib * GIB), args.budget, args.preset)


def csv_case(args):
    return qz7_and_xz_rows("csv", int(args.csv_gib * GIB), args.budget, args.preset)


CASES = {"log": log_case, "csv": csv_case, "qcsv": queryable_csv_case}


def budget_bytes(text):
    scale = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30, "T": 1 << 40}
    text = text.strip().upper().removesuffix("IB").removesuffix("B")
    return int(float(text[:-1]) * scale[text[-1]]) if text[-1] in scale else int(text)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cases", default=",".join(CASES), help="comma-separated: " + ", ".join(CASES))
    ap.add_argument("--log-gib", type=float, default=2.0)
    ap.add_argument("--csv-gib", type=float, default=1.0)
    ap.add_argument("--qcsv-mb", type=float, default=100.0)
    ap.add_argument("--budget", default=os.environ.get("QZ7_MEMORY_BUDGET") or "1G")
    ap.add_argument("--preset", default="9")
    args = ap.parse_args()
    budget = budget_bytes(args.budget)
    missed = 0
    for name in args.cases.split(","):
        print(f"== {name} (budget {args.budget})", flush=True)
        print(f"  {'what':<34} {'wall s':>8} {'peak RSS MB':>12} {'of budget':>10} {'size':>15} {'ratio':>7}")
        for what, seconds, rss, size, n in CASES[name](args):
            ours = what.startswith("qz7")
            verdict = ("ok" if rss <= budget else "OVER") if ours else ""
            missed += ours and rss > budget
            shown = f"{size:>15,} {size / n:>7.4f}" if size is not None else f"{'':>15} {'':>7}"
            print(f"  {what:<34} {seconds:>8.1f} {rss / 1e6:>12.1f} {rss / budget:>9.0%} {shown}  {verdict}",
                  flush=True)
    print("goal met: every qz7 row within the budget" if not missed else f"goal missed: {missed} row(s) over the budget")


if __name__ == "__main__":
    main()
