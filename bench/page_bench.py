"""Searchable page: pages built by qz7_page.build from the corpus, their sizes, start-up
and search speed in Chromium, and their checks.

Every corpus table and every log over 100 KB, each document and one bundle of all the
documents is turned into a page by `qz7_page.build` (the zstd profile). Printed per
source: source, archive and page sizes; the archive against the source's `xz -9e`
(tables and logs); the page's bytes beyond the archive's base64 and the build time.
Each page is opened from file:// in headless Chromium: start-up to ready; for a
queryable page, a search term's query time against a plain JavaScript scan of the same
lines held as text in the same page (median of 7 each), and whether the page's count,
kept rows and CSV export equal the same query computed in Python. The download (or,
where the page offers none, the embedded archive) must equal the archive the build
embedded and decompress to the source (tables: the rows after the header line).

Goals: decoder <= 96 KiB; page minus the archive's base64 <= 160 KB; archive <= 1.3x
the source's xz -9e for the tables and logs; zipcodes.csv's page <= 1.6x its xz -9e;
on airports.csv and zipcodes.csv a search <= 5x the plain scan; start-up <= 3 s.

    python3 bench/page_bench.py [TERM]
"""
import base64
import contextlib
import io
import os
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import CORPUS, tool_size  # noqa: E402

import qz7  # noqa: E402
import qz7_bundle  # noqa: E402
import qz7_page  # noqa: E402

TERM = sys.argv[1] if len(sys.argv) > 1 else "spring"
RUNS = 7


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


