"""The page build: kinds of source, defaults, the embedded archive, the one-pass fill,
refusals and clean-up; and the binding of its entry."""
from __future__ import annotations

import base64
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

import qz7
import qz7_bundle
import qz7_page
import qz7reader
from documents import docx, para, pdf

SLOTS = ["NAME", "TITLE", "SUBTITLE", "COLS", "SITE"]


def page_values(page: Path) -> dict:
    """The literals, the archive and the decoder as the page carries them."""
    text = page.read_text(encoding="utf-8")
    start = text.index("const NAME=")
    decoder = json.JSONDecoder()
    values, pos = {}, start + len("const ")
    for slot in SLOTS:
        assert text.startswith(slot + "=", pos)
        values[slot], pos = decoder.raw_decode(text, pos + len(slot) + 1)
        pos += 2  # ", " or ";\n"
    for slot, marker in (("DATA", 'const DATA=b64("'), ("WASM", 'const wasmBinary=b64("')):
        at = text.index(marker) + len(marker)
        values[slot] = base64.b64decode(text[at:text.index('")', at)], validate=True)
    values["text"] = text
    return values


def decompress(data: bytes, tmp: Path) -> bytes:
    (tmp / "x.qz7").write_bytes(data)
    qz7.decompress(str(tmp / "x.qz7"), str(tmp / "x.out"))
    return (tmp / "x.out").read_bytes()


def table_bytes(rows=40, header=b"id,name,amount", end=b"\n") -> bytes:
    body = b"".join(b"%d,caf\xe9 %d,%d.5\n" % (i, i % 7, i * 3) for i in range(rows))  # Latin-1, not UTF-8
    return (header + end if header else b"") + body


@pytest.fixture
def decoder_files(modules):
    folder = modules / "demo" / "wasm"
    return (folder / "qz7_block.wasm").read_bytes(), (folder / "qz7_block.js").read_text()


@pytest.mark.parametrize("end,cols", [
    (b"\n", ["id", "name", "amount"]),
    (b"\r\n", ["id", "name", "amount"]),
])
def test_a_table_with_a_header_row(tmp_path, capsys, decoder_files, end, cols):
    src = tmp_path / "sales_2024.csv"
    src.write_bytes(table_bytes(end=end))
    out = tmp_path / "page.html"
    info = qz7_page.build(str(src), str(out))
    assert list(info) == ["archive_bytes", "html_bytes", "name", "cols"]
    assert info["name"] == "sales_2024.csv.qz7" and info["cols"] == cols
    v = page_values(out)
    assert info["archive_bytes"] == len(v["DATA"]) and info["html_bytes"] == out.stat().st_size
    assert [v[s] for s in SLOTS] == ["sales_2024.csv.qz7", "sales 2024", "", info["cols"], qz7_page.SITE]
    assert qz7.auto_select(str(src), optimize="query")[0] == "qcolumnar"
    # The archive holds the table itself and records its header row.
    assert decompress(v["DATA"], tmp_path) == src.read_bytes()   # byte for byte, the é too
    wasm, loader = decoder_files
    assert v["WASM"] == wasm and v["text"].count(loader) == 1
    assert capsys.readouterr().out.count("decompressed") == 1      # the build itself prints nothing


def test_a_table_without_a_header_row_is_embedded_whole(tmp_path):
    src = tmp_path / "numbers.csv"
    src.write_bytes(table_bytes(header=None))
    info = qz7_page.build(src, tmp_path / "page.html")
    assert info["cols"] == [] and info["name"] == "numbers.csv.qz7"
    assert decompress(page_values(tmp_path / "page.html")["DATA"], tmp_path) == src.read_bytes()


