"""Pages written by the build, opened in headless Chromium: tables, documents and a bundle;
and the inputs that are no table, which get no page."""
from __future__ import annotations

import csv
import json
import subprocess
import sys

import pytest

import qz7
import qz7_bundle
from test_build import decompress, page_values

SEARCH = """
document.getElementById('q').value = arguments[0];
document.getElementById('go').click();
return [RESULT.matched, RESULT.rows, RESULT.err];
"""


def test_airports_page_finds_every_matching_row(browser, corpus, tmp_path):
    src = corpus / "csv" / "airports.csv"
    info = browser.build(src)
    header, body = src.read_bytes().split(b"\n", 1)
    assert info["cols"] == header.decode().split(",")
    # Every line is a row, its quoted cells shown as their values.
    rows = list(csv.reader(ln for ln in body.decode().split("\n") if ln))
    for term in ("spring", "INTL", "zz-none", "troy", '"bud"', "-87.9", ""):
        want = [r for r in rows if any(term.lower() in cell.lower() for cell in r)]
        matched, kept, err = browser.js(SEARCH, term)
        assert err is None and matched == len(want) and kept == want[:5000]
    name, data = browser.download("dl")
    assert name == "airports.csv.qz7" and len(data) == info["archive_bytes"]
    assert decompress(data, tmp_path) == src.read_bytes()


def test_a_search_finds_codes_and_numbers_in_number_columns(browser, tmp_path):
    # Codes with leading zeros, coordinates and counts: columns the codec types as numbers.
    src = tmp_path / "zips.csv"
    lines = ["zip,lat,lon,pop,city"] + [
        f"{z:05d},{35 + z % 7 / 10:.1f},{-16 - z % 3 / 100:.4f},{z * 37 % 1000},town{z % 9}"
        for z in range(480, 1080, 3)]
    src.write_text("\n".join(lines) + "\n")
    assert browser.build(src)["cols"] == ["zip", "lat", "lon", "pop", "city"]
    assert browser.js("return COLTYPES")[:4] == [2, 2, 2, 1]
    rows = [ln.split(",") for ln in lines[1:]]
    for term in ("00501", "501", "01001", "35.6", "-16.0", "-16.02", "0.0", "TOWN3", "7"):
        want = [r for r in rows if any(term.lower() in cell.lower() for cell in r)]
        matched, kept, err = browser.js(SEARCH, term)
        assert (matched, kept, err) == (len(want), want, None), term
    assert browser.text("count") == f"{len(want)} rows matched · scanned 1/1 blocks, 0 skipped"


def test_an_archive_page_leaves_the_header_row_out_and_shows_values(browser, tmp_path):
    (tmp_path / "t.csv").write_bytes(b'city,n\r\n"Oslo, NO",1\r\n"say ""hi""",2\r\nBergen,3\r\n')
    qz7.compress("qcolumnar", str(tmp_path / "t.csv"), str(tmp_path / "t.qz7"), preset=0, quiet=True,
                 keep_queryable=True, backend=qz7.B_ZSTD, block_backend="zstd", row_group=2)
    assert browser.build(tmp_path / "t.qz7")["cols"] == ["city", "n"]
    matched, kept, err = browser.js(SEARCH, "")
    assert err is None and matched == 3 and kept == [["Oslo, NO", "1"], ['say "hi"', "2"], ["Bergen", "3"]]