# The search alone (runQuery over the conditions and the term) and the search with the
# drawing of the first page of results (execute).
TIME_PAGE = """
const term = arguments[0], times = [], drawn = [];
for (let i = 0; i < arguments[1]; i++) {
  let t = performance.now(); runQuery(readConds(), term.toLowerCase()); times.push(performance.now() - t);
  t = performance.now(); execute(term); drawn.push(performance.now() - t);
}
return [times, drawn, RESULT.matched];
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


def embedded_archive(page: Path) -> bytes:
    text = page.read_text(encoding="utf-8")
    at = text.index('const DATA=b64("') + len('const DATA=b64("')
    return base64.b64decode(text[at:text.index('")', at)])


def decompressed(data: bytes, tmp: Path) -> bytes:
    (tmp / "check.qz7").write_bytes(data)
    with contextlib.redirect_stdout(io.StringIO()):
        qz7.decompress(str(tmp / "check.qz7"), str(tmp / "check.out"))
    return (tmp / "check.out").read_bytes()


def wait_ready(driver):
    while True:
        state = driver.execute_script(
            "const c = document.getElementById('chips').textContent;"
            "return c.includes('not a queryable') ? 'no' : (typeof RESULT !== 'undefined' && RESULT !== null ? 'ok' : '')")
        if state:
            return state == "ok"
        time.sleep(0.01)


def download(driver, downloads, element_id, suffix):
    for f in downloads.iterdir():
        f.unlink()
    driver.find_element("id", element_id).click()
    deadline = time.time() + 20
    while time.time() < deadline:
        done = [f for f in downloads.iterdir() if f.suffix == suffix]
        if done:
            time.sleep(0.1)
            return done[0].read_bytes()
        time.sleep(0.05)
    return None


def search_checks(driver, downloads, cols, body):
    """Search speed against a plain scan, and the page's answers against Python's."""
    lines = body.decode("utf-8", "replace").split("\n")[:-1]
    page_times, drawn_times, matched = driver.execute_script(TIME_PAGE, TERM, RUNS)
    plain_times, plain_matched = driver.execute_script(TIME_PLAIN, TERM, RUNS, lines)
    types = driver.execute_script("return COLTYPES")
    rows = [ln.split(",") for ln in lines]
    want = [r for r in rows if any(TERM.lower() in r[c].lower() for c, t in enumerate(types) if t == 0 and c < len(r))]
    same = matched == len(want) and driver.execute_script("return RESULT.rows") == want[:5000]
    exported = (download(driver, downloads, "csv", ".csv") or b"").decode()
    quote = lambda v: '"' + v.replace('"', '""') + '"' if any(ch in v for ch in ',"\n') else v  # noqa: E731
    head = [c if c else f"col {i + 1}" for i, c in enumerate(cols)]
    head += [f"col {i + 1}" for i in range(len(head), len(types))]
    same_export = exported == "\n".join(",".join(map(quote, r)) for r in [head] + want[:5000])
    pm, jm = statistics.median(page_times), statistics.median(plain_times)
    return (f"  search {TERM!r}: page {pm:.1f} ms, plain JS scan {jm:.1f} ms -> {pm / jm if jm else float('inf'):.2f}x "
            f"(goal <= 5x; with drawing the results {statistics.median(drawn_times):.1f} ms); matched {matched:,} (plain scan of whole lines {plain_matched:,}); equal to Python: "
            f"count/rows {same}, export {same_export}")


def main():
    wasm_dir = Path(qz7_page.HERE) / "demo" / "wasm"
    wasm, glue = (wasm_dir / "qz7_block.wasm").read_bytes(), (wasm_dir / "qz7_block.js").read_text()
    print(f"decoder: {len(wasm):,} bytes ({len(wasm) / 1024:.1f} KiB; goal <= 96 KiB), loader {len(glue):,} bytes")
    with tempfile.TemporaryDirectory() as tmpname:
        tmp = Path(tmpname)
        downloads = tmp / "downloads"
        downloads.mkdir()
        docs = sorted((CORPUS / "docs").iterdir())
        bundle = tmp / "docs.qz7"
        cwd = os.getcwd()
        os.chdir(CORPUS / "docs")
        try:
            qz7_bundle.create(str(bundle), [p.name for p in docs], quiet=True)
        finally:
            os.chdir(cwd)
        sources = sorted((CORPUS / "csv").glob("*.csv"))
        sources += [p for p in sorted((CORPUS / "logs").iterdir()) if p.stat().st_size > 100_000]
        driver = driver_for(downloads)
        try:
            for src in sources + docs + [bundle]:
                html = tmp / "page.html"
                t = time.perf_counter()
                try:
                    with contextlib.redirect_stdout(io.StringIO()):  # the bundle's decoding lines
                        info = qz7_page.build(str(src), str(html))
                except RuntimeError as e:
                    print(f"{src.name}: {e}")
                    continue
                built = time.perf_counter() - t
                data = embedded_archive(html)
                overhead = info["html_bytes"] - len(base64.b64encode(data))
                line = (f"{src.name}: source {src.stat().st_size:,} B -> archive {info['archive_bytes']:,} B, "
                        f"page {info['html_bytes']:,} B (beyond the archive's base64 {overhead:,} B; goal <= 160,000), "
                        f"built in {built:.2f} s, {len(info['cols'])} named cols")
                is_table = src.parent.name in ("csv", "logs")
                raw = src.read_bytes()
                if is_table:
                    xz = tool_size(raw, "xz", "-9e", "-c", "-T1")
                    line += (f"\n  xz -9e {xz:,} B: archive {info['archive_bytes'] / xz:.3f}x (goal <= 1.3x), "
                             f"page {info['html_bytes'] / xz:.3f}x")
                    if src.name == "zipcodes.csv":
                        line += " (goal <= 1.6x)"
                print(line)
                t = time.perf_counter()
                driver.get(html.as_uri())
                queryable = wait_ready(driver)
                startup = time.perf_counter() - t
                body = raw.split(b"\n", 1)[1] if is_table and info["cols"] else raw
                got = download(driver, downloads, "dl", ".qz7") if queryable else data
                same = got == data and (not is_table or decompressed(got, tmp) == body)
                print(f"  start-up {'to ready' if queryable else '(not queryable)'} {startup:.2f} s (goal <= 3 s); "
                      f"{'download' if queryable else 'embedded archive'} equals the archive"
                      f"{' and decompresses to the rows' if is_table else ''}: {same}")
                if queryable and src.parent.name == "csv":
                    print(search_checks(driver, downloads, info["cols"], body))
        finally:
            driver.quit()


if __name__ == "__main__":
    main()
