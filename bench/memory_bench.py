"""Peak memory of the commands against the memory budget, and against xz, side by side.

    python3 bench/memory_bench.py [--cases log,csv,small,wide,ulimit,long_line,auto_budget,arrow_export,stream_budget]
                                  [--log-gib 2] [--csv-gib 1]
                                  [--budget 1G] [--preset 9] [--wide-mb 40] [--ulimit-gib 1.5]
                                  [--ulimit-big-gib 2] [--long-gib 2] [--long-watch-gib 6]

Each case is one function that generates its input in a temporary folder (a block at a
time, never whole in memory), runs the commands as child processes and returns rows of
(what, wall seconds, peak RSS). The peak RSS of a child is read by a small wrapper
process from resource.getrusage(RUSAGE_CHILDREN) after the child ends, so every figure
is that command's own. Every row is printed against the budget (QZ7_MEMORY_BUDGET,
default 1 GiB) with its verdict, and beside the same work done by `xz -9e -T1` / `xz -d`.
Outputs are compared with the input by a digest read in pieces; the files are removed
as soon as a case is done.

stream_budget: `qz7 compress log --stream` of a generated 20 MB log (--stream-log-mb) and
`qz7 compress columnar --stream --quoted` of a generated 42 MB quoted table (--stream-csv-mb)
at 64M and 256M (--stream-budgets), at --preset: peak RSS less the program at rest, each
archive decompressed and compared; then each under `ulimit -v 400M` (--stream-ulimit-mib) at
the first budget: done, or the refusal's line. Goal: within the budget; under the limit done
or refused naming the limit.
auto_budget: `qz7 compress auto --memory-budget 64M` (--auto-budget) of a generated 12 MB
table (--auto-mb) of short text columns on 1 and 8 threads, beside `compress columnar`: peak
RSS less the program at rest. Goal: within the budget.
arrow_export: `qz7 arrow` (IPC and Feather) of the queryable archive of a generated 400 MB
table (--arrow-csv-mb) and a DuckDB query over it (`qz7-tool qz7_duckdb`), at the budget:
peak RSS, and less the same command on a three-row archive (the program at rest, pyarrow
and DuckDB loaded). Goal: within the budget beside the program at rest.

Cases: log (`qz7 compress auto` and `qz7 decompress` of a generated log, 2 GiB by
default), csv (the same for a generated table, 1 GiB), qcsv (`qz7 compress qcolumnar
--keep-queryable` of a generated table, 100 MB by default, then a point query through
`qz7 query` and `qz7 sql`, and the decompress). Goal: every qz7 row within the budget.

small: `qz7 compress auto` of each corpus file of 0.2-2 MB and of generated tables of short
text columns (1 MB; 4, 8 and 12 columns), its peak RSS less the process at rest (`qz7
--help`), against `xz -9e -T1`'s. Goal: within 2x xz's.
long_line: a sparse file that is one long line (two short lines around --long-gib GiB
of zeros): `qz7 compress auto` at the budget, then under `ulimit -v` (--ulimit-gib, no
budget set) `qz7 compress auto`, `qz7 migrate` of a folder holding it and the watcher on
one of --long-watch-gib GiB; each decompressed under the limit and compared. Goal: every
row done within the budget.
wide: a generated table of 300 one-digit columns (40 MB), default budget: `qz7 compress
auto` and `qz7 decompress` against xz. Goal: within the budget.
ulimit: under `ulimit -v` (1.5 GiB), no budget set: small corpus files, a generated log
and table (2 GiB each, zstd preset 1 to keep it short), `qz7 migrate` of a generated log;
each compressed and decompressed and compared. Goal: every row done, nothing refused.

The bounded path's ratio and speed, side by side with `xz -9e -T1` and `zstd -19
--long=27` (each row's size and time against xz's are printed after the case), run with
--cases NAME: repeated_logs (the corpus's real logs concatenated to 106 MB; goal: within
1.3x xz's size), realistic_log and realistic_csv (200 MB and 124 MB of random values at
the default and a 256 MiB budget; goal: at or under xz's time), bounded_vs_in_memory
(goal: within 2 % of the in-memory archive), auto_vs_codecs (goal: auto within 5 % of
the best codec at the same budget), put_time (a 100 MB PUT of a log and of a table, and a
42 MB PUT of a log, to the cloud service; goal: answered within 60 s).
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from common import CORPUS, qz7_launcher  # noqa: E402
from memory_inputs import sha256_of, write_generated, write_quoted_table, write_short_text_table  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from realistic_inputs import write_realistic, write_repeated_logs  # noqa: E402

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


def qz7_env(budget=None):
    env = {k: v for k, v in os.environ.items() if k != "QZ7_MEMORY_BUDGET"}
    if budget:
        env["QZ7_MEMORY_BUDGET"] = budget
    return env


def small_case(args):
    """Peak RSS of `qz7 compress auto` on the corpus's 0.2-2 MB files and on generated
    tables of short text columns (1 MB; 4, 8 and 12 columns), less the process at rest,
    against `xz -9e -T1`. Rows carry the ratio in place of a size."""
    qz7 = qz7_launcher()
    _, rest = measured([*qz7, "--help"], qz7_env())
    rows = [("qz7 --help (at rest)", 0.0, rest, None, 1)]
    files = sorted(p for p in CORPUS.rglob("*") if p.is_file() and 200_000 <= p.stat().st_size <= 2_100_000)
    with tempfile.TemporaryDirectory(prefix="memory_bench_") as work:
        for columns in (4, 8, 12):
            files.append(Path(work) / f"short_text_{columns}cols.csv")
            write_short_text_table(files[-1], 1_000_000, columns)
        out, xz_out = Path(work) / "o.qz7", Path(work) / "o.xz"
        for src in files:
            s, rss = measured([*qz7, "compress", "auto", src, out], qz7_env())
            xs, xrss = measured(["xz", "-9e", "-T1", "-c", src], stdout=xz_out)
            times = (rss - rest) / xrss
            SMALL_RATIOS.append(times)
            rows.append((f"{src.name[:22]:<22} qz7", s, rss, out.stat().st_size, src.stat().st_size))
            rows.append((f"{src.name[:22]:<22} xz  ({times:4.1f}x)", xs, xrss, xz_out.stat().st_size,
                         src.stat().st_size))
    return rows


SMALL_RATIOS = []


def write_wide(path, size):
    rows = [(",".join(str((r * 7 + c * 13 + r * c) % 10) for c in range(300)) + "\n").encode() for r in range(97)]
    with open(path, "wb") as f:
        f.write((",".join(f"c{c}" for c in range(300)) + "\n").encode())
        for k in range(size // len(rows[0]) + 1):
            f.write(rows[k % len(rows)])


def wide_case(args):
    """A table of 300 one-digit columns at the default budget."""
    qz7 = qz7_launcher()
    rows = []
    with tempfile.TemporaryDirectory(prefix="memory_bench_") as work:
        src, out, back, xz_out = (Path(work) / n for n in ("wide.csv", "o.qz7", "back", "o.xz"))
        write_wide(src, int(args.wide_mb * (1 << 20)))
        n = src.stat().st_size
        s, rss = measured([*qz7, "compress", "auto", src, out, "--preset", args.preset], qz7_env(args.budget))
        rows.append((f"qz7 compress auto --preset {args.preset}", s, rss, out.stat().st_size, n))
        s, rss = measured([*qz7, "decompress", out, back], qz7_env(args.budget))
        assert sha256_of(back) == sha256_of(src), "decompressed bytes differ"
        rows.append(("qz7 decompress", s, rss, None, n))
        s, rss = measured(["xz", "-9e", "-T1", "-c", src], stdout=xz_out)
        rows.append(("xz -9e -T1", s, rss, xz_out.stat().st_size, n))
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


def limited(argv, limit_bytes):
    return ["bash", "-c", f'ulimit -v {limit_bytes >> 10} && exec "$@"', "bash", *map(str, argv)]


def ulimit_case(args):
    """Under an address-space limit with no budget set: small corpus files, a generated log
    and table, and a migration; each round-tripped."""
    qz7 = qz7_launcher()
    limit = int(args.ulimit_gib * GIB)
    big = int(args.ulimit_big_gib * GIB)
    rows = []
    with tempfile.TemporaryDirectory(prefix="memory_bench_") as work:
        out, back = Path(work) / "o.qz7", Path(work) / "back"
        for name, domain in (("logs/OpenSSH_2k.log", "auto"), ("csv/sp500-2000.csv", "qcolumnar")):
            src = CORPUS / name
            s, rss = measured(limited([*qz7, "compress", domain, src, out], limit), qz7_env())
            rows.append((f"{src.name} {domain}", s, rss, out.stat().st_size, src.stat().st_size))
            measured(limited([*qz7, "decompress", out, back], limit), qz7_env())
            assert back.read_bytes() == src.read_bytes()
        for kind in ("log", "csv"):
            src = Path(work) / f"in.{kind}"
            digest = write_generated(src, kind, big)
            n = src.stat().st_size
            s, rss = measured(limited([*qz7, "compress", "auto", src, out, "--backend", "zstd", "--preset", "1"],
                                      limit), qz7_env())
            rows.append((f"{kind} {n / GIB:.1f} GiB compress (zstd 1)", s, rss, out.stat().st_size, n))
            src.unlink()
            s, rss = measured(limited([*qz7, "decompress", out, back], limit), qz7_env())
            assert sha256_of(back) == digest, "decompressed bytes differ"
            rows.append((f"{kind} decompress", s, rss, None, n))
            back.unlink()
            out.unlink()
        tree, dst = Path(work) / "tree", Path(work) / "dst"
        tree.mkdir()
        digest = write_generated(tree / "in.log", "log", int(args.migrate_mb * (1 << 20)))
        n = (tree / "in.log").stat().st_size
        s, rss = measured(limited([*qz7, "migrate", tree, dst, "--workers", "1"], limit), qz7_env())
        rows.append((f"migrate log {n / (1 << 20):.0f} MiB", s, rss, (dst / "in.log.qz7").stat().st_size, n))
        measured(limited([*qz7, "decompress", dst / "in.log.qz7", back], limit), qz7_env())
        assert sha256_of(back) == digest, "migrated bytes differ"
    return rows


def write_one_long_line(path, size):
    """Two short lines around size bytes of zeros that end with a line feed: a hole in a
    sparse file."""
    with open(path, "wb") as f:
        f.write(b"first short line\nsecond short line\n")
        f.truncate(f.tell() + size)
        f.seek(0, os.SEEK_END)
        f.write(b"\nlast line\n")


def long_line_case(args):
    """A file that is one long line, at the budget and under an address-space limit."""
    qz7 = qz7_launcher()
    limit = int(args.ulimit_gib * GIB)
    rows = []
    with tempfile.TemporaryDirectory(prefix="memory_bench_") as work:
        tree, dst, out, back = (Path(work) / n for n in ("tree", "dst", "o.qz7", "back"))
        tree.mkdir()
        src = tree / "disk.img.log"

        def round_trip(what, argv, archive, env, n):
            s, rss = measured(argv, env)
            rows.append((what, s, rss, archive.stat().st_size, n))
            measured(limited([*qz7, "decompress", archive, back], limit), qz7_env())
            assert sha256_of(back) == digest, f"{what}: decompressed bytes differ"
            back.unlink()
            archive.unlink()

        write_one_long_line(src, int(args.long_gib * GIB))
        digest, n = sha256_of(src), src.stat().st_size
        round_trip(f"qz7 compress auto [{args.budget}]", [*qz7, "compress", "auto", src, out], out,
                   qz7_env(args.budget), n)
        round_trip(f"qz7 compress auto, ulimit -v {args.ulimit_gib} GiB",
                   limited([*qz7, "compress", "auto", src, out], limit), out, qz7_env(), n)
        round_trip(f"qz7 migrate, ulimit -v {args.ulimit_gib} GiB",
                   limited([*qz7, "migrate", tree, dst, "--workers", "1"], limit), dst / "disk.img.log.qz7",
                   qz7_env(), n)
        src.unlink()
        write_one_long_line(src, int(args.long_watch_gib * GIB))
        digest, n = sha256_of(src), src.stat().st_size
        round_trip(f"qz7_watch {args.long_watch_gib:g} GiB, ulimit -v {args.ulimit_gib} GiB",
                   limited([*qz7[:-1], str(Path(qz7[-1]).with_name("qz7-tool")), "qz7_watch", tree, "--once",
                            "--older-than", "0"], limit), tree / "disk.img.log.qz7", qz7_env(), n)
    return rows


def queryable_csv_case(args):
    return queryable_csv_rows(int(args.qcsv_mb * 1e6), args.budget)


def log_case(args):
    return qz7_and_xz_rows("log", int(args.log_gib * GIB), args.budget, args.preset)


def csv_case(args):
    return qz7_and_xz_rows("csv", int(args.csv_gib * GIB), args.budget, args.preset)


def side_by_side_rows(src, runs, rows, label=""):
    """Each qz7 run (what, argv tail, budget) of the file src, its decompression checked
    byte for byte, then `xz -9e -T1` and `zstd -19 --long=27` of it: rows of (what, wall
    seconds, peak RSS, size, input size)."""
    qz7 = qz7_launcher()
    n = src.stat().st_size
    digest = sha256_of(src)
    out, back = src.with_suffix(".qz7"), src.with_suffix(".back")
    for what, argv, budget in runs:
        env = {**os.environ, "QZ7_MEMORY_BUDGET": budget}
        s, rss = measured([*qz7, "compress", *argv, src, out], env)
        rows.append((f"{label}{what} [{budget}]", s, rss, out.stat().st_size, n))
        measured([*qz7, "decompress", out, back], env)
        assert sha256_of(back) == digest, f"{what}: decompressed bytes differ"
        out.unlink()
        back.unlink()
    for what, argv in (("xz -9e -T1", ["xz", "-9e", "-T1", "-c", src]),
                       ("zstd -19 --long=27", ["zstd", "-19", "--long=27", "-q", "-c", src])):
        other = src.with_suffix(".other")
        s, rss = measured(argv, stdout=other)
        rows.append((f"{label}{what}", s, rss, other.stat().st_size, n))
        other.unlink()
    return rows


def repeated_logs_case(args):
    """The corpus's real logs concatenated to about 106 MB (as days of one service repeat
    themselves): the bounded path's frames learn from the frames before. Goal: qz7 within
    1.3x the size of xz -9e -T1."""
    with tempfile.TemporaryDirectory(prefix="memory_bench_") as work:
        src = Path(work) / "repeated.log"
        times = write_repeated_logs(src, int(args.repeated_mb * 1e6))
        rows = side_by_side_rows(src, [(f"qz7 compress auto ({times} copies)", ["auto", "--preset", args.preset],
                                        args.budget)], [])
    return rows


def realistic_rows(kind, size, budgets, preset):
    with tempfile.TemporaryDirectory(prefix="memory_bench_") as work:
        src = Path(work) / f"realistic.{kind}"
        write_realistic(src, kind, size)
        runs = [("qz7 compress auto", ["auto", "--preset", preset], b) for b in budgets]
        return side_by_side_rows(src, runs, [])


def realistic_log_case(args):
    """A 200 MB service log of random values at the default and a 256 MiB budget (the
    bounded path, its frames side by side). Goal: qz7 at or under xz -9e -T1's time."""
    return realistic_rows("log", int(args.realistic_log_mb * 1e6), [args.budget, "256M"], args.preset)


