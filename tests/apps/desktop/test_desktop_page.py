"""The desktop page in headless Chromium, served by the in-process server: compress through
the chooser and by drop, the page export, the key field, local and remote schema and query,
the texts the page writes and that nothing from a reply becomes markup."""
from __future__ import annotations

import base64
import json
import re
import shutil
import sys
from pathlib import Path

import duckdb
import pytest

import qz7
import qz7_desktop
import qz7_sql
from desktop_tables import make_table, table_csv, weather_csv
from literal_tables import duckdb_ids, moments_ndjson
from qz7reader import QZ7Reader

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "readers"))
from range_server import RangeServer  # noqa: E402  (tests/readers)

OK, ERR = "rgb(63, 185, 80)", "rgb(248, 81, 73)"
HOSTILE = '<img src=x onerror="window.__owned=1">'


@pytest.fixture(scope="session")
def chromium():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--lang=en-US",
                "--window-size=1280,900"):
        options.add_argument(arg)
    options.add_experimental_option("prefs", {"intl.accept_languages": "en-US"})
    service = Service(executable_path=shutil.which("chromedriver") or "/usr/bin/chromedriver")
    driver = webdriver.Chrome(options=options, service=service)
    try:
        yield driver
    finally:
        driver.quit()


class Page:
    def __init__(self, driver, desktop):
        self.d, self.desktop = driver, desktop

    def open(self, clear=True):
        if clear and self.d.current_url.startswith(self.desktop.origin):
            self.d.execute_script("sessionStorage.clear(); localStorage.clear();")
        self.d.get(self.desktop.origin + "/")
        self.wait(lambda d: self.text("mode") != "")
        return self

    def wait(self, cond, timeout=30):
        from selenium.webdriver.support.ui import WebDriverWait

        return WebDriverWait(self.d, timeout).until(cond)

    def js(self, script, *args):
        return self.d.execute_script(script, *args)

    def el(self, element_id):
        return self.d.find_element("id", element_id)

    def text(self, element_id):
        return self.el(element_id).text

    def type(self, element_id, text):
        field = self.el(element_id)
        field.clear()
        field.send_keys(text)

    def lines(self, element_id):
        """(text, colour) of each line written into a result area."""
        return self.js("return Array.from(arguments[0].children).filter(e => e.tagName === 'DIV')"
                       ".map(e => [e.innerText, getComputedStyle(e).color])", self.el(element_id))

    def settled(self, element_id, progress):
        """The area's lines once they show no progress text: neither the one named nor
        the compress step's, which comes first (a slow compress must not pass for done)."""
        busy = (progress, "compressing + verifying")

        def done(_):
            text = self.text(element_id)  # read once: the page moves on between reads
            return text and not any(p in text for p in busy)

        self.wait(done)
        return self.lines(element_id)

    def drop(self, name, data: bytes):
        return self.js("""
            const bytes = Uint8Array.from(atob(arguments[1]), c => c.charCodeAt(0));
            const dt = new DataTransfer();
            dt.items.add(new File([bytes], arguments[0]));
            const ev = new DragEvent("drop", {dataTransfer: dt, bubbles: true, cancelable: true});
            document.getElementById("drop").dispatchEvent(ev);
            return ev.defaultPrevented;""", name, base64.b64encode(data).decode())

    def tab(self, label):
        self.d.find_element("xpath", f"//span[@class[contains(., 'tab')] and text()='{label}']").click()

    def open_archive(self, pane, source):
        """Opens an archive in a query pane; the schema area's lines."""
        self.tab("Query " + pane)
        self.type(f"{pane}-{'path' if pane == 'local' else 'url'}", source)
        self.el(f"{pane}-open").click()
        self.wait(lambda d: self.text(f"{pane}-schema"))
        return self.lines(f"{pane}-schema")

    def run_query(self, pane, column, lo, hi):
        """Runs a query from a pane; the result area's lines."""
        for field, value in (("col", column), ("min", lo), ("max", hi)):
            self.type(f"{pane}-{field}", value)
        # The answer of the query before must not pass for this one's.
        self.js("arguments[0].textContent = ''", self.el(f"{pane}-out"))
        self.el(f"{pane}-query").click()
        self.wait(lambda d: self.text(f"{pane}-out"))
        return self.lines(f"{pane}-out")

    def owned(self):
        return self.js("return window.__owned === 1")


@pytest.fixture
def page(chromium, desktop, cfg):
    return Page(chromium, desktop).open()


