"""fetch: a URL from a local server into a verified container, streaming or spilled."""
import hashlib
import http.client
import os
import socket
import stat
import types

import pytest

import qz7
from local_http import Route

CSV = b"id,name,score\r\n" + b"".join(b"%d,name-%d,%d.%02d\r\n" % (i, i % 17, i * 3, i % 100) for i in range(300))
LOG = b"".join(b"2024-05-01 10:00:%02d worker-%d done job %d\n" % (i % 60, i % 4, i) for i in range(400))


def response(content_type):
    headers = http.client.HTTPMessage()
    if content_type is not None:
        headers["Content-Type"] = content_type
    return types.SimpleNamespace(headers=headers)


@pytest.mark.parametrize("url,content_type,domain", [
    ("http://h/data/Trips.CSV", None, "columnar"),
    ("http://h/x.tsv", "application/x-ndjson", "columnar"),
    ("http://h/x.vcf.gz", None, "vcf"),
    ("http://h/x.csv.gz.gz", None, None),
    ("http://h/a.ndjson", None, "json"),
    ("http://h/a.JSONL", None, "json"),
    ("http://h/a.log", "text/csv", "log"),
    ("http://h/a.csv?v=2#top", None, "columnar"),
    ("http://h/get?file=a.csv", None, None),
    ("http://h/get?file=a.csv", "Text/CSV; charset=utf-8", "columnar"),
    ("http://h/get", "application/x-ndjson", "json"),
    ("http://h/get", "application/json", None),
    ("http://h/", None, None),
])
def test_inference_table(url, content_type, domain):
    assert qz7._infer_fetch_domain(url, response(content_type)) == domain


def files(folder):
    return sorted(p.name for p in folder.iterdir())


def rebuilt(tmp_path, container):
    out = tmp_path / "rebuilt"
    qz7.decompress(str(container), str(out))
    return out.read_bytes()


@pytest.mark.parametrize("mode", ["plain", "chunked"])
def test_streaming_ingest_keeps_the_label_case_and_the_body(serve, http_server, tmp_path, capsys, mode):
    url = serve("/data/Trips.CSV", Route(CSV, mode=mode))
    out = tmp_path / "trips.qz7"
    assert qz7._cli_fetch(url, str(out), "auto", 1, 100, ",", qz7.B_XZ, False) == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines[:3] == [f"[fetch] streaming {url}",
                         f"        -> {out}   (codec=columnar; raw plaintext never stored)",
                         "[columnar/stream] Trips.CSV"]
    data = out.read_bytes()
    assert data[:5] == qz7.MAGIC_STREAM + bytes([qz7.CODEC_ID["columnar"]])
    assert data[-36:-4] == hashlib.sha256(CSV).digest()
    assert rebuilt(tmp_path, out) == CSV
    assert http_server.requests[0][1]["User-Agent"] == "qz7-fetch/1.0"
    assert http_server.requests[0][1]["Accept-Encoding"] == "identity"
    assert files(tmp_path) == ["rebuilt", "trips.qz7"]


def test_urls_are_shown_without_credentials_or_query(serve, tmp_path, capsys):
    url = serve("/feed/", Route(LOG, content_type="text/csv"))
    out = tmp_path / "o.qz7"
    assert qz7._cli_fetch(url + "?token=s3cret&x=1", str(out), "log", 0, 1000, ",", qz7.B_XZ, False) == 0
    shown = url + "?\u2026"
    assert capsys.readouterr().out.splitlines()[::2][:2] == [f"[fetch] streaming {shown}", f"[log/stream] {shown}"]
    assert rebuilt(tmp_path, out) == LOG


@pytest.mark.parametrize("url,shown_part", [
    ("http://user:pw@127.0.0.1:9/x?sig=abc", "http://127.0.0.1:9/x?\u2026"),
    ("http://127.0.0.1:9/a b?sig=s3cr", "http://127.0.0.1:9/a b?\u2026"),
])
def test_open_failure_lines_hide_secrets(tmp_path, capsys, url, shown_part):
    assert qz7._cli_fetch(url, str(tmp_path / "o.qz7"), "auto", 0, 10, ",", 0, False) == 1
    out, err = capsys.readouterr()
    assert out == "" and err.count("\n") == 1
    assert err.startswith(f"error: could not open {shown_part} (")
    assert "pw" not in err and "abc" not in err and "s3cr" not in err


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


