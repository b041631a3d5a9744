"""The upload endpoints: names, the output folder, the verification gate, temporary files
and the page export."""
from __future__ import annotations

import importlib
import json
import os
import subprocess
import sys
import threading
import time
import types
from pathlib import Path

import pytest

import qz7
import qz7_desktop
import qz7reader
from desktop_tables import table_csv

REFUSED = {"error": "verification gate refused this file (no output written)"}
TOO_LARGE = {"error": "file too large for the desktop uploader"}


def upload(desktop, data, name=None, path="/api/compress"):
    headers = [] if name is None else [("X-Filename", name)]
    return desktop.post(path, data, headers=headers)


@pytest.fixture
def out(cfg):
    return Path(cfg["outdir"])


@pytest.fixture
def stand_in_compress(monkeypatch):
    """qz7.compress replaced by a stand-in: it records its call and runs `act`."""
    state = {"calls": [], "act": None}

    def compress(domain, input_path, output_path, **kw):
        state["calls"].append((domain, input_path, output_path, kw))
        state["act"](input_path, output_path)

    monkeypatch.setattr(qz7, "compress", compress)
    return state


@pytest.fixture
def builder(monkeypatch):
    """A stand-in page builder module: it records what it was given (and the copy's bytes
    at that moment) and runs `act`."""
    state = {"calls": [], "act": None}

    def build(src, out_html, title=None, subtitle=None):
        state["calls"].append((src, out_html, title, subtitle, Path(src).read_bytes()))
        if state["act"]:
            return state["act"](src, out_html)
        Path(out_html).write_text("<html></html>")
        return {"html_bytes": 13, "archive_bytes": 7, "name": Path(src).name + ".qz7", "cols": []}

    monkeypatch.setitem(sys.modules, "qz7_page", types.SimpleNamespace(build=build))
    return state


NAMES = {
    "no header": (None, "input.bin.qz7", "input.bin.quorvane.html", "input.bin"),
    "folders dropped": ("exports/2024/q1.csv", "q1.csv.qz7", "q1.csv.quorvane.html", "q1.csv"),
    "empty last part": ("exports/", "input.bin.qz7", "input.bin.quorvane.html", "input.bin"),
    "a container": ("data.qz7", "data.qz7.qz7", "data.quorvane.html", "data.qz7"),
    "ending case kept": ("data.QZ7", "data.QZ7.qz7", "data.QZ7.quorvane.html", "data.QZ7"),
    "a document": ("report.pdf", "report.pdf.qz7", "report.pdf.quorvane.html", "report.pdf"),
    "climbing out": ("../../../etc/passwd", "passwd.qz7", "passwd.quorvane.html", "passwd"),
    "UTF-8 bytes": ("caf\u00e9 \u2713.csv".encode("utf-8"), "caf\u00e9 \u2713.csv.qz7",
                    "caf\u00e9 \u2713.csv.quorvane.html", "caf\u00e9 \u2713.csv"),
    "Latin-1 bytes": ("caf\u00e9.csv".encode("latin-1"), "caf\u00e9.csv.qz7", "caf\u00e9.csv.quorvane.html",
                      "caf\u00e9.csv"),
    "markup": ("<img src=x onerror=alert(1)>.csv", "<img src=x onerror=alert(1)>.csv.qz7",
               "<img src=x onerror=alert(1)>.csv.quorvane.html", "<img src=x onerror=alert(1)>.csv"),
}


@pytest.mark.parametrize("header,container,page,copy", NAMES.values(), ids=NAMES.keys())
def test_upload_names(desktop, out, builder, header, container, page, copy):
    data = table_csv(20)
    r = upload(desktop, data, header)
    assert r.status == 200 and r.json["output"] == str(out / container)
    assert sorted(p.name for p in out.iterdir()) == [container]
    r = upload(desktop, data, header, "/api/page")
    assert r.json == {"output": str(out / page), "html_bytes": 13, "archive_bytes": 7, "name": copy + ".qz7"}
    src, out_html, title, subtitle, seen = builder["calls"][-1]
    # The page is built in a folder of its own inside the output folder, then moved.
    assert (Path(src).name, title, subtitle, seen) == (copy, None, None, data)
    assert (Path(out_html).name, Path(out_html).parent.parent) == (page, out)


