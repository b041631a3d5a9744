"""codec_qjson2: the multi-template container against codec 8 (qjson) and the
reference compressors on NDJSON of several line shapes; single-shape files against
codec 8; where many small templates lose.

    python3 bench/qjson2_bench.py [--section mixed|single|many|all] [--seed N]

mixed:  earthquakes.ndjson interleaved with the rows of airports.csv and
        birdstrikes.csv written as compact JSON objects (numbers as numbers),
        shuffled with a fixed seed (15,083 lines of three shapes). Kept-queryable
        containers (preset 9) of qjson2 and qjson against xz -9e, zstd -19, bzip2 -9
        and DuckDB's Parquet (zstd) of read_json_auto; coverage; encode and decode
        times. Goals: coverage 1.0; qjson2 <= 0.95x qjson and <= 0.95x the best of
        xz -9e, zstd -19, bzip2 -9.
single: earthquakes.ndjson and amazon_cellphones.ndjson: qjson2 within 1% of qjson in
        size and 1.2x in encode time.
many:   the statuses of twitter.json as NDJSON (many small templates): sizes only, no
        goal.
"""
import argparse
import csv
import json
import random
import re
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from common import CORPUS, best_time, container_size, mbps, ndjson_parquet_size, tool_size  # noqa: E402

import codec_qjson as q  # noqa: E402
import codec_qjson2 as q2  # noqa: E402
import qz7  # noqa: E402

MT, QJ = q2.MultiTemplateJSON, q.QueryableJSON
NUMBER = re.compile(r"-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?")


def mixed_file(path, seed):
    lines = (CORPUS / "json" / "earthquakes.ndjson").read_bytes().decode("latin-1").splitlines()
    for name in ("airports.csv", "birdstrikes.csv"):
        with open(CORPUS / "csv" / name, newline="", encoding="latin-1") as f:
            for row in csv.DictReader(f):
                lines.append("{" + ",".join(json.dumps(k) + ":" + (v if NUMBER.fullmatch(v) else json.dumps(v))
                                            for k, v in row.items()) + "}")
    random.Random(seed).shuffle(lines)
    path.write_bytes("\n".join(lines).encode("latin-1") + b"\n")
    return path


def twitter_file(path):
    statuses = json.loads((CORPUS / "json" / "twitter.json").read_bytes())["statuses"]
    path.write_bytes(b"".join(json.dumps(s, separators=(",", ":"), ensure_ascii=False).encode() + b"\n"
                              for s in statuses))
    return path


def kept(domain, path, workdir):
    """The kept-queryable container's size at preset 9."""
    return container_size(domain, path, workdir, keep_queryable=True)


def kb(n):
    return "n/a" if n is None else f"{n / 1000:.1f}"


def timings(codec_cls, path, data):
    t_enc, (streams, stats, _) = best_time(lambda: codec_cls().encode(path), repeat=3)
    t_dec, back = best_time(lambda: codec_cls().decode(streams), repeat=3)
    assert back == data
    return t_enc, t_dec, stats


def section_mixed(workdir, seed):
    path = mixed_file(Path(workdir) / "mixed.ndjson", seed)
    data = path.read_bytes()
    sizes = {
        "qjson2": kept("qjson2", path, workdir),
        "qjson": kept("qjson", path, workdir),
        "bzip2 -9": tool_size(data, "bzip2", "-9", "-c"),
        "xz -9e": tool_size(data, "xz", "-9e", "-c", "-T1"),
        "zstd -19": tool_size(data, "zstd", "-19", "-c", "-q"),
        "parquet": ndjson_parquet_size(path, workdir),
    }
    t2 = timings(MT, path, data)
    t8 = timings(QJ, path, data)
    print(f"[mixed] {len(data):,} bytes, {t2[2]['rows']:,} lines (seed {seed}); KB = 1000 bytes, containers kept"
          " queryable at preset 9")
    print("  " + "  ".join(f"{k} {kb(v)}" for k, v in sizes.items()))
    best = min(v for k, v in sizes.items() if k in ("bzip2 -9", "xz -9e", "zstd -19") and v)
    print(f"  qjson2 stats {t2[2]}")
    print(f"  qjson  stats structured {t8[2]['structured']:,} of {t8[2]['rows']:,} lines")
    print(f"  qjson2/qjson {sizes['qjson2'] / sizes['qjson']:.3f} (goal <= 0.95), qjson2/best of xz, zstd, bzip2"
          f" {sizes['qjson2'] / best:.3f} (goal <= 0.95), coverage {t2[2]['coverage']} (goal 1.0)")
    for name, (t_enc, t_dec, _) in (("qjson2", t2), ("qjson", t8)):
        print(f"  {name:<6} encode {t_enc * 1000:6.0f} ms ({mbps(len(data), t_enc):5.1f} MB/s), decode"
              f" {t_dec * 1000:5.1f} ms ({mbps(len(data), t_dec):5.0f} MB/s)")


def section_single(workdir):
    print("[single] one line shape: qjson2 against qjson (goals: size within 1%, encode time <= 1.2x)")
    for name in ("earthquakes.ndjson", "amazon_cellphones.ndjson"):
        path = CORPUS / "json" / name
        data = path.read_bytes()
        s2, s8 = kept("qjson2", path, workdir), kept("qjson", path, workdir)
        t2, t8 = timings(MT, path, data), timings(QJ, path, data)
        print(f"  {name:<26} qjson2 {kb(s2)} KB, qjson {kb(s8)} KB: {s2 / s8:.4f}x; encode {t2[0] * 1000:.0f} ms"
              f" against {t8[0] * 1000:.0f} ms: {t2[0] / t8[0]:.3f}x; decode {t2[1] * 1000:.1f} against"
              f" {t8[1] * 1000:.1f} ms")


def section_many(workdir):
    path = twitter_file(Path(workdir) / "statuses.ndjson")
    data = path.read_bytes()
    stats = MT().encode(path)[1]
    s2, s8 = kept("qjson2", path, workdir), kept("qjson", path, workdir)
    xz = tool_size(data, "xz", "-9e", "-c", "-T1")
    print(f"[many] twitter.json statuses as NDJSON: {len(data):,} bytes, {stats['rows']} lines,"
          f" {stats['templates']} templates kept, coverage {stats['coverage']}")
    print(f"  qjson2 {kb(s2)} KB, qjson {kb(s8)} KB, xz -9e {kb(xz)} KB (no goal: small templates pay"
          " per-block overhead)")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--section", default="all", choices=["mixed", "single", "many", "all"])
    ap.add_argument("--seed", type=int, default=0)
    args = ap.parse_args(argv)
    if not (CORPUS / "json" / "earthquakes.ndjson").is_file():
        sys.exit(f"corpus not found at {CORPUS} (set QZ7_CORPUS)")
    with tempfile.TemporaryDirectory() as workdir:
        if args.section in ("mixed", "all"):
            section_mixed(workdir, args.seed)
        if args.section in ("single", "all"):
            section_single(workdir)
        if args.section in ("many", "all"):
            section_many(workdir)


if __name__ == "__main__":
    main()
