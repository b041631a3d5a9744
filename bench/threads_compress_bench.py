"""Wall and CPU time of `qz7 compress osm` with one thread (QZ7_THREADS=1) against the
default, side by side, on the Liechtenstein extracts of the corpus (bunzip2'd first).

    python3 bench/threads_compress_bench.py                 # the public extract, 5 pairs
    python3 bench/threads_compress_bench.py --runs 9 --all  # both extracts, 9 pairs each

The two runs of a pair follow each other, so a busy machine weighs on both alike; the
medians of wall time, CPU time (user + system of the child) and of the per-pair ratios
are printed, and the two containers must be the same bytes. Goal: the default takes
at most 0.75x the one-thread wall time and no more CPU than it needs for the same work
(CPU ratio close to 1.00x). The report's RAW size is one single-threaded xz pass over
the whole file, which bounds how far the default can get below one thread.
"""
import argparse
import bz2
import os
import resource
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

from common import CORPUS, env_with_threads, qz7_launcher

WALL_GOAL = 0.75
EXTRACTS = ["liechtenstein-2013-08-03-public.osm.bz2", "liechtenstein-2013-08-03.osm.bz2"]


def one_run(cli, src, out, threads):
    """(wall seconds, CPU seconds of the child) of one `qz7 compress osm`."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t = time.perf_counter()
    r = subprocess.run(cli + ["compress", "osm", str(src), str(out)], env=env_with_threads(threads),
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wall = time.perf_counter() - t
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if r.returncode != 0:
        raise SystemExit(f"qz7 compress failed: {r.stderr.decode(errors='replace')[-500:]}")
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def measure(cli, src, runs, tmp):
    serial, default = [], []
    for _ in range(runs):
        serial.append(one_run(cli, src, Path(tmp) / "one.qz7", "1"))
        default.append(one_run(cli, src, Path(tmp) / "default.qz7", ""))
    if (Path(tmp) / "one.qz7").read_bytes() != (Path(tmp) / "default.qz7").read_bytes():
        raise SystemExit(f"{src.name}: the containers differ between QZ7_THREADS=1 and the default")
    med = statistics.median
    wall_ratio = med(d[0] / s[0] for s, d in zip(serial, default))
    cpu_ratio = med(d[1] / s[1] for s, d in zip(serial, default))
    one_wall, one_cpu = med(s[0] for s in serial), med(s[1] for s in serial)
    def_wall, def_cpu = med(d[0] for d in default), med(d[1] for d in default)
    print(f"{src.name:<40} {src.stat().st_size:>11,} {one_wall:>8.2f} {one_cpu:>8.2f} {def_wall:>8.2f} {def_cpu:>8.2f} "
          f"{wall_ratio:>7.2f}x {cpu_ratio:>6.2f}x")
    return wall_ratio


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5, help="pairs of runs per file (default 5)")
    ap.add_argument("--all", action="store_true", help="the full extract too")
    args = ap.parse_args()
    cli = qz7_launcher()
    print(f"cores: {os.cpu_count()}; launcher: {' '.join(cli)}; {args.runs} pairs, medians\n")
    print(f"{'file':<40} {'bytes':>11} {'1 wall':>8} {'1 CPU':>8} {'def wall':>8} {'def CPU':>8} "
          f"{'wall':>8} {'CPU':>7}")
    misses = []
    with tempfile.TemporaryDirectory(dir=os.environ.get("QZ7_BENCH_TMP")) as tmp:
        for name in EXTRACTS[: 2 if args.all else 1]:
            src = Path(tmp) / name[: -len(".bz2")]
            src.write_bytes(bz2.decompress((CORPUS / "osm" / name).read_bytes()))
            if measure(cli, src, args.runs, tmp) > WALL_GOAL:
                misses.append(src.name)
            src.unlink()
    print(f"\ngoal missed (default above {WALL_GOAL:.2f}x the one-thread wall time): " + ", ".join(misses) if misses else "\nevery goal met")


if __name__ == "__main__":
    main()
