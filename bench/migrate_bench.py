"""Bulk migration (`qz7_migrate`) of a copy of the corpus logs, tables and JSON files.

    python3 bench/migrate_bench.py [--workers N]

Copies the corpus folders logs, csv and json into a temporary folder and migrates it with
`qz7-tool qz7_migrate` four ways: the default (thread pool, --optimize query: every
table searchable), --optimize size, and --optimize size in process and thread mode with
one worker per core. Prints, for each run, the stored bytes, the ratio and the wall time
(the program's own start-up included), beside `tar | xz -9e` and per-file `xz -9e -T0`
over the same files. Every container is decompressed and compared with its source, and
the manifest's totals with the files on disk.

Goals: default run <= 0.95x the per-file xz -9e total and <= 1.05x tar | xz -9e;
--optimize size <= 0.9x tar | xz -9e; process mode wall <= 1.0x the xz -9e -T0 run;
thread mode wall within 1.5x of process mode.
"""
import argparse
import contextlib
import io
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from common import CORPUS, REPO  # noqa: E402

import qz7  # noqa: E402
import qz7_core  # noqa: E402

TOOL = Path(qz7_core.__file__).resolve().parent / "qz7-tool"
FOLDERS = ("logs", "csv", "json")


def copy_corpus(dest: Path):
    for folder in FOLDERS:
        shutil.copytree(CORPUS / folder, dest / folder)
        for p in (dest / folder).iterdir():
            p.chmod(0o644)
    return sorted(p for p in dest.rglob("*") if p.is_file())


def baselines(src: Path, files, scratch: Path):
    rel = [str(p.relative_to(src)) for p in files]
    tar = subprocess.run(["tar", "-cf", "-", "-C", str(src), *rel], capture_output=True, check=True).stdout
    tar_xz = len(subprocess.run(["xz", "-9e", "-c", "-T1"], input=tar, capture_output=True, check=True).stdout)
    copies = scratch / "xz"
    shutil.copytree(src, copies)
    cpu = child_cpu()
    t = time.perf_counter()
    subprocess.run(["xz", "-9e", "-T0", "-k", "-q", *(str(copies / r) for r in rel)], check=True)
    t_xz = time.perf_counter() - t
    cpu_xz = child_cpu() - cpu
    per_file = {r: (copies / (r + ".xz")).stat().st_size for r in rel}
    return tar_xz, per_file, t_xz, cpu_xz


def child_cpu():
    ru = resource.getrusage(resource.RUSAGE_CHILDREN)
    return ru.ru_utime + ru.ru_stime


def migrate(src: Path, dst: Path, manifest: Path, *opts):
    cpu = child_cpu()
    t = time.perf_counter()
    r = subprocess.run([sys.executable, str(TOOL), "qz7_migrate", str(src), str(dst), "--manifest", str(manifest),
                        *map(str, opts)], capture_output=True, text=True)
    wall = time.perf_counter() - t
    if r.returncode != 0:
        sys.exit(f"qz7_migrate failed ({r.returncode}):\n{r.stdout}\n{r.stderr}")
    m = json.loads(manifest.read_text())
    m["cpu"] = child_cpu() - cpu
    return m, wall, r.stdout


def check(m, src: Path, scratch: Path):
    """Every container rebuilds its source; the manifest's sizes are the files on disk."""
    back = scratch / "back"
    for r in m["results"]:
        if not r["ok"]:
            continue
        assert r["orig"] == os.path.getsize(r["src"]) and r["qz7"] == os.path.getsize(r["dst"]), r
        with contextlib.redirect_stdout(io.StringIO()):
            qz7.decompress(r["dst"], str(back))
        assert back.read_bytes() == Path(r["src"]).read_bytes(), r["src"]


def report(label, m, wall, src, per_file, tar_xz, goals):
    ok = [r for r in m["results"] if r["ok"]]
    failed = [r for r in m["results"] if not r["ok"]]
    orig = sum(r["orig"] for r in ok)
    stored = sum(r["qz7"] for r in ok)
    xz_same = sum(per_file[str(Path(r["src"]).relative_to(src))] for r in ok)
    codecs = {}
    for r in ok:
        codecs[r["codec"]] = codecs.get(r["codec"], 0) + 1
    print(f"{label}: {len(ok)}/{len(m['results'])} files, {orig:,} -> {stored:,} bytes "
          f"(ratio {orig / stored if stored else 0:.2f}x), wall {wall:.2f} s (tool's own {m['wall']:.2f} s, "
          f"{m['agg_mbps']:.2f} MB/s)")
    print(f"    codecs: {', '.join(f'{k} x{v}' for k, v in sorted(codecs.items()))}")
    longest = max(m["results"], key=lambda r: r["sec"])
    print(f"    cpu {m['cpu']:.2f} s; longest job {longest['sec']:.2f} s ({Path(longest['src']).name})")
    print(f"    vs per-file xz -9e of the same files: {stored / xz_same:.3f}x ({xz_same:,} bytes)")
    if not failed:
        print(f"    vs tar | xz -9e: {stored / tar_xz:.3f}x")
        for what, limit, value in goals(stored, xz_same):
            print(f"    goal {what} <= {limit}: {value:.3f} {'met' if value <= limit else 'MISSED'}")
    else:
        print(f"    {len(failed)} failed, goals not judged on a partial run:")
        for r in failed:
            print(f"      {Path(r['src']).name}: {r['err']}")
    return stored, failed


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--workers", type=int, default=os.cpu_count() or 2)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        src = tmp / "src"
        files = copy_corpus(src)
        total = sum(p.stat().st_size for p in files)
        tar_xz, per_file, t_xz, cpu_xz = baselines(src, files, tmp)
        per_file_total = sum(per_file.values())
        print(f"{len(files)} files, {total:,} bytes; {args.workers} workers")
        print(f"  tar | xz -9e         {tar_xz:>10,} bytes  ratio {total / tar_xz:.2f}x")
        print(f"  xz -9e -T0 per file  {per_file_total:>10,} bytes  ratio {total / per_file_total:.2f}x  "
              f"wall {t_xz:.2f} s, cpu {cpu_xz:.2f} s")

        runs = [
            ("default (thread, --optimize query)", ["--workers", args.workers],
             lambda s, x: [("stored / per-file xz -9e", 0.95, s / x), ("stored / tar|xz -9e", 1.05, s / tar_xz)]),
            ("--optimize size (thread)", ["--workers", args.workers, "--optimize", "size"],
             lambda s, x: [("stored / tar|xz -9e", 0.9, s / tar_xz)]),
            ("--optimize size --mode process", ["--workers", args.workers, "--optimize", "size", "--mode", "process"],
             lambda s, x: []),
        ]
        walls = {}
        for i, (label, opts, goals) in enumerate(runs):
            m, wall, _ = migrate(src, tmp / f"dst{i}", tmp / f"m{i}.json", *opts)
            check(m, src, tmp)
            report(label, m, wall, src, per_file, tar_xz, goals)
            walls[label] = wall
        t_proc = walls["--optimize size --mode process"]
        t_thread = walls["--optimize size (thread)"]
        print(f"process mode wall / xz -9e -T0 wall: {t_proc / t_xz:.2f} (goal <= 1.0: "
              f"{'met' if t_proc <= t_xz else 'MISSED'})")
        print(f"thread mode wall / process mode wall: {t_thread / t_proc:.2f} (goal <= 1.5: "
              f"{'met' if t_thread <= 1.5 * t_proc else 'MISSED'})")


if __name__ == "__main__":
    main()
