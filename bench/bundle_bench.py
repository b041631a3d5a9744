"""File bundles: the whole corpus as one bundle, against tar with xz and zstd.

    python3 bench/bundle_bench.py [--stand-ins] [corpus glob ...]

Sizes: one bundle of every corpus file (`qz7 bundle`) against `tar | xz -9e -T1` and
`tar | zstd -19` of the same files, and the bundle's own overhead over its inner
containers. Random access: one member (OpenSSH_2k.log) restored in-process by
`qz7_bundle.extract`, its time and the bytes read from the bundle, against
`tar -xJf` / `tar --zstd -xf` of that member (which decode the solid stream up to and
past it), on the bundle and on a bundle eight times its size. Round trip: `qz7
decompress` of the bundle gives back every file byte for byte.

Files whose codec is not part of the build yet are listed and left out (with the
baselines computed on the same files); --stand-ins bundles them with the nearest codec
that is built instead (columnar for the queryable table codec, log for the others), so
the whole corpus can be measured before every codec lands.
"""
import contextlib
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from common import CORPUS, best_time, corpus_files

import qz7
import qz7_bundle

MEMBER = "logs/OpenSSH_2k.log"


def read_chars():
    with open("/proc/self/io") as f:
        return int(next(line for line in f if line.startswith("rchar:")).split()[1])


def quietly(func, *args, **kw):
    with contextlib.redirect_stdout(io.StringIO()):
        return func(*args, **kw)


def codec_built(path):
    try:
        qz7.make_codec(qz7.auto_select(str(path), "query")[0])
        return True
    except ImportError:
        return False


# --stand-ins: until every codec is built, a domain that is not takes the nearest one
# that is, so the whole corpus can be measured (the figures then are not final).
STAND_INS = {"qcolumnar": "columnar", "qjson": "json", "qjson2": "json", "jsondoc": "log", "vcf": "log",
             "dicom": "log"}


def use_stand_ins():
    real = qz7.auto_select

    def select(path, optimize="size"):
        domain, delim = real(path, optimize)
        try:
            qz7.make_codec(domain)
        except ImportError:
            domain = STAND_INS.get(domain, "log")
            delim = delim if domain == "columnar" else None
        return domain, delim

    qz7.auto_select = select


