"""Document and bundle extraction: the extracted tables, their refusals and clean-up."""
from __future__ import annotations

import os
import subprocess
import sys
import zipfile
import xml.etree.ElementTree as ET
from pathlib import Path

import pypdf
import pytest

import qz7
import qz7_bundle
import qz7_page
from documents import docx, para, pdf

NO_TEXT = (" \u2014 it looks scanned/image-only. OCR is out of scope; the file still compresses byte-for-byte, it "
           "just isn't searchable.")


def table_of(result) -> tuple[bytes, list[str]]:
    """Reads and removes an extracted table."""
    path, cols = result
    data = Path(path).read_bytes()
    os.unlink(path)
    assert Path(path).suffix == ".tsv"
    return data, cols


def test_pdf_pages_become_numbered_rows(tmp_path, private_tmp):
    src = tmp_path / "Report.PDF"
    src.write_bytes(pdf([["Hello world", "second line"], [], ["   "], ["Page (3) \\ back", 'say "hi", x']]))
    result = qz7_page._extract_document(str(src))
    assert Path(result[0]).parent == private_tmp
    assert table_of(result) == (b'page\ttext\n1\tHello world second line\n4\tPage (3) \\ back say "hi", x\n',
                                ["page", "text"])


def test_docx_paragraphs_become_numbered_rows(tmp_path):
    body = "".join([
        para("Intro"), para(), para("Body"), para("Hel", "lo"),
        para("a", inner='<w:r><w:tab/><w:t>b</w:t></w:r><w:r><w:delText>gone</w:delText></w:r>'),
        para("outer ", inner="<w:r><w:pict><w:txbxContent>" + para("inner") + "</w:txbxContent></w:pict></w:r>"),
        para("Total:\n\t42  EUR\r\n"),
        para("\u3000x\u00a0y\u200bz\ufeff \u2029"),
        para('q"uote \\ back,slash'),
    ])
    got = table_of(qz7_page._extract_document(str(docx(tmp_path / "notes.docx", body))))
    assert got == ("paragraph\ttext\n1\tIntro\n2\tBody\n3\tHello\n4\tab\n5\touter inner\n6\tinner\n"
                   "7\tTotal: 42 EUR\n8\tx y\u200bz\ufeff\n9\tq\"uote \\ back,slash\n".encode(), ["paragraph", "text"])


@pytest.mark.parametrize("name,message", [
    ("notes.doc", "unsupported document type: .doc"),
    ("README", "unsupported document type: "),
    ("archive.tar.GZ", "unsupported document type: .gz"),
    (".pdf", "unsupported document type: "),
    ("x.\u0130", "unsupported document type: .i\u0307"),
])
def test_other_kinds_are_refused_before_anything_is_read(tmp_path, name, message):
    with pytest.raises(RuntimeError) as e:
        qz7_page._extract_document(str(tmp_path / "missing" / name))
    assert str(e.value) == message


def test_documents_without_text_are_refused_naming_the_file(tmp_path, corpus):
    (tmp_path / "d").mkdir()
    scan = tmp_path / "d" / "scan.pdf"
    scan.write_bytes((corpus / "docs" / "imagemagick-CCITTFaxDecode.pdf").read_bytes())
    empty = docx(tmp_path / "d" / "empty.docx", para() + para("  \t "))
    for path in (scan, empty):
        with pytest.raises(RuntimeError) as e:
            qz7_page._extract_document(path)
        assert str(e.value) == f"no searchable text in {path.name}" + NO_TEXT


def encrypted_pdf(path):
    import io

    w = pypdf.PdfWriter(clone_from=io.BytesIO(pdf([["secret"]])))
    w.encrypt(user_password="pw", owner_password="owner", algorithm="RC4-128")
    with open(path, "wb") as f:
        w.write(f)


BILLION_LAUGHS = ('<?xml version="1.0"?><!DOCTYPE l [<!ENTITY a "aaaaaaaaaa">'
                  + "".join(f'<!ENTITY {n} "{("&" + p + ";") * 10}">' for p, n in zip("abcdefgh", "bcdefghi"))
                  + "]><l>&i;</l>").encode()
EXTERNAL = b'<?xml version="1.0"?><!DOCTYPE l [<!ENTITY x SYSTEM "file:///etc/hostname">]><l>&x;</l>'


