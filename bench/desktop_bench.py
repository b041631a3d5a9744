"""Desktop application: uploads against the command line, answers while a table
compresses, and local and remote queries against the readers, through the running program.

The program runs as users start it (`qz7-tool qz7_desktop --port 0 --no-browser`). For
zipcodes.csv, HDFS_2k.log and earthquakes.ndjson:
  - an upload (POST /api/compress, request to reply) against the wall time of
    `qz7 compress auto IN OUT --optimize query --keep-queryable` (best of 3 each), and the
    two containers compared byte for byte;
  - while a 10 MB table (zipcodes.csv five times) uploads, the slowest "/api/mode" answer;
  - a range query on the table and on the NDJSON container, local (POST /api/query with
    "path") against QZ7Reader.scan, and remote (with "url", the container behind a local
    range server) against RemoteQZ7.query; the rows must be equal (cells as UTF-8 text);
  - the same local and remote queries from the page in headless Chromium: the statistics
    line the page shows.

Goals: containers equal; upload <= 1.0x the command's wall time; "/api/mode" < 0.25 s while
the 10 MB table compresses; answers equal the readers'.

    python3 bench/desktop_bench.py
"""
from __future__ import annotations

import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "readers"))
from common import CORPUS  # noqa: E402
from range_server import RangeServer  # noqa: E402

import qz7_core  # noqa: E402
from qz7reader import QZ7Reader  # noqa: E402
from qz7remote import RemoteQZ7  # noqa: E402

MODULES = Path(qz7_core.__file__).resolve().parent
FILES = [CORPUS / "csv" / "zipcodes.csv", CORPUS / "logs" / "HDFS_2k.log", CORPUS / "json" / "earthquakes.ndjson"]
RUNS = 5
# container: (where for the endpoint, the column it names). The table is the uploaded
# container; automatic selection keeps NDJSON in the (smaller, not queryable) json codec,
# so the NDJSON container is made with qjson.
QUERIES = {
    "zipcodes.csv.qz7": ({"latitude": [40.5, 41.0]}, "latitude"),
    "earthquakes.qjson.qz7": ({"mag": [4.5, None]}, "mag"),
}


