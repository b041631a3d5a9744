"""Searchable page: decoder size, page overhead, start-up and search speed in Chromium.

Each table of the corpus's csv/ folder is compressed with the zstd profile (header row
moved out into the column names, as the page build does), put into a page filled from
qz7_page.TEMPLATE and opened from file:// in headless Chromium. Printed per table:
archive and page sizes, the page's bytes beyond the archive's base64, start-up to ready,
and for a search term the page's query time against a plain JavaScript scan of the same
rows held as text in the same page (median of 7 each), and whether the page's count,
kept rows and CSV export equal the same query computed in Python on the source rows.

Goals: decoder <= 96 KiB; page minus the archive's base64 <= 160 KB; on zipcodes.csv a
search <= 5x the plain scan and start-up <= 3 s.

    python3 bench/page_bench.py [TERM]
"""
import base64
import json
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import CORPUS  # noqa: E402

import qz7  # noqa: E402
import qz7_page  # noqa: E402

TERM = sys.argv[1] if len(sys.argv) > 1 else "spring"
RUNS = 7


def script_literal(value):
    return json.dumps(value).replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


def fill(data, wasm, glue, name, cols):
    page = qz7_page.TEMPLATE
    for placeholder, value in [("__NAME__", script_literal(name)), ("__TITLE__", script_literal(name)),
                               ("__SUBTITLE__", '""'), ("__COLS__", script_literal(cols)),
                               ("__SITE__", script_literal(qz7_page.SITE)),
                               ("__DATA_B64__", base64.b64encode(data).decode()),
                               ("__WASM_B64__", base64.b64encode(wasm).decode()), ("/*__GLUE__*/", glue)]:
        page = page.replace(placeholder, value)
    return page


def archive_of(path, tmp):
    """Header line out into the column names; the rest compressed with the zstd profile."""
    raw = path.read_bytes()
    header, _, body = raw.partition(b"\n")
    cols = header.decode("utf-8", "replace").rstrip("\r").split(",")
    src, out = tmp / "body.csv", tmp / "body.qz7"
    src.write_bytes(body)
    qz7.compress("qcolumnar", str(src), str(out), delimiter=",", quiet=True, keep_queryable=True,
                 backend=qz7.B_ZSTD, block_backend="zstd")
    return out.read_bytes(), cols, body


def driver_for(downloads):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--lang=en-US"):
        options.add_argument(arg)
    options.add_experimental_option("prefs", {"download.default_directory": str(downloads)})
    driver = webdriver.Chrome(options=options, service=Service(shutil.which("chromedriver") or "/usr/bin/chromedriver"))
    driver.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": str(downloads)})
    return driver


TIME_PAGE = """
const term = arguments[0], times = [];
for (let i = 0; i < arguments[1]; i++) {
  const t = performance.now(); execute(term); times.push(performance.now() - t);
}
return [times, RESULT.matched, RESULT.rows.length];
"""

TIME_PLAIN = """
const lines = arguments[2], term = arguments[0].toLowerCase(), times = [];
let matched = 0;
for (let i = 0; i < arguments[1]; i++) {
  const t = performance.now();
  const rows = []; matched = 0;
  for (const line of lines) {
    if (line.toLowerCase().includes(term)) { matched++; if (rows.length < 5000) rows.push(line.split(",")); }
  }
  times.push(performance.now() - t);
}
return [times, matched];
"""


def main():
    wasm_dir = Path(qz7_page.HERE) / "demo" / "wasm"
    wasm, glue = (wasm_dir / "qz7_block.wasm").read_bytes(), (wasm_dir / "qz7_block.js").read_text()
    print(f"decoder: {len(wasm):,} bytes ({len(wasm) / 1024:.1f} KiB; goal <= 96 KiB), loader {len(glue):,} bytes")
    with tempfile.TemporaryDirectory() as tmpname:
        tmp = Path(tmpname)
        downloads = tmp / "downloads"
        downloads.mkdir()
        driver = driver_for(downloads)
        try:
            for path in sorted((CORPUS / "csv").glob("*.csv")):
                data, cols, body = archive_of(path, tmp)
                page = fill(data, wasm, glue, path.name + ".qz7", cols)
                html = tmp / "page.html"
                html.write_text(page, encoding="utf-8")
                overhead = len(page.encode()) - len(base64.b64encode(data))
                t = time.perf_counter()
                driver.get(html.as_uri())
                while driver.execute_script("return typeof RESULT !== 'undefined' && RESULT !== null") is not True:
                    if driver.execute_script("return document.getElementById('chips').textContent.includes('not a queryable')"):
                        raise SystemExit(f"{path.name}: page says not queryable")
                    time.sleep(0.01)
                startup = time.perf_counter() - t
                lines = body.decode("utf-8", "replace").split("\n")[:-1]
                page_times, matched, kept = driver.execute_script(TIME_PAGE, TERM, RUNS)
                plain_times, plain_matched = driver.execute_script(TIME_PLAIN, TERM, RUNS, lines)
                types = driver.execute_script("return COLTYPES")
                # The same query in Python: rows whose text cells hold the term.
                rows = [ln.split(",") for ln in body.decode("utf-8", "replace").split("\n")[:-1]]
                want = [r for r in rows if any(TERM.lower() in r[c].lower() for c, t in enumerate(types) if t == 0)]
                kept_rows = driver.execute_script("return RESULT.rows")
                for f in downloads.iterdir():
                    f.unlink()
                driver.find_element("id", "csv").click()
                deadline = time.time() + 20
                while time.time() < deadline and not [f for f in downloads.iterdir() if f.suffix == ".csv"]:
                    time.sleep(0.05)
                exported = next(f for f in downloads.iterdir() if f.suffix == ".csv").read_bytes().decode()
                quote = lambda v: '"' + v.replace('"', '""') + '"' if any(ch in v for ch in ',"\n') else v
                head = [c if c else f"col {i + 1}" for i, c in enumerate(cols)]
                head += [f"col {i + 1}" for i in range(len(head), len(types))]
                export_want = "\n".join(",".join(map(quote, r)) for r in [head] + want[:5000])
                same = matched == len(want) and kept_rows == want[:5000]
                same_export = exported == export_want
                pm, jm = statistics.median(page_times), statistics.median(plain_times)
                print(f"{path.name}: {len(body):,} bytes, {len(rows):,} rows -> archive {len(data):,} bytes "
                      f"({len(data) / len(body):.3f}), page {len(page.encode()):,} bytes, "
                      f"page minus archive base64 {overhead:,} bytes (goal <= 160,000)")
                print(f"  start-up to ready {startup:.2f} s (goal <= 3 s); search {TERM!r}: page {pm:.1f} ms, "
                      f"plain JS scan {jm:.1f} ms -> {pm / jm if jm else float('inf'):.2f}x (goal <= 5x); "
                      f"matched {matched:,} (plain scan of whole lines {plain_matched:,}); "
                      f"equal to Python: count/rows {same}, export {same_export}")
        finally:
            driver.quit()


if __name__ == "__main__":
    main()
