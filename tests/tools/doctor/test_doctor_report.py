"""The savings report page: its exact text, number formats, escaping and writing."""
import html
import os

import pytest

import qz7_doctor

HEAD = (
    '<!DOCTYPE html><html><head><meta charset="utf-8"><title>QZ-7 savings scan</title>\n'
    "<style>body{font:14px/1.5 system-ui,sans-serif;max-width:900px;margin:2rem auto;color:#1b2733}\n"
    "table{border-collapse:collapse;width:100%;font-size:13px}td,th{border:1px solid #d4dde5;padding:.3rem .5rem;"
    "text-align:left}\n"
    ".tot{background:#f2f7fb;border:1px solid #d4dde5;border-radius:8px;padding:1rem;margin:1rem 0}</style></head>"
    "<body>\n"
)


def page(path):
    return path.read_bytes().decode("utf-8")


def test_the_whole_page(tmp_path):
    root = tmp_path / "logs"
    rows = [
        {"file": str(root / "a.log"), "size": 1234567, "sample": 8388608, "out": 1, "ratio": 3.41666,
         "codec": "log", "raw_fallback": False},
        {"file": str(root / "sub" / "b.bin"), "size": 5000, "sample": 5000, "out": 1, "ratio": 0.0,
         "codec": "log", "raw_fallback": True},
        {"file": str(root / "c.log"), "size": 1000, "error": "did not verify (gate refused)"},
    ]
    qz7_doctor._write_html(str(tmp_path / "r.html"), str(root), rows, 12345678, 2e9, 1234.5, 0.023, 8)
    assert page(tmp_path / "r.html") == HEAD + (
        "<h1>QZ-7 savings scan \u2014 logs</h1>\n"
        "<p>Every ratio below was <b>measured</b>: the first 8 MB of each file was compressed\n"
        "through QZ-7's verified pipeline (byte-exact gate). File-level totals are\n"
        "<b>extrapolated</b> from the measured sample ratio. Files where QZ-7 only ties xz are shown, not hidden.</p>\n"
        '<div class="tot"><b>0.012 GB scanned</b> \u2192 projected <b>2.000 GB</b> after QZ-7\n'
        "\u2192 <b>~$1,234/yr</b> storage saved at $0.023/GB-month (<i>rate is an assumption \u2014 your bill may "
        "differ</i>)</div>\n"
        "<table><tr><th>file</th><th>bytes</th><th>codec</th><th>sample ratio</th><th>provenance</th></tr>"
        "<tr><td>a.log</td><td>1,234,567</td><td>log</td><td>3.42x</td><td>measured on first 1234567 bytes</td></tr>"
        "<tr><td>sub/b.bin</td><td>5,000</td><td>log</td><td>0.00x</td><td>ties xz \u2014 no structural win</td></tr>"
        "<tr><td>c.log</td><td>1,000</td><td>-</td><td>-</td><td>did not verify (gate refused)</td></tr>"
        "</table>\n"
        "</body></html>")


@pytest.mark.parametrize("yearly, rate, sample_mb, shown", [
    (1235.5, 1.0, 1, ("~$1,236/yr", "$1.0/GB-month", "the first 1 MB")),
    (0.4, 0.00001, 0, ("~$0/yr", "$1e-05/GB-month", "the first 0 MB")),
    (1234567.5, 2, -1, ("~$1,234,568/yr", "$2/GB-month", "the first -1 MB")),
])
def test_number_formats(tmp_path, yearly, rate, sample_mb, shown):
    qz7_doctor._write_html(str(tmp_path / "r.html"), str(tmp_path), [], 0, 0, yearly, rate, sample_mb)
    text = page(tmp_path / "r.html")
    assert all(s in text for s in shown)
    assert text.count("<tr>") == 1 and text.endswith("</table>\n</body></html>")


def test_every_inserted_value_is_escaped(tmp_path):
    root = tmp_path / "r&d <x>"
    name = "<img src=x onerror=alert(1)>&'\".csv"
    codec = 'co"dec'
    error = "bad <b>thing</b> & 'more'"
    rows = [{"file": str(root / name), "size": 1, "sample": 1, "out": 1, "ratio": 1.0, "codec": codec,
             "raw_fallback": False},
            {"file": str(root / "e.log"), "size": 2, "error": error}]
    qz7_doctor._write_html(str(tmp_path / "r.html"), str(root), rows, 3, 3, 0, "<i>", "<s>")
    text = page(tmp_path / "r.html")
    for value in (name, codec, error, "r&d <x>", "<i>", "<s>"):
        assert html.escape(value) in text
    assert "<img" not in text and "<b>thing" not in text and "<i>/GB" not in text
    assert f"<td>{html.escape(name)}</td>" in text and "&#x27;" in text and "&quot;" in text


def test_root_of_the_file_system_gives_an_empty_name(tmp_path):
    qz7_doctor._write_html(str(tmp_path / "r.html"), "/", [], 0, 0, 0, 0.023, 8)
    assert "<h1>QZ-7 savings scan \u2014 </h1>" in page(tmp_path / "r.html")


def test_the_current_folder_gives_its_own_name(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    qz7_doctor._write_html("r.html", ".", [], 0, 0, 0, 0.023, 8)
    assert f"<h1>QZ-7 savings scan \u2014 {tmp_path.name}</h1>" in page(tmp_path / "r.html")


def test_a_name_that_does_not_decode_stays_valid_utf8(tmp_path):
    name = os.fsdecode(b"caf\xe9.log")
    rows = [{"file": str(tmp_path / name), "size": 1, "error": "QZ7Error"}]
    qz7_doctor._write_html(str(tmp_path / "r.html"), str(tmp_path), rows, 1, 1, 0, 0.023, 8)
    assert "<td>caf\ufffd.log</td>" in page(tmp_path / "r.html")


def test_an_existing_page_is_replaced_and_kept_when_building_fails(tmp_path):
    target = tmp_path / "r.html"
    target.write_text("old")
    qz7_doctor._write_html(str(target), str(tmp_path), [], 0, 0, 0, 0.023, 8)
    new = target.read_text()
    assert new.startswith("<!DOCTYPE html>")
    with pytest.raises(KeyError):
        qz7_doctor._write_html(str(target), str(tmp_path), [{"file": "x", "size": 1}], 0, 0, 0, 0.023, 8)
    assert target.read_text() == new and os.listdir(tmp_path) == ["r.html"]


def test_a_page_that_cannot_be_written_raises(tmp_path):
    with pytest.raises(FileNotFoundError):
        qz7_doctor._write_html(str(tmp_path / "no" / "r.html"), str(tmp_path), [], 0, 0, 0, 0.023, 8)