def realistic_csv_case(args):
    """A 124 MB table of random values, as realistic_log."""
    return realistic_rows("csv", int(args.realistic_csv_mb * 1e6), [args.budget, "256M"], args.preset)


def bounded_against_in_memory_case(args):
    """A 60 MB realistic log through the bounded path (the default budget) and through
    the in-memory path (a 4 GiB budget). Goal: the bounded archive within 2 % of the
    in-memory one."""
    with tempfile.TemporaryDirectory(prefix="memory_bench_") as work:
        src = Path(work) / "realistic.log"
        write_realistic(src, "log", 60_000_000)
        qz7 = qz7_launcher()
        out, rows = Path(work) / "out.qz7", []
        for budget in (args.budget, "4G"):
            env = {**os.environ, "QZ7_MEMORY_BUDGET": budget}
            s, rss = measured([*qz7, "compress", "log", src, out, "--preset", args.preset], env)
            rows.append((f"qz7 compress log [{budget}]", s, rss, out.stat().st_size, src.stat().st_size))
    bounded, in_memory = rows[0][3], rows[1][3]
    print(f"  bounded / in-memory: {bounded / in_memory:.4f} (goal: at most 1.02)")
    return rows


def auto_against_codecs_case(args):
    """A 50 MB realistic table at a 256 MiB budget: `auto` against each table codec with
    the same budget. Goal: auto within 5 % of the best."""
    with tempfile.TemporaryDirectory(prefix="memory_bench_") as work:
        src = Path(work) / "realistic.csv"
        write_realistic(src, "csv", 50_000_000)
        qz7 = qz7_launcher()
        out, rows = Path(work) / "out.qz7", []
        env = {**os.environ, "QZ7_MEMORY_BUDGET": "256M"}
        for domain in ("auto", "columnar", "log"):
            s, rss = measured([*qz7, "compress", domain, src, out, "--preset", args.preset], env)
            rows.append((f"qz7 compress {domain} [256M]", s, rss, out.stat().st_size, src.stat().st_size))
    best = min(size for _, _, _, size, _ in rows[1:])
    print(f"  auto / best codec: {rows[0][3] / best:.4f} (goal: at most 1.05)")
    return rows