@pytest.fixture
def recorded(monkeypatch):
    """Wraps the upload endpoints so a test sees what reached them."""
    calls = {"api_compress": [], "api_page": [], "answers": []}
    for name in ("api_compress", "api_page"):
        original = getattr(qz7_desktop, name)

        def wrapper(body, headers, name=name, original=original):
            calls[name].append((bytes(body), headers.get("X-Filename"), headers.get("X-QZ7-Key")))
            calls["answers"].append(original(body, headers))
            return calls["answers"][-1]

        monkeypatch.setattr(qz7_desktop, name, wrapper)
    return calls


def compress_line(in_bytes, container: Path, codec, queryable):
    out = container.stat().st_size
    q = ", queryable" if queryable else ""
    ratio = round(in_bytes / out, 2)
    ratio = int(ratio) if ratio == int(ratio) else ratio
    return [f"\u2713 verified lossless \u2014 {in_bytes:,} \u2192 {out:,} B ({ratio}x, codec {codec}{q})\n{container}", OK]


def test_layout_texts_and_tabs(page):
    assert page.d.title == "QZ-7 Desktop"
    assert page.text("mode") == "dev (no auth, loopback only)"
    assert page.text("drop") == "drop a file here (or click) \u2192 auto codec, verified-lossless .qz7"
    label = page.js("return document.getElementById('html').parentElement.textContent.trim()")
    assert label == ("also export a self-contained \u201cquorvane database\u201d .html (the archive + an in-browser "
                     "query engine in one openable file)")
    key = page.el("key")
    assert (key.get_attribute("type"), key.get_attribute("placeholder"), key.get_attribute("size")) == \
        ("password", "dev mode", "14")
    assert not page.el("html").is_selected()
    assert page.js("return document.querySelectorAll('[src], link, iframe, object').length") == 0
    visible = lambda: [p for p in ("compress", "local", "remote") if page.el(p).is_displayed()]  # noqa: E731
    assert visible() == ["compress"]
    page.tab("Query remote")
    assert visible() == ["remote"] and not page.el("remote-q").is_displayed()
    page.tab("Query local")
    assert visible() == ["local"]
    assert page.js("return getComputedStyle(document.body).backgroundColor") == "rgb(13, 17, 23)"


def test_compress_through_the_chooser(page, cfg, recorded, tmp_path):
    src = tmp_path / "chosen table.csv"
    src.write_bytes(table_csv(300))
    clicked = page.js("let n = 0; document.getElementById('file').click = () => { n++; }; "
                      "document.getElementById('drop').click(); return n;")
    assert clicked == 1, "a click on the drop zone opens the chooser"
    page.js("document.getElementById('file').hidden = false;")
    page.el("file").send_keys(str(src))
    lines = page.settled("compress-out", "compressing")
    container = Path(cfg["outdir"]) / "chosen table.csv.qz7"
    assert lines == [compress_line(src.stat().st_size, container, "qcolumnar", True)]
    assert recorded["api_compress"] == [(src.read_bytes(), "chosen table.csv", "")]
    assert recorded["api_page"] == []


def test_drop_with_the_page_export(page, cfg, recorded):
    data = table_csv(40)
    page.el("html").click()
    name = "caf\u00e9 \u2713 data.csv"
    assert page.drop(name, data) is True
    lines = page.settled("compress-out", "building")
    out = Path(cfg["outdir"])
    html = out / (name + ".quorvane.html")
    assert lines == [compress_line(len(data), out / (name + ".qz7"), "qcolumnar", True),
                     [f"\u2713 quorvane database \u2014 {html.stat().st_size:,} B self-contained (archive "
                      f"{recorded['answers'][1][1]['archive_bytes']:,} B + in-browser engine)\n{html}\nopen it in any browser; nothing "
                      "is uploaded", OK]]
    # The same file and headers went to both endpoints; the name travelled as UTF-8.
    sent = (data, name.encode("utf-8").decode("latin-1"), "")
    assert recorded["api_compress"] == [sent] and recorded["api_page"] == [sent]


def test_a_failed_compress_shows_its_error_and_requests_no_page(page, recorded, monkeypatch):
    def refuse(*args, **kw):
        raise SystemExit(2)

    monkeypatch.setattr(qz7, "compress", refuse)
    page.el("html").click()
    page.drop("d.csv", b"a,b\n1,2\n")
    assert page.settled("compress-out", "compressing") == [
        ["verification gate refused this file (no output written)", ERR]]
    assert len(recorded["api_compress"]) == 1 and recorded["api_page"] == []


