"""Directory watcher passes (`qz7_watch`): what a keep pass and a delete pass cost per
file at N = 250, 1,000 and 2,000 files.

    python3 bench/watch_pass_bench.py [--sizes 250,1000,2000]

For each N: N distinct logs of about 3 KB, ten days old, in a fresh folder; a watcher
in this process tiers them in keep mode (its second pass is timed: the first only
records sizes), then a second watcher in delete mode removes the originals now kept
beside their archives (its second pass is timed), as a tree switched from keep to
delete mode is. Prints each pass's milliseconds per file (wall time, and this
process's CPU time), the ledger's entries, and the delete pass's reads of the ledger
where the watcher counts them. Every original must be gone and every archive must
decode to it. Goal: the delete pass within twice the keep pass per file at N = 2,000,
and the same figures per file at every N.

QZ7_MODULE_DIR runs it against a build folder in place of the installed modules.
"""
import argparse
import contextlib
import hashlib
import os
import random
import shutil
import sys
import tempfile
import time
from pathlib import Path

if os.environ.get("QZ7_MODULE_DIR"):
    sys.path.insert(0, str(Path(os.environ["QZ7_MODULE_DIR"]).resolve()))

import qz7  # noqa: E402
import qz7_watch  # noqa: E402

DAY = 86400


def make_logs(root: Path, n: int):
    """n logs of about 3 KB, each of its own bytes, ten days old; their digests."""
    rng = random.Random(n)
    digests = {}
    old = time.time() - 10 * DAY
    for i in range(n):
        lines = [b"2024-04-%02d 08:%02d:%02d INFO worker %d job %d took %d ms from 10.1.%d.%d\n" % (
            rng.randint(1, 28), rng.randint(0, 59), rng.randint(0, 59), i % 17, rng.randint(0, 10 ** 6),
            rng.randint(1, 5000), rng.randint(0, 255), rng.randint(0, 255)) for _ in range(40)]
        path = root / f"app-{i:05d}.log"
        path.write_bytes(b"".join(lines))
        os.utime(path, (old, old))
        digests[path.name] = hashlib.sha256(path.read_bytes()).hexdigest()
    return digests


def timed_pass(watcher):
    """The watcher's second pass, its output discarded: (wall s, CPU s, records)."""
    with open(os.devnull, "w") as quiet, contextlib.redirect_stdout(quiet):
        watcher.scan_once()
        wall, cpu = time.perf_counter(), time.process_time()
        done = watcher.scan_once()
        return time.perf_counter() - wall, time.process_time() - cpu, done


def run(n: int, scratch: Path):
    root = scratch / f"n{n}"
    root.mkdir()
    digests = make_logs(root, n)
    keep_wall, keep_cpu, done = timed_pass(qz7_watch.Watcher(str(root), 7 * DAY))
    assert len(done) == n, f"keep pass tiered {len(done)} of {n}"
    deleter = qz7_watch.Watcher(str(root), 7 * DAY, delete_original=True)
    reads_before = getattr(deleter, "_ledger_reads", None)
    del_wall, del_cpu, _ = timed_pass(deleter)
    reads = None if reads_before is None else deleter._ledger_reads - reads_before
    left = sorted(p.name for p in root.iterdir() if p.name.endswith(".log"))
    assert left == [], f"{len(left)} originals left"
    back = scratch / "back"
    for name, digest in random.Random(0).sample(sorted(digests.items()), min(n, 50)):
        with open(os.devnull, "w") as quiet, contextlib.redirect_stdout(quiet):
            qz7.decompress(str(root / (name + ".qz7")), str(back))
        assert hashlib.sha256(back.read_bytes()).hexdigest() == digest, name
    entries = len((root / qz7_watch.LEDGER).read_text().splitlines())
    shutil.rmtree(root)
    return keep_wall, keep_cpu, del_wall, del_cpu, entries, reads


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="250,1000,2000", help="comma-separated file counts")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    print(f"qz7_watch from {Path(qz7_watch.__file__).resolve().parent}")
    print(f"{'N':>6}  {'keep ms/file':>14}  {'delete ms/file':>16}  {'delete/keep':>11}  {'entries':>7}  "
          f"{'ledger reads':>12}")
    print(f"{'':>6}  {'wall':>6} {'cpu':>7}  {'wall':>7} {'cpu':>8}")
    with tempfile.TemporaryDirectory(prefix="qz7-watch-bench-") as scratch:
        results = {}
        for n in sizes:
            kw, kc, dw, dc, entries, reads = run(n, Path(scratch))
            results[n] = (kw / n, dw / n)
            print(f"{n:>6,}  {kw / n * 1000:6.1f} {kc / n * 1000:7.1f}  {dw / n * 1000:7.1f} {dc / n * 1000:8.1f}  "
                  f"{dw / kw:11.2f}  {entries:>7,}  {'n/a' if reads is None else reads:>12}", flush=True)
    largest = max(sizes)
    keep, delete = results[largest]
    verdict = "ok" if delete <= 2 * keep else f"MISSED ({delete / keep:.2f}x)"
    print(f"goal: delete pass <= 2x keep pass per file at N = {largest:,}: {verdict}")


if __name__ == "__main__":
    main()