def put_time_case(args):
    """A 100 MB PUT of a realistic log and of a realistic table, and a 42 MB PUT of a log,
    to the cloud service (a log of 8 MiB or more goes in frames side by side, a table
    through the queryable bounded path): the seconds until it is answered, beside xz -9e
    -T1 of the same bytes. Goal: within the 60 s that boto3 and the AWS CLI wait."""
    import boto3
    import botocore
    import botocore.config

    from common import start_cloud_service

    rows = []
    with tempfile.TemporaryDirectory(prefix="memory_bench_") as work:
        proc, url = start_cloud_service(Path(work) / "store")
        try:
            s3 = boto3.client("s3", endpoint_url=url, region_name="us-east-1",
                              config=botocore.config.Config(signature_version=botocore.UNSIGNED,
                                                            s3={"addressing_style": "path"},
                                                            retries={"max_attempts": 1}, read_timeout=900))
            s3.put_object(Bucket="qz7", Key="warm.log", Body=b"warm\n")
            for kind, size in (("log", 100_000_000), ("csv", 100_000_000), ("log", 42_000_000)):
                src = Path(work) / f"put.{kind}"
                write_realistic(src, kind, size)
                body = src.read_bytes()
                t = time.perf_counter()
                s3.put_object(Bucket="qz7", Key=f"put.{kind}", Body=body)
                rows.append((f"qz7 cloud PUT {kind} {size // 1_000_000} MB", time.perf_counter() - t, 0, None,
                             len(body)))
                got = s3.get_object(Bucket="qz7", Key=f"put.{kind}")["Body"].read()
                assert got == body, "the object read back differs"
                del body, got
                s, rss = measured(["xz", "-9e", "-T1", "-c", src], stdout=src.with_suffix(".xz"))
                rows.append((f"xz -9e -T1 ({kind})", s, rss, src.with_suffix(".xz").stat().st_size, src.stat().st_size))
                src.with_suffix(".xz").unlink()
                src.unlink()
        finally:
            proc.terminate()
            proc.wait()
    return rows