def tool_time(cmd, cwd, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        subprocess.run(cmd, cwd=cwd, check=True, capture_output=True)
        best = min(best, time.perf_counter() - t)
    return best


def scaled_bundle(src, dst, times):
    """A bundle holding the entries of src `times` over, the copies under copy<k>/ (made
    by hand from the same inner containers)."""
    manifest, streams = qz7_bundle._open(src)
    inners = [streams[f"e{i}"] for i in range(len(manifest))] * times
    copies = [dict(m, name=f"copy{k}/{m['name']}" if k else m["name"]) for k in range(times) for m in manifest]
    s = {f"e{i}": blob for i, blob in enumerate(inners)}
    s["manifest"] = json.dumps(copies).encode()
    body, _ = qz7.pack(s, stored=[k for k in s if k != "manifest"])
    Path(dst).write_bytes(qz7.MAGIC + bytes([qz7_bundle.BUNDLE_ID]) + body)


def one_member(bundle, name, outdir):
    """(best seconds of extract, bytes read from the bundle for that entry, bytes read by the whole call)."""
    manifest = qz7_bundle.list_entries(bundle)
    pos = max(i for i, m in enumerate(manifest) if m["name"] == name)
    before = read_chars()
    _, streams = qz7_bundle._open(bundle)
    streams[f"e{pos}"]
    from_bundle = read_chars() - before
    before = read_chars()
    quietly(qz7_bundle.extract, bundle, outdir, name, True)
    whole_call = read_chars() - before
    t, _ = best_time(lambda: quietly(qz7_bundle.extract, bundle, outdir, name, True), repeat=5)
    return t, from_bundle, whole_call, manifest[pos]["qz7_bytes"]


def main(args):
    stand_ins = "--stand-ins" in args
    patterns = [a for a in args if a != "--stand-ins"]
    files = [p for p in corpus_files(*(patterns or ["*/*"])) if p.name != "README.md"]
    if stand_ins:
        print("stand-ins: " + ", ".join(f"{p.relative_to(CORPUS)} -> {STAND_INS.get(qz7.auto_select(str(p), 'query')[0])}"
                                        for p in files if not codec_built(p)))
        use_stand_ins()
    left_out = [p for p in files if not codec_built(p)]
    files = [p for p in files if p not in left_out]
    rel = [str(p.relative_to(CORPUS)) for p in files]
    total = sum(p.stat().st_size for p in files)
    print(f"corpus: {len(files)} files, {total:,} bytes")
    if left_out:
        print(f"left out (codec not built): {', '.join(str(p.relative_to(CORPUS)) for p in left_out)}")

    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        bundle = tmp / "corpus.qz7"
        cwd = os.getcwd()
        os.chdir(CORPUS)
        try:
            t0 = time.perf_counter()
            quietly(qz7.main, ["bundle", str(bundle), *rel])
            t_create = time.perf_counter() - t0
        finally:
            os.chdir(cwd)
        size = bundle.stat().st_size
        manifest = qz7_bundle.list_entries(bundle)
        inner = sum(m["qz7_bytes"] for m in manifest)

        tar = tmp / "corpus.tar"
        subprocess.run(["tar", "-cf", str(tar), "-C", str(CORPUS), *rel], check=True)
        txz, tzst = tmp / "corpus.tar.xz", tmp / "corpus.tar.zst"
        t_xz = time.perf_counter()
        subprocess.run(f"xz -9e -T1 -c {tar} > {txz}", shell=True, check=True)
        t_xz = time.perf_counter() - t_xz
        subprocess.run(f"zstd -19 -q -c {tar} > {tzst}", shell=True, check=True)
        xz_size, zst_size = txz.stat().st_size, tzst.stat().st_size

        print()
        print(f"{'':<22} {'bytes':>12} {'vs tar|xz -9e':>14}")
        print(f"{'qz7 bundle':<22} {size:>12,} {size / xz_size:>14.3f}   (goal <= 0.95)")
        print(f"{'tar | xz -9e -T1':<22} {xz_size:>12,} {1:>14.3f}")
        print(f"{'tar | zstd -19':<22} {zst_size:>12,} {zst_size / xz_size:>14.3f}")
        print(f"bundle overhead over its inner containers: {size - inner:,} B (goal <= 4,096); "
              f"create {total / 1e6 / t_create:.2f} MB/s ({t_create:.1f} s; tar|xz -9e {t_xz:.1f} s)")

        print()
        codecs = {}
        for m in manifest:
            c = codecs.setdefault(m["codec"], [0, 0, 0])
            c[0] += 1
            c[1] += m["size"]
            c[2] += m["qz7_bytes"]
        for codec, (n, s, q) in sorted(codecs.items()):
            print(f"  {codec:<10} {n:>3} files {s:>12,} -> {q:>10,} B")

        if MEMBER in rel:
            print()
            print(f"one member: {MEMBER}")
            big = tmp / "corpus-x8.qz7"
            scaled_bundle(bundle, big, 8)
            for label, b in (("bundle", bundle), ("bundle x8", big)):
                t, from_bundle, whole, inner_size = one_member(b, MEMBER, tmp / "one")
                print(f"  qz7_bundle.extract ({label}, {b.stat().st_size:,} B): {t * 1000:.1f} ms, "
                      f"read from bundle {from_bundle:,} B (inner container {inner_size:,} + "
                      f"{from_bundle - inner_size:,}; goal <= +65,536), whole call read {whole:,} B")
            (tmp / "x").mkdir()
            t_txz = tool_time(["tar", "-xJf", str(txz), MEMBER], tmp / "x")
            t_tzst = tool_time(["tar", "--zstd", "-xf", str(tzst), MEMBER], tmp / "x")
            t_one = one_member(bundle, MEMBER, tmp / "one")[0]
            print(f"  tar -xJf:      {t_txz * 1000:.1f} ms, reads the archive: {xz_size:,} B")
            print(f"  tar --zstd -xf: {t_tzst * 1000:.1f} ms, reads the archive: {zst_size:,} B")
            print(f"  in-process extract / tar -xJf time: {t_one / t_txz:.3f} (goal <= 0.1)")

        print()
        out = tmp / "restored"
        t0 = time.perf_counter()
        quietly(qz7.main, ["decompress", str(bundle), str(out)])
        t_dec = time.perf_counter() - t0
        bad = [r for r in rel if (out / r).read_bytes() != (CORPUS / r).read_bytes()]
        print(f"qz7 decompress of the bundle: {total / 1e6 / t_dec:.2f} MB/s; "
              f"{len(rel) - len(bad)}/{len(rel)} files byte for byte" + (f"; DIFFER: {bad}" if bad else ""))
        shutil.rmtree(out)


if __name__ == "__main__":
    main(sys.argv[1:])
