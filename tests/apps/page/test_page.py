"""The searchable page in headless Chromium, over archives of the zstd profile."""
from __future__ import annotations

import base64
import re

import pytest

import handmade
import qz7
from damaged_blocks import ZSTD, damaged

T_TEXT, T_INT, T_DEC = handmade.T_TEXT, handmade.T_INT, handmade.T_DEC
NON_NUMERIC = "A number filter has a non-numeric value."
CORRUPT_BLOCK = "corrupt zstd block"

# id (integer, ascending so zone maps prune), name, price (decimal), note (text).
PRICES = ["1", "1.00", "12kg", "n/a", "2.5", " 3", "-1e1", "Infinity"]
NAMES = ["alpha", "ALPHA", "Alpha", "beta", "gamma delta", "caf\u00e9"]
NOTES = ["a,b", 'say "hi"', "cr\ronly", "plain", "<b>bold</b>", ""]
ROWS = [[str(i * 10 - 500), NAMES[i % 6] + str(i % 4), PRICES[i % 8], NOTES[i % 6]] for i in range(230)]
ROWS[5][0] = str(2**63 - 1)      # int64 extremes in the last groups' zone maps stay exact
ROWS[6][0] = str(2**53 + 1)
TYPES = [T_INT, T_TEXT, T_DEC, T_TEXT]
COLS = ["id", "name", "price", "note"]
RG = 50


def utf8_table(rows):
    """The table as the codec sees UTF-8 text: one Latin-1 character per byte."""
    return [[c.encode("utf-8").decode("latin-1") for c in r] for r in rows]


def dec_zone(coltype, cells):
    return handmade.zone_map(coltype, cells) if coltype != T_DEC else bytes(16)


FILTER_ARCHIVE = handmade.archive(utf8_table(ROWS), rg=RG, coltypes=TYPES, zone=dec_zone)


def js_float(text: str) -> float | None:
    """parseFloat: the longest decimal start after leading white space."""
    m = re.match(r"\s*([+-]?(Infinity|(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?))", text)
    return float(m.group(1).replace("Infinity", "inf")) if m else None


def expected(conds, term=""):
    """The rows the page must match, computed from the source rows."""
    out = []
    for row in ROWS:
        ok = True
        for cd in conds:
            a, b, cell = cd.get("a", ""), cd.get("b", ""), row[cd["col"]]
            op = cd.get("op") or ("between" if TYPES[cd["col"]] != T_TEXT else "contains")
            if a == "" and b == "":
                continue
            t = TYPES[cd["col"]]
            if t == T_INT:
                if op != "between" and a == "":
                    continue
                lo = int(a) if a and op in ("between", "eq", "ge") else None
                hi = (int(b) if b else None) if op == "between" else (int(a) if op in ("eq", "le") else None)
                v = int(cell)
                ok &= (lo is None or v >= lo) and (hi is None or v <= hi)
            elif t == T_DEC:
                v, x, y = js_float(cell), js_float(a), js_float(b)
                if v is None:
                    ok = False
                elif op == "between":
                    ok &= (x is None or v >= x) and (y is None or v <= y)
                else:
                    ok &= x is not None and {"eq": v == x, "ge": v >= x, "le": v <= x}[op]
            else:
                c2, a2 = (cell.lower(), a.lower()) if cd.get("nocase") else (cell, a)
                ok &= {"eq": c2 == a2, "starts": c2.startswith(a2), "contains": a2 in c2}[op]
        if ok and term:
            ok = any(term.lower() in cell.lower() for cell in row)
        if ok:
            out.append(row)
    return out


SET_CONDS = """
document.getElementById('conds').innerHTML = '';
for (const c of arguments[0]) {
  addCond();
  const r = document.getElementById('conds').lastElementChild.row;
  r.col.value = String(c.col); r.col.dispatchEvent(new Event('change'));
  if (c.op) { r.op.value = c.op; r.op.dispatchEvent(new Event('change')); }
  r.a.value = c.a || ''; r.b.value = c.b || ''; r.nocase.checked = !!c.nocase;
}
document.getElementById('q').value = arguments[1];
document.getElementById('go').click();
return [RESULT.matched, RESULT.scanned, RESULT.skipped, RESULT.rows, RESULT.err];
"""


