"""Wall time of `qz7 compress` on one thread (QZ7_THREADS=1) against the default, and
against `xz -9 -T1` / `xz -9e -T1` of the same file.

    python3 bench/compress_speed_bench.py                   # corpus, auto, and a 1 GB framed log
    python3 bench/compress_speed_bench.py --stream-mb 200   # a smaller generated log
    python3 bench/compress_speed_bench.py --no-stream
    python3 bench/compress_speed_bench.py --stream-only --stream-mb 100 --chunk-lines 100000

Every corpus file (the OSM extracts bunzip2'd first) goes through `qz7 compress` with
its domain, then with `auto`, each time once with QZ7_THREADS=1 and once without it;
the two containers must be the same bytes. Goals: on files of 1 MB or more the
default takes at most 0.6x the one-thread time and at most 1.0x `xz -9 -T1`; `auto`
takes at most 0.5x in total; the framed `--stream` run on the generated log is at
least 1.6x as fast, with its peak RSS within two chunks' worth.
"""
import argparse
import bz2
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from common import CORPUS, corpus_files, env_with_threads, qz7_launcher

import qz7

DOMAINS = {".csv": "columnar", ".ndjson": "json", ".json": "jsondoc", ".log": "log", ".vcf": "vcf", ".osm": "osm",
           ".dcm": "dicom"}
MB = 1_000_000


def domain_of(path: Path):
    if path.name.startswith("OpenSSH") and path.suffix == ".log":
        return "ssh"
    return DOMAINS.get(path.suffix) or qz7.auto_select(str(path))[0]


def timed(cmd, env=None, stdout=subprocess.DEVNULL):
    t = time.perf_counter()
    r = subprocess.run(cmd, env=env, stdout=stdout, stderr=subprocess.PIPE)
    dt = time.perf_counter() - t
    if r.returncode != 0:
        raise SystemExit(f"{' '.join(map(str, cmd))} failed: {r.stderr.decode(errors='replace')[-500:]}")
    return dt


def xz_time(path, *flags):
    with open(path, "rb") as f:
        t = time.perf_counter()
        subprocess.run(["xz", *flags, "-T1", "-c"], stdin=f, stdout=subprocess.DEVNULL, check=True)
        return time.perf_counter() - t


def sources(tmp):
    out = []
    for path in corpus_files("*/*"):
        if path.suffix == ".md":
            continue
        if path.suffix == ".bz2":
            plain = Path(tmp) / path.stem
            plain.write_bytes(bz2.decompress(path.read_bytes()))
            path = plain
        out.append(path)
    return out


def one_pair(cli, domain, path, tmp):
    """(one-thread seconds, default seconds) of one `qz7 compress`, the outputs compared."""
    times, blobs = [], []
    for threads in ("1", ""):
        out = Path(tmp) / f"out{threads or 'N'}.qz7"
        times.append(timed(cli + ["compress", domain, str(path), str(out)], env_with_threads(threads)))
        blobs.append(out.read_bytes())
    if blobs[0] != blobs[1]:
        raise SystemExit(f"{path.name}: the containers differ between QZ7_THREADS=1 and the default")
    return times


def corpus_run(cli, tmp):
    print(f"{'file':<36} {'domain':<9} {'bytes':>11} {'1 thread':>9} {'default':>8} {'x serial':>8} "
          f"{'xz -9':>7} {'xz -9e':>7} {'x xz -9':>7}")
    misses, auto_serial, auto_default = [], 0.0, 0.0
    for path in sources(tmp):
        size = path.stat().st_size
        domain = domain_of(path)
        serial, default = one_pair(cli, domain, path, tmp)
        xz9, xz9e = xz_time(path, "-9"), xz_time(path, "-9e")
        big = size >= MB
        flag = ""
        if big and default > 0.6 * serial:
            misses.append(f"{path.name}: {default / serial:.2f}x the one-thread time (goal 0.6x)")
            flag += " <serial"
        if big and default > xz9:
            misses.append(f"{path.name}: {default / xz9:.2f}x xz -9 -T1 (goal 1.0x)")
            flag += " <xz"
        print(f"{path.name:<36} {domain:<9} {size:>11,} {serial:>9.2f} {default:>8.2f} {default / serial:>8.2f} "
              f"{xz9:>7.2f} {xz9e:>7.2f} {default / xz9:>7.2f}{flag}")
        s, d = one_pair(cli, "auto", path, tmp)
        auto_serial += s
        auto_default += d
    print(f"\nqz7 compress auto over the corpus: one thread {auto_serial:.2f}s, default {auto_default:.2f}s, "
          f"{auto_default / auto_serial:.2f}x (goal 0.5x)")
    if auto_default > 0.5 * auto_serial:
        misses.append(f"auto: {auto_default / auto_serial:.2f}x the one-thread total (goal 0.5x)")
    return misses