def auto_budget_case(args):
    """`qz7 compress auto --memory-budget 64M` of a generated 12 MB table of twelve short text
    columns on 1 and 8 threads (QZ7_THREADS): its peak RSS less the program at rest (`qz7
    --help`), the selection's trials included, beside `compress columnar` at the same budget."""
    qz7 = qz7_launcher()
    budget = args.auto_budget
    rows = []
    with tempfile.TemporaryDirectory(prefix="memory_bench_") as work:
        src, out = Path(work) / "species.csv", Path(work) / "o.qz7"
        write_short_text_table(src, int(args.auto_mb * (1 << 20)), 12)
        n = src.stat().st_size
        for threads in ("1", "8"):
            env = {**qz7_env(), "QZ7_THREADS": threads}
            _, rest = measured([*qz7, "--help"], env)
            rows.append((f"at rest (qz7 --help), {threads} thr", 0.0, rest, None, n))
            for domain in ("auto", "columnar"):
                s, rss = measured([*qz7, "compress", domain, src, out, "--memory-budget", budget], env)
                held = rss - rest
                AUTO_HELD.append((domain, threads, held, budget_bytes(budget)))
                rows.append((f"qz7 {domain}, {threads} thr, +{held / (1 << 20):.0f} MiB [{budget}]", s, rss,
                             out.stat().st_size, n))
    return rows