@pytest.mark.parametrize("header,cols", [
    (b'"id","full name","amount"', ["id", "full name", "amount"]),   # quoted names, by their values
    (b"\xef\xbb\xbfid,name,amount", ["id", "name", "amount"]),     # a byte-order mark is no part of a name
    (b",name,amount", ["", "name", "amount"]),                      # a pandas index column
    (b"id,name,", ["id", "name", ""]),                              # a trailing empty name
    (b'"i\nd",name,amount', ["i\nd", "name", "amount"]),              # names holding line breaks
    (b'id,"full\r\nname",amount', ["id", "full\r\nname", "amount"]),
], ids=["quoted", "byte_order_mark", "index_column", "trailing_empty_name", "first_name_spanning_lines",
        "middle_name_spanning_lines"])
def test_a_table_page_is_headed_by_the_names_its_archive_records(tmp_path, header, cols):
    src = tmp_path / "t.csv"
    src.write_bytes(table_bytes(header=header))
    info = qz7_page.build(src, tmp_path / "page.html")
    v = page_values(tmp_path / "page.html")
    assert info["cols"] == v["COLS"] == cols
    (tmp_path / "embedded.qz7").write_bytes(v["DATA"])
    reader = qz7reader.QZ7Reader(str(tmp_path / "embedded.qz7"))
    assert reader._meta["header"] is True and reader.schema["rows"] == 40
    assert decompress(v["DATA"], tmp_path) == src.read_bytes()


def test_an_existing_archive_is_embedded_unread(tmp_path):
    (tmp_path / "app.csv").write_bytes(b"GET,/index.html,200\n" * 50)
    qz7.compress("qcolumnar", str(tmp_path / "app.csv"), str(tmp_path / "logs-app.qz7"), preset=0, quiet=True,
                 keep_queryable=True, backend=qz7.B_ZSTD, block_backend="zstd", header=False)
    info = qz7_page.build(str(tmp_path / "logs-app.qz7"), str(tmp_path / "p.html"))
    v = page_values(tmp_path / "p.html")
    assert v["DATA"] == (tmp_path / "logs-app.qz7").read_bytes()
    assert (info["name"], info["cols"], v["TITLE"], v["SUBTITLE"]) == ("logs-app.qz7", [], "logs app", "")


@pytest.mark.parametrize("header,cols", [(None, ["city", "n"]), (False, [])])
def test_an_existing_archive_with_a_header_row_names_its_columns(tmp_path, header, cols):
    (tmp_path / "t.csv").write_bytes(b'city,n\r\n"Oslo, NO",1\r\nBergen,2\r\n')
    qz7.compress("qcolumnar", str(tmp_path / "t.csv"), str(tmp_path / "t.qz7"), preset=0, quiet=True,
                 keep_queryable=True, backend=qz7.B_ZSTD, block_backend="zstd", header=header)
    info = qz7_page.build(str(tmp_path / "t.qz7"), str(tmp_path / "p.html"))
    v = page_values(tmp_path / "p.html")
    assert v["DATA"] == (tmp_path / "t.qz7").read_bytes() and info["cols"] == v["COLS"] == cols


def make_bundle(tmp_path, monkeypatch, name, files):
    monkeypatch.chdir(tmp_path)
    for rel, data in files.items():
        Path(rel).write_bytes(data)
    qz7_bundle.create(name, list(files), quiet=True)
    return tmp_path / name