def test_a_table_is_compressed_queryable_as_the_core_compresses_it(desktop, out, tmp_path):
    # 40 rows: small enough that a plain xz copy would be smaller than the queryable layout.
    data = table_csv(40)
    r = upload(desktop, data, "t.csv")
    container = out / "t.csv.qz7"
    assert r.json == {"output": str(container), "codec": "qcolumnar", "in_bytes": len(data),
                      "out_bytes": container.stat().st_size,
                      "ratio": round(len(data) / container.stat().st_size, 2), "verified": True, "queryable": True}
    src = tmp_path / "t.csv"
    src.write_bytes(data)
    domain, delim = qz7.auto_select(str(src), optimize="query")
    qz7.compress(domain, str(src), str(tmp_path / "ref.qz7"), delimiter=delim or ",", quiet=True,
                 keep_queryable=True)
    assert container.read_bytes() == (tmp_path / "ref.qz7").read_bytes()
    assert qz7reader.QZ7Reader(str(container)).schema["rows"] == 40  # data rows, the header line apart
    qz7.decompress(str(container), str(tmp_path / "back"))
    assert (tmp_path / "back").read_bytes() == data


def test_a_file_the_selection_cannot_handle_is_compressed_as_a_log(desktop, out, monkeypatch, capfd):
    def fail(path, optimize="size"):
        assert optimize == "query"
        raise OSError("unreadable")

    monkeypatch.setattr(qz7, "auto_select", fail)
    r = upload(desktop, b"line one\nline two\n", "notes.txt")
    assert (r.json["codec"], r.json["queryable"], r.json["verified"]) == ("log", False, True)
    assert (out / "notes.txt.qz7").read_bytes()[4] in (qz7.CODEC_ID["log"], qz7.RAW_ID)
    assert capfd.readouterr().out == "", "compress runs quietly"


@pytest.mark.parametrize("n_in,n_out,ratio", [(1000, 300, "3.33"), (900, 300, "3.0"), (1, 3, "0.33")])
def test_ratio_is_rounded_to_two_places(desktop, out, stand_in_compress, n_in, n_out, ratio):
    stand_in_compress["act"] = lambda src, dst: Path(dst).write_bytes(b"x" * n_out)
    r = upload(desktop, b"y" * n_in, "r.bin")
    assert f'"ratio": {ratio},'.encode() in r.body


def test_compress_arguments(desktop, out, stand_in_compress, monkeypatch):
    stand_in_compress["act"] = lambda src, dst: Path(dst).write_bytes(b"QZ7")
    for choice, delimiter, queryable in [(("qcolumnar", "\t"), "\t", True), (("qjson", None), ",", True),
                                         (("qjson2", None), ",", True), (("log", None), ",", False)]:
        monkeypatch.setattr(qz7, "auto_select", lambda path, optimize="size", c=choice: c)
        assert upload(desktop, b"data", "d").json["queryable"] is queryable
        domain, src, dst, kw = stand_in_compress["calls"][-1]
        assert (domain, kw) == (choice[0], {"delimiter": delimiter, "quiet": True, "keep_queryable": queryable})
        assert (Path(dst).name, Path(dst).parent.parent) == ("d.qz7", out) and (out / "d.qz7").read_bytes() == b"QZ7"
        assert Path(src).name.endswith("_d")


def test_a_refusing_gate_is_a_422_and_leaves_nothing(desktop, out, stand_in_compress, private_tmp):
    def refuse(src, dst):
        assert Path(src).parent.parent == private_tmp and Path(src).read_bytes() == b"data"
        print("  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch")
        raise SystemExit(2)

    stand_in_compress["act"] = refuse
    r = upload(desktop, b"data", "d.csv")
    assert (r.status, r.json) == (422, REFUSED)
    assert list(out.iterdir()) == []
    # The server goes on serving.
    assert desktop.get("/api/mode").status == 200


def test_a_refusing_gate_in_the_page_build_is_a_422(desktop, out, builder):
    def refuse(src, dst):
        raise SystemExit(2)

    builder["act"] = refuse
    r = upload(desktop, b"data", "d.csv", "/api/page")
    assert (r.status, r.json) == (422, REFUSED)


