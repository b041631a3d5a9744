"""Inspection commands and URL ingest: bench and verify figures against the command-line
compressors, peak memory of info, integrity and fetch on large files.

    python3 bench/inspect_bench.py            # everything (a few minutes)
    python3 bench/inspect_bench.py --quick    # skips the large-file memory runs
    python3 bench/inspect_bench.py --memory   # only the large-file memory runs

1. qz7 bench on OpenSSH_2k.log (ssh), airports.csv (columnar), earthquakes.ndjson
   (json): its gzip/bzip2/xz/zstd/brotli rows beside `gzip -9 -n`, `bzip2 -9`,
   `xz -9 -T1`, `zstd -19 --no-check`, `brotli -q 11` run separately, and verify's
   qz7= figure beside 5 + the packed stream directory.
2. The QZ-7 row beside `xz -9e` and `zstd -19` on every corpus file (the codec
   auto_select picks; the generic log codec where that codec is not built yet).
3. Peak RSS of info on a 1 GiB RAW container and on a queryable container with a
   1 GiB blocks stream (sparse files: info must never read the payload), of
   integrity on a 512 MiB framed stream container, and of fetch on a 160 MiB log
   served from 127.0.0.1 with 20,000 lines a chunk (its trailer checked against the
   body's SHA-256), each in a child process.
"""
import contextlib
import hashlib
import http.server
import io
import os
import re
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import CORPUS, corpus_files, mbps, tool_size  # noqa: E402

import qz7  # noqa: E402

ROW = re.compile(r"^(.{26}) +([\d,]+) ")


def bench_rows(domain, path, **kw):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        qz7.bench(domain, str(path), **kw)
    rows = {}
    for line in out.getvalue().splitlines():
        m = ROW.match(line)
        if m and not line.startswith("method"):
            rows[m[1].rstrip()] = int(m[2].replace(",", ""))
    return rows


def verify_figure(domain, path, **kw):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        qz7.verify(domain, str(path), **kw)
    return int(re.search(r"qz7=([\d,]+)", out.getvalue())[1].replace(",", ""))


def part1():
    print("== 1. bench rows against the command-line compressors ==")
    cases = [("ssh", CORPUS / "logs" / "OpenSSH_2k.log", {"template_csv": str(CORPUS / "logs" /
                                                                               "OpenSSH_2k.log_templates.csv")}),
             ("columnar", CORPUS / "csv" / "airports.csv", {}),
             ("json", CORPUS / "json" / "earthquakes.ndjson", {})]
    for domain, path, kw in cases:
        data = path.read_bytes()
        t = time.perf_counter()
        rows = bench_rows(domain, path, **kw)
        dt = time.perf_counter() - t
        tools = {
            "gzip -9": tool_size(data, "gzip", "-9", "-n", "-c"),
            "bzip2 -9": tool_size(data, "bzip2", "-9", "-c"),
            "xz/lzma -9": tool_size(data, "xz", "-9", "-T1", "-c"),
            "zstd -19": tool_size(data, "zstd", "-19", "--no-check", "-c", "-q"),
            "brotli q11": tool_size(data, "brotli", "-q", "11", "-c"),
        }
        print(f"{path.name} ({domain}, {len(data):,} bytes, bench {dt:.1f}s = {mbps(len(data), dt):.2f} MB/s)")
        for label, size in tools.items():
            mine = rows.get(label)
            diff = (mine - size) / size * 100 if size and mine is not None else float("nan")
            print(f"  {label:<12} bench {mine:>10,}   tool {size:>10,}   {diff:+.2f}%")
        streams, _, original = qz7.make_codec(domain, kw.get("template_csv")).encode(str(path))
        packed = 5 + len(qz7.pack(streams, preset=9)[0])
        import lzma
        own = min(packed, 5 + len(lzma.compress(original, preset=9)))
        shown = verify_figure(domain, path, **kw)
        print(f"  verify qz7= {shown:,} (5 + packed = {packed:,})   QZ-7 row {rows['QZ-7 (structure-aware)']:,} "
              f"(min with 5 + xz = {own:,})")


def part2():
    print("\n== 2. QZ-7 row beside xz -9e and zstd -19 on every corpus file ==")
    print(f"  {'file':<42} {'codec':<9} {'bytes':>10} {'QZ-7':>10} {'xz -9e':>10} {'zstd -19':>10}")
    for path in corpus_files("*/*"):
        if path.suffix == ".md":
            continue
        domain, delim = qz7.auto_select(str(path))
        note = ""
        try:
            qz7.make_codec(domain)
        except ImportError:
            domain, note = "log", f"  ({qz7.auto_select(str(path))[0]} not built: log codec)"
        data = path.read_bytes()
        try:
            rows = bench_rows(domain, path, delimiter=delim or ",")
        except Exception as e:  # a codec that cannot take the file
            print(f"  {path.name:<42} {domain:<9} {len(data):>10,}  failed: {type(e).__name__}: {e}")
            continue
        print(f"  {path.name:<42} {domain:<9} {len(data):>10,} {rows['QZ-7 (structure-aware)']:>10,} "
              f"{tool_size(data, 'xz', '-9e', '-T1', '-c'):>10,} {tool_size(data, 'zstd', '-19', '-c', '-q'):>10,}"
              f"{note}")


CHILD = """
import sys, time
import qz7
{setup}
t = time.perf_counter()
{call}
# VmHWM: the peak of this process's own memory (ru_maxrss would carry the parent's over exec).
hwm = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmHWM:"))
print("RSS_MIB", hwm / 1024, "SECONDS", time.perf_counter() - t)
"""