def patch_declared_size(path: Path, size: int):
    """Rewrites the directory's uncompressed size of word/document.xml (a zip bomb's claim)."""
    data = bytearray(path.read_bytes())
    name = b"word/document.xml"
    at = data.rfind(b"PK\x01\x02", 0, data.rfind(name))
    data[at + 24:at + 28] = size.to_bytes(4, "little")
    path.write_bytes(bytes(data))


def damaged(tmp_path: Path, kind: str) -> Path:
    p = tmp_path / {"pdf": "x.pdf", "empty pdf": "e.pdf", "encrypted pdf": "enc.pdf"}.get(kind, "x.docx")
    if kind == "pdf":
        p.write_bytes(b"%PDF-1.4\n1 0 obj <<\ngarbage")
    elif kind == "empty pdf":
        p.write_bytes(b"")
    elif kind == "encrypted pdf":
        encrypted_pdf(p)
    elif kind == "not a zip":
        p.write_bytes(b"PK\x03\x04 but not really")
    elif kind == "no main part":
        with zipfile.ZipFile(p, "w") as z:
            z.writestr("word/other.xml", "<x/>")
    elif kind == "bad xml":
        docx(p, part=b"<w:document><unclosed>")
    elif kind == "billion laughs":
        docx(p, part=BILLION_LAUGHS)
    elif kind == "external entity":
        docx(p, part=EXTERNAL)
    elif kind == "declared too large":
        docx(p, para("small"))
        patch_declared_size(p, (256 << 20) + 1)
    elif kind == "longer than declared":
        docx(p, para("x" * 5000))
        patch_declared_size(p, 100)
    return p


@pytest.mark.parametrize("kind,error,message", [
    ("pdf", pypdf.errors.PdfReadError, None),
    ("empty pdf", pypdf.errors.EmptyFileError, None),
    ("encrypted pdf", pypdf.errors.FileNotDecryptedError, None),
    ("not a zip", zipfile.BadZipFile, "File is not a zip file"),
    ("no main part", KeyError, "\"There is no item named 'word/document.xml' in the archive\""),
    ("bad xml", ET.ParseError, None),
    ("billion laughs", ET.ParseError, None),
    ("external entity", ET.ParseError, None),
    ("declared too large", RuntimeError, "document too large: x.docx"),
    ("longer than declared", zipfile.BadZipFile, None),
])
def test_damaged_documents_fail_with_their_readers_errors(tmp_path, kind, error, message):
    with pytest.raises(error) as e:
        qz7_page._extract_document(str(damaged(tmp_path, kind)))
    assert message is None or str(e.value) == message


@pytest.mark.parametrize("name", ["gone.pdf", "gone.docx"])
def test_missing_documents_fail_with_the_os_error(tmp_path, name):
    with pytest.raises(FileNotFoundError):
        qz7_page._extract_document(str(tmp_path / name))


def test_a_table_that_cannot_be_written_is_removed(tmp_path):
    """Files may not grow beyond 200 bytes: the write fails and the table goes."""
    src = docx(tmp_path / "long.docx", para("word " * 100))
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    code = (f"import resource, signal, tempfile, qz7_page\n"
            f"signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
            f"tempfile.tempdir = {str(scratch)!r}\n"
            f"resource.setrlimit(resource.RLIMIT_FSIZE, (200, resource.RLIM_INFINITY))\n"
            f"try:\n    qz7_page._extract_document({str(src)!r})\n"
            f"except OSError as e:\n    print(e.errno)\n")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert r.stdout.strip() == "27" and list(scratch.iterdir()) == []


@pytest.mark.parametrize("value,cleaned", [
    ("a\tb\r\nc", "a b  c"), ("plain", "plain"), (5, "5"), (None, "None"), ("\udc80\t", "\udc80 "),
    ("\x0b\x0c\u2028", "\x0b\x0c\u2028"),
])
def test_clean(value, cleaned):
    assert qz7_page.clean(value) == cleaned


@pytest.fixture
def bundle_of(tmp_path, monkeypatch):
    """bundle_of(name, {relative path: bytes}): a bundle made by qz7_bundle.create from files in tmp_path."""
    monkeypatch.chdir(tmp_path)

    def make(name, files):
        for rel, data in files.items():
            Path(rel).parent.mkdir(parents=True, exist_ok=True)
            Path(rel).write_bytes(data)
        qz7_bundle.create(name, list(files), quiet=True)
        return str(tmp_path / name)

    return make


def docx_bytes(tmp_path, *paragraphs):
    return docx(tmp_path / "scratch.docx", "".join(paragraphs)).read_bytes()