@pytest.fixture
def filter_page(browser):
    """The filter archive's page as it opens: built once, loaded afresh for each test, so
    no filter, search or panel a test leaves behind reaches the next."""
    if browser.js("return typeof NAME === 'string' && NAME") != "filters.qz7":
        browser.open(FILTER_ARCHIVE, name="filters.qz7", cols=COLS)
    else:
        browser.driver.refresh()
        browser.wait(lambda d: d.find_element("id", "chips").text != "opening…")
    return browser


def query(page, conds, term=""):
    return page.js(SET_CONDS, conds, term)


CASES = {
    "no condition": ([], ""),
    "integer between, second box only": ([{"col": 0, "b": "-100"}], ""),
    "integer ge beyond 2^62": ([{"col": 0, "op": "ge", "a": str(2**62)}], ""),
    "integer eq exact above 2^53": ([{"col": 0, "op": "eq", "a": str(2**53 + 1)}], ""),
    "integer le, hidden box ignored": ([{"col": 0, "op": "le", "a": "0", "b": "7"}], ""),
    "integer eq with empty first box is dropped": ([{"col": 0, "op": "eq", "b": "5"}], ""),
    "decimal eq 1.0": ([{"col": 2, "op": "eq", "a": "1.0"}], ""),
    "decimal ge counts 12kg as 12": ([{"col": 2, "op": "ge", "a": "12"}], ""),
    "decimal between, open side": ([{"col": 2, "a": "x", "b": "2.5"}], ""),
    "decimal eq with empty first box matches nothing": ([{"col": 2, "op": "eq", "b": "5"}], ""),
    "text eq exact": ([{"col": 1, "op": "eq", "a": "alpha0"}], ""),
    "text eq ignoring case": ([{"col": 1, "op": "eq", "a": "alpha0", "nocase": True}], ""),
    "text starts": ([{"col": 1, "op": "starts", "a": "gamma"}], ""),
    "text contains with only the hidden box": ([{"col": 3, "op": "contains", "b": "zz"}], ""),
    "text eq empty cells": ([{"col": 3, "op": "eq", "b": "zz"}], ""),
    "term in text columns": ([], "ALPHA"),
    "term non-ASCII": ([], "CAF\u00c9"),
    "term only in an integer column": ([], "-490"),
    "term only in a decimal column": ([], "12kg"),
    "conditions and term": ([{"col": 0, "a": "0", "b": "1000"}, {"col": 2, "op": "le", "a": "2"}], "a"),
}


@pytest.mark.parametrize("conds,term", CASES.values(), ids=CASES.keys())
def test_queries_match_the_source_rows(filter_page, conds, term):
    matched, scanned, skipped, rows, err = query(filter_page, conds, term)
    want = expected(conds, term)
    assert err is None
    assert matched == len(want) and rows == want
    assert scanned + skipped == len(ROWS) // RG + 1


def test_integer_ranges_skip_groups_by_zone_map(filter_page):
    matched, scanned, skipped, rows, _ = query(filter_page, [{"col": 0, "a": "0", "b": "90"}])
    # Group 0 holds the int64 outliers, so its zone map overlaps the range too.
    assert (matched, scanned, skipped) == (10, 2, 3)
    assert filter_page.text("count") == "10 rows matched · scanned 2/5 blocks, 3 skipped"


@pytest.mark.parametrize("cond", [{"col": 0, "a": "1.5"}, {"col": 0, "op": "eq", "a": "3", "b": "1.5"},
                                  {"col": 0, "b": "abc"}])
