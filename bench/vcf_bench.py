"""codec_vcf on the corpus VCF file.

    python3 bench/vcf_bench.py [files ...]

For each file: the size of the container `qz7.compress("vcf", ...)` writes at preset 9
and of the framed stream container (`compress_stream`, 500,000 lines per chunk),
against xz -9, xz -9e, zstd -19, bzip2 -9 and bgzip; the corpus README's BCF size is
printed beside them for the real file. Then the codec's own encode and decode time
(no xz) on one core, against `bgzip -c` of the same file (process start included, as
a user runs it). Goals: at most 0.80x xz -9e and 0.55x bgzip; encode and decode each
at least as fast as bgzip -c.
"""
import contextlib
import io
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from common import baselines, best_time, corpus_files, mbps, size_line, tool_size  # noqa: E402

import qz7  # noqa: E402
from codec_vcf import LosslessVCF  # noqa: E402

# From the corpus README (bcftools view -Ob).
BCF_SIZE = {"1KG_phase3_subset_chr22.vcf": 110_520}


def bench(path):
    raw = path.read_bytes()
    codec = LosslessVCF()
    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "out.qz7"
        size = qz7.compress("vcf", str(path), str(out), 9, quiet=True)
        kind = "RAW container" if out.read_bytes()[4] == qz7.RAW_ID else "vcf container"
        framed = Path(tmp) / "framed.qz7"
        with contextlib.redirect_stdout(io.StringIO()):
            qz7.compress_stream("vcf", str(path), str(framed), 9, 500_000)
        framed_size = framed.stat().st_size
    t_enc, (streams, stats, _) = best_time(lambda: codec.encode(str(path)), 10)
    t_dec, back = best_time(lambda: codec.decode(streams), 10)
    assert back == raw

    base = baselines(raw)
    base["bgzip"] = tool_size(raw, "bgzip", "-c")
    t_bgzip = None
    if shutil.which("bgzip"):
        t_bgzip, _ = best_time(lambda: subprocess.run(["bgzip", "-c", str(path)], stdout=subprocess.DEVNULL,
                                                      check=True), 5)
    print(f"{path.name}: {len(raw):,} bytes, {stats}")
    notes = []
    if base["xz -9e"]:
        notes.append(f"{size / base['xz -9e']:.3f}x xz -9e (goal <= 0.80)")
    if base["bgzip"]:
        notes.append(f"{size / base['bgzip']:.3f}x bgzip (goal <= 0.55)")
    print(size_line("QZ-7 vcf", size, len(raw)) + f"  ({kind}; {', '.join(notes)})")
    print(size_line("QZ-7 framed", framed_size, len(raw)))
    for name in ("xz -9", "xz -9e", "zstd -19", "bzip2 -9", "bgzip"):
        print(size_line(name, base[name], len(raw)))
    if path.name in BCF_SIZE:
        print(size_line("BCF (README)", BCF_SIZE[path.name], len(raw)))
    for label, t in (("encode", t_enc), ("decode", t_dec)):
        vs = f"  ({t_bgzip / t:.2f}x bgzip -c speed; goal >= 1)" if t_bgzip else ""
        print(f"  {label}  {t * 1e3:7.2f} ms  {mbps(len(raw), t):7.1f} MB/s{vs}")
    if t_bgzip:
        print(f"  bgzip -c {t_bgzip * 1e3:6.2f} ms  {mbps(len(raw), t_bgzip):7.1f} MB/s")


def main():
    paths = [Path(a) for a in sys.argv[1:]] or corpus_files("vcf/*.vcf")
    for path in paths:
        bench(path)


if __name__ == "__main__":
    main()
