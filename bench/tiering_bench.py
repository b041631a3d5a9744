"""Tiering agents: the directory watcher (`qz7_watch`) and the S3 bucket agent
(`qz7_tier`) over a copy of the corpus logs and tables.

    python3 bench/tiering_bench.py

Copies the corpus folders logs and csv into a temporary folder and tiers it twice: with
`qz7-tool qz7_watch DIR --once --older-than 0 --delete-original`, and with
`qz7-tool qz7_tier --once --older-than 0 --delete-original` against the project's cloud
service (qz7_cloud.CloudService on 127.0.0.1, with a key pair) holding the same files.
Prints, for each agent, the stored archive bytes against per-file `xz -9e` (what
`find -exec xz -9e` gives) and the wall time of the run (the program's own start-up
included). Every archive is decompressed and compared with its source, every table
archive is opened and scanned as a queryable table, the ledger is verified, and a second
pass must tier nothing and leave the ledger as it was.

Goals: archives <= 0.95x the per-file xz -9e total; every table still queryable; each
archive decompressing to its original; ledgers verify; a second pass tiers and writes
nothing.

Then the watcher's system calls per deleted file, with and without the lease: 200 small
files tiered and deleted by `qz7_watch --once --older-than 0 --delete-original` under
`strace -f -c`, once as root (the lease answers), once without CAP_LEASE on files
another user owns (the open descriptors under /proc answer). Prints the calls per
deleted file (all, and the open/stat family) and the looks at /proc. Goal: a few looks
at /proc a pass, whatever the number of files. `--watcher-calls-only` runs this part
alone (it needs strace and setpriv).
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from common import CORPUS, mbps, tool_size  # noqa: E402

import qz7  # noqa: E402
import qz7_core  # noqa: E402
import qz7reader  # noqa: E402

TOOL = Path(qz7_core.__file__).resolve().parent / "qz7-tool"
FOLDERS = ("logs", "csv")
AK, SK = "AKIDTIERBENCH", "tier-bench-secret"
QUERYABLE = ("qcolumnar", "qjson", "qjson2")


def sources():
    return [p for folder in FOLDERS for p in sorted((CORPUS / folder).iterdir()) if p.is_file()]


def check_archive(archive: Path, original: bytes, scratch: Path, table: bool):
    """Decodes the archive and compares it; opens a table archive as a queryable table."""
    back = scratch / "back"
    with open(os.devnull, "w") as quiet:
        saved, sys.stdout = sys.stdout, quiet
        try:
            qz7.decompress(str(archive), str(back))
        finally:
            sys.stdout = saved
    assert back.read_bytes() == original, f"{archive} does not decode to its original"
    if table:
        reader = qz7reader.QZ7Reader(str(archive))
        rows, _ = reader.scan()
        assert reader.kind in QUERYABLE and len(rows) > 0, f"{archive} is not queryable"


def report(name, stored, baseline, total_in, seconds):
    ratio = stored / baseline
    verdict = "ok" if ratio <= 0.95 else f"MISSED by {(ratio - 0.95) * 100:.1f} points"
    print(f"{name:<28} {stored:>10,} B  {ratio:.3f}x xz -9e  (goal <= 0.95x: {verdict})  "
          f"{seconds:6.2f} s  {mbps(total_in, seconds):6.2f} MB/s")


def watcher(files, originals, scratch: Path, baseline, total_in):
    root = scratch / "watched"
    for f in files:
        dest = root / f.parent.name / f.name
        dest.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(f, dest)
    cmd = [sys.executable, str(TOOL), "qz7_watch", str(root), "--once", "--older-than", "0", "--delete-original"]
    t = time.perf_counter()
    first = subprocess.run(cmd, capture_output=True, text=True, check=True)
    seconds = time.perf_counter() - t
    stored = 0
    for f in files:
        archive = root / f.parent.name / (f.name + ".qz7")
        assert not (root / f.parent.name / f.name).exists(), f"{f.name}: original still there"
        stored += archive.stat().st_size
        check_archive(archive, originals[f], scratch, f.parent.name == "csv")
    assert first.stdout.count("  tiered ") == len(files), first.stdout
    ledger = root / ".qz7_watch_ledger.jsonl"
    before = ledger.read_bytes()
    again = subprocess.run(cmd, capture_output=True, text=True, check=True)
    assert again.stdout == "" and ledger.read_bytes() == before, "second pass was not idle"
    verify = subprocess.run([sys.executable, str(TOOL), "qz7_watch", str(root), "--verify-ledger"],
                            capture_output=True, text=True)
    assert verify.returncode == 0 and verify.stdout == "ledger: VERIFIED (chain intact)\n"
    report("qz7_watch --once", stored, baseline, total_in, seconds)
    entries = len(before.splitlines())
    print(f"  ledger: {entries} entries, chain verified; second pass tiered nothing")


def chain_ok(raw: bytes):
    prev = ""
    for line in raw.decode().split("\n")[:-1]:
        rec = json.loads(line)
        chain = rec.pop("chain")
        if chain != hashlib.sha256((prev + json.dumps(rec, sort_keys=True)).encode()).hexdigest():
            return False
        prev = chain
    return True


def agent(files, originals, scratch: Path, baseline, total_in):
    import boto3
    import qz7_cloud

    svc = qz7_cloud.CloudService(str(scratch / "store"), access_key=AK, secret_key=SK)
    url = svc.start()
    try:
        s3 = boto3.client("s3", endpoint_url=url, aws_access_key_id=AK, aws_secret_access_key=SK,
                          region_name="us-east-1")
        for f in files:
            s3.put_object(Bucket="qz7", Key=f"{f.parent.name}/{f.name}", Body=originals[f])
        cmd = [sys.executable, str(TOOL), "qz7_tier", "--bucket", "qz7", "--endpoint", url, "--region", "us-east-1",
               "--older-than", "0", "--once", "--delete-original"]
        env = dict(os.environ, QZ7_TIER_ACCESS_KEY=AK, QZ7_TIER_SECRET_KEY=SK)
        t = time.perf_counter()
        first = subprocess.run(cmd, capture_output=True, text=True, env=env, check=True)
        seconds = time.perf_counter() - t
        assert f"== tiered {len(files)} object(s)" in first.stdout, first.stdout
        stored = 0
        for f in files:
            key = f"{f.parent.name}/{f.name}"
            data = s3.get_object(Bucket="qz7", Key=key + ".qz7")["Body"].read()
            stored += len(data)
            (scratch / "a.qz7").write_bytes(data)
            check_archive(scratch / "a.qz7", originals[f], scratch, f.parent.name == "csv")
        listed = {o["Key"] for o in s3.list_objects_v2(Bucket="qz7")["Contents"]}
        assert not any(f"{f.parent.name}/{f.name}" in listed for f in files), "an original is still there"
        ledger = s3.get_object(Bucket="qz7", Key=".qz7_tier_ledger.jsonl")["Body"].read()
        assert chain_ok(ledger) and ledger.count(b"\n") == len(files)
        again = subprocess.run(cmd, capture_output=True, text=True, env=env, check=True)
        assert "== tiered 0 object(s); reclaimed 0 bytes ==" in again.stdout
        assert s3.get_object(Bucket="qz7", Key=".qz7_tier_ledger.jsonl")["Body"].read() == ledger
    finally:
        svc.stop()
    report("qz7_tier --once (cloud)", stored, baseline, total_in, seconds)
    print(f"  ledger object: {len(files)} records, chain verified; second pass tiered nothing")


OPEN_STAT = ("open", "openat", "stat", "lstat", "fstat", "newfstatat", "statx", "access", "faccessat", "faccessat2")
NOBODY = 65534


def watcher_calls(scratch: Path, n=200):
    """System calls of the watcher per deleted file, with and without the lease."""
    import re
    line = b"2024-01-05 10:00:07 INFO worker 3 finished job %d in 12 ms\n"
    call = re.compile(r"^\d+\s+(?:<\.\.\. )?(\w+)\(")
    for lease in (True, False):
        root = scratch / f"calls-{lease}"
        for i in range(n):
            f = root / f"d{i % 4}" / f"f{i:03d}.log"
            f.parent.mkdir(parents=True, exist_ok=True)
            f.write_bytes(b"".join(line % (i * 40 + k) for k in range(40)))
            if not lease:
                os.chown(f, NOBODY, NOBODY)
        trace = scratch / f"trace-{lease}"
        drop = [] if lease else ["setpriv", "--bounding-set", "-lease", "--inh-caps", "-lease"]
        cmd = [sys.executable, str(TOOL), "qz7_watch", str(root), "--once", "--older-than", "0", "--delete-original"]
        t = time.perf_counter()
        subprocess.run(["strace", "-f", "-qq", "-e", "signal=none", "-o", str(trace), *drop, *cmd], check=True,
                       capture_output=True)
        seconds = time.perf_counter() - t
        deleted = n - sum(1 for _ in root.rglob("f*.log"))
        total = family = looks = 0
        with open(trace, errors="replace") as f:
            for t_line in f:
                m = call.match(t_line)
                if not m or "resumed>" in t_line:
                    continue
                total += 1
                family += m[1] in OPEN_STAT
                looks += m[1] == "openat" and '"/proc", ' in t_line and "O_DIRECTORY" in t_line
        per = max(deleted, 1)
        print(f"  {'with the lease' if lease else 'without CAP_LEASE':<18} {deleted}/{n} deleted in {seconds:5.1f} s "
              f"(under strace): {total / per:8.0f} calls a file, {family / per:7.0f} open/stat calls a file, "
              f"{looks} look(s) at /proc")


def main():
    if "--watcher-calls-only" in sys.argv:
        with tempfile.TemporaryDirectory() as tmp:
            print("watcher system calls per deleted file:")
            watcher_calls(Path(tmp))
        return
    files = sources()
    originals = {f: f.read_bytes() for f in files}
    total_in = sum(map(len, originals.values()))
    baseline = sum(tool_size(data, "xz", "-9e", "-c", "-T1") for data in originals.values())
    print(f"{len(files)} files from {', '.join(FOLDERS)}: {total_in:,} B; per-file xz -9e: {baseline:,} B")
    with tempfile.TemporaryDirectory() as tmp:
        watcher(files, originals, Path(tmp), baseline, total_in)
    with tempfile.TemporaryDirectory() as tmp:
        agent(files, originals, Path(tmp), baseline, total_in)
    with tempfile.TemporaryDirectory() as tmp:
        print("watcher system calls per deleted file:")
        watcher_calls(Path(tmp))


if __name__ == "__main__":
    main()
