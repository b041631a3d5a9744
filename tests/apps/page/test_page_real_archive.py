"""The page the build makes of zipcodes.csv (the queryable codec with the zstd profile, 42k
rows in three row groups): counts, kept rows and filters equal the same query in Python."""
from __future__ import annotations

import pytest

from test_page import SET_CONDS, js_float


@pytest.fixture(scope="module")
def zipcodes(corpus):
    src = corpus / "csv" / "zipcodes.csv"
    header, body = src.read_bytes().split(b"\n", 1)
    rows = [ln.split(",") for ln in body.decode().split("\n") if ln]
    return src, header.decode().split(","), rows


@pytest.mark.parametrize("conds,term", [
    ([], "spring"),
    ([], "00501"),
    ([], "-72.6"),
    ([{"col": 1, "a": "40", "b": "41"}], ""),
    ([{"col": 4, "op": "eq", "a": "ny", "nocase": True}], "ville"),
])
def test_zipcodes_page_answers_like_python(browser, zipcodes, conds, term):
    src, cols, rows = zipcodes
    if browser.js("return typeof NAME === 'string' && NAME") != "zipcodes.csv.qz7":
        assert browser.build(src)["cols"] == cols
    types = browser.js("return COLTYPES")
    assert browser.js("return [ncols, nrg]") == [6, 3]
    matched, scanned, skipped, kept, err = browser.js(SET_CONDS, conds, term)

    def ok(r):
        for cd in conds:
            if types[cd["col"]] == 2:
                v = js_float(r[cd["col"]])
                if v is None or not float(cd["a"]) <= v <= float(cd["b"]):
                    return False
            elif r[cd["col"]].lower() != cd["a"].lower():
                return False
        return not term or any(term in cell.lower() for cell in r)

    want = [r for r in rows if ok(r)]
    assert err is None and (scanned, skipped) == (3, 0)
    assert matched == len(want) and kept == want[:5000]
