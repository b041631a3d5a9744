"""The cloud HTTP service (qz7_cloud.CloudService) end to end.

    python3 bench/cloud_service_bench.py

1. zipcodes.csv of the corpus through boto3 at its defaults (SigV4, checksum header):
   one upload and ten 64 KiB ranged downloads, against the same client talking to a
   plain http.server object server (bytes kept in memory), and against the codec
   work the service cannot avoid (the store's put: compress and verify; ten get:
   one decompression each).
2. POST /sql on the stored zipcodes.csv, warm (median of 25), for a text equality
   and a numeric range, against DuckDB on the same rows as Parquet.

Goals: 1. at most 40x the plain server, at most 1.2x the codec work; 2. at most 3x
DuckDB for the text equality, at most 4x for the numeric range.
"""
import contextlib
import http.client
import http.server
import io
import json
import re
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

import boto3
import botocore.config
import duckdb
import pyarrow.csv as pacsv
import pyarrow.parquet as pq

import qz7_cloud

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import CORPUS  # noqa: E402

AK, SK = "AKIDBENCH", "bench-secret"
RANGE = 65536


class PlainObjects(http.server.BaseHTTPRequestHandler):
    """PUT stores the body in memory, GET answers it whole or one byte range."""
    protocol_version = "HTTP/1.1"
    objects = {}

    def log_message(self, *args):
        pass

    def do_PUT(self):
        self.objects[self.path] = self.rfile.read(int(self.headers["Content-Length"]))
        self.send_response(200)
        self.send_header("ETag", '"x"')
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        data = self.objects[self.path]
        m = re.fullmatch(r"bytes=(\d+)-(\d+)", self.headers.get("Range", ""))
        a, b = (int(m[1]), min(int(m[2]), len(data) - 1)) if m else (0, len(data) - 1)
        self.send_response(206 if m else 200)
        if m:
            self.send_header("Content-Range", f"bytes {a}-{b}/{len(data)}")
        self.send_header("Content-Length", str(b - a + 1))
        self.end_headers()
        self.wfile.write(data[a:b + 1])


def client(url):
    return boto3.client("s3", endpoint_url=url, aws_access_key_id=AK, aws_secret_access_key=SK,
                        region_name="us-east-1", config=botocore.config.Config(s3={"addressing_style": "path"}))


def round_trip(c, data, key):
    t = time.perf_counter()
    c.put_object(Bucket="qz7", Key=key, Body=data)
    for i in range(10):
        start = i * len(data) // 10
        got = c.get_object(Bucket="qz7", Key=key, Range=f"bytes={start}-{start + RANGE - 1}")["Body"].read()
        assert got == data[start:start + RANGE]
    return time.perf_counter() - t


def median_time(func, runs=25):
    times, result = [], None
    for _ in range(runs):
        t = time.perf_counter()
        result = func()
        times.append(time.perf_counter() - t)
    return statistics.median(times), result


def main():
    path = CORPUS / "csv" / "zipcodes.csv"
    data = path.read_bytes()
    with tempfile.TemporaryDirectory() as tmp, contextlib.redirect_stdout(io.StringIO()):
        plain = http.server.ThreadingHTTPServer(("127.0.0.1", 0), PlainObjects)
        threading.Thread(target=plain.serve_forever, daemon=True).start()
        plain_client = client(f"http://127.0.0.1:{plain.server_address[1]}")
        round_trip(plain_client, data, "warm")
        plain_s = min(round_trip(plain_client, data, f"z{i}") for i in range(3))
        plain.shutdown()

        svc = qz7_cloud.CloudService(str(Path(tmp) / "store"), access_key=AK, secret_key=SK)
        url = svc.start()
        service_s = round_trip(client(url), data, "zipcodes.csv")

        t = time.perf_counter()
        svc.store.put("direct.csv", data, "text/csv")
        for _ in range(10):
            svc.store.get("direct.csv")
        codec_s = time.perf_counter() - t

        # 2. SQL, warm, against DuckDB on Parquet.
        parquet = Path(tmp) / "zipcodes.parquet"
        pq.write_table(pacsv.read_csv(path, convert_options=pacsv.ConvertOptions(
            column_types={"zip_code": "string"})), parquet)
        con = duckdb.connect()
        cases = [
            ("text equality", "SELECT zip_code, city FROM zipcodes.csv WHERE city = 'Springfield'",
             f"SELECT zip_code, city FROM read_parquet('{parquet}') WHERE city = 'Springfield'"),
            ("numeric range", "SELECT zip_code, latitude FROM zipcodes.csv WHERE latitude BETWEEN 40.5 AND 40.6",
             f"SELECT zip_code, latitude FROM read_parquet('{parquet}') WHERE latitude BETWEEN 40.5 AND 40.6"),
        ]
        sql_rows = []
        conn = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=60)

        def post(statement):
            conn.request("POST", "/sql", body=json.dumps({"sql": statement}),
                         headers={"Content-Type": "application/json"})
            r = conn.getresponse()
            body = r.read()
            assert r.status == 200, body
            return json.loads(body)

        for name, statement, duck in cases:
            post(statement)
            warm_s, answer = median_time(lambda: post(statement))
            con.execute(duck).fetchall()
            duck_s, duck_rows = median_time(lambda: con.execute(duck).fetchall())
            sql_rows.append((name, statement, warm_s, duck_s, answer["row_count"], len(duck_rows)))
        svc.stop()

    print(f"zipcodes.csv, {len(data):,} bytes: upload + ten {RANGE // 1024} KiB ranged downloads through boto3")
    print(f"  plain http.server object server {plain_s * 1e3:.1f} ms; cloud service {service_s * 1e3:.1f} ms = "
          f"{service_s / plain_s:.1f}x (goal <= 40x)")
    print(f"  codec work alone (put: compress + verify; ten get: decompress) {codec_s * 1e3:.1f} ms; "
          f"service / codec = {service_s / codec_s:.2f} (goal <= 1.2)")
    goals = {"text equality": 3, "numeric range": 4}
    for name, statement, warm_s, duck_s, rows, duck_n in sql_rows:
        print(f"POST /sql {name}: {statement}")
        print(f"  warm {warm_s * 1e3:.2f} ms (median of 25), {rows} rows; DuckDB on Parquet {duck_s * 1e3:.2f} ms, "
              f"{duck_n} rows; ratio {warm_s / duck_s:.2f} (goal <= {goals[name]})")


if __name__ == "__main__":
    sys.exit(main())