def test_a_failed_page_export_and_hostile_texts(page, cfg, monkeypatch):
    monkeypatch.setattr(qz7_desktop, "api_page", lambda body, headers: (500, {"error": HOSTILE}))
    page.el("html").click()
    name = HOSTILE + ".txt"
    page.drop(name, b"hello\n" * 20)
    lines = page.settled("compress-out", "building")
    assert lines[1] == ["quorvane-db: " + HOSTILE, ERR]
    assert lines[0][0].endswith("\n" + str(Path(cfg["outdir"]) / (name + ".qz7")))
    assert not page.owned()


def test_the_key_field(page, keyed, recorded):
    page.open()
    assert page.text("mode") == "key"
    page.drop("a.txt", b"x\n")
    assert page.settled("compress-out", "compressing") == [["missing or invalid QZ-7 key", ERR]]
    page.type("key", "s3cret\t")
    assert page.js("return [sessionStorage.getItem('k'), localStorage.getItem('k')]") == ["s3cret", None]
    page.open(clear=False)
    assert page.el("key").get_attribute("value") == "s3cret"
    page.drop("b.txt", b"x\n" * 10)
    assert page.settled("compress-out", "compressing")[0][1] == OK
    assert [c[2] for c in recorded["api_compress"]] == ["s3cret"], "the refused upload never reached it"


def test_a_non_ascii_key_travels_as_utf8(page, keyed, monkeypatch):
    monkeypatch.setitem(keyed, "key", "cl\u00e9\u20ac")
    page.open()
    page.type("key", "cl\u00e9\u20ac\t")
    page.drop("c.txt", b"x\n" * 10)
    assert page.settled("compress-out", "compressing")[0][1] == OK


def test_local_schema_and_query(page, cfg, table):
    schema = QZ7Reader(str(table)).schema
    assert page.open_archive("local", str(table)) == [[json.dumps(schema, separators=(",", ":")), OK]]
    assert page.el("local-q").is_displayed()
    lines = page.run_query("local", "price", "10", "40")
    _, answer = qz7_desktop.api_query(json.dumps({"where": {"price": [10, 40]}, "limit": 200,
                                                  "path": str(table)}).encode())
    s = answer["stats"]
    assert lines == [[f"\u2713 matched {s['matched']}; skipped {s['groups_skipped']}/"
                                        f"{s['total_groups']} row-groups; read {s['bytes_read']:,} of "
                                        f"{s['total_block_bytes']:,} block bytes", OK]]
    cells = page.js("return Array.from(document.querySelectorAll('#local-out tr'))"
                    ".map(tr => Array.from(tr.cells).map(c => c.textContent))")
    assert s["matched"] == 61 and cells == answer["rows"][:50]


def test_an_answer_without_the_rows_stored_verbatim_is_refused_in_red(page, tmp_path):
    data = ("id,price\n" + "".join(f"{i},{i}.5\n" for i in range(30)) + "a ragged line, with, cells\n# a note\n\n")
    table = make_table(tmp_path, "ragged.qz7", data=data.encode(), row_group=10)
    page.open_archive("local", str(table))
    lines = page.run_query("local", "price", "", "")
    assert lines == [["2 records stored verbatim could not be read as rows of the table", ERR]]


def test_query_requests_and_statistics_lines(page, monkeypatch):
    got = []
    replies = iter([
        (200, {"rows": [[None, "a", "<b>b</b>"]] * 120, "stats": {"matched": 120}}),
        (200, {"rows": [], "stats": {"matched": 0, "groups_skipped": 3, "total_groups": 9, "http_bytes_fetched": 12345,
                                     "http_requests": 2, "file_bytes": None}}),
        (400, {"error": HOSTILE}),
    ])
    monkeypatch.setattr(qz7_desktop, "api_query", lambda body: got.append(json.loads(body)) or next(replies))
    page.tab("Query local")
    page.type("local-path", "/some/file.qz7")
    page.js("document.getElementById('local-q').classList.remove('hidden')")
    page.type("local-col", "3")
    page.el("local-query").click()
    page.wait(lambda d: page.text("local-out"))
    assert got[-1] == {"where": {"3": [None, None]}, "limit": 200, "path": "/some/file.qz7"}
    assert page.lines("local-out") == [["\u2713 matched 120; skipped 0/? row-groups", OK]]
    cells = page.js("return Array.from(document.querySelectorAll('#local-out tr')).map(tr => "
                    "Array.from(tr.cells).map(c => c.textContent))")
    assert cells == [["", "a", "<b>b</b>"]] * 50
    page.type("local-min", "-2.5e1")
    page.type("local-max", "7")
    page.el("local-query").click()
    page.wait(lambda d: "fetched" in page.text("local-out"))
    assert got[-1]["where"] == {"3": [-25, 7]}
    assert page.lines("local-out") == [["\u2713 matched 0; skipped 3/9 row-groups; fetched 12,345 B of 0 B over 2 "
                                        "range-GETs", OK]]
    page.el("local-query").click()
    page.wait(lambda d: "onerror" in page.text("local-out"))
    assert page.lines("local-out") == [[HOSTILE, ERR]] and not page.owned()


