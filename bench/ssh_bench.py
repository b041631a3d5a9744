"""OpenSSH codec (codec_ssh) on the real OpenSSH log and its template catalogue.

    python3 bench/ssh_bench.py [REPEAT]

Times encode and decode without xz (MB/s of log text, one core) on the log repeated
REPEAT times (default 100, about 22 MB), then packs the real log's twelve streams
with xz -9 each and compares the total with xz -9 and zstd -19 of the whole file.
"""
import lzma
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from common import CORPUS, baselines, best_time, mbps, size_line  # noqa: E402

from codec_ssh import LosslessSSH  # noqa: E402

LOG = CORPUS / "logs" / "OpenSSH_2k.log"
CSV = CORPUS / "logs" / "OpenSSH_2k.log_templates.csv"


def main():
    repeat = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    data = LOG.read_bytes()
    unit = data if data.endswith(b"\n") else data + b"\n"  # copies must not run into each other
    codec = LosslessSSH(str(CSV))

    with tempfile.TemporaryDirectory() as tmp:
        big = Path(tmp) / "big.log"
        big.write_bytes(unit * repeat)
        size = big.stat().st_size
        t_enc, (streams, stats, _) = best_time(lambda: codec.encode(str(big)))
        t_dec, decoded = best_time(lambda: LosslessSSH().decode(streams))
        assert decoded == unit * repeat
    lines = data.decode("latin-1").split("\n")[:-1]
    t_lines, _ = best_time(lambda: codec.encode_lines(lines, True), repeat=5)

    print(f"{LOG.name} x {repeat}: {size:,} bytes, {stats['lines']:,} lines "
          f"(templated {stats['templated']:,}, raw {stats['structured_raw']:,}, verbatim {stats['verbatim']:,})")
    print(f"  encode (file)      {mbps(size, t_enc):8.1f} MB/s")
    print(f"  encode_lines       {mbps(len(data), t_lines):8.1f} MB/s  (one copy, list of str)")
    print(f"  decode             {mbps(size, t_dec):8.1f} MB/s")

    streams, _, raw = codec.encode(str(LOG))
    packed = {name: len(lzma.compress(s, preset=9)) for name, s in streams.items()}
    total = sum(packed.values())
    print(f"\n{LOG.name}: {len(data):,} bytes; codec streams, each xz -9:")
    for name, n in packed.items():
        print(f"    {name:<13} {len(streams[name]):>9,} -> {n:>7,}")
    print(size_line("codec + xz -9", total, len(data)))
    base = baselines(data)
    for label in ("xz -9", "zstd -19"):
        print(size_line(label, base[label], len(data)))


if __name__ == "__main__":
    main()