def test_non_integer_bound_refuses_the_query(filter_page, cond):
    query(filter_page, [])
    filter_page.click("next")
    before = filter_page.text("pageinfo"), filter_page.js("return document.getElementById('next').disabled")
    *_, err = query(filter_page, [cond])
    assert err == NON_NUMERIC
    assert filter_page.text("count") == NON_NUMERIC
    assert filter_page.js("return [thead.innerHTML, tbody.innerHTML, empty.hidden]") == ["", "", True]
    assert (filter_page.text("pageinfo"), filter_page.js("return next.disabled")) == before


def test_sorting_paging_and_disclosure(filter_page):
    query(filter_page, [])
    heads = filter_page.driver.find_elements("css selector", "#thead th")
    assert [h.text for h in heads] == ["id⇅", "name⇅", "price⇅", "note⇅"]
    heads[2].click()
    col = filter_page.js("return SHOWN.map(r => r[2])")
    numbers = [js_float(c) if js_float(c) is not None else float("-inf") for c in col]
    assert numbers == sorted(numbers) and col[:29] == ["n/a"] * 29
    assert filter_page.driver.find_elements("css selector", "#thead th")[2].text == "price▲"
    filter_page.driver.find_elements("css selector", "#thead th")[2].click()
    desc = filter_page.js("return SHOWN.map(r => r[2])")
    assert [js_float(c) for c in desc[:28]] == [float("inf")] * 28 and desc[-1] == "n/a"
    assert filter_page.driver.find_elements("css selector", "#thead th")[2].text == "price▼"
    # Paging renders again without a new query.
    assert filter_page.text("pageinfo") == "1–50 of 230" and filter_page.js("return prev.disabled")
    for _ in range(4):
        filter_page.click("next")
    assert filter_page.text("pageinfo") == "201–230 of 230" and filter_page.js("return next.disabled")
    filter_page.click("prev")
    assert filter_page.text("pageinfo") == "151–200 of 230"
    # A new query clears the sort.
    filter_page.click("go")
    assert filter_page.js("return [sortCol, sortDir, page]") == [-1, 1, 0]
    # Row disclosure.
    row = filter_page.driver.find_element("css selector", "#tbody tr.r")
    detail = filter_page.driver.find_element("css selector", "#tbody tr.d")
    assert row.text.startswith("▸") and not detail.is_displayed()
    row.click()
    assert row.text.startswith("▾") and detail.is_displayed()
    assert "id\n-500" in detail.text and "note\na,b" in detail.text
    row.click()
    assert row.text.startswith("▸") and not detail.is_displayed()


def test_search_box_enter_and_show_all(filter_page):
    from selenium.webdriver.common.keys import Keys

    query(filter_page, [{"col": 1, "op": "eq", "a": "beta3"}])
    box = filter_page.driver.find_element("id", "q")
    box.send_keys("  delta ", Keys.ENTER)
    assert filter_page.js("return RESULT.matched") == len(expected([{"col": 1, "op": "eq", "a": "beta3"}], "delta"))
    filter_page.click("ftoggle")
    assert filter_page.text("ftoggle") == "▾ Advanced filters"
    filter_page.click("addc")
    filter_page.click("clear")
    assert box.get_attribute("value") == ""
    assert filter_page.js("return document.getElementById('conds').children.length") == 1
    assert filter_page.js("return RESULT.matched") == len(ROWS)
    assert filter_page.text("ftoggle") == "▾ Advanced filters"
    filter_page.click("ftoggle")
    assert filter_page.text("ftoggle") == "▸ Advanced filters"


def test_condition_rows_offer_operators_by_column_type(filter_page):
    filter_page.click("ftoggle")
    labels = filter_page.js("return [...document.querySelector('#conds .c').options].map(o => o.text)")
    assert labels == ["id (number)", "name (text)", "price (number)", "note (text)"]
    ops = "return [...document.querySelector('#conds .o').options].map(o => o.text)"
    assert filter_page.js(ops) == ["is between", "equals", "≥", "≤"]
    b, nocase = (filter_page.driver.find_element("css selector", s) for s in ("#conds .b", "#conds label"))
    assert b.is_displayed() and not nocase.is_displayed()
    from selenium.webdriver.support.ui import Select

    Select(filter_page.driver.find_element("css selector", "#conds .o")).select_by_visible_text("≥")
    assert not b.is_displayed()
    Select(filter_page.driver.find_element("css selector", "#conds .c")).select_by_index(1)
    assert filter_page.js(ops) == ["contains", "equals", "starts with"]
    assert not b.is_displayed() and nocase.is_displayed()
    filter_page.driver.find_element("css selector", "#conds .x").click()
    assert filter_page.js("return document.getElementById('conds').children.length") == 0
    filter_page.click("ftoggle")