def child(call, setup=""):
    r = subprocess.run([sys.executable, "-c", CHILD.format(call=call, setup=setup)], capture_output=True, text=True)
    m = re.search(r"RSS_MIB ([\d.]+) SECONDS ([\d.]+)", r.stdout)
    if not m:
        return None, r.stdout[-400:] + r.stderr[-800:]
    return (float(m[1]), float(m[2])), r.stdout


def sparse_file(path, head, size, tail):
    with open(path, "wb") as f:
        f.write(head)
        f.truncate(len(head) + size)
        f.seek(0, 2)
        f.write(tail)


def log_lines(target):
    """A generated log of about target bytes, as a list of 1 MiB-ish byte pieces."""
    words = [b"accepted", b"closed", b"failed", b"timeout", b"retry", b"ok"]
    i = 0
    out, total = [], 0
    while total < target:
        piece = b"".join(b"2024-05-%02d %02d:%02d:%02d host-%d sshd[%d]: session %s for user u%d from 10.0.%d.%d\n"
                         % (1 + i // 86400 % 28, i // 3600 % 24, i // 60 % 60, i % 60, i % 7, 1000 + i % 5000,
                            words[(i * 7) % 6], i % 97, i % 256, (i * 13) % 256) for i in range(i, i + 10000))
        i += 10000
        out.append(piece)
        total += len(piece)
    return out


def part3():
    print("\n== 3. peak memory of info, integrity and fetch (child processes) ==")
    with tempfile.TemporaryDirectory(dir=os.environ.get("QZ7_BENCH_TMP")) as tmp:
        tmp = Path(tmp)
        gib = 1 << 30
        raw = tmp / "raw.qz7"
        sparse_file(raw, qz7.MAGIC + bytes([255, 0]), gib, b"\0" * 32 + qz7.INTEG_MAGIC)
        res, out = child(f"qz7._cli_info({str(raw)!r})")
        print(f"  info, 1 GiB RAW container: peak RSS {res[0]:.1f} MiB, {res[1] * 1000:.1f} ms" if res else out)

        # A real table's footer streams, then a stored blocks stream of 1 GiB (a hole).
        import codec_qcolumnar
        from qz7 import encode_varint
        src = tmp / "t.csv"
        src.write_bytes(b"".join(b"%d,x%d\n" % (i, i) for i in range(1000)))
        streams = codec_qcolumnar.QueryableColumnar().encode(str(src))[0]
        del streams["blocks"]
        directory = qz7.pack(streams, preset=0)[0]
        count_then_rest = encode_varint(len(streams) + 1) + directory[1:]
        blocks_head = encode_varint(6) + b"blocks" + bytes([2]) + encode_varint(gib)
        qfile = tmp / "q.qz7"
        sparse_file(qfile, qz7.MAGIC + bytes([7]) + count_then_rest + blocks_head, gib, b"")
        res, out = child(f"qz7._cli_info({str(qfile)!r})")
        print(f"  info, queryable container with a 1 GiB blocks stream: peak RSS "
              f"{res[0]:.1f} MiB, {res[1] * 1000:.1f} ms" if res else out)

        framed = tmp / "framed.qz7"
        chunk = 4 << 20
        digest = hashlib.sha256()
        with open(framed, "wb") as f:
            f.write(qz7.MAGIC_STREAM + bytes([qz7.CODEC_ID["log"]]) + encode_varint(1000))
            for k in range(512 * (1 << 20) // chunk):
                data = hashlib.sha256(b"%d" % k).digest() * (chunk // 32)
                digest.update(data)
                f.write(encode_varint(len(data) + 2) + b"\x01\x02" + data)  # raw frame, stored backend
            f.write(digest.digest() + qz7.INTEG_MAGIC)
        res, out = child(f"qz7._cli_integrity({str(framed)!r})")
        print(f"  integrity, {framed.stat().st_size / 2**20:.0f} MiB framed stream container: peak RSS "
              f"{res[0]:.1f} MiB, {res[1]:.1f} s" if res else out)
        framed.unlink()

        body_file = tmp / "served.log"
        with open(body_file, "wb") as f:
            for piece in log_lines(160 << 20):
                f.write(piece)
        body_digest = hashlib.sha256(body_file.read_bytes()).digest()

        class Quiet(http.server.SimpleHTTPRequestHandler):
            def log_message(self, *a):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                                 lambda *a: Quiet(*a, directory=str(tmp)))
        threading.Thread(target=server.serve_forever, daemon=True).start()
        size = body_file.stat().st_size
        for preset in (0, 6):
            out_path = tmp / "fetched.qz7"
            url = f"http://127.0.0.1:{server.server_port}/served.log"
            res, out = child(f"import contextlib, io\nwith contextlib.redirect_stdout(io.StringIO()):\n"
                             f"    qz7._cli_fetch({url!r}, {str(out_path)!r}, 'auto', {preset}, 20000, ',', 0, False)")
            if not res:
                print(out)
                continue
            ok = out_path.read_bytes()[-36:-4] == body_digest
            print(f"  fetch, {size / 2**20:.0f} MiB log, 20,000 lines a chunk, preset {preset}: peak RSS "
                  f"{res[0]:.1f} MiB, {res[1]:.1f} s ({mbps(size, res[1]):.1f} MB/s), container "
                  f"{out_path.stat().st_size:,} bytes, trailer == body SHA-256: {ok}")
        server.shutdown()


if __name__ == "__main__":
    if "--memory" not in sys.argv:
        part1()
        part2()
    if "--quick" not in sys.argv:
        part3()