@pytest.mark.parametrize("field,text", [("min", "2015-12-25"), ("max", "snow"), ("min", "3O"), ("max", "30,5"),
                                        ("max", "Infinity")])
def test_a_bound_that_is_not_a_finite_number_is_sent_as_its_text(page, monkeypatch, field, text):
    """The API takes a bound that is no number as a text, which a column of dates or
    timestamps casts and any other refuses with its reason: the box sends it as it is,
    and never as a number it is not (Infinity would leave as null, an open bound)."""
    got = []
    monkeypatch.setattr(qz7_desktop, "api_query", lambda body: got.append(json.loads(body)) or
                        (400, {"error": "the API's refusal"}))
    page.tab("Query local")
    page.type("local-path", "/some/file.qz7")
    page.js("document.getElementById('local-q').classList.remove('hidden')")
    page.type("local-col", "3")
    page.type("local-min" if field == "max" else "local-max", "")
    page.type("local-" + field, text)
    page.el("local-query").click()
    page.wait(lambda d: page.text("local-out"))
    assert got[-1]["where"] == {"3": [text, None] if field == "min" else [None, text]}
    assert page.lines("local-out") == [["the API's refusal", ERR]]


@pytest.fixture(scope="module")
def moments(tmp_path_factory):
    """(moments.ndjson, its queryable archive in row groups of 16), which no test changes."""
    folder = tmp_path_factory.mktemp("moments")
    src, archive = folder / "moments.ndjson", folder / "moments.qz7"
    src.write_bytes(moments_ndjson())
    qz7.compress("qjson", str(src), str(archive), 0, quiet=True, keep_queryable=True, row_group=16)
    return src, archive


@pytest.mark.parametrize("field,lo,hi", [
    ("t", "2024-01-05", "2024-01-07 12:00:00"),
    ("b", "2024-01-03 06:30:00", "2024-01-04"),
    ("z", "2024-01-02", "2024-01-04T00:00:00Z"),
    ("d", "2024-01-10", "2024-01-11"),
    ("t", "2024-01-10 12:00:00", ""),
])
def test_a_range_of_dates_on_a_timestamp_field_answers_the_rows_duckdb_gives(page, moments, field, lo, hi):
    """Dates and timestamps typed in the box bound an NDJSON field of timestamps (zoned
    or not) or dates as DuckDB's read_json types it: the rows shown are the rows DuckDB
    gives, in the order of the file."""
    src, archive = moments
    page.open_archive("local", str(archive))
    lines = page.run_query("local", field, lo, hi)
    condition = " AND ".join(filter(None, [lo and f"{field} >= '{lo}'", hi and f"{field} <= '{hi}'"]))
    want = duckdb_ids(src, condition)
    assert 0 < len(want) < 50
    assert lines[0][1] == OK and lines[0][0].startswith(f"\u2713 matched {len(want)};"), lines
    shown = page.js("return Array.from(document.querySelectorAll('#local-out tr')).map(tr => tr.cells[0].textContent)")
    assert shown == want


def qz7_sql_count(archive, statement):
    """The rows qz7 sql matches with statement, through its own run."""
    (rows, _), reader = qz7_sql.run_sql(str(archive), statement)
    reader.close()
    return len(rows)