def test_a_group_without_rows_counts_as_scanned(filter_page):
    query(filter_page, [])  # no condition or term left from an earlier test on the page
    result = filter_page.js("""
        const real = call;
        call = (name, args) => name === 'qz7q_rows_in_group' && args[1] === 1 ? 0 : real(name, args);
        try { execute(''); } finally { call = real; }
        return [RESULT.matched, RESULT.scanned, RESULT.skipped];""")
    assert result == [len(ROWS) - RG, 5, 0]


def test_start_up_large_result_export_and_download(browser):
    rows = [[str(i), f"n{i}"] for i in range(7000)]
    data = handmade.archive(rows, rg=2048)
    d = browser.open(data, name="big.csv.qz7", title="Big data", cols=[])
    chips = [c.text for c in d.find_elements("css selector", "#chips .chip")]
    assert chips == ["7,000 rows", "2 columns", f"{round(len(data) / 1024)} KB on disk", "✓ verified lossless"]
    assert browser.text("count") == "7,000 rows matched (showing first 5,000) · scanned 4/4 blocks, 0 skipped"
    assert browser.text("pageinfo") == "1–50 of 5,000"
    assert browser.js("return RESULT.rows.length") == 5000
    assert [h.text for h in d.find_elements("css selector", "#thead th")] == ["col 1⇅", "col 2⇅"]
    assert browser.text("title") == "Big data" and d.title == "QZ-7 Quorvane Database"
    assert browser.text("subtitle").startswith("A single file that is its own searchable database")
    link = d.find_element("id", "sitelink")
    assert (link.text, link.get_attribute("href"), link.get_attribute("target")) == (
        "quorvane.example", "https://quorvane.example/", "_blank")
    assert browser.js("return performance.getEntriesByType('resource').length") == 0
    name, csv = browser.download("csv")
    lines = csv.decode().split("\n")
    assert name == "Big data.csv" and len(lines) == 5001
    assert lines[:2] == ["col 1,col 2", "0,n0"] and lines[-1] == "4999,n4999"
    assert browser.download("dl") == ("big.csv.qz7", data)


def test_csv_quoting_names_and_titles(browser):
    rows = [["a,b", 'say "hi"'], ["cr\ronly", "plain"]]
    browser.open(handmade.archive(rows), title="", subtitle="Mine", cols=["x\ny", ""])
    assert browser.text("title") == "" and browser.text("subtitle") == "Mine"
    name, csv = browser.download("csv")
    assert name == "results.csv"
    assert csv == b'"x\ny",col 2\n"a,b","say ""hi"""\n' + b"cr\ronly,plain"


@pytest.mark.parametrize("data", [
    handmade.archive([["1", "a"]], backend=qz7.B_XZ),
    b"not an archive at all",
], ids=["xz-profile", "garbage"])
def test_not_queryable_shows_only_the_error_chip(browser, data):
    # The build makes no page of such bytes: a page whose archive was swapped for them
    # after it was written (a damaged copy) is opened.
    browser.open(handmade.archive([["1", "a"]]))
    page = browser.folder / f"page{browser.count}.html"
    text = page.read_text(encoding="utf-8")
    at = text.index('const DATA=b64("') + len('const DATA=b64("')
    page.write_text(text[:at] + base64.b64encode(data).decode() + text[text.index('")', at):], encoding="utf-8")
    d = browser.show(page)
    assert browser.text("chips") == "This file is not a queryable QZ-7 archive."
    assert not d.find_element("id", "ui").is_displayed()
    assert not d.find_element("id", "q").is_displayed()


