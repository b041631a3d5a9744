"""Operational tools: the savings scan (`qz7_doctor`) and the table attestation
(`qz7_attest`).

    python3 bench/tools_bench.py [--files 50000]

Prints, each against its goal:
- the walk (`_candidates`, no cap) over a generated tree of 50,000 files in 500 folders
  against `du -s` of the same tree and an `os.walk` walk in the interpreter;
- the scan of the corpus logs and tables (default 8 MB samples, so whole files): wall
  time, files/s and MB/s, against `xz -9e -T1` run on each file and against the direct
  `auto_select` + `compress` calls the scan makes on the same files; every file must get
  a measured row, none an error row;
- one file's measurement with 1 MB samples: a 48 MiB log against a 1 MiB file;
- the contents layer of a 100 MB, 20-segment table against `sha256sum` of its files
  (and the deep layer on a real table, in MB/s of segment bytes).

Goals: walk <= 1.5x du -s; scan <= 2.5x xz -9e -T1 and <= 1.1x the direct calls;
48 MiB log <= 1.2x the 1 MiB file; contents layer <= 1.25x sha256sum.
"""
import argparse
import contextlib
import hashlib
import io
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import CORPUS, best_time  # noqa: E402

import qz7  # noqa: E402
import qz7_attest  # noqa: E402
import qz7_doctor  # noqa: E402
import qz7_table  # noqa: E402


def verdict(ratio, goal):
    return f"{ratio:.2f}x (goal <= {goal}x: {'met' if ratio <= goal else f'MISSED by {ratio / goal - 1:.0%}'})"


def reference_walk(root):
    out = []
    for folder, _dirs, names in os.walk(root):
        for name in sorted(names):
            path = os.path.join(folder, name)
            if os.path.splitext(name)[1].lower() in qz7_doctor.SKIP_EXT:
                continue
            if os.path.isfile(path) and os.path.getsize(path):
                out.append(path)
    return out


def bench_walk(work, nfiles):
    root = work / "tree"
    per_folder = 100
    for i in range(nfiles):
        folder = root / f"d{i // per_folder // 20:03d}" / f"s{i // per_folder:04d}"
        if i % per_folder == 0:
            folder.mkdir(parents=True)
        ext = (".log", ".csv", ".gz", ".json", ".txt")[i % 5]
        (folder / f"f{i:06d}{ext}").write_bytes(b"x\n")
    found = qz7_doctor._candidates(str(root), 10**9)
    assert found == reference_walk(str(root)), "walk differs from the reference"
    t_ours, _ = best_time(lambda: qz7_doctor._candidates(str(root), 10**9), 5)
    t_du, _ = best_time(lambda: subprocess.run(["du", "-s", str(root)], capture_output=True, check=True), 5)
    t_py, _ = best_time(lambda: reference_walk(str(root)), 3)
    print(f"walk of {nfiles:,} files in {nfiles // per_folder} folders ({len(found):,} candidates):")
    print(f"  _candidates {t_ours * 1e3:8.1f} ms   du -s {t_du * 1e3:8.1f} ms   os.walk {t_py * 1e3:8.1f} ms")
    print(f"  _candidates / du -s = {verdict(t_ours / t_du, 1.5)};  os.walk / du -s = {t_py / t_du:.2f}x")
    shutil.rmtree(root)


def direct_calls(files, out):
    for path in files:
        domain, delimiter = qz7.auto_select(path)
        qz7.compress(domain, path, out, delimiter=delimiter if isinstance(delimiter, str) and delimiter else ",",
                     quiet=True)