@pytest.mark.parametrize("kind", ["csv", "csv_last_field", "ndjson"])
def test_a_page_searches_the_records_kept_verbatim(browser, tmp_path, kind):
    # A CSV record with a line break in a quoted field (in the middle, or in the last
    # field, whose first line has the table's cell count), NDJSON records with keys left
    # out: the codecs keep them verbatim; the page reads and searches them with the rest.
    if kind.startswith("csv"):
        src = tmp_path / "multi.csv"
        brk = "\n" if kind == "csv" else "\r\n"
        rows = [[str(i), f"line1{brk}line2 {i}" if i % 3 == 0 else f"name{i}", "x"] for i in range(30)]
        if kind == "csv_last_field":
            rows = [[i, "x", n] for i, n, _ in rows]
        names = ["id", "name", "n"] if kind == "csv" else ["id", "n", "name"]
        src.write_bytes((",".join(names) + "\r\n").encode() + b"".join(
            ",".join(f'"{c}"' if "\n" in c else c for c in r).encode() + b"\r\n" for r in rows))
    else:
        src = tmp_path / "keys.ndjson"
        rows = [[str(i), f"caf\u00e9 {i}" if i % 4 else ""] for i in range(30)]
        src.write_text("".join(json.dumps({"id": i, "name": n} if n else {"id": i}) + "\n" for i, n in
                               ((int(r[0]), r[1]) for r in rows)))
    assert browser.build(src)["cols"] == (names if kind != "ndjson" else ["id", "name"])
    matched, kept, err = browser.js(SEARCH, "")
    assert err is None and matched == 30 and sorted(kept, key=lambda r: int(r[0])) == rows
    term = "line1" if kind != "ndjson" else "café 5"
    want = [r for r in rows if any(term in c for c in r)]
    matched, kept, err = browser.js(SEARCH, term)
    assert err is None and matched == len(want) > 0 and sorted(kept, key=lambda r: int(r[0])) == want
    assert "not searched" not in browser.js("return document.getElementById('count').textContent")
    assert browser.text("chips").startswith("30 rows")


def test_document_page_with_placeholder_texts_in_its_title(browser, corpus, tmp_path):
    title = "__COLS__ </script> __DATA_B64__"
    info = browser.build(corpus / "docs" / "pdflatex-4-pages.pdf", title=title)
    assert browser.js("return [TITLE, COLS, NAME]") == [title, ["page", "text"], "pdflatex-4-pages.pdf.qz7"]
    assert browser.text("title") == title
    assert browser.js(SEARCH, "")[0] == 4 == len(decompress(browser.download("dl")[1], tmp_path).splitlines())
    assert info["cols"] == ["page", "text"]


def test_bundle_page_searches_across_documents(browser, corpus, tmp_path, monkeypatch):
    monkeypatch.chdir(corpus / "docs")
    names = sorted(p.name for p in (corpus / "docs").iterdir())
    qz7_bundle.create(str(tmp_path / "docs.qz7"), names, quiet=True)
    info = browser.build(tmp_path / "docs.qz7")
    assert info["cols"] == ["file", "page", "text"] and info["name"] == "docs.qz7.qz7"
    matched, kept, err = browser.js(SEARCH, "")
    files = {r[0] for r in kept}
    assert err is None and files == set(names) - {"imagemagick-CCITTFaxDecode.pdf"}
    assert browser.text("subtitle") == "Full-text search across the documents in docs.qz7."