def test_markup_in_labels_titles_and_cells_stays_text(browser, tmp_path):
    label = "</script><script>window.pwned=1</script>"
    cell = '<img src=x onerror="window.pwned=1">'
    src = tmp_path / "a<b>&c.csv"
    src.write_text(f"{label},b\n" + "".join(f"{cell},{x}\n" for x in "xyzw"))
    info = browser.build(src, title="<b>T</b> & </script>", subtitle="<i>s</i>")
    assert info["cols"] == [label, "b"]
    d = browser.driver
    assert browser.js("return [COLS[0], TITLE, NAME, typeof window.pwned]") == [
        label, "<b>T</b> & </script>", "a<b>&c.csv.qz7", "undefined"]
    assert browser.text("title") == "<b>T</b> & </script>" and browser.text("subtitle") == "<i>s</i>"
    assert d.find_element("css selector", "#thead th").text == label + "⇅"
    assert d.find_element("css selector", "#tbody td").text == "▸" + cell
    assert d.find_elements("css selector", "#tbody img") == []


def test_help_window_opens_and_closes(browser):
    d = browser.open(handmade.archive([["1"]]))
    help_ = d.find_element("id", "help")
    assert not help_.is_displayed()
    browser.click("help-open")
    assert help_.is_displayed() and "What is this file?" in help_.text
    browser.click("help-close")
    assert not help_.is_displayed()
    browser.click("help-open")
    d.execute_script("document.getElementById('help').dispatchEvent(new MouseEvent('click', {bubbles: true}))")
    assert not help_.is_displayed()


def test_an_undecodable_block_fails_the_query_and_other_types_read_as_text(browser):
    blocks = iter([b"\x01" + handmade.zstd(b"a\nb"), b"\x01" + b"\x28\xb5\x2f\xfd broken"])
    data = handmade.archive([["a", "1"], ["b", "2"]], coltypes=[T_TEXT, 3],
                            block=lambda raw: next(blocks))
    d = browser.open(data, cols=["x", "y"])
    assert browser.js("return [RESULT.matched, RESULT.rows, RESULT.err]") == [0, [], CORRUPT_BLOCK]
    assert browser.text("count") == CORRUPT_BLOCK and d.find_elements("css selector", "#tbody tr") == []
    browser.click("ftoggle")
    labels = browser.js("return [...document.querySelector('#conds .c').options].map(o => o.text)")
    assert labels == ["x (text)", "y (?)"]
    assert browser.js("return [...document.querySelector('#conds .o').options].map(o => o.value)") == [
        "contains", "eq", "starts"]


@pytest.mark.parametrize("where", ["inside", "checksum"])
def test_a_changed_bit_in_a_block_fails_the_query_instead_of_changing_rows(browser, tmp_path, where):
    src = tmp_path / "t.csv"
    src.write_text("".join(f"{i},name{i % 13},{i * 1.25}\n" for i in range(600)))
    qz7.compress("qcolumnar", str(src), str(tmp_path / "t.qz7"), quiet=True, keep_queryable=True, row_group=200,
                 backend=qz7.B_ZSTD, block_backend="zstd")
    data = (tmp_path / "t.qz7").read_bytes()
    browser.open(data, name="t.qz7")
    assert browser.js("return [RESULT.matched, RESULT.err]") == [600, None]
    for group in (0, 2):
        query(browser, [{"col": 0, "a": str(group * 200), "b": str(group * 200 + 199)}])
        assert browser.js("return [RESULT.matched, RESULT.err]") == [200, None]
    browser.open(damaged(data, ZSTD, where), name="bad.qz7")
    assert browser.js("return [RESULT.matched, RESULT.rows, RESULT.err]") == [0, [], CORRUPT_BLOCK]
    assert browser.text("count") == CORRUPT_BLOCK
    # A query whose zone maps skip the damaged group still answers.
    query(browser, [{"col": 0, "a": "400", "b": "599"}])
    assert browser.js("return [RESULT.matched, RESULT.err]") == [200, None]