def test_bundle_documents_become_one_table(bundle_of, tmp_path, corpus, capsys):
    scan = (corpus / "docs" / "imagemagick-CCITTFaxDecode.pdf").read_bytes()
    path = bundle_of("papers.qz7", {
        "x/report.pdf": pdf([["one"], [], ["three"]]),
        "data.csv": b"a,b\n1,2\n",
        "scan.pdf": scan,
        "broken.docx": b"not a zip",
        "y/report.pdf": pdf([["why"]]),
        "docs/t\tab.DOCX": docx_bytes(tmp_path, para("A"), para(), para("B")),
    })
    got = table_of(qz7_page._extract_bundle_documents(path))
    assert got == (b"file\tpage\ttext\nreport.pdf\t1\tone\nreport.pdf\t3\tthree\nreport.pdf\t1\twhy\n"
                   b"t ab.DOCX\t1\tA\nt ab.DOCX\t2\tB\n", ["file", "page", "text"])
    assert capsys.readouterr().out.count("] decompressed -> ") == 6


def test_bundle_without_searchable_documents_is_refused(bundle_of, corpus):
    path = bundle_of("only.qz7", {"scan.pdf": (corpus / "docs" / "imagemagick-CCITTFaxDecode.pdf").read_bytes(),
                                  "data.csv": b"a,b\n1,2\n"})
    with pytest.raises(RuntimeError) as e:
        qz7_page._extract_bundle_documents(path)
    assert str(e.value) == ("only.qz7 has no searchable documents (PDF/Word with a text layer). Use 'decompress' to "
                            "get the original files back.")


def test_an_ordinary_archive_is_no_bundle(tmp_path):
    (tmp_path / "a.log").write_bytes(b"line\n" * 10)
    qz7.compress("log", str(tmp_path / "a.log"), str(tmp_path / "a.qz7"), preset=0, quiet=True)
    with pytest.raises(qz7.QZ7Error, match="is not a QZ-7 bundle"):
        qz7_page._extract_bundle_documents(str(tmp_path / "a.qz7"))


def test_an_interrupt_while_extracting_is_not_swallowed(bundle_of, monkeypatch):
    path = bundle_of("b.qz7", {"a.pdf": pdf([["x"]])})

    def interrupted(*a, **k):
        raise KeyboardInterrupt

    monkeypatch.setattr(pypdf, "PdfReader", interrupted)
    with pytest.raises(KeyboardInterrupt):
        qz7_page._extract_bundle_documents(path)


def rows_by_the_rules(path: Path) -> list[tuple[str, str]]:
    """The rows of a corpus document computed with pypdf, zipfile and ElementTree directly."""
    rows = []
    if path.suffix == ".pdf":
        for n, page in enumerate(pypdf.PdfReader(path).pages, 1):
            text = " ".join((page.extract_text() or "").split())
            if text:
                rows.append((str(n), text))
    else:
        with zipfile.ZipFile(path) as z:
            root = ET.fromstring(z.read("word/document.xml"))
        w = "{http://schemas.openxmlformats.org/wordprocessingml/2006/main}"
        for p in root.iter(w + "p"):
            text = " ".join("".join(t.text for t in p.iter(w + "t") if t.text).split())
            if text:
                rows.append((str(len(rows) + 1), text))
    return rows


@pytest.fixture(scope="module")
def corpus_docs(corpus):
    return {p.name: rows_by_the_rules(p) for p in sorted((corpus / "docs").iterdir())}


def test_corpus_documents_and_their_bundle(corpus, corpus_docs, bundle_of, capsys):
    for name, rows in corpus_docs.items():
        path = corpus / "docs" / name
        if not rows:
            with pytest.raises(RuntimeError, match="^no searchable text in " + name):
                qz7_page._extract_document(str(path))
            continue
        data, cols = table_of(qz7_page._extract_document(str(path)))
        assert data.decode().split("\n")[1:-1] == [f"{n}\t{t}" for n, t in rows], name
    assert sum(1 for rows in corpus_docs.values() if not rows) == 1
    bundle = bundle_of("docs.qz7", {f"docs/{n}": (corpus / "docs" / n).read_bytes() for n in corpus_docs})
    data, cols = table_of(qz7_page._extract_bundle_documents(bundle))
    assert data.decode().split("\n")[1:-1] == [f"{name}\t{n}\t{t}" for name, rows in corpus_docs.items()
                                                for n, t in rows]
