"""The read-only S3 gateway (s3_front): catalogue and listings, object reads, select.

    python3 bench/s3_bench.py [--seconds 3] [--only 1 2 3 4]

1. The corpus CSV tables and logs as plain objects: every listed size and ETag against
   the file's own size and MD5.
2. 10,000 objects listed 1,000 a page with continuation tokens (boto3's paginator):
   each key once and in order, each object materialised once by the first pass, a
   second pass with no call to the cold-tier core; a memoised page's time against
   http.server's directory page of the same files (goal: at most 2.5x).
3. Object reads of one 64 MiB object, from a client process on one kept-alive
   connection, against a Range-capable http.server handler (HTTP/1.1, TCP_NODELAY)
   serving the same bytes from memory: whole GETs (goal: at least 0.9x its
   requests/s) and random 64 KiB and 1 KiB ranges (goal: at least 0.8x).
4. Select on zipcodes.csv tiered with row groups of 4,096 (zip 10000-10999, two
   columns): rows equal to pyarrow's filter of the table, bytes read against the
   archive (goal: at most 10%), time against pyarrow reading the object through the
   gateway with the same filter (goal: at most 0.5x; medians of 9).
"""
import argparse
import hashlib
import http.client
import http.server
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from common import CORPUS, corpus_files  # noqa: E402

import s3_front  # noqa: E402

MiB = 1 << 20


def median_time(fn, n=9):
    times = []
    for _ in range(n):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def verdict(ok):
    return "ok" if ok else "MISSED"


def catalogue(work):
    root = work / "corpus"
    root.mkdir()
    files = corpus_files("csv/*.csv", "logs/*")
    for f in files:
        os.link(f, root / f.name) if os.stat(f).st_dev == os.stat(work).st_dev else (root / f.name).write_bytes(
            f.read_bytes())
    g = s3_front.S3Gateway(str(root), cache_dir=str(work / "cache1"))
    doc = g._list_objects_xml("", 1000).decode()
    print("1. corpus objects listed (size, ETag) against the files")
    exact = True
    for f in files:
        data = f.read_bytes()
        entry = doc.split(f"<Key>{f.name}</Key>")[1].split("</Contents>")[0]
        size = int(entry.split("<Size>")[1].split("<")[0])
        etag = entry.split("<ETag>&quot;")[1].split("&")[0]
        same = size == len(data) and etag == hashlib.md5(data).hexdigest()
        exact = exact and same
        print(f"   {f.name:32} {size:>10,} B  {etag}  {'exact' if same else 'WRONG'}")
    print(f"   every size and ETag exact: {verdict(exact)}")