def test_the_query_box_answers_or_refuses_as_the_command_line_does(page, tmp_path):
    data = weather_csv()
    (tmp_path / "weather.csv").write_bytes(data)
    archive = make_table(tmp_path, "weather.qz7", data=data, row_group=16384)
    page.open_archive("local", str(archive))

    # A text column without bounds: no count, a refusal with its reason.
    lines = page.run_query("local", "weather", "", "")
    assert lines == [["column 'weather' holds text: a range without a bound counts only its cells that read as "
                      "numbers; give a min or a max", ERR]]
    assert page.js("return document.querySelectorAll('#local-out table').length") == 0

    # Bounds in the wrong order: the count qz7 sql gives, and why it is what it is.
    lines = page.run_query("local", "temp_max", "36", "30")
    assert qz7_sql_count(archive, "SELECT * WHERE temp_max BETWEEN 36 AND 30") == 0
    assert lines[0][1] == OK and lines[0][0].startswith("\u2713 matched 0;")
    assert lines[0][0].endswith("; min 36 is above max 30, so no value lies between them")

    # A column by its number, as qz7 sql and DuckDB on the original count it.
    want = duckdb.sql(f"SELECT count(*) FROM read_csv('{tmp_path / 'weather.csv'}') "
                      "WHERE temp_max BETWEEN 30 AND 36").fetchall()[0][0]
    assert want > 0 and qz7_sql_count(archive, "SELECT * WHERE c3 BETWEEN 30 AND 36") == want
    lines = page.run_query("local", "c3", "30", "36")
    assert lines[0][1] == OK and lines[0][0].startswith(f"\u2713 matched {want};")
    assert not lines[0][0].endswith("between them")


def test_hostile_cells_and_paths_stay_text(page, tmp_path):
    data = ("id,name\n" + "".join(f"{i},{HOSTILE}\n" for i in range(5))).encode()
    table = make_table(tmp_path, HOSTILE.replace("/", "_") + ".qz7", data=data, row_group=10)
    assert page.open_archive("local", str(table) + "x") == [[str(table) + "x", ERR]]
    page.type("local-path", str(table))
    page.el("local-open").click()
    page.wait(lambda d: page.el("local-q").is_displayed())
    page.run_query("local", "0", "", "")
    cells = page.js("return Array.from(document.querySelectorAll('#local-out td')).map(c => c.textContent)")
    assert cells.count(HOSTILE) == 5 and not page.owned()


def test_remote_schema_and_query(page, tmp_path):
    server = RangeServer()
    try:
        # Without a header row the id column is an integer column: its zone maps prune.
        data = table_csv(1500, header=False)
        server.objects["/t.qz7"] = make_table(tmp_path, data=data, row_group=200).read_bytes()
        url = server.url("/t.qz7")
        lines = page.open_archive("remote", url)
        _, schema = qz7_desktop.api_schema({"url": url})
        assert lines == [[json.dumps(schema["schema"], separators=(",", ":")) + f" \u2014 header fetched: "
                          f"{schema['header_bytes_fetched']} B", OK]]
        lines = page.run_query("remote", "0", "250", "260")
        _, answer = qz7_desktop.api_query(json.dumps({"where": {"0": [250, 260]}, "limit": 200,
                                                      "url": url}).encode())
        s = answer["stats"]
        assert lines == [[
            f"\u2713 matched 11; skipped {s['groups_skipped']}/{s['total_groups']} row-groups; fetched "
            f"{s['http_bytes_fetched']:,} B of {s['file_bytes']:,} B over {s['http_requests']} range-GETs", OK]]
        assert s["groups_skipped"] == 7
    finally:
        server.close()


def test_the_compress_line_shows_the_upload_and_the_compression(page, cfg):
    data = b"".join(b"2024-05-01 10:00:%02d worker-%d done job %d of batch %x\n" % (i % 60, i % 7, i, i * 7919)
                    for i in range(60000))
    page.js("""window.__seen = [];
        new MutationObserver(() => window.__seen.push(document.getElementById('compress-out').innerText))
            .observe(document.getElementById('compress-out'), {subtree: true, childList: true, characterData: true});""")
    assert page.drop("big.log", data) is True
    lines = page.settled("compress-out", "compressing")
    assert lines[0][1] == OK
    total = f"{len(data) / 1e6:.1f} MB"
    seen = page.js("return window.__seen")
    steps = [t for t in seen if t.startswith("compressing + verifying\u2026 ") and t.endswith("%)")]
    assert steps and all(f" of {total} (" in t for t in steps)
    assert any(re.fullmatch(r"compressing \+ verifying\u2026 [\d.]+ [kM]?B of [\d.]+ MB \((\d+)%\)", t) for t in steps)