LINE = b"Dec 10 06:55:46 LabSZ sshd[%d]: Failed password for invalid user u%d from 173.234.%d.%d port %d ssh2\n"

CHILD = r"""
import resource, sys, qz7
qz7.compress_stream("log", sys.argv[1], sys.argv[2], 9, int(sys.argv[3]))
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024)
"""


def stream_run(megabytes, tmp, chunk_lines=500000):
    src, out = Path(tmp) / "big.log", Path(tmp) / "big.qz7"
    written, first_chunk = 0, 0
    with open(src, "wb") as f:
        i = 0
        while written < megabytes * MB:
            block = b"".join(LINE % (20000 + (i + k) % 7919, (i + k) % 541, (i + k) % 250, (i + k) % 199,
                                     40000 + (i + k) % 9999) for k in range(10000))
            f.write(block)
            written += len(block)
            i += 10000
            if i == chunk_lines:
                first_chunk = written
    results = {}
    for threads in ("1", ""):
        t = time.perf_counter()
        r = subprocess.run([sys.executable, "-c", CHILD, str(src), str(out), str(chunk_lines)],
                           env=env_with_threads(threads), capture_output=True, text=True)
        dt = time.perf_counter() - t
        if r.returncode != 0:
            raise SystemExit(r.stderr[-800:])
        results[threads] = (dt, int(r.stdout.strip().splitlines()[-1]), out.read_bytes())
    (ts, rss_s, blob_s), (td, rss_d, blob_d) = results["1"], results[""]
    print(f"\nframed --stream, {written / MB:.0f} MB generated log, chunk_lines {chunk_lines:,} "
          f"(a chunk is {first_chunk / MB:.1f} MB), preset 9")
    print(f"  one thread: {ts:7.1f}s {written / MB / ts:6.2f} MB/s, peak RSS {rss_s / 2**20:7.0f} MiB")
    print(f"  default   : {td:7.1f}s {written / MB / td:6.2f} MB/s, peak RSS {rss_d / 2**20:7.0f} MiB")
    print(f"  speed-up {ts / td:.2f}x (goal 1.6x); peak RSS {rss_d / rss_s:.2f}x the one-thread run's (one chunk "
          f"held; goal: two chunks' worth, 2.0x); same bytes: {blob_s == blob_d}")
    misses = []
    if rss_d > 2 * rss_s:
        misses.append(f"--stream: peak RSS {rss_d / rss_s:.2f}x the one-thread run's (goal 2.0x)")
    if ts / td < 1.6:
        misses.append(f"--stream: {ts / td:.2f}x the one-thread throughput (goal 1.6x)")
    if blob_s != blob_d:
        misses.append("--stream: the containers differ")
    return misses


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--stream-mb", type=int, default=1000)
    ap.add_argument("--no-stream", action="store_true")
    ap.add_argument("--stream-only", action="store_true")
    ap.add_argument("--chunk-lines", type=int, default=500000)
    args = ap.parse_args()
    cli = qz7_launcher()
    print(f"cores: {os.cpu_count()}; launcher: {' '.join(cli)}\n")
    with tempfile.TemporaryDirectory(dir=os.environ.get("QZ7_BENCH_TMP")) as tmp:
        misses = [] if args.stream_only else corpus_run(cli, tmp)
        if not args.no_stream:
            misses += stream_run(args.stream_mb, tmp, args.chunk_lines)
    print("\ngoals missed:" if misses else "\nevery goal met")
    for m in misses:
        print("  " + m)


if __name__ == "__main__":
    main()