@pytest.mark.parametrize("src_name,kind,title,subtitle", [
    ("My_Report-2024.pdf", "pdf", "My Report 2024",
     "Full-text search of My_Report-2024.pdf \u2014 every page, in one offline file."),
    ("_-.PDF", "pdf", "Document", "Full-text search of _-.PDF \u2014 every page, in one offline file."),
    ("notes.docx", "docx", "notes", "Full-text search of notes.docx \u2014 every page, in one offline file."),
    ("papers.qz7", "bundle", "papers", "Full-text search across the documents in papers.qz7."),
    ("__.qz7", "bundle", "Documents", "Full-text search across the documents in __.qz7."),
    ("_-_.csv", "table", "Quorvane Database", ""),
    (" x .csv", "table", "x", ""),
])
def test_default_titles_and_names(tmp_path, monkeypatch, capsys, src_name, kind, title, subtitle):
    src = tmp_path / src_name
    if kind == "pdf":
        src.write_bytes(pdf([["first page"], ["second page"]]))
    elif kind == "docx":
        docx(src, para("Intro") + para("Body"))
    elif kind == "bundle":
        src = make_bundle(tmp_path, monkeypatch, src_name, {"a.pdf": pdf([["alpha"]]), "b.txt": b"plain\n"})
    else:
        src.write_bytes(table_bytes())
    info = qz7_page.build(str(src), str(tmp_path / "p.html"))
    v = page_values(tmp_path / "p.html")
    assert (v["TITLE"], v["SUBTITLE"], info["name"]) == (title, subtitle, src_name + ".qz7")
    if kind != "table":
        expect = {"pdf": b"page\ttext\n1\tfirst page\n2\tsecond page\n",
                  "docx": b"paragraph\ttext\n1\tIntro\n2\tBody\n", "bundle": b"file\tpage\ttext\na.pdf\t1\talpha\n"}
        header, rows = expect[kind].split(b"\n", 1)
        assert info["cols"] == header.decode().split("\t")
        assert decompress(v["DATA"], tmp_path) == rows
        assert qz7.qz7_codec_id(str(tmp_path / "x.qz7")) == qz7.CODEC_ID["qcolumnar"]


def test_given_empty_texts_stay_empty(tmp_path):
    src = tmp_path / "doc.pdf"
    src.write_bytes(pdf([["text"]]))
    qz7_page.build(str(src), str(tmp_path / "p.html"), "", "")
    v = page_values(tmp_path / "p.html")
    assert (v["TITLE"], v["SUBTITLE"]) == ("", "")


def test_placeholders_in_values_are_never_replaced(tmp_path):
    title = "__COLS__ __DATA_B64__ /*__GLUE__*/ __NAME__ </script><b>"
    src = tmp_path / "__SITE__.csv"
    src.write_bytes(table_bytes(header=b"__TITLE__,__WASM_B64__,</script>"))
    info = qz7_page.build(str(src), str(tmp_path / "p.html"), title, "__SUBTITLE__")
    v = page_values(tmp_path / "p.html")
    assert [v[s] for s in SLOTS] == ["__SITE__.csv.qz7", title, "__SUBTITLE__", info["cols"], qz7_page.SITE]
    assert info["cols"] == ["__TITLE__", "__WASM_B64__", "</script>"]
    assert v["text"].lower().count("</script") == qz7_page.TEMPLATE.lower().count("</script")
    assert v["text"].count("const DATA=") == 1


@pytest.mark.parametrize("data,delimiter,cols", [
    (b"a;b\n1;2\n3;4\n", ";", ["a", "b"]),
    # A first record far longer than any head read to sniff a file.
    (b"k\tv\r\n1\t" + b"x" * 70_000 + b"\r\n2\ty\r\n", "\t", ["k", "v"]),
    # Quoted fields holding delimiters of other kinds and line breaks count as one field.
    (b'id|note\n1|"a,b;c\nd,e;f\ng,h;i"\n2|"j,k;l\nm,n;o"\n3|p\n', "|", ["id", "note"]),
], ids=["semicolons", "long_first_record", "quoted_line_breaks"])
def test_a_table_goes_to_the_table_codec_with_the_delimiter_of_its_records(tmp_path, monkeypatch, data, delimiter,
                                                                          cols):
    compressed, real = [], qz7.compress
    monkeypatch.setattr(qz7, "compress", lambda *a, **k: (compressed.append((a[0], k["delimiter"])), real(*a, **k)))
    src = tmp_path / "t.txt"
    src.write_bytes(data)
    assert qz7_page.build(str(src), str(tmp_path / "p.html"))["cols"] == cols
    assert compressed == [("qcolumnar", delimiter)]
    assert decompress(page_values(tmp_path / "p.html")["DATA"], tmp_path) == data