LOG = b"".join(b"[Sun Dec 04 04:%02d:%02d 2005] [%s] workerEnv.init() ok /etc/httpd/conf/workers2.properties\n"
              % (i // 60, i % 60, (b"notice", b"error")[i % 5 == 0]) for i in range(120))
PASSWD = b"".join(b"%s:x:%d:%d:%s:/home/%s:/bin/bash\n" % (n, i, i, g, n) for i, (n, g) in enumerate(
    [(b"root", b"root"), (b"daemon", b"daemon"), (b"bin", b"bin"), (b"sys", b"sys"), (b"sync", b"sync"),
     (b"games", b"games"), (b"man", b"man"), (b"lp", b"lp"), (b"mail", b"mail"), (b"news", b"news"),
     (b"ada", b"Ada Lovelace,,,"), (b"alan", b"Alan Turing,,,")]))
NEEDLE = "needle-7f3a"


def long_first_record_rows():
    """3,000 rows, the first of them with a 100 KB cell: longer than any head read to sniff a file."""
    long = "lorem ipsum " * 4_000 + NEEDLE + " dolor sit amet" * 3_400
    return [["0", "first", long]] + [[str(i), f"name{i}", f"note {i % 13}"] for i in range(1, 3_000)]


@pytest.mark.parametrize("kind", ["log", "passwd", "long_first_record"])
def test_qz7_page_shows_a_table_whatever_its_first_record_or_writes_nothing(browser, modules, tmp_path, kind):
    # A log and /etc/passwd are no table: refused with the reason, no page left. A table
    # whose first record is longer than a sniffed head is read whole: every row is found.
    name = {"log": "app.log", "passwd": "passwd", "long_first_record": "wide.csv"}[kind]
    rows = long_first_record_rows()
    data = {"log": LOG, "passwd": PASSWD,
            "long_first_record": "".join(",".join(r) + "\n" for r in [["id", "name", "note"]] + rows).encode()}[kind]
    work = tmp_path / "w"
    work.mkdir()
    (work / name).write_bytes(data)
    r = subprocess.run([sys.executable, str(modules / "qz7"), "page", name, "p.html"], cwd=work,
                       capture_output=True, text=True, timeout=300)
    if kind != "long_first_record":
        assert (r.returncode, r.stdout) == (3, "")
        assert r.stderr == (f"error: {name} is not a table (no comma, TAB, semicolon or bar parts every record into "
                            "the same number of fields) nor NDJSON (one JSON record a line): the page has no rows to "
                            "search\n")
        assert [p.name for p in work.iterdir()] == [name]
        return
    assert r.returncode == 0, r.stderr
    browser.show(work / "p.html")
    assert browser.js("return COLS") == ["id", "name", "note"]
    assert browser.js(SEARCH, "") == [3_000, rows, None]
    assert browser.js(SEARCH, NEEDLE) == [1, rows[:1], None]
    assert browser.text("chips").startswith("3,000 rows")


def one_column(name, values):
    return f"{name}.csv", ("\n".join([name] + values) + "\n").encode(), [name], [[v] for v in values]


def ndjson_with_a_long_first_record():
    """2,000 records, the first with a 72 KB note: no whole record in a sniffed head."""
    records = [{"id": i, "name": f"name{i}", "note": "lorem ipsum " * 6_000 + NEEDLE if i == 0 else f"note {i % 13}"}
               for i in range(2_000)]
    data = "".join(json.dumps(r) + "\n" for r in records).encode()
    return "events.ndjson", data, ["id", "name", "note"], [[str(v) for v in r.values()] for r in records]


PAGE_SOURCES = {
    "emails": lambda: one_column("email", [f"user{i}@{('mail', 'post', 'inbox')[i % 3]}.example.org"
                                           for i in range(2_000)]),
    "ids": lambda: one_column("id", [str(100_000 + 7 * i) for i in range(2_000)]),
    "ndjson_long_first_record": ndjson_with_a_long_first_record,
}


@pytest.mark.parametrize("kind,terms", [("emails", ["user12", "post.ex", "USER1999@"]),
                                        ("ids", ["100007", "1001", "9"]),
                                        ("ndjson_long_first_record", [NEEDLE, "name17", "note 4"])])
def test_qz7_page_shows_one_named_column_and_ndjson_whatever_its_first_record(browser, modules, tmp_path, kind,
                                                                              terms):
    # A list of addresses or ids under one name is a table of one column; NDJSON whose
    # first record is longer than a sniffed head is records: every row is on the page.
    name, data, cols, rows = PAGE_SOURCES[kind]()
    (tmp_path / name).write_bytes(data)
    r = subprocess.run([sys.executable, str(modules / "qz7"), "page", name, "p.html"], cwd=tmp_path,
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    browser.show(tmp_path / "p.html")
    assert browser.js("return COLS") == cols
    assert browser.text("chips").startswith("2,000 rows")
    order = {tuple(row): i for i, row in enumerate(rows)}
    for term in ["", *terms]:
        want = [row for row in rows if any(term.lower() in cell.lower() for cell in row)]
        matched, kept, err = browser.js(SEARCH, term)
        assert (matched, sorted(kept, key=lambda row: order[tuple(row)]), err) == (len(want), want, None), term
        assert 0 < matched
    assert decompress(browser.download("dl")[1], tmp_path) == data


BOM = b"\xef\xbb\xbf"


def numbered_records(name):
    """3,000 records in order of their ids, as NDJSON, as NDJSON where every 700th record
    holds other keys (kept as the file writes it, beside the table of the others), or as
    a CSV table with a header: (file name, bytes, column names, rows of cell texts)."""
    records = [{"id": i, "name": f"name{i}", "note": f"note {i % 13}"} for i in range(3_000)]
    if name == "other_keys.ndjson":
        for i in range(350, 3_000, 700):
            records[i] = {"id": i, "extra": [1, 2], "name": f"name{i}"}
    cols = list({k: None for r in records for k in r})
    rows = [[json.dumps(r[c], separators=(",", ":")) if isinstance(r.get(c), list) else str(r.get(c, ""))
             for c in cols] for r in records]
    if name.endswith(".ndjson"):
        data = "".join(json.dumps(r) + "\n" for r in records)
    else:
        data = "".join(",".join(row) + "\n" for row in [cols] + rows)
    return data.encode(), cols, rows


@pytest.mark.parametrize("name", ["events.ndjson", "other_keys.ndjson", "events.csv"])
@pytest.mark.parametrize("mark", [BOM, b""], ids=["byte_order_mark", "no_mark"])
def test_qz7_page_lists_and_exports_records_in_the_files_order(browser, modules, tmp_path, name, mark):
    # A byte-order mark before the first record changes nothing of the page, and records
    # kept as the file writes them stand where the file has them: the rows of every
    # answer and of the export are in the file's order.
    data, cols, rows = numbered_records(name)
    (tmp_path / name).write_bytes(mark + data)
    r = subprocess.run([sys.executable, str(modules / "qz7"), "page", name, "p.html"], cwd=tmp_path,
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    browser.show(tmp_path / "p.html")
    assert browser.js("return COLS") == cols
    assert browser.js(SEARCH, "") == [3_000, rows, None]
    some = [row for row in rows if any("50" in cell for cell in row)]
    assert browser.js(SEARCH, "50") == [len(some), some, None]
    browser.js(SEARCH, "")
    exported = browser.download("csv")[1].decode()
    assert list(csv.reader(exported.splitlines())) == [cols] + rows


# Records as exporters write them: CR LF line ends, non-ASCII as \u escapes, quotes and
# backslashes escaped, a field that is sometimes a quoted number.
MOVIES = [{"Title": t, "Year": 1990 + i, "IMDB Rating": 5.0 + i / 10, "MPAA Rating": ("PG-13", "R", "G")[i % 3],
           "Gross": str(1000 * i)} for i, t in enumerate(
    ["Am\u00e9lie", 'The "Rock"', "C:\\films\\a", "Se7en", "Up", "Heat", "Alien \U0001F47D", "Big"] * 5)]


def movie_lines():
    return b"".join(json.dumps(m).encode() + b"\r\n" for m in MOVIES)


def test_ndjson_page_searches_the_records_under_their_field_names(browser, modules, tmp_path):
    (tmp_path / "movies.ndjson").write_bytes(movie_lines())
    r = subprocess.run([sys.executable, str(modules / "qz7"), "page", "movies.ndjson", "m.html"], cwd=tmp_path,
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.endswith(" B self-contained; 5 named cols)\n")
    browser.show(tmp_path / "m.html")
    assert browser.js("return COLS") == list(MOVIES[0])
    assert browser.text("chips").startswith(f"{len(MOVIES)} rows")
    heads = [th.get_attribute("textContent") for th in browser.driver.find_elements("css selector", "#thead th")]
    assert heads == [name + "⇅" for name in MOVIES[0]]
    # every value reads as the document holds it
    want = [[str(v) for v in m.values()] for m in MOVIES]
    assert browser.js(SEARCH, "") == [len(MOVIES), want, None]
    assert browser.js("return COLTYPES")[1] != 0
    for term in ("amélie", '"rock"', "\\films", "👽", "pg-13", "1000", "1993", "5.7"):
        expect = [w for w in want if any(term in cell.lower() for cell in w)]
        matched, kept, err = browser.js(SEARCH, term)
        assert (matched, kept, err) == (len(expect), expect, None), term
    assert decompress(browser.download("dl")[1], tmp_path) == movie_lines()


def test_corpus_ndjson_page_opens_with_the_field_names(browser, corpus, tmp_path):
    import qz7reader

    info = browser.build(corpus / "json" / "earthquakes.ndjson")
    data = page_values(browser.folder / f"page{browser.count}.html")["DATA"]
    (tmp_path / "q.qz7").write_bytes(data)
    reader = qz7reader.QZ7Reader(str(tmp_path / "q.qz7"))
    names = [n.encode("latin-1").decode() for n in reader.column_names()]
    assert qz7.qz7_codec_id(str(tmp_path / "q.qz7")) == qz7.CODEC_ID["qjson"]
    assert info["cols"] == names and "properties.mag" in names and "properties.place" in names
    assert browser.js(SEARCH, "")[0] == reader.scan()[1]["matched"] > 0


def films_without_null_keys():
    """40 film records whose null keys are left out: the first lacks keys later ones hold."""
    for i in range(40):
        film = {"Title": f"Film {i}", "US Gross": i * 104729 % 10**8,
                "US DVD Sales": i * 7919 % 10**7 if i % 8 == 3 else None, "MPAA Rating": ("R", "PG", None)[i % 3],
                "Distributor": (None, "Gramercy", "Strand")[i % 3 and i % 5 % 3], "IMDB Rating": (6.1, None, 7.5)[i % 3]}
        yield {k: v for k, v in film.items() if v is not None}


def nested_optional_key():
    """60 records; one in three holds a key of the nested object that the others lack."""
    for i in range(60):
        yield {"id": i, "o": {"code": i * 3, **({"note": f"x{i}"} if i % 3 == 0 else {})},
               "tail": "bob" if i % 5 == 0 else "al"}


@pytest.mark.parametrize("records,terms", [
    (films_without_null_keys, ["strand", "film 3", "7919", "r"]),
    (nested_optional_key, ["bob", "x30", "x3", "al"]),
], ids=["films", "nested"])
def test_a_page_answers_ndjson_records_of_other_keys(browser, tmp_path, records, terms):
    import duckdb

    src = tmp_path / "records.ndjson"
    src.write_text("".join(json.dumps(r) + "\n" for r in records()))
    rel = duckdb.sql(f"SELECT * FROM read_json('{src}')")
    names = [f"{n}.{child}" if t.id == "struct" else n for n, t in zip(rel.columns, rel.types)
             for child, _ in (t.children if t.id == "struct" else [(None, None)])]
    flat = duckdb.sql("SELECT " + ", ".join(".".join(f'"{p}"' for p in n.split(".")) for n in names) +
                      f" FROM read_json('{src}')").fetchall()
    rows = [["" if v is None else str(v) for v in r] for r in flat]
    # Every record is a row under the union of the keys, in DuckDB's order.
    assert browser.build(src)["cols"] == names and browser.js("return COLS") == names
    assert browser.text("chips").startswith(f"{len(rows)} rows")

    def order(kept):
        return sorted(kept, key=lambda r: int(r[0].split()[-1]))
    matched, kept, err = browser.js(SEARCH, "")
    assert (matched, order(kept), err) == (len(rows), rows, None)
    for term in terms:
        want = [r for r in rows if any(term in c.lower() for c in r)]
        matched, kept, err = browser.js(SEARCH, term)
        assert (matched, order(kept), err) == (len(want), want, None), term
    assert "not searched" not in browser.js("return document.getElementById('count').textContent")


def films_with_nulls():
    """30 film records whose number and text fields are often JSON null; one rating is the
    text "null", which is a value."""
    return "".join(json.dumps({
        "id": i, "Title": f"Film {i}", "US Gross": None if i % 4 == 1 else i * 104729 % 10**8,
        "IMDB Rating": (6.1, None, 7.5)[i % 3], "MPAA Rating": ("R", None, "null", "PG", None)[i % 5],
        "Distributor": "Gramercy" if i % 6 == 0 else None}) + "\n" for i in range(30))


def test_the_page_export_keeps_null_as_null(browser, tmp_path):
    """Show all, Export CSV: DuckDB reads the export with the NULLs and the column types
    its reader gives the file (NDJSON records with nulls, a table with blank cells); a
    null is blank on the page, the text "null" stays text."""
    import duckdb

    for name, body, reader in [
        ("films.ndjson", films_with_nulls(), "read_json"),
        ("films.csv", 'id,title,gross,rating\n1,Up,,6.1\n2,,120,\n3,"",5,7\n4,null,,\n', "read_csv"),
    ]:
        src = tmp_path / name
        src.write_text(body)
        browser.build(src)
        matched, kept, err = browser.js(SEARCH, "")
        assert err is None and matched == len(kept) == body.count("\n") - (reader == "read_csv"), name
        if reader == "read_json":  # the ratings as the page shows them
            assert {row[4] for row in kept} == {"R", "", "null", "PG"}
        _, data = browser.download("csv")
        (tmp_path / "export.csv").write_bytes(data)
        first = duckdb.sql(f"SELECT * FROM {reader}('{src}')").columns[0]
        want = duckdb.sql(f"SELECT * FROM {reader}('{src}') ORDER BY \"{first}\"")
        got = duckdb.sql(f"SELECT * FROM read_csv('{tmp_path / 'export.csv'}') ORDER BY \"{first}\"")
        assert (got.columns, got.types) == (want.columns, want.types), name
        assert got.fetchall() == want.fetchall(), name


def every_tenth(usual, other):
    """200 records {"id": i, "v": ...}: usual(i) in most, other(i) in every tenth."""
    return "".join(json.dumps({"id": i, "v": other(i) if i % 10 == 0 else usual(i)}) + "\n" for i in range(200))


@pytest.mark.parametrize("usual,other", [
    (lambda i: i, lambda i: {"x": i, "y": [i, "a b"]}),
    (lambda i: i, lambda i: f"s{i}"),
    (lambda i: f"caf\u00e9 \"{i}\"\t", lambda i: i + 0.5),
    (lambda i: [i, None], lambda i: f"s{i}"),
], ids=["numbers_and_objects", "numbers_and_texts", "escaped_texts_and_fractions", "arrays_and_texts"])
def test_a_page_answers_a_key_of_values_of_several_kinds_as_one_column(browser, tmp_path, usual, other):
    import duckdb

    src = tmp_path / "kinds.ndjson"
    src.write_text(every_tenth(usual, other))
    # As DuckDB reads the file: one column v, each value the JSON text DuckDB gives it.
    rows = [[str(i), str(v)] for i, v in duckdb.sql(f"SELECT id, v FROM read_json('{src}')").fetchall()]
    assert browser.build(src)["cols"] == ["id", "v"]
    assert browser.js("return COLTYPES") == [1, 0]
    for term in ("", "x", "a b", "170", '"s1', 'é \\"', ".5", "null]"):
        want = [r for r in rows if any(term.lower() in c.lower() for c in r)]
        matched, kept, err = browser.js(SEARCH, term)
        assert (matched, sorted(kept, key=lambda r: int(r[0])), err) == (len(want), want, None), term


@pytest.mark.parametrize("usual,other,reason", [
    # Objects in most records (their fields stored as columns), a number in the others.
    (lambda i: {"x": i}, lambda i: i, "it holds an object in most records and another value in others"),
    # Objects that never hold a key: a column the blocks do not hold.
    (lambda i: {}, lambda i: None, "its object is empty in every record that holds one"),
], ids=["objects_and_numbers", "empty_objects"])
def test_no_page_is_made_of_a_key_whose_objects_the_page_cannot_show(tmp_path, modules, usual, other, reason):
    src = tmp_path / "kinds.ndjson"
    src.write_text(every_tenth(usual, other))
    done = subprocess.run([sys.executable, str(modules / "qz7"), "page", str(src), str(tmp_path / "o.html")],
                          capture_output=True, text=True)
    assert done.returncode != 0 and done.stdout == ""
    assert done.stderr.startswith(f"error: the page cannot show column 'v': {reason};") and done.stderr.count("\n") == 1
    assert not (tmp_path / "o.html").exists()
