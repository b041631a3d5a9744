"""Wall time of `qz7 compress auto` against `xz -9e -T1` on every corpus file, side by
side, and of `qz7 compress` on one thread (QZ7_THREADS=1) against the default.

    python3 bench/compress_speed_bench.py                   # corpus table, auto against xz -9e
    python3 bench/compress_speed_bench.py --domains         # also each file's own domain against xz -9
    python3 bench/compress_speed_bench.py --stream-mb 200   # also the framed --stream run, a 200 MB log
    python3 bench/compress_speed_bench.py --stream-only --stream-mb 100 --chunk-lines 100000

Every corpus file (the OSM extracts bunzip2'd first) goes through `qz7 compress auto`
with the default threads, `xz -9e -T1` and `qz7 compress auto` with QZ7_THREADS=1, in
that order, three times (--pairs): a busy machine weighs on all of them alike. The
table gives the medians of the wall times, the median of the per-pair ratios auto /
xz -9e, both sizes, the default against one thread, and whether the default's container
is the one-thread container byte for byte. The load average is printed before and
after. Goals: on tables and NDJSON files of 1 MB or more, auto takes at most the time of
xz -9e -T1 (ratio <= 1.00); on the OSM extracts the default takes at most 0.75x the
one-thread time.

--domains adds the older table: each file with its own domain, one thread against the
default, against `xz -9 -T1` (goals: 0.6x the one-thread time and 1.0x xz -9 on files of
1 MB or more). The framed `--stream` run on a generated log (--stream-mb, off unless
given) is at least 1.6x as fast on the default threads, with its peak RSS within two
chunks' worth.
"""
import argparse
import bz2
import os
import statistics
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


def domain_run(cli, tmp):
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


# Families whose goal is auto no slower than xz -9e: tables and NDJSON.
AUTO_GOAL_SUFFIXES = {".csv", ".tsv", ".ndjson"}
OSM_GOAL = 0.75


def auto_run(cli, path, out, threads):
    """(wall seconds, chosen domain) of one `qz7 compress auto`."""
    t = time.perf_counter()
    r = subprocess.run(cli + ["compress", "auto", str(path), str(out)], env=env_with_threads(threads),
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    dt = time.perf_counter() - t
    if r.returncode != 0:
        raise SystemExit(f"qz7 compress auto {path.name} failed: {r.stderr.decode(errors='replace')[-500:]}")
    first = r.stdout.decode(errors="replace").splitlines()[0]
    domain = first.split("selected codec: ")[1].split()[0] if "selected codec: " in first else "?"
    return dt, domain


def xz_run(path, out):
    with open(path, "rb") as f, open(out, "wb") as o:
        t = time.perf_counter()
        subprocess.run(["xz", "-9e", "-T1", "-c"], stdin=f, stdout=o, check=True)
        return time.perf_counter() - t


def load():
    return " ".join(f"{x:.1f}" for x in os.getloadavg())


def corpus_run(cli, tmp, pairs, min_bytes):
    """The side-by-side table of auto against xz -9e -T1 and one thread; the goals missed."""
    med = statistics.median
    print(f"{pairs} rounds per file (auto default, xz -9e -T1, auto QZ7_THREADS=1), medians; "
          f"load average before: {load()}")
    print(f"{'file':<36} {'domain':<9} {'bytes':>11} {'qz7 B':>10} {'xz B':>10} {'auto s':>7} {'xz s':>7} "
          f"{'ratio':>6} {'1thr s':>7} {'def/1':>6} same")
    misses = []
    out_d, out_1, out_x = Path(tmp) / "default.qz7", Path(tmp) / "one.qz7", Path(tmp) / "out.xz"
    for path in sources(tmp):
        size = path.stat().st_size
        if size < min_bytes:
            continue
        autos, xzs, ones = [], [], []
        same = True
        for _ in range(pairs):
            dt, domain = auto_run(cli, path, out_d, "")
            autos.append(dt)
            xzs.append(xz_run(path, out_x))
            ones.append(auto_run(cli, path, out_1, "1")[0])
            same = same and out_d.read_bytes() == out_1.read_bytes()
        ratio = med(a / x for a, x in zip(autos, xzs))
        threads = med(a / o for a, o in zip(autos, ones))
        flag = ""
        if size >= MB and path.suffix in AUTO_GOAL_SUFFIXES and ratio > 1.0:
            misses.append(f"{path.name}: auto takes {ratio:.2f}x xz -9e -T1 (goal 1.00x)")
            flag += " <xz"
        if path.suffix == ".osm" and threads > OSM_GOAL:
            misses.append(f"{path.name}: the default takes {threads:.2f}x the one-thread time (goal {OSM_GOAL:.2f}x)")
            flag += " <threads"
        if not same:
            misses.append(f"{path.name}: the containers differ between QZ7_THREADS=1 and the default")
        print(f"{path.name:<36} {domain:<9} {size:>11,} {out_d.stat().st_size:>10,} {out_x.stat().st_size:>10,} "
              f"{med(autos):>7.2f} {med(xzs):>7.2f} {ratio:>6.2f} {med(ones):>7.2f} {threads:>6.2f} "
              f"{'yes' if same else 'NO'}{flag}")
    print(f"load average after: {load()}")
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
    ap.add_argument("--pairs", type=int, default=3, help="rounds per file (default 3)")
    ap.add_argument("--min-mb", type=float, default=0.0, help="leave out files smaller than this")
    ap.add_argument("--domains", action="store_true", help="also each file's own domain against xz -9")
    ap.add_argument("--stream-mb", type=int, default=0, help="the framed --stream run on a log this large")
    ap.add_argument("--stream-only", action="store_true")
    ap.add_argument("--chunk-lines", type=int, default=500000)
    args = ap.parse_args()
    cli = qz7_launcher()
    print(f"cores: {os.cpu_count()}; launcher: {' '.join(cli)}\n")
    misses = []
    with tempfile.TemporaryDirectory(dir=os.environ.get("QZ7_BENCH_TMP")) as tmp:
        if not args.stream_only:
            misses += corpus_run(cli, tmp, args.pairs, args.min_mb * MB)
            if args.domains:
                print()
                misses += domain_run(cli, tmp)
        if args.stream_mb or args.stream_only:
            misses += stream_run(args.stream_mb or 1000, tmp, args.chunk_lines)
    print("\ngoals missed:" if misses else "\nevery goal met")
    for m in misses:
        print("  " + m)


if __name__ == "__main__":
    main()