@pytest.mark.parametrize("target,error", [
    ("/missing", "HTTPError: HTTP Error 404: Not Found"),
    ("refused", "URLError: <urlopen error [Errno 111] Connection refused>"),
    ("nope", "ValueError: unknown url type: 'nope'"),
    ("file:///etc/passwd", "URLError: <urlopen error unknown url type: file>"),
    ("ftp://127.0.0.1/x", "URLError: <urlopen error unknown url type: ftp>"),
    ("redirect:file:///etc/passwd", "HTTPError: HTTP Error 302: Found - Redirection to url 'file:///etc/passwd' "
                                    "is not allowed"),
    ("redirect:ftp://127.0.0.1/x", "HTTPError: HTTP Error 302: Found - Redirection to url 'ftp://127.0.0.1/x' "
                                   "is not allowed"),
])
def test_a_url_that_cannot_be_opened_gives_one_line_and_1(serve, http_server, tmp_path, capsys, target, error):
    if target.startswith("redirect:"):
        url = serve("/go", Route(target[len("redirect:"):], mode="redirect"))
    elif target == "refused":
        url = f"http://127.0.0.1:{closed_port()}/x.log"
    elif target.startswith("/"):
        url = http_server.base + target
    else:
        url = target
    out = tmp_path / "o.qz7"
    assert qz7._cli_fetch(url, str(out), "auto", 0, 10, ",", 0, False) == 1
    assert capsys.readouterr() == ("", f"error: could not open {url} ({error})\n")
    assert files(tmp_path) == []


def test_redirects_within_http_are_followed(serve, tmp_path, capsys):
    target = serve("/real.log", Route(LOG))
    url = serve("/moved", Route(target, mode="redirect"))
    out = tmp_path / "o.qz7"
    assert qz7._cli_fetch(url, str(out), "log", 0, 1000, ",", 0, False) == 0
    assert rebuilt(tmp_path, out) == LOG


def test_https_certificates_are_checked_and_never_downgraded(https_server, http_server, tmp_path, capsys,
                                                              monkeypatch):
    https_server.routes["/a.log"] = Route(LOG)
    https_server.routes["/down"] = Route(http_server.base + "/a.log", mode="redirect")
    http_server.routes["/a.log"] = Route(LOG)
    out = tmp_path / "o.qz7"
    monkeypatch.setenv("SSL_CERT_FILE", str(tmp_path / "no-such-ca.pem"))
    assert qz7._cli_fetch(https_server.base + "/a.log", str(out), "log", 0, 100, ",", 0, False) == 1
    assert "CERTIFICATE_VERIFY_FAILED" in capsys.readouterr().err
    monkeypatch.setenv("SSL_CERT_FILE", str(https_server.cert))
    assert qz7._cli_fetch(https_server.base + "/a.log", str(out), "log", 0, 100, ",", 0, False) == 0
    assert rebuilt(tmp_path, out) == LOG
    capsys.readouterr()
    assert qz7._cli_fetch(https_server.base + "/down", str(tmp_path / "p.qz7"), "log", 0, 100, ",", 0, False) == 1
    assert capsys.readouterr().err == (f"error: could not open {https_server.base}/down (HTTPError: HTTP Error 302: "
                                       f"Found - Redirection to url '{http_server.base}/a.log' is not allowed)\n")
    assert not (tmp_path / "p.qz7").exists()
    del http_server.routes["/a.log"]


@pytest.mark.parametrize("force_buffer", [False, True], ids=["streaming", "spill"])
@pytest.mark.parametrize("mode", ["short", "cut-chunked"])
def test_a_cut_body_is_a_read_failure_and_keeps_the_old_output(serve, tmp_path, capsys, mode, force_buffer):
    url = serve("/cut.log", Route(LOG, mode=mode))
    out = tmp_path / "o.qz7"
    out.write_bytes(b"previous")
    with pytest.raises(http.client.IncompleteRead):
        qz7._cli_fetch(url, str(out), "log", 0, 100, ",", 0, force_buffer)
    assert out.read_bytes() == b"previous"
    assert files(tmp_path) == ["o.qz7"]