def many_objects(work):
    import boto3
    from botocore.config import Config

    root = work / "many"
    root.mkdir()
    names = [f"obj{i:05d}.txt" for i in range(10_000)]
    for n in names:
        (root / n).write_bytes(n.encode() * 3)
    g = s3_front.S3Gateway(str(root), cache_dir=str(work / "cache2"), max_cache_mb=64)
    url = g.start()
    s3 = boto3.client("s3", endpoint_url=url, aws_access_key_id="x", aws_secret_access_key="x",
                      region_name="us-east-1", config=Config(s3={"addressing_style": "path"}))
    core = g.core
    print("2. 10,000 objects, 1,000 a page with continuation")
    t = time.perf_counter()
    pages = list(s3.get_paginator("list_objects_v2").paginate(Bucket="qz7"))
    first = time.perf_counter() - t
    keys = [c["Key"] for p in pages for c in p["Contents"]]
    calls = core.hits + core.misses
    print(f"   first pass: {len(pages)} pages in {first:.2f} s, keys once and in order: "
          f"{verdict(keys == names)}, objects materialised: {calls:,} (goal 10,000: {verdict(calls == 10_000)})")
    t = time.perf_counter()
    again = list(s3.get_paginator("list_objects_v2").paginate(Bucket="qz7"))
    second = time.perf_counter() - t
    print(f"   second pass: {len(again)} pages in {second:.2f} s, core calls: {core.hits + core.misses - calls} "
          f"(goal 0: {verdict(core.hits + core.misses == calls)})")
    conn = http.client.HTTPConnection("127.0.0.1", g.port)

    def page():
        conn.request("GET", "/qz7?list-type=2&start-after=obj04999.txt")
        body = conn.getresponse().read()
        assert body.count(b"<Contents>") == 1000

    ours = median_time(page)
    os.chdir(root)

    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *a):
            pass

    base = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
    threading.Thread(target=base.serve_forever, daemon=True).start()
    bconn = http.client.HTTPConnection("127.0.0.1", base.server_address[1])

    def dir_page():
        bconn.request("GET", "/")
        r = bconn.getresponse()
        assert r.read().count(b"<li>") == 10_000
        bconn.close()

    theirs = median_time(dir_page)
    base.shutdown()
    base.server_close()
    os.chdir(work)
    g.stop()
    print(f"   memoised page: {ours * 1000:.1f} ms against http.server's directory page {theirs * 1000:.1f} ms "
          f"= {ours / theirs:.2f}x (goal <= 2.5x: {verdict(ours <= 2.5 * theirs)})")


CLIENT = r"""
import http.client, json, random, sys, time
host, port, path, mode, size, seconds = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5]), float(sys.argv[6])
conn = http.client.HTTPConnection(host, port)
rng = random.Random(1)
n = got = 0
start = time.perf_counter()
while time.perf_counter() - start < seconds:
    headers = {}
    if mode != "whole":
        length = int(mode)
        a = rng.randrange(0, size - length)
        headers["Range"] = f"bytes={a}-{a + length - 1}"
    conn.request("GET", path, headers=headers)
    r = conn.getresponse()
    got += len(r.read())
    n += 1
print(json.dumps([n / (time.perf_counter() - start), got]))
"""


class RangeHandler(http.server.BaseHTTPRequestHandler):
    """The baseline: one object from memory, HTTP/1.1 keep-alive, TCP_NODELAY, one
    byte range."""

    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True
    data = b""

    def log_message(self, *a):
        pass

    def do_GET(self):
        data, rng = self.data, self.headers.get("Range")
        view = memoryview(data)
        if rng:
            a, b = rng.removeprefix("bytes=").split("-")
            a, b = int(a), min(int(b), len(data) - 1)
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {a}-{b}/{len(data)}")
            view = view[a:b + 1]
        else:
            self.send_response(200)
        self.send_header("Content-Type", "binary/octet-stream")
        self.send_header("Content-Length", str(len(view)))
        self.end_headers()
        self.wfile.write(view)


def rate(port, path, mode, size, seconds):
    out = subprocess.run([sys.executable, "-c", CLIENT, "127.0.0.1", str(port), path, mode, str(size), str(seconds)],
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout)[0]


def object_reads(work, seconds):
    root = work / "big"
    root.mkdir()
    rng = random.Random(5)
    data = bytes(rng.getrandbits(8) for _ in range(MiB)) * 64
    (root / "big.bin").write_bytes(data)
    g = s3_front.S3Gateway(str(root), cache_dir=str(work / "cache3"))
    g.start()
    RangeHandler.data = data
    base = http.server.ThreadingHTTPServer(("127.0.0.1", 0), RangeHandler)
    threading.Thread(target=base.serve_forever, daemon=True).start()
    conn = http.client.HTTPConnection("127.0.0.1", g.port)
    conn.request("GET", "/qz7/big.bin")
    assert conn.getresponse().read() == data  # warm: the core has it in memory
    print("3. object reads of a 64 MiB object, one kept-alive connection (requests/s)")
    for mode, goal in [("whole", 0.9), (str(64 * 1024), 0.8), ("1024", 0.8)]:
        ours = rate(g.port, "/qz7/big.bin", mode, len(data), seconds)
        theirs = rate(base.server_address[1], "/big.bin", mode, len(data), seconds)
        label = "whole GETs" if mode == "whole" else f"random {int(mode) // 1024} KiB ranges"
        extra = f" ({ours * 64:,.0f} MiB/s)" if mode == "whole" else ""
        print(f"   {label:24} gateway {ours:9,.1f}/s{extra}  http.server {theirs:9,.1f}/s  = {ours / theirs:.2f}x "
              f"(goal >= {goal}x: {verdict(ours >= goal * theirs)})")
    base.shutdown()
    base.server_close()
    g.stop()