@pytest.mark.parametrize("name,data", [
    ("app.log", b"".join(b"12:00:%02d GET /index.html 200 %d bytes\n" % (i, i * 7) for i in range(40))),
    ("notes.txt", b"Dear reader.\n\nThis is a letter, not a table.\nIt ends here.\n"),
    ("blob.bin", bytes(range(256)) * 8),
    ("empty.csv", b"\n \n\n"),
    # Lines no delimiter parts are one column only under a name.
    ("ids.txt", b"".join(b"%d\n" % (1000 + i) for i in range(40))),
    ("events.txt", b"".join(b"2024-05-%02d started worker %d\n" % (i % 28 + 1, i) for i in range(40))),
    ("word.txt", b"email\n"),
    # Records that are not all rows of one table: a line JSON cannot read, lines of
    # another number of fields.
    ("cut.ndjson", b"".join(b'{"id": %d, "n": %d}\n' % (i, i % 7) for i in range(50)) + b'{"id": 99, "n": 2\n'),
    ("ragged.csv", b"id,name\n" + b"".join(b"%d,n%d\n" % (i, i) for i in range(20)) + b"a, ragged, line\n# a note\n\n"),
    # An archive named with another suffix is a source file, not an archive to embed.
    ("data.QZ7", None),
], ids=["log", "letter", "binary", "blank_lines", "unnamed_column", "dated_lines", "a_name_alone", "cut_record",
        "ragged_rows", "archive_of_another_suffix"])
def test_an_input_that_is_no_table_writes_no_page(tmp_path, monkeypatch, name, data):
    if data is None:
        (tmp_path / "a.log").write_bytes(b"some text line\n" * 30)
        qz7.compress("log", str(tmp_path / "a.log"), str(tmp_path / name), preset=0, quiet=True)
    else:
        (tmp_path / name).write_bytes(data)
    compressed = []
    monkeypatch.setattr(qz7, "compress", lambda *a, **k: compressed.append(a))
    out = tmp_path / "out" / "p.html"
    out.parent.mkdir()
    with pytest.raises(RuntimeError) as e:
        qz7_page.build(str(tmp_path / name), str(out))
    assert str(e.value) == (f"{name} is not a table (no comma, TAB, semicolon or bar parts every record into the same "
                            "number of fields) nor NDJSON (one JSON record a line): the page has no rows to search")
    assert compressed == [] and list(out.parent.iterdir()) == []


def test_vcf_records_write_no_page(corpus, tmp_path):
    out = tmp_path / "p.html"
    with pytest.raises(RuntimeError) as e:
        qz7_page.build(str(corpus / "vcf" / "1KG_phase3_subset_chr22.vcf"), str(out))
    assert str(e.value) == ("1KG_phase3_subset_chr22.vcf holds VCF records, not a table of delimited fields nor "
                            "NDJSON (one JSON record a line): the page does not show them")
    assert not out.exists()


def sources(tmp_path, monkeypatch):
    table = tmp_path / "t.csv"
    table.write_bytes(table_bytes())
    doc = tmp_path / "d.pdf"
    doc.write_bytes(pdf([["text"]]))
    bundle = make_bundle(tmp_path, monkeypatch, "b.qz7", {"a.pdf": pdf([["alpha"]])})
    return {"table": table, "document": doc, "bundle": bundle}


@pytest.mark.parametrize("kind", ["table", "document", "bundle"])
def test_a_refusal_of_the_gate_ends_the_build_and_leaves_nothing(tmp_path, monkeypatch, kind):
    src = sources(tmp_path, monkeypatch)[kind]

    def refuse(domain, input_path, output_path, **kw):
        Path(output_path).write_bytes(b"half")
        raise SystemExit(2)

    monkeypatch.setattr(qz7, "compress", refuse)
    out = tmp_path / "out" / "p.html"
    out.parent.mkdir()
    with pytest.raises(SystemExit) as e:
        qz7_page.build(str(src), str(out))
    assert e.value.code == 2 and list(out.parent.iterdir()) == []


def fake_decoder(folder: Path, loader: bytes | None, wasm: bytes | None = b"\0asm"):
    (folder / "demo" / "wasm").mkdir(parents=True)
    if loader is not None:
        (folder / "demo" / "wasm" / "qz7_block.js").write_bytes(loader)
    if wasm is not None:
        (folder / "demo" / "wasm" / "qz7_block.wasm").write_bytes(wasm)