def test_a_stalled_body_times_out_and_keeps_the_old_output(serve, tmp_path, monkeypatch):
    monkeypatch.setattr(qz7, "_FETCH_TIMEOUT", 0.5)
    url = serve("/slow.log", Route(LOG, mode="stall"))
    out = tmp_path / "o.qz7"
    out.write_bytes(b"previous")
    with pytest.raises(TimeoutError):
        qz7._cli_fetch(url, str(out), "log", 0, 100, ",", 0, False)
    assert out.read_bytes() == b"previous"
    assert files(tmp_path) == ["o.qz7"]


@pytest.mark.parametrize("path,domain,force,first,selected", [
    ("/events", "auto", False, "auto", True),
    ("/events", "auto", True, "auto", True),
    ("/t.csv", "auto", True, "columnar", False),
    ("/a.log", "log", True, "log", False),
])
def test_spill_path_lines_and_result(serve, tmp_path, capsys, path, domain, force, first, selected):
    body = CSV if path.endswith(".csv") else LOG
    url = serve(path, Route(body, content_type="application/json"))
    out = tmp_path / "o.qz7"
    assert qz7._cli_fetch(url, str(out), domain, 0, 100, ",", 0, force) == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == (f"[fetch] codec '{first}' is not line-streamable; downloading to a temp file, compressing, "
                        f"then deleting it (raw plaintext is on disk only transiently).")
    assert lines[1] == f"[fetch] downloaded {len(body):,} bytes; compressing\u2026"
    assert lines[2].startswith("[auto] selected codec: ") == selected
    header = lines[3 if selected else 2]
    assert header.startswith("[") and header.endswith(".rawtmp") and " o.qz7." in header
    assert rebuilt(tmp_path, out) == body
    assert files(tmp_path) == ["o.qz7", "rebuilt"]


def test_an_empty_body_on_the_spill_path(serve, tmp_path, capsys):
    url = serve("/empty", Route(b""))
    out = tmp_path / "o.qz7"
    assert qz7._cli_fetch(url, str(out), "auto", 0, 100, ",", 0, False) == 0
    assert "[fetch] downloaded 0 bytes; compressing\u2026" in capsys.readouterr().out.splitlines()
    assert rebuilt(tmp_path, out) == b""


@pytest.mark.parametrize("outcome", ["returns", "refuses", "raises"])
def test_the_spill_file_is_private_unique_and_always_removed(serve, tmp_path, monkeypatch, capsys, outcome):
    url = serve("/doc.json", Route(LOG))
    out = tmp_path / "o.qz7"
    (tmp_path / "o.qz7.rawtmp").write_bytes(b"someone else's")
    seen = {}

    def compress(domain, input_path, output_path, preset, template_csv, max_lines, delimiter, quote_aware, backend):
        seen.update(domain=domain, path=input_path, mode=stat.S_IMODE(os.stat(input_path).st_mode),
                    data=open(input_path, "rb").read(), args=(output_path, preset, template_csv, max_lines, delimiter,
                                                              quote_aware, backend))
        if outcome == "refuses":
            raise SystemExit(2)
        if outcome == "raises":
            raise qz7.QZ7Error("bad")
        return 1

    monkeypatch.setattr(qz7, "compress", compress)
    if outcome == "returns":
        assert qz7._cli_fetch(url, str(out), "jsondoc", 3, 100, "|", 1, False) == 0
    else:
        with pytest.raises((SystemExit, qz7.QZ7Error)):
            qz7._cli_fetch(url, str(out), "jsondoc", 3, 100, "|", 1, False)
    assert seen["domain"] == "jsondoc" and seen["data"] == LOG and seen["mode"] == 0o600
    assert os.path.dirname(seen["path"]) == str(tmp_path)
    assert os.path.basename(seen["path"]).startswith("o.qz7.") and seen["path"].endswith(".rawtmp")
    assert seen["path"] != str(tmp_path / "o.qz7.rawtmp")
    assert seen["args"] == (str(out), 3, None, None, "|", False, 1)
    assert files(tmp_path) == ["o.qz7.rawtmp"]
    assert (tmp_path / "o.qz7.rawtmp").read_bytes() == b"someone else's"


def test_the_command_line_returns_the_fetch_result(serve, http_server, tmp_path, capsys):
    url = serve("/x.log", Route(LOG))
    assert qz7.main(["fetch", url, str(tmp_path / "o.qz7"), "--preset", "0"]) == 0
    assert qz7.main(["fetch", http_server.base + "/gone", str(tmp_path / "p.qz7")]) == 1
    assert rebuilt(tmp_path, tmp_path / "o.qz7") == LOG