def test_other_exit_requests_are_not_taken_for_a_refusal(out, stand_in_compress, builder):
    def leave(src, dst):
        raise SystemExit(3)

    stand_in_compress["act"] = builder["act"] = leave
    with pytest.raises(SystemExit):
        qz7_desktop.api_compress(b"data", {})
    with pytest.raises(SystemExit):
        qz7_desktop.api_page(b"data", {})


def test_a_temporary_file_already_gone_does_not_spoil_a_success(desktop, out, stand_in_compress):
    def compress_and_remove(src, dst):
        Path(dst).write_bytes(b"QZ7\x02")
        os.remove(src)

    stand_in_compress["act"] = compress_and_remove
    r = upload(desktop, b"data", "d")
    assert r.status == 200 and r.json["out_bytes"] == 4


@pytest.mark.parametrize("error,status,text", [
    (qz7.QZ7Error("bad stream"), 400, "bad stream"),
    (MemoryError(), 400, "not enough memory for this request"),
    (PermissionError(13, "Permission denied", "/x"), 400, "a file could not be read or written: Permission denied"),
])
def test_errors_of_the_core_and_the_builder_leave_no_temporary_file(desktop, out, stand_in_compress, builder,
                                                                    error, status, text):
    def fail(src, dst):
        raise error

    stand_in_compress["act"] = builder["act"] = fail
    for path in ("/api/compress", "/api/page"):
        r = upload(desktop, b"data", "d.csv", path)
        assert (r.status, r.json) == (status, {"error": text})


def test_a_missing_page_builder_is_an_error_answer(desktop, out, monkeypatch):
    monkeypatch.setitem(sys.modules, "qz7_page", None)
    r = upload(desktop, b"data", "d.csv", "/api/page")
    assert (r.status, r.error) == (400, "the searchable page builder (module qz7_page) is not installed")


NUL = "the file name holds a NUL byte, which no file name can: rename the file and drop it again"
HOSTILE = {
    "dot-dot": ("..", "...qz7", 'the file name ".." names a folder, not a file: rename the file and drop it again'),
    "dot": (".", "..qz7", 'the file name "." names a folder, not a file: rename the file and drop it again'),
    "NUL byte": ("a\x00b.csv", NUL, NUL),
    "too long": ("x" * 300, "the file name is 300 bytes long; the desktop saves names of up to 243 bytes: rename the "
                            "file and drop it again",
                 "the file name is 300 bytes long; the desktop saves names of up to 241 bytes: rename the file and "
                 "drop it again"),
    "just too long": ("x" * 242, "x" * 242 + ".qz7", "the file name is 242 bytes long; the desktop saves names of "
                                                      "up to 241 bytes: rename the file and drop it again"),
    "too long to compress": ("x" * 244, "the file name is 244 bytes long; the desktop saves names of up to 243 bytes: "
                                        "rename the file and drop it again",
                             "the file name is 244 bytes long; the desktop saves names of up to 241 bytes: rename the "
                             "file and drop it again"),
    "long enough": ("x" * 241, "x" * 241 + ".qz7", None),
}


@pytest.mark.parametrize("name,compressed,paged", HOSTILE.values(), ids=HOSTILE.keys())
def test_hostile_names_stay_in_the_output_folder_or_are_refused(desktop, out, builder, name, compressed, paged):
    r = upload(desktop, b"data", name)
    if compressed.endswith(".qz7"):
        assert r.status == 200 and r.json["output"] == str(out / compressed)
    else:
        assert (r.status, r.error) == (400, compressed)
    r = upload(desktop, b"data", name, "/api/page")
    if paged is None:
        assert r.status == 200 and len(builder["calls"]) == 1
    else:
        assert (r.status, r.error) == (400, paged) and builder["calls"] == []


def test_upload_size_limit(out, monkeypatch, stand_in_compress, builder, private_tmp):
    stand_in_compress["act"] = lambda src, dst: Path(dst).write_bytes(b"QZ7")
    monkeypatch.setattr(qz7_desktop, "MAX_UPLOAD", 10)
    assert qz7_desktop.api_compress(b"0123456789", {})[0] == 200
    assert qz7_desktop.api_page(b"0123456789", {})[0] == 200
    assert qz7_desktop.api_compress(b"0123456789A", {}) == (413, TOO_LARGE)
    assert qz7_desktop.api_page(body=bytearray(11), headers={}) == (413, TOO_LARGE)
    assert len(stand_in_compress["calls"]) == len(builder["calls"]) == 1