@pytest.mark.parametrize("loader,wasm,error", [
    (None, b"\0asm", FileNotFoundError),
    (b"var QZ7Module;", None, FileNotFoundError),
    (b"var s = '</SCRIPT>';", b"\0asm", RuntimeError),
    (b"var s = '\xff';", b"\0asm", UnicodeDecodeError),
])
def test_a_missing_or_unusable_decoder_writes_no_page(tmp_path, monkeypatch, loader, wasm, error):
    fake_decoder(tmp_path / "here", loader, wasm)
    monkeypatch.setattr(qz7_page, "HERE", str(tmp_path / "here"))
    src = tmp_path / "t.csv"
    src.write_bytes(table_bytes())
    out = tmp_path / "out" / "p.html"
    out.parent.mkdir()
    out.write_bytes(b"the old page")
    with pytest.raises(error):
        qz7_page.build(str(src), str(out))
    assert list(out.parent.iterdir()) == [out] and out.read_bytes() == b"the old page"


def test_the_loader_is_inserted_with_lf_line_ends(tmp_path, monkeypatch):
    fake_decoder(tmp_path / "here", b"var a = 1;\r\nvar b = 2;\rvar c = 3;\n", b"\0asm\1")
    monkeypatch.setattr(qz7_page, "HERE", str(tmp_path / "here"))
    src = tmp_path / "t.csv"
    src.write_bytes(table_bytes())
    qz7_page.build(str(src), str(tmp_path / "p.html"))
    v = page_values(tmp_path / "p.html")
    assert "var QZ7Module;\nvar a = 1;\nvar b = 2;\nvar c = 3;\n" in v["text"] and v["WASM"] == b"\0asm\1"


def test_refusals_of_paths(tmp_path):
    src = tmp_path / "t.csv"
    src.write_bytes(table_bytes())
    with pytest.raises(RuntimeError, match="^refusing to write the page over its own input"):
        qz7_page.build(str(src), str(tmp_path / "." / "t.csv"))
    assert src.read_bytes() == table_bytes()
    for missing in ("gone.csv", "gone.qz7", "gone.pdf"):
        with pytest.raises(FileNotFoundError):
            qz7_page.build(str(tmp_path / missing), str(tmp_path / "p.html"))
    with pytest.raises(IsADirectoryError):
        qz7_page.build(str(src), str(tmp_path))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["_tmp", "t.csv"]


# The entry's binding: positions and keywords, defaults, values passed on as they are.

def test_positions_keywords_and_none_bind_alike(tmp_path):
    src = tmp_path / "t.csv"
    src.write_bytes(table_bytes())
    pages = {}
    for label, args, kw in [
        ("omitted", (str(src), str(tmp_path / "a.html")), {}),
        ("none", (str(src), str(tmp_path / "b.html"), None, None), {}),
        ("keywords", (), {"subtitle": None, "out_html": str(tmp_path / "c.html"), "src": str(src)}),
        ("third is title", (str(src), str(tmp_path / "d.html"), "T"), {}),
        ("subtitle by name", (), {"src": str(src), "out_html": str(tmp_path / "e.html"), "subtitle": "S"}),
        ("empty title", (str(src), str(tmp_path / "f.html")), {"title": ""}),
    ]:
        qz7_page.build(*args, **kw)
        pages[label] = page_values(Path(args[1] if args else kw["out_html"]))
    assert pages["omitted"]["text"] == pages["none"]["text"] == pages["keywords"]["text"]
    assert [(p["TITLE"], p["SUBTITLE"]) for p in pages.values()] == [
        ("t", ""), ("t", ""), ("t", ""), ("T", ""), ("t", "S"), ("", "")]


class SpyPath:
    """An os.PathLike that records being asked for its path."""

    def __init__(self, path):
        self.path, self.asked = str(path), 0

    def __fspath__(self):
        self.asked += 1
        return self.path