def select(work):
    import pyarrow.compute as pc
    import pyarrow.csv as pcsv
    import pyarrow.fs as pfs
    import pyarrow.parquet as pq

    import iceberg_front

    root = work / "tier"
    root.mkdir()
    table = pcsv.read_csv(CORPUS / "csv" / "zipcodes.csv")
    pq.write_table(table, root / "zipcodes.parquet")
    iceberg_front.tier_dir_to_qz7(str(root), row_group=4096)
    archive = (root / "zipcodes.parquet.qz7").stat().st_size
    g = s3_front.S3Gateway(str(root), cache_dir=str(work / "cache4"))
    url = g.start()
    conn = http.client.HTTPConnection("127.0.0.1", g.port)
    body = json.dumps({"where": {"zip_code": [10000, 10999]}, "select": ["zip_code", "city"], "limit": 100000})
    answer = {}

    def ours():
        conn.request("POST", "/qz7/zipcodes.parquet?select", body=body)
        answer.update(json.loads(conn.getresponse().read()))

    fs = pfs.S3FileSystem(anonymous=True, endpoint_override=url.removeprefix("http://"), scheme="http",
                          region="us-east-1")
    filters = [("zip_code", ">=", 10000), ("zip_code", "<=", 10999)]
    got = {}

    def theirs():
        got["t"] = pq.read_table("qz7/zipcodes.parquet", filesystem=fs, columns=["zip_code", "city"], filters=filters)

    ours()
    theirs()  # both warm
    t_ours, t_theirs = median_time(ours), median_time(theirs)
    mask = pc.and_(pc.greater_equal(table["zip_code"], 10000), pc.less_equal(table["zip_code"], 10999))
    expected = table.filter(mask).select(["zip_code", "city"]).to_pylist()
    rows = [[str(r["zip_code"]), r["city"]] for r in expected]
    stats = answer["stats"]
    print("4. select on zipcodes.csv tiered with row groups of 4,096 (zip 10000-10999, two columns)")
    print(f"   rows: {answer['row_count']} equal to pyarrow's filter: {verdict(answer['rows'] == rows)}")
    print(f"   bytes read {stats['bytes_read']:,} of the archive's {archive:,} = {stats['bytes_read'] / archive:.1%} "
          f"(goal <= 10%: {verdict(stats['bytes_read'] <= 0.1 * archive)}); groups scanned "
          f"{stats['groups_scanned']} of {stats['total_groups']}")
    print(f"   select {t_ours * 1000:.1f} ms against pyarrow through the gateway {t_theirs * 1000:.1f} ms = "
          f"{t_ours / t_theirs:.2f}x (goal <= 0.5x: {verdict(t_ours <= 0.5 * t_theirs)})")
    g.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seconds", type=float, default=3.0, help="length of each request-rate run")
    ap.add_argument("--only", type=int, nargs="*", default=[1, 2, 3, 4], help="the parts to run")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as d:
        work = Path(d)
        os.chdir(work)
        for part in args.only:
            if part == 1:
                catalogue(work)
            elif part == 2:
                many_objects(work)
            elif part == 3:
                object_reads(work, args.seconds)
            elif part == 4:
                select(work)


if __name__ == "__main__":
    main()