def test_the_default_output_folder_is_qz7_in_the_home_folder(desktop, cfg, monkeypatch, tmp_path):
    monkeypatch.setitem(cfg, "outdir", None)
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    r = upload(desktop, b"hello\n", "h.txt")
    assert r.json["output"] == str(tmp_path / "home" / "QZ7" / "h.txt.qz7")
    monkeypatch.setitem(cfg, "outdir", "")
    assert upload(desktop, b"hello\n", "h2.txt").json["output"] == str(tmp_path / "home" / "QZ7" / "h2.txt.qz7")


def test_a_relative_output_folder_is_used_as_given(desktop, cfg, monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setitem(cfg, "outdir", "rel/out")
    assert upload(desktop, b"hello\n", "h.txt").json["output"] == "rel/out/h.txt.qz7"
    assert (tmp_path / "rel" / "out" / "h.txt.qz7").is_file()


def test_the_same_upload_twice_replaces_the_first(desktop, out):
    upload(desktop, b"first\n" * 50, "same.txt")
    upload(desktop, b"second\n" * 90, "same.txt")
    back = out / "back"
    qz7.decompress(str(out / "same.txt.qz7"), str(back))
    assert back.read_bytes() == b"second\n" * 90


def test_a_page_from_the_real_builder(desktop, out):
    data = table_csv(30)
    r = upload(desktop, data, "t.csv", "/api/page")
    page = out / "t.csv.quorvane.html"
    assert r.json["output"] == str(page) and r.json["html_bytes"] == page.stat().st_size
    assert r.json["name"] == "t.csv.qz7" and 0 < r.json["archive_bytes"] < r.json["html_bytes"]
    assert page.read_text(encoding="utf-8").startswith("<!")


def page_archive(page: Path, folder: Path) -> Path:
    """The archive a page carries, written to folder."""
    import base64

    text = page.read_text(encoding="utf-8")
    at = text.index('const DATA=b64("') + len('const DATA=b64("')
    archive = folder / (page.name + ".qz7")
    archive.write_bytes(base64.b64decode(text[at:text.index('")', at)], validate=True))
    return archive


def test_a_page_of_one_named_column_and_of_ndjson_with_a_long_first_record(desktop, out, tmp_path):
    # A list of addresses under one name is a table; so are NDJSON records whose first
    # is longer than a sniffed head. A JSON document and a log are still refused.
    emails = b"email\n" + b"".join(b"user%d@example.org\n" % i for i in range(2_000))
    events = b"".join(json.dumps({"id": i, "note": "lorem ipsum " * 6_000 if i == 0 else f"note {i}"}).encode()
                      + b"\n" for i in range(2_000))
    for name, data, names, rows in [("emails.csv", emails, ["email"], 2_000),
                                    ("events.ndjson", events, ["id", "note"], 2_000)]:
        r = upload(desktop, data, name, "/api/page")
        assert r.status == 200, r.json
        archive = page_archive(Path(r.json["output"]), tmp_path)
        reader = qz7reader.QZ7Reader(str(archive))
        assert ([n.encode("latin-1").decode() for n in reader.column_names()], reader.schema["rows"]) == (names, rows)
        qz7.decompress(str(archive), str(tmp_path / "back"))
        assert (tmp_path / "back").read_bytes() == data
    document = b'{"note": "' + b"lorem ipsum " * 6_000 + b'",\n "items": [1, 2]}\n'
    log = b"".join(b"12:00:%02d GET /index.html 200 %d bytes\n" % (i % 60, i) for i in range(100))
    for name, data, why in [("doc.json", document, "is a JSON document, not a table or NDJSON"),
                            ("app.log", log, "is not a table")]:
        r = upload(desktop, data, name, "/api/page")
        assert r.status == 400 and r.json["error"].startswith(f"{name} {why}")
    assert sorted(p.name for p in out.iterdir()) == ["emails.csv.quorvane.html", "events.ndjson.quorvane.html"]


def test_the_page_and_mode_answer_while_a_table_compresses(desktop, out, corpus):
    data = (corpus / "csv" / "zipcodes.csv").read_bytes()
    done = threading.Event()
    result = {}

    def send():
        result["reply"] = upload(desktop, data, "zipcodes.csv")
        done.set()

    threading.Thread(target=send).start()
    during = 0  # the answers that came while the upload was still compressing
    while not done.wait(0.05):
        for path in ("/api/mode", "/"):
            assert desktop.get(path).status == 200
            during += not done.is_set()
    assert result["reply"].json["codec"] == "qcolumnar"
    assert during >= 4, during


# ---- bodies read whole, and no writing through links ---------------------------------

def curl_upload(desktop, data, name, path="/api/compress"):
    """(status, answer) of an upload that curl streams from its standard input, in chunked
    transfer coding."""
    r = subprocess.run(["curl", "-sS", "-X", "POST", "-T", "-", "-H", f"X-Filename: {name}", "-w", "\n%{http_code}",
                        f"http://127.0.0.1:{desktop.port}{path}"], input=data, capture_output=True, timeout=120)
    assert r.returncode == 0, r.stderr
    body, _, code = r.stdout.rpartition(b"\n")
    return int(code), json.loads(body)


def test_a_chunked_upload_is_compressed_whole(desktop, out, corpus, tmp_path):
    data = (corpus / "csv" / "airports.csv").read_bytes()
    assert upload(desktop, b"an earlier report\n", "report.csv").status == 200
    code, answer = curl_upload(desktop, data, "report.csv")
    assert code == 200 and answer["verified"] and answer["in_bytes"] == len(data)
    qz7.decompress(str(out / "report.csv.qz7"), str(tmp_path / "back"))
    assert (tmp_path / "back").read_bytes() == data


HEAD = b"POST /api/compress HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filename: report.csv\r\n"
BROKEN = {
    "cut short": (HEAD + b"Transfer-Encoding: chunked\r\n\r\n8\r\nabc", 400, "bad chunked body"),
    "no last chunk": (HEAD + b"Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", 400, "bad chunked body"),
    "a size that is no number": (HEAD + b"Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", 400,
                                 "bad chunked body"),
    "data without its line end": (HEAD + b"Transfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n0\r\n\r\n", 400,
                                  "bad chunked body"),
    "beyond the upload limit": (HEAD + b"Transfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n6\r\nghijkl\r\n0\r\n\r\n",
                                413, "too large"),
    "another coding": (HEAD + b"Transfer-Encoding: gzip\r\n\r\nabc", 411,
                       "a body needs Content-Length or chunked coding"),
    "a length beside chunks": (HEAD + b"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400,
                               "both Content-Length and Transfer-Encoding"),
}


@pytest.mark.parametrize("request_bytes,status,error", BROKEN.values(), ids=BROKEN.keys())
def test_a_body_not_read_whole_replaces_nothing(desktop, out, monkeypatch, request_bytes, status, error):
    assert upload(desktop, b"an earlier report\n", "report.csv").status == 200
    before = (out / "report.csv.qz7").read_bytes()
    monkeypatch.setattr(qz7_desktop, "MAX_UPLOAD", 10)  # the chunks' data counts, not their framing
    reply = desktop.raw(request_bytes)
    assert reply.startswith(b"HTTP/1.1 %d " % status) and reply.endswith(json.dumps({"error": error}).encode())
    assert b"Connection: close" in reply
    assert (out / "report.csv.qz7").read_bytes() == before


@pytest.mark.parametrize("path,planted", [("/api/compress", "report.csv.qz7"),
                                          ("/api/page", "report.csv.quorvane.html")])
def test_an_output_name_that_is_a_link_is_not_written_through(desktop, out, builder, tmp_path, path, planted):
    victim = tmp_path / "victim.txt"
    victim.write_bytes(b"not yours\n")
    out.mkdir(parents=True, exist_ok=True)
    (out / planted).symlink_to(victim)
    r = upload(desktop, b"id,x\n1,2\n", "report.csv", path)
    assert (r.status, r.json) == (400, {"error": "the output name is a symbolic link (not written through)"})
    assert victim.read_bytes() == b"not yours\n" and (out / planted).is_symlink()
    assert builder["calls"] == []


@pytest.mark.parametrize("path,planted,module,name", [("/api/compress", "report.csv.qz7", "qz7", "compress"),
                                                      ("/api/page", "report.csv.quorvane.html", "qz7_page", "build")])
def test_a_link_planted_while_the_upload_is_worked_on_is_replaced_not_written_through(
        desktop, out, tmp_path, monkeypatch, path, planted, module, name):
    # The link appears after the endpoint has looked at the output name, just before the
    # core (or the page builder) writes its result.
    victim = tmp_path / "victim.txt"
    victim.write_bytes(b"not yours\n")
    target = importlib.import_module(module)
    real = getattr(target, name)

    def planting_then_real(*args, **kw):
        (out / planted).symlink_to(victim)
        return real(*args, **kw)

    monkeypatch.setattr(target, name, planting_then_real)
    data = table_csv(40)
    r = upload(desktop, data, "report.csv", path)
    assert victim.read_bytes() == b"not yours\n"
    assert r.status == 200 and r.json["output"] == str(out / planted), r.body
    assert not (out / planted).is_symlink() and [p.name for p in out.iterdir()] == [planted]
    if module == "qz7":
        qz7.decompress(str(out / planted), str(tmp_path / "back"))
        assert (tmp_path / "back").read_bytes() == data
    else:
        assert (out / planted).stat().st_size == r.json["html_bytes"]
        assert (out / planted).read_bytes().startswith(b"<!DOCTYPE html>")


def big_log(n=60001):
    return b"".join(b"2024-05-01 10:00:%02d worker-%d done job %d of batch %x\n" % (i % 60, i % 7, i, i * 7919)
                    for i in range(n))


def test_the_compression_of_an_upload_reports_its_progress(desktop, out, monkeypatch):
    """Once the codec is chosen, before the compression, the progress stands between
    nothing and the whole upload (the compression still to come); it never goes back,
    and ends at the whole."""
    data = big_log()  # a size of its own: answers about earlier uploads are told apart by it
    auto_select, chosen = qz7.auto_select, []

    def choose(*args, **kwargs):
        choice = auto_select(*args, **kwargs)
        chosen.append(desktop.get("/api/progress").json)
        return choice

    monkeypatch.setattr(qz7, "auto_select", choose)
    answers, replies = [], []
    worker = threading.Thread(target=lambda: replies.append(upload(desktop, data, "big.log")))
    worker.start()
    while worker.is_alive():
        answers.append(desktop.get("/api/progress").json)
        time.sleep(0.02)
    worker.join()
    assert replies[0].status == 200, replies[0].body
    assert len(chosen) == 1 and 0 < chosen[0]["done"] < len(data) == chosen[0]["total"], chosen
    final = desktop.get("/api/progress").json
    assert final == {"done": len(data), "total": len(data)}
    under_way = [a["done"] for a in answers if a["total"] == len(data)]
    assert under_way == sorted(under_way)


def test_the_progress_needs_the_key(desktop, keyed):
    assert desktop.get("/api/progress").status == 401
    assert set(desktop.get("/api/progress", headers=[("X-QZ7-Key", "s3cret")]).json) == {"done", "total"}


@pytest.mark.parametrize("path,name,data,error", [
    ("/api/page", "movies.json", b'{"title": "Heat", "cast": ["a", "b"], "year": {"us": 1995}}\n',
     "movies.json is a JSON document, not a table or NDJSON (one JSON record a line): the page has no rows to search"),
    ("/api/page", "x" * 300 + ".csv", b"a,b\n1,2\n",
     "the file name is 304 bytes long; the desktop saves names of up to 241 bytes: rename the file and drop it again"),
    ("/api/compress", "x" * 300 + ".csv", b"a,b\n1,2\n",
     "the file name is 304 bytes long; the desktop saves names of up to 243 bytes: rename the file and drop it again"),
], ids=["a JSON document", "a long name for a page", "a long name to compress"])
def test_refused_uploads_name_the_reason_without_internals(desktop, out, path, name, data, error):
    r = upload(desktop, data, name, path)
    assert (r.status, r.json) == (400, {"error": error})
    assert list(out.iterdir()) == []