class Desktop:
    """The program in a child process, and requests to it."""

    def __init__(self, outdir: Path):
        self.proc = subprocess.Popen(
            [sys.executable, str(MODULES / "qz7-tool"), "qz7_desktop", "--port", "0", "--no-browser", "--outdir",
             str(outdir)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        m = re.match(r"QZ-7 Desktop at (http://127\.0\.0\.1:(\d+))", line)
        if not m:
            raise SystemExit(f"the desktop did not start: {line!r}")
        self.url, self.port = m[1], int(m[2])

    def request(self, method, path, body=None, headers=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, json.loads(data)

    def stop(self):
        # The program serves until interrupted (its report of the interrupt is not shown).
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def best(func, runs=RUNS):
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        func()
        times.append(time.perf_counter() - t)
    return min(times)


def command(src: Path, out: Path):
    subprocess.run([sys.executable, str(MODULES / "qz7"), "compress", "auto", str(src), str(out), "--optimize",
                    "query", "--keep-queryable"], check=True, capture_output=True)


def uploads(desktop: Desktop, outdir: Path, work: Path) -> bool:
    print("upload (POST /api/compress) against `qz7 compress auto --optimize query --keep-queryable`"
          f" (best of {RUNS})")
    print(f"{'file':<22}{'bytes':>11}{'codec':>11}{'container':>11}{'command s':>11}{'upload s':>10}"
          f"{'ratio':>7}  equal")
    ok = True
    for src in FILES:
        data = src.read_bytes()
        ref = work / (src.name + ".cmd.qz7")
        t_cmd = best(lambda: command(src, ref))
        answer = {}

        def send():
            answer.update(desktop.request("POST", "/api/compress", data, {"X-Filename": src.name})[1])

        t_up = best(send)
        got = (outdir / (src.name + ".qz7")).read_bytes()
        equal = got == ref.read_bytes()
        ok &= equal and t_up <= t_cmd
        print(f"{src.name:<22}{len(data):>11,}{answer['codec']:>11}{len(got):>11,}{t_cmd:>11.3f}{t_up:>10.3f}"
              f"{t_up / t_cmd:>6.2f}x  {equal}")
    return ok


def mode_while_compressing(desktop: Desktop, work: Path) -> bool:
    big = work / "zipcodes5.csv"
    big.write_bytes((CORPUS / "csv" / "zipcodes.csv").read_bytes() * 5)
    data = big.read_bytes()
    done = threading.Event()

    def send():
        desktop.request("POST", "/api/compress", data, {"X-Filename": big.name})
        done.set()

    t0 = time.perf_counter()
    threading.Thread(target=send).start()
    times = []
    while not done.is_set():
        t = time.perf_counter()
        desktop.request("GET", "/api/mode")
        times.append(time.perf_counter() - t)
        time.sleep(0.02)
    total = time.perf_counter() - t0
    worst = max(times)
    print(f"\n\"/api/mode\" during a {len(data) / 1e6:.1f} MB table upload ({total:.2f} s): {len(times)} answers, "
          f"median {sorted(times)[len(times) // 2] * 1000:.1f} ms, slowest {worst * 1000:.1f} ms (goal < 250 ms)")
    return worst < 0.25


def utf8_rows(rows):
    return [[c.encode("latin-1").decode("utf-8", "replace") for c in r] for r in rows]


def queries(desktop: Desktop, outdir: Path) -> tuple[bool, dict]:
    print("\nqueries: the endpoint against the readers (limit 100000)")
    import qz7

    qz7.compress("qjson", str(CORPUS / "json" / "earthquakes.ndjson"), str(outdir / "earthquakes.qjson.qz7"),
                 quiet=True, keep_queryable=True)
    server = RangeServer()
    ok, asked = True, {}
    try:
        for name, (where, column) in QUERIES.items():
            path = outdir / name
            server.objects["/" + name] = path.read_bytes()
            url = server.url("/" + name)
            local = QZ7Reader(str(path))
            index = local.resolve(column)
            bounds = tuple(where[column])
            rows, stats = local.scan({index: bounds})
            t = time.perf_counter()
            _, got = desktop.request("POST", "/api/query", json.dumps({"path": str(path), "where": where,
                                                                     "limit": 100000}))
            t_local = time.perf_counter() - t
            same_local = got["rows"] == utf8_rows(rows) and got["stats"] == stats
            rrows, rstats = RemoteQZ7(url).query({index: bounds})
            t = time.perf_counter()
            _, rgot = desktop.request("POST", "/api/query", json.dumps({"url": url, "where": {str(index): where[column]},
                                                                      "limit": 100000}))
            t_remote = time.perf_counter() - t
            same_remote = rgot["rows"] == utf8_rows(rrows) and rgot["stats"] == rstats
            ok &= same_local and same_remote
            asked[name] = (str(path), url, str(index), where[column])
            print(f"  {name:<24} {column}={list(bounds)}: local {got['row_count']:,} rows in {t_local:.3f} s, "
                  f"equal {same_local}; remote {rgot['row_count']:,} rows in {t_remote:.3f} s, "
                  f"{rgot['stats']['http_requests']} range GETs, {rgot['stats']['http_bytes_fetched']:,} of "
                  f"{rgot['stats']['file_bytes']:,} B, equal {same_remote}")
        page_statistics(desktop, asked)
    finally:
        server.close()
    return ok, asked


def page_statistics(desktop: Desktop, asked: dict):
    """The statistics lines the page shows for the same queries."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.support.ui import WebDriverWait

    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--lang=en-US"):
        options.add_argument(arg)
    driver = webdriver.Chrome(options=options, service=Service(shutil.which("chromedriver") or "/usr/bin/chromedriver"))
    try:
        driver.get(desktop.url + "/")
        print("\nthe page's statistics lines")
        for name, (path, url, index, (lo, hi)) in asked.items():
            for pane, source in (("local", path), ("remote", url)):
                driver.find_element("xpath", f"//span[text()='Query {pane}']").click()
                field = driver.find_element("id", f"{pane}-{'path' if pane == 'local' else 'url'}")
                field.clear()
                field.send_keys(source)
                driver.find_element("id", f"{pane}-open").click()
                WebDriverWait(driver, 60).until(lambda d: d.find_element("id", f"{pane}-q").is_displayed())
                for field_id, value in (("col", index), ("min", lo), ("max", hi)):
                    f = driver.find_element("id", f"{pane}-{field_id}")
                    f.clear()
                    f.send_keys("" if value is None else str(value))
                driver.execute_script(f"document.getElementById('{pane}-out').textContent = ''")
                driver.find_element("id", f"{pane}-query").click()
                WebDriverWait(driver, 60).until(lambda d: d.find_element("id", f"{pane}-out").text)
                line = driver.find_element("id", f"{pane}-out").text.split("\n")[0]
                print(f"  {name:<24} {pane:<7} {line}")
    finally:
        driver.quit()


def main():
    work = Path(tempfile.mkdtemp(prefix="desktop_bench_"))
    outdir = work / "out"
    desktop = Desktop(outdir)
    try:
        ok_up = uploads(desktop, outdir, work)
        ok_mode = mode_while_compressing(desktop, work)
        ok_q, _ = queries(desktop, outdir)
    finally:
        desktop.stop()
        shutil.rmtree(work, ignore_errors=True)
    print(f"\ngoals: containers equal and upload <= 1.0x command: {ok_up}; /api/mode < 0.25 s: {ok_mode}; "
          f"answers equal the readers': {ok_q}")
    return 0 if ok_up and ok_mode and ok_q else 1


if __name__ == "__main__":
    sys.exit(main())