AUTO_HELD = []


def arrow_export_case(args):
    """`qz7 arrow` (an Arrow IPC stream, and --format feather) of the queryable archive of a
    generated table of --arrow-csv-mb MB at the budget, and a DuckDB query over it
    (`qz7-tool qz7_duckdb`): their peak RSS against the budget, and less the same command
    on a three-row archive (the program at rest, pyarrow and DuckDB loaded)."""
    qz7, tool = qz7_launcher(), qz7_launcher("qz7-tool")
    env = qz7_env(args.budget)
    rows = []
    with tempfile.TemporaryDirectory(prefix="memory_bench_") as work:
        src, archive, tiny_src, tiny = (Path(work) / n for n in ("in.csv", "in.qz7", "tiny.csv", "tiny.qz7"))
        write_generated(src, "csv", int(args.arrow_csv_mb * (1 << 20)))
        tiny_src.write_bytes(b"id,name\n1,a\n2,b\n")
        n = src.stat().st_size
        for what, file, out in (("qz7 compress qcolumnar", src, archive), ("tiny", tiny_src, tiny)):
            s, rss = measured([*qz7, "compress", "qcolumnar", "--keep-queryable", "--block-backend", "zstd", file, out],
                              env)
            if what != "tiny":
                rows.append((what, s, rss, out.stat().st_size, n))
        src.unlink()
        sql = "SELECT count(*), sum(num), count(DISTINCT name), max(price) FROM t"
        for what, argv in (("qz7 arrow", ["arrow", "{a}", "{o}"]),
                           ("qz7 arrow --format feather", ["arrow", "{a}", "{o}", "--format", "feather"]),
                           ("qz7-tool qz7_duckdb (a query)", ["qz7_duckdb", "{a}", "{q}"])):
            run = tool if what.startswith("qz7-tool") else qz7
            out = Path(work) / "out"
            _, rest = measured([*run, *(w.format(a=tiny, o=out, q="SELECT count(*) FROM t") for w in argv)], env)
            s, rss = measured([*run, *(w.format(a=archive, o=out, q=sql) for w in argv)], env)
            size = out.stat().st_size if out.exists() else None
            # Goal: within the budget beside the program at rest.
            own = (budget_bytes(args.budget) + rest + (1 << 20) - 1) >> 20
            rows.append((f"at rest ({what.split(' (')[0]}, tiny)", 0.0, rest, None, n))
            rows.append((f"qz7 {what.removeprefix('qz7 ')}, +{(rss - rest) / (1 << 20):.0f} MiB [{own}M]", s, rss,
                         size, n))
            out.unlink(missing_ok=True)
    return rows