def test_path_objects_reach_the_page_build_as_they_are(tmp_path):
    src = tmp_path / "t.csv"
    src.write_bytes(table_bytes())
    spy_src, spy_out = SpyPath(src), SpyPath(tmp_path / "spy.html")
    info = qz7_page.build(spy_src, spy_out, title="T")
    assert spy_src.asked and spy_out.asked and info["name"] == "t.csv.qz7"
    assert qz7_page.build(src, tmp_path / "path.html", title="T") == info
    assert (tmp_path / "path.html").read_bytes() == (tmp_path / "spy.html").read_bytes()
    with pytest.raises(TypeError, match="^expected str, bytes or os.PathLike object, not int$"):
        qz7_page.build(5, tmp_path / "x.html")


def test_calls_that_cannot_be_bound_fail_before_any_work(tmp_path, modules):
    """In a fresh interpreter: a TypeError naming build, nothing written, qz7 not even loaded."""
    calls = ["()", "('in.csv',)", "('in.csv', 'o.html', 't', 's', 'extra')", "(out_html='o.html')",
             "('in.csv', 'o.html', titel='x')", "('in.csv', 'o.html', 't', title='x')",
             "('in.csv', 'o.html', out_html='x')"]
    (tmp_path / "in.csv").write_bytes(table_bytes())
    code = ("import sys, qz7_page\n"
            f"for call in {calls!r}:\n"
            "    try:\n        eval('qz7_page.build' + call)\n"
            "    except TypeError as e:\n        print(str(e).split('\\n')[0], '|', str(e).split('\\n')[-1])\n"
            "print('qz7' in sys.modules)\n")
    r = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True,
                       env=dict(os.environ))
    lines = r.stdout.splitlines()
    assert len(lines) == len(calls) + 1 and lines[-1] == "False", r.stderr
    assert all(ln.startswith("build(): incompatible function arguments.") for ln in lines[:-1])
    assert "titel='x'" in lines[4]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["_tmp", "in.csv"]


def test_errors_of_the_page_build_pass_unchanged(tmp_path, corpus):
    scan = tmp_path / "scan.pdf"
    scan.write_bytes((corpus / "docs" / "imagemagick-CCITTFaxDecode.pdf").read_bytes())
    with pytest.raises(RuntimeError) as built:
        qz7_page.build(str(scan), str(tmp_path / "p.html"))
    with pytest.raises(RuntimeError) as extracted:
        qz7_page._extract_document(str(scan))
    assert str(built.value) == str(extracted.value) and not (tmp_path / "p.html").exists()


@pytest.mark.parametrize("name,data,unread", [
    # A header row ended by a CR alone: the archive cuts lines at line feeds only, so that
    # line holds the first record too, and is no row of the table.
    ("sales_2024.csv", table_bytes(end=b"\r"), 1),
    # Lines of another number of fields than the table's, past the records a table is told
    # by: the page could not search them.
    ("late.csv", b"id,name\n" + b"".join(b"%d,n%d\n" % (i, i) for i in range(400)) + b"a, ragged, line\n# a note\n\n",
     2),
    # ... and a line JSON cannot read there.
    ("late.ndjson", b"".join(b'{"id": %d, "n": %d}\n' % (i, i % 7) for i in range(400)) + b'{"id": 99, "n": 2\n', 1),
], ids=["lone_cr", "table", "ndjson"])
def test_a_record_that_is_no_row_writes_no_page(tmp_path, modules, name, data, unread):
    src = tmp_path / name
    src.write_bytes(data)
    message = f"{unread} record{'s' if unread > 1 else ''} stored verbatim could not be read as rows of the table"
    with pytest.raises(ValueError, match=f"^{message}$"):
        qz7_page.build(str(src), str(tmp_path / "p.html"))
    done = subprocess.run([sys.executable, str(modules / "qz7"), "page", str(src), str(tmp_path / "p.html")],
                          capture_output=True, text=True)
    assert done.returncode != 0 and done.stderr == f"error: {message}\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["_tmp", name]
