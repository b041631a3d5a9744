"""Bulk migration (`qz7-tool qz7_migrate`) under a small memory budget: files side by side
against one at a time.

    python3 bench/migrate_budget_bench.py [--budget 128M] [--workers 4] [--rounds 3]

Generates a dozen files of 2 to 7 MiB (tables, logs and NDJSON records, as the budget
tests do) and migrates them at --memory-budget BUDGET with --workers N and with
--workers 1, in process and in thread mode, the runs of a round one after the other.
Prints for each run its wall time, the share of that time in which at least two files
were in flight (from the manifest: each file from when it was handed to the pool for as
long as it took), the peak resident set (thread mode: the run; process mode: the worker
processes together, read every 20 ms) and, per mode, the median of the per-round ratios
of the N-worker wall time to the one-worker wall time. Every archive is decompressed and
compared with its file. Goal: with N workers at least two files in flight for most of
the run, and the run faster than with one worker (a ratio under 1), within the bounds
the README's Memory section gives.
"""
import argparse
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "tiering" / "migrate"))

import qz7  # noqa: E402
import qz7_core  # noqa: E402
from memory_inputs import sha256_of  # noqa: E402
from test_migrate_budget import DOZEN, estate, run_measured, share_with_two_in_flight  # noqa: E402

TOOL = Path(qz7_core.__file__).resolve().parent / "qz7-tool"
MiB = 1 << 20


def measured(argv):
    """(completed run, wall seconds, peak of the run's process, most its workers held together)."""
    t = time.perf_counter()
    r, run_peak, together = run_measured(argv)
    return r, time.perf_counter() - t, run_peak, together


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--budget", default="128M")
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        (tmp / "src").mkdir()
        src, digests = estate(tmp / "src", DOZEN)
        total = sum(p.stat().st_size for p in src.iterdir())
        print(f"{len(DOZEN)} files, {total / MiB:.1f} MiB, --memory-budget {args.budget}, load average "
              f"{os.getloadavg()[0]:.1f}")
        ratios = {"process": [], "thread": []}
        for rnd in range(args.rounds):
            for mode in ("process", "thread"):
                walls = {}
                for workers in (args.workers, 1):
                    dst, manifest = tmp / f"dst-{rnd}-{mode}-{workers}", tmp / f"m-{rnd}-{mode}-{workers}.json"
                    r, wall, run_peak, together = measured(
                        [sys.executable, TOOL, "qz7_migrate", src, dst, "--mode", mode, "--workers", workers,
                         "--memory-budget", args.budget, "--manifest", manifest])
                    if r.returncode != 0:
                        sys.exit(f"qz7_migrate failed ({r.returncode}):\n{r.stderr}")
                    for name, digest in digests.items():
                        qz7.decompress(str(dst / f"{name}.qz7"), str(tmp / "back"), quiet=True)
                        assert sha256_of(tmp / "back") == digest, f"{name}: the archive differs"
                    walls[workers] = wall
                    peak = run_peak if mode == "thread" else together
                    try:
                        share = f"{100 * share_with_two_in_flight(manifest):3.0f}%"
                    except KeyError:  # a build whose manifest does not say when each file began
                        share = "  ?"
                    print(f"  round {rnd + 1} {mode:7s} --workers {workers}: {wall:6.1f} s, two or more in flight "
                          f"{share} of it, peak "
                          f"{peak / MiB:.0f} MiB{' (workers together)' if mode == 'process' else ''}")
                ratios[mode].append(walls[args.workers] / walls[1])
        for mode, r in ratios.items():
            print(f"{mode:7s}: --workers {args.workers} against --workers 1, median wall ratio "
                  f"{statistics.median(r):.2f} ({', '.join(f'{x:.2f}' for x in r)})")
        print(f"load average after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
