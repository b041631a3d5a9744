"""Query command, extraction of matching rows and VCF region extraction (qz7 query).

    python3 bench/query_bench.py [--rows N]

1. Pushdown: a generated 200,000-row time-sorted table (no header row, so the time
   column is an integer column with zone maps) in 49 row groups of 4,096 rows; a
   200-row time range, once with whole rows and once with the time column alone.
   Goal: block bytes read at most 1/100 of all block bytes (a full decode, as
   zstd -dc | awk does, reads them all).
2. Selective queries on a generated table (2,000,000 rows by default, --rows): the
   qz7 query command line (wall time, interpreter start included) and qz7.query in
   process, against zstd -dc FILE.zst | awk with the same filter; both print every
   matching row, and the rows are compared. Goal: at most 0.2 x the pipeline's time.
3. Extraction (--extract) of the same ranges: time, size, and the extract rebuilt
   to the header row and the matching lines.
4. Region extraction: qz7 query --region R --extract OUT against qz7 decompress,
   the same filter in awk and qz7 compress vcf run in sequence, on the corpus VCF and
   on a ten-fold copy of its variants; the rebuilt outputs are compared. Goal: at
   most 1.1 x the sequence's time.
"""
import argparse
import contextlib
import io
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from common import CORPUS  # noqa: E402

import qz7  # noqa: E402
from qz7reader import QZ7Reader  # noqa: E402

T0 = 1_700_000_000
SENSORS = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta"]


def qz7_command():
    """The qz7 start script beside the modules (falls back to the one on PATH)."""
    beside = Path(qz7.__file__).resolve().parent / "qz7"
    return [sys.executable, str(beside)] if beside.exists() else ["qz7"]