def stream_budget_case(args):
    """`qz7 compress log --stream` of a generated log (--stream-log-mb) and `qz7 compress
    columnar --stream --quoted` of a generated quoted table (--stream-csv-mb) at each of
    --stream-budgets: peak RSS less the program at rest, the archive decompressed and
    compared; then each under `ulimit -v` (--stream-ulimit-mib) at the first budget, done
    or refused (the refusal's line shown)."""
    qz7 = qz7_launcher()
    env = qz7_env()
    _, rest = measured([*qz7, "--help"], env)
    rows = [("at rest (qz7 --help)", 0.0, rest, None, 1)]
    budgets = args.stream_budgets.split(",")
    with tempfile.TemporaryDirectory(prefix="memory_bench_") as work:
        log, csv, out, back = (Path(work) / n for n in ("in.log", "in.csv", "o.qz7", "back"))
        write_generated(log, "log", int(args.stream_log_mb * (1 << 20)))
        write_quoted_table(csv, int(args.stream_csv_mb * (1 << 20)))
        commands = [("log --stream", log, ["log"]), ("columnar --stream --quoted", csv, ["columnar", "--quoted"])]
        for what, src, codec in commands:
            n = src.stat().st_size
            for budget in budgets:
                argv = [*qz7, "compress", codec[0], src, out, "--stream", *codec[1:], "--preset", args.preset,
                        "--memory-budget", budget]
                s, rss = measured(argv, env)
                held = rss - rest
                STREAM_HELD.append((what, budget, held, budget_bytes(budget)))
                own = (budget_bytes(budget) + rest + (1 << 20) - 1) >> 20
                rows.append((f"qz7 {what} {budget}, +{held / (1 << 20):.0f} MiB [{own}M]", s, rss,
                             out.stat().st_size, n))
                measured([*qz7, "decompress", out, back], env)
                assert sha256_of(back) == sha256_of(src), "decompressed bytes differ"
            limit = args.stream_ulimit_mib << 20
            argv = [*qz7, "compress", codec[0], src, out, "--stream", *codec[1:], "--preset", args.preset,
                    "--memory-budget", budgets[0]]
            t = time.perf_counter()
            r = subprocess.run(limited(argv, limit), capture_output=True, text=True, env=env)
            said = "done" if r.returncode == 0 else r.stderr.strip().splitlines()[-1]
            STREAM_LIMITED.append(f"{what} {budgets[0]} under ulimit -v {args.stream_ulimit_mib}M "
                                  f"({time.perf_counter() - t:.1f}s): {said}")
    return rows