def bench_scan(work):
    print("\nscan of the corpus logs and tables (sample 8 MB: whole files):")
    total_scan = total_direct = total_xz = 0.0
    for folder in ("logs", "csv"):
        root = str(CORPUS / folder)
        files = qz7_doctor._candidates(root, 200)
        nbytes = sum(os.path.getsize(p) for p in files)
        sink = io.StringIO()

        def scan():
            with contextlib.redirect_stdout(sink):
                return qz7_doctor.scan(root, 8, 200, 0.023)

        t_scan, rows = best_time(scan, 2)
        errors = [r for r in rows if r.get("error")]
        t_direct, _ = best_time(lambda: direct_calls(files, str(work / "direct.qz7")), 2)
        t_xz = sum(best_time(lambda p=p: subprocess.run(["xz", "-9e", "-T1", "-c", p], stdout=subprocess.DEVNULL,
                                                        check=True), 2)[0] for p in files)
        total_scan, total_direct, total_xz = total_scan + t_scan, total_direct + t_direct, total_xz + t_xz
        print(f"  {folder}: {len(rows)} files, {nbytes:,} B: scan {t_scan:.2f} s ({len(rows) / t_scan:.1f} files/s, "
              f"{nbytes / 1e6 / t_scan:.2f} MB/s), direct calls {t_direct:.2f} s, xz -9e -T1 {t_xz:.2f} s; "
              f"error rows: {len(errors)}")
        for r in rows:
            shown = r.get("error") or f"{r['codec']} {r['ratio']:.2f}x{' (ties xz)' if r['raw_fallback'] else ''}"
            print(f"    {os.path.basename(r['file']):<32} {r['size']:>10,}  {shown}")
    print(f"  scan / xz -9e -T1 = {verdict(total_scan / total_xz, 2.5)};  direct calls / xz = "
          f"{total_direct / total_xz:.2f}x;  scan / direct calls = {verdict(total_scan / total_direct, 1.1)}")


def bench_big_log(work):
    lines = b"".join((CORPUS / "logs" / n).read_bytes() for n in ("HDFS_2k.log", "Apache_2k.log", "Linux_2k.log"))
    big = work / "big.log"
    with open(big, "wb") as f:
        written, i = 0, 0
        while written < 48 << 20:
            chunk = lines.replace(b" 2", b" %d" % (i % 10), 1)
            f.write(chunk)
            written += len(chunk)
            i += 1
    small = work / "small.log"
    small.write_bytes(big.read_bytes()[: 1 << 20])
    t_big, r_big = best_time(lambda: qz7_doctor.measure(str(big), 1), 3)
    t_small, r_small = best_time(lambda: qz7_doctor.measure(str(small), 1), 3)
    print(f"\nmeasure with 1 MB samples: {big.stat().st_size:,} B log {t_big:.3f} s (ratio {r_big['ratio']:.2f}x), "
          f"1 MiB file {t_small:.3f} s (ratio {r_small['ratio']:.2f}x)")
    print(f"  48 MiB / 1 MiB = {verdict(t_big / t_small, 1.2)}")


def bench_contents(work):
    table_dir = work / "table"
    t = qz7_table.AppendableTable(str(table_dir))
    for i in range(20):
        name = f"seg_{i:06d}.qz7"
        data = os.urandom(5_000_000)
        (table_dir / name).write_bytes(data)
        digest = hashlib.sha256(data).hexdigest()
        t.manifest["segments"].append({"id": i, "file": name, "rows": 1, "bytes": len(data), "sha256": digest,
                                       "added": "2025-01-01T00:00:00Z"})
        t._chain("append", f"{name}:{digest}")
    t._save()
    paths = [str(table_dir / f"seg_{i:06d}.qz7") for i in range(20)]
    assert qz7_attest.attest(str(table_dir))["verdict"] is True
    t_attest, _ = best_time(lambda: qz7_attest.attest(str(table_dir)), 5)
    t_sum, _ = best_time(lambda: subprocess.run(["sha256sum", *paths], capture_output=True, check=True), 5)
    print(f"\ncontents layer of a 100 MB, 20-segment table: attest {t_attest:.3f} s "
          f"({100 / t_attest:.0f} MB/s), sha256sum {t_sum:.3f} s ({100 / t_sum:.0f} MB/s)")
    print(f"  attest / sha256sum = {verdict(t_attest / t_sum, 1.25)}")

    real = qz7_table.AppendableTable(str(work / "real"))
    for name in ("zipcodes.csv", "birdstrikes.csv", "sp500-2000.csv", "airports.csv"):
        real.append_csv(str(CORPUS / "csv" / name))
    seg_bytes = sum(s["bytes"] for s in real.manifest["segments"])
    with contextlib.redirect_stdout(io.StringIO()):
        t_deep, r = best_time(lambda: qz7_attest.attest(str(work / "real"), deep=True), 2)
    print(f"  --deep on the corpus tables as 4 segments ({seg_bytes:,} B of segments, "
          f"{sum(s['rows'] for s in real.manifest['segments']):,} rows): {t_deep:.2f} s, verdict {r['verdict']}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=50_000)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        bench_walk(work, args.files)
        bench_scan(work)
        bench_big_log(work)
        bench_contents(work)


if __name__ == "__main__":
    main()