def wall(cmd, repeat=3, shell=False, cwd=None):
    """The fastest wall time of repeat runs of a command, output discarded."""
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        subprocess.run(cmd, shell=shell, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        best = min(best, time.perf_counter() - t)
    return best


def quiet(func, repeat=3):
    """The fastest time of func() in process with stdout and stderr captured, and its result."""
    best, result = float("inf"), None
    for _ in range(repeat):
        with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
            t = time.perf_counter()
            result = func()
            best = min(best, time.perf_counter() - t)
    return best, result


def write_table(path, rows, seed=7):
    """ts (sorted, every 3 s), sensor, value (decimal), count: one row a line, no header."""
    rnd = random.Random(seed)
    with open(path, "w") as f:
        for start in range(0, rows, 100_000):
            f.write("".join(f"{T0 + i * 3},{rnd.choice(SENSORS)},{rnd.randint(0, 10**6) / 100},{rnd.randint(0, 500)}\n"
                            for i in range(start, min(rows, start + 100_000))))


def compress(domain, src, out, **kw):
    with contextlib.redirect_stdout(io.StringIO()):
        qz7.compress(domain, str(src), str(out), **kw)


def part1(tmp):
    print("== 1. pushdown: 200,000 time-sorted rows in 49 row groups, a 200-row range ==")
    src, box = tmp / "t200k.csv", tmp / "t200k.qz7"
    write_table(src, 200_000)
    compress("qcolumnar", src, box, row_group=4096)
    reader = QZ7Reader(str(box))
    lo = T0 + 3 * 100_000
    where = {0: (str(lo), str(lo + 3 * 199))}
    for label, select in (("whole rows", None), ("time column", [0])):
        rows, s = reader.scan(where, select)
        frac = s["bytes_read"] / s["total_block_bytes"]
        verdict = "meets" if frac <= 0.01 else f"misses by {frac / 0.01:.2f}x"
        print(f"  {label:<12} {len(rows)} rows, groups {s['groups_scanned']}/{s['total_groups']}, "
              f"read {s['bytes_read']:,}/{s['total_block_bytes']:,} block bytes = 1/{1 / frac:.0f}  "
              f"(goal <= 1/100: {verdict})")


def part2_3(tmp, nrows):
    print(f"\n== 2. selective queries on {nrows:,} rows against zstd -dc | awk ==")
    src, box, zst = tmp / "big.csv", tmp / "big.qz7", tmp / "big.csv.zst"
    write_table(src, nrows)
    t = time.perf_counter()
    compress("qcolumnar", src, box)
    t_compress = time.perf_counter() - t
    subprocess.run(["zstd", "-q", "-f", "-19", "-T0", str(src), "-o", str(zst)], check=True)
    print(f"  table {src.stat().st_size:,} bytes; qz7 qcolumnar {box.stat().st_size:,} ({t_compress:.0f} s), "
          f"zstd -19 {zst.stat().st_size:,}")
    start = wall([sys.executable, "-c", "pass"])
    print(f"  interpreter start alone: {start * 1000:.0f} ms")
    qz7_cli = qz7_command()
    print(f"  {'query':<22} {'rows':>7} {'zstd|awk':>9} {'qz7 cli':>9} {'ratio':>6} {'in-proc':>8} {'ratio':>6}  check"
          "  (goal <= 0.2x)")
    mid = T0 + 3 * (nrows // 2)
    for n in (200, 20_000):
        lo, hi = mid, mid + 3 * (n - 1)
        awk = f"zstd -dc {zst} | awk -F, '$1>={lo} && $1<={hi}'"
        t_awk = wall(awk, shell=True)
        args = [str(box), "--where", f"0:{lo}:{hi}", "--limit", str(10**9)]
        t_cli = wall(qz7_cli + ["query"] + args)
        t_lib, (rows, stats) = quiet(lambda: qz7.query(str(box), [f"0:{lo}:{hi}"], None, None, 10**9))
        want = subprocess.run(awk, shell=True, capture_output=True, check=True).stdout.decode().splitlines()
        same = [",".join(r) for r in rows] == want
        verdict = ", ".join(f"{what} {'meets' if r <= 0.2 else f'misses by {r / 0.2:.1f}x'}"
                            for what, r in (("command line", t_cli / t_awk), ("in process", t_lib / t_awk)))
        print(f"  ts range of {n:<9,} {len(rows):>7,} {t_awk * 1000:>7.0f}ms {t_cli * 1000:>7.0f}ms {t_cli / t_awk:>6.2f} "
              f"{t_lib * 1000:>6.0f}ms {t_lib / t_awk:>6.2f}  {'same rows' if same else 'DIFFERENT'}  ({verdict})")

        out = tmp / f"extract{n}.qz7"
        t_ext = wall(qz7_cli + ["query"] + args[:3] + ["--extract", str(out)], repeat=1)
        back = tmp / f"extract{n}.csv"
        with contextlib.redirect_stdout(io.StringIO()):
            qz7.decompress(str(out), str(back))
        names = QZ7Reader(str(box)).column_names()
        expect = "".join(line + "\r\n" for line in [",".join(names)] + want)
        ok = back.read_bytes() == expect.encode()
        print(f"    --extract: {t_ext * 1000:.0f} ms, {out.stat().st_size:,} bytes, "
              f"{'rebuilt to the header row and the matching lines' if ok else 'DIFFERENT'}")


def vcf_copies(source, times):
    """The corpus VCF with its variants repeated, each copy's POS moved past the last."""
    lines = source.split(b"\n")
    header = [line for line in lines if line.startswith(b"#")]
    data = [line.split(b"\t", 2) for line in lines if line and not line.startswith(b"#")]
    span = int(data[-1][1]) + 1
    out = header[:]
    for k in range(times):
        out.extend(b"%s\t%d\t%s" % (c, int(p) + k * span, rest) for c, p, rest in data)
    return b"\n".join(out) + b"\n", span


def part4(tmp):
    print("\n== 4. region extraction against decompress + awk + compress vcf ==")
    cli = qz7_command()
    source = (CORPUS / "vcf" / "1KG_phase3_subset_chr22.vcf").read_bytes()
    big, span = vcf_copies(source, 10)
    print(f"  {'source':<26} {'bytes':>12} {'variants':>9} {'sequence':>9} {'qz7 query':>10} {'ratio':>6}  check")
    for name, data, region in (("corpus chr22", source, "22:20000000-30000000"),
                               ("ten-fold copy", big, f"22:20000000-{20000000 + 3 * span}")):
        src, box = tmp / "v.vcf", tmp / "v.qz7"
        src.write_bytes(data)
        compress("vcf", src, box)
        chrom, rng = region.split(":")
        lo, hi = rng.split("-")
        awk = f"awk -F'\\t' '/^#/ || ($1==\"{chrom}\" && $2>={lo} && $2<={hi})' tmp.vcf > r.vcf"
        seq = f"{' '.join(cli)} decompress v.qz7 tmp.vcf && {awk} && {' '.join(cli)} compress vcf r.vcf seq.qz7"
        t_seq = wall(seq, shell=True, cwd=tmp)
        t_ours = wall(cli + ["query", "v.qz7", "--region", region, "--extract", "ours.qz7"], cwd=tmp)
        with contextlib.redirect_stdout(io.StringIO()):
            kept = qz7.extract_vcf_region(str(box), region, str(tmp / "ours.qz7"))
            qz7.decompress(str(tmp / "ours.qz7"), str(tmp / "ours.vcf"))
            qz7.decompress(str(tmp / "seq.qz7"), str(tmp / "seq.vcf"))
        same = (tmp / "ours.vcf").read_bytes() == (tmp / "seq.vcf").read_bytes()
        ratio = t_ours / t_seq
        print(f"  {name:<26} {len(data):>12,} {kept:>9,} {t_seq:>8.2f}s {t_ours:>9.2f}s {ratio:>6.2f}  "
              f"{'same bytes' if same else 'DIFFERENT'}  (goal <= 1.1x: {'meets' if ratio <= 1.1 else 'misses'})")
        for f in ("tmp.vcf", "r.vcf"):
            (tmp / f).unlink(missing_ok=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=2_000_000, help="rows of the table of part 2")
    args = ap.parse_args()
    for tool in ("zstd", "awk"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is needed")
    with tempfile.TemporaryDirectory() as d:
        tmp = Path(d)
        part1(tmp)
        part2_3(tmp, args.rows)
        part4(tmp)


if __name__ == "__main__":
    main()