STREAM_HELD = []
STREAM_LIMITED = []


CASES = {"log": log_case, "csv": csv_case, "small": small_case, "wide": wide_case, "ulimit": ulimit_case,
         "qcsv": queryable_csv_case, "repeated_logs": repeated_logs_case, "realistic_log": realistic_log_case,
         "realistic_csv": realistic_csv_case, "bounded_vs_in_memory": bounded_against_in_memory_case,
         "auto_vs_codecs": auto_against_codecs_case, "put_time": put_time_case,
         "long_line": long_line_case, "auto_budget": auto_budget_case, "arrow_export": arrow_export_case,
         "stream_budget": stream_budget_case}
DEFAULT_CASES = ("log", "csv")


def budget_bytes(text):
    scale = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30, "T": 1 << 40}
    text = text.strip().upper().removesuffix("IB").removesuffix("B")
    return int(float(text[:-1]) * scale[text[-1]]) if text[-1] in scale else int(text)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cases", default=",".join(DEFAULT_CASES), help="comma-separated: " + ", ".join(CASES))
    ap.add_argument("--log-gib", type=float, default=2.0)
    ap.add_argument("--csv-gib", type=float, default=1.0)
    ap.add_argument("--qcsv-mb", type=float, default=100.0)
    ap.add_argument("--budget", default=os.environ.get("QZ7_MEMORY_BUDGET") or "1G")
    ap.add_argument("--preset", default="9")
    ap.add_argument("--wide-mb", type=float, default=40.0)
    ap.add_argument("--ulimit-gib", type=float, default=1.5)
    ap.add_argument("--ulimit-big-gib", type=float, default=2.0)
    ap.add_argument("--migrate-mb", type=float, default=256.0)
    ap.add_argument("--long-gib", type=float, default=2.0)
    ap.add_argument("--long-watch-gib", type=float, default=6.0)
    ap.add_argument("--repeated-mb", type=float, default=106.0)
    ap.add_argument("--realistic-log-mb", type=float, default=200.0)
    ap.add_argument("--realistic-csv-mb", type=float, default=124.0)
    ap.add_argument("--auto-mb", type=float, default=12.0)
    ap.add_argument("--auto-budget", default="64M")
    ap.add_argument("--arrow-csv-mb", type=float, default=400.0)
    ap.add_argument("--stream-log-mb", type=float, default=20.0)
    ap.add_argument("--stream-csv-mb", type=float, default=42.0)
    ap.add_argument("--stream-budgets", default="64M,256M")
    ap.add_argument("--stream-ulimit-mib", type=int, default=400)
    args = ap.parse_args()
    budget = budget_bytes(args.budget)
    missed = 0
    for name in args.cases.split(","):
        print(f"== {name} (budget {args.budget})", flush=True)
        print(f"  {'what':<34} {'wall s':>8} {'peak RSS MB':>12} {'of budget':>10} {'size':>15} {'ratio':>7}")
        rows = CASES[name](args)
        for what, seconds, rss, size, n in rows:
            ours = what.startswith("qz7")
            own = budget_bytes(what.rsplit("[", 1)[1].rstrip("]")) if what.endswith("]") else budget
            verdict = ("ok" if rss <= own else "OVER") if ours else ""
            missed += ours and rss > own
            shown = f"{size:>15,} {size / n:>7.4f}" if size is not None else f"{'':>15} {'':>7}"
            print(f"  {what:<34} {seconds:>8.1f} {rss / 1e6:>12.1f} {rss / own:>9.0%} {shown}  {verdict}",
                  flush=True)
        xz = [(s, size) for what, s, _, size, _ in rows if what == "xz -9e -T1"]
        for what, seconds, _, size, _ in rows:
            if xz and what.startswith("qz7") and size is not None:
                print(f"  {what}: {size / xz[0][1]:.3f}x xz's size, {seconds / xz[0][0]:.3f}x its time")
    print("goal met: every qz7 row within the budget" if not missed else f"goal missed: {missed} row(s) over the budget")
    if AUTO_HELD:
        over = [f"{d} on {t} thread(s)" for d, t, held, own in AUTO_HELD if held > own]
        print("compress at the budget, peak RSS less the program at rest: " +
              ", ".join(f"{d} {t} thr {held / (1 << 20):.0f} MiB" for d, t, held, _ in AUTO_HELD) + "; " +
              ("goal met (all within the budget)" if not over else "goal missed: " + ", ".join(over)))
    if STREAM_HELD:
        over = [f"{w} at {b}" for w, b, held, own in STREAM_HELD if held > own]
        print("compress --stream, peak RSS less the program at rest: " +
              ", ".join(f"{w} {b} {held / (1 << 20):.0f} MiB" for w, b, held, _ in STREAM_HELD) + "; " +
              ("goal met (all within the budget)" if not over else "goal missed: " + ", ".join(over)))
        for line in STREAM_LIMITED:
            print("  " + line)
    if SMALL_RATIOS:
        over = sum(r > 2 for r in SMALL_RATIOS)
        print(f"small files: peak RSS less the process at rest, against xz -9e -T1's: "
              f"{min(SMALL_RATIOS):.1f}x to {max(SMALL_RATIOS):.1f}x; "
              + ("goal met (all within 2x)" if not over else f"goal missed on {over} of {len(SMALL_RATIOS)} files"))


if __name__ == "__main__":
    main()
