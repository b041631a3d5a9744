"""The attestation's command line (status lines, verdict, report, time-stamp token, exit
status) and its HTML report."""
import html
import os
import subprocess
import sys

import pytest

import qz7_attest
from attest_checks import edit_manifest, verify_token


def lines_of(capsys):
    return capsys.readouterr().out.split("\n")


def test_console_of_an_intact_table(table, capsys):
    assert qz7_attest.main([str(table)]) == 0
    r = qz7_attest.attest(str(table))
    assert lines_of(capsys) == [
        "VERIFIED    contents: 3 segment(s) re-hashed against the manifest",
        "VERIFIED    history: hash chain recomputed across 3 event(s) (appends/compactions)",
        "NOT CHECKED bytes: NOT CHECKED (run with --deep to decompress and re-verify every segment byte-for-byte)",
        "", f"root hash: {r['root_hash']}", "verdict: ALL CHECKS VERIFIED", ""]


def test_a_failed_layer_sets_status_1(table, capsys):
    (table / "seg_000000.qz7").unlink()
    assert qz7_attest.main([str(table), "--deep"]) == 1
    out = lines_of(capsys)
    assert "FAILED      contents: 3 segment(s) re-hashed against the manifest; MISMATCH: ['seg_000000.qz7']" in out
    assert out[-2:] == ["verdict: VERIFICATION FAILED", ""]
    assert any(line.startswith("FAILED      bytes: ") for line in out)


def test_report_and_token_beside_it(table, authority, pki, monkeypatch, tmp_path, capsys):
    monkeypatch.setattr(qz7_attest, "TSA_URL", authority.url)
    (tmp_path / "out").mkdir()
    monkeypatch.chdir(tmp_path)
    assert qz7_attest.main([str(table), "--report", "out/r.html", "--timestamp"]) == 0
    out = lines_of(capsys)
    root = out[4].removeprefix("root hash: ")
    size = os.path.getsize(tmp_path / "out" / "r.html.tsr")
    assert out[6:] == ["report: out/r.html",
                       f"RFC 3161 token: out/r.html.tsr ({size} B, digest embedded + granted: True)",
                       f"verify: openssl ts -verify -digest {root} -in out/r.html.tsr -CAfile <TSA chain>", ""]
    assert verify_token(pki, root, tmp_path / "out" / "r.html.tsr").returncode == 0
    assert "ALL CHECKS VERIFIED" in (tmp_path / "out" / "r.html").read_text()


@pytest.mark.parametrize("args", [["--timestamp"], ["--timestamp", "--report", ""]])
def test_a_token_without_report_goes_to_the_working_folder(table, authority, monkeypatch, tmp_path, capsys, args):
    monkeypatch.setattr(qz7_attest, "TSA_URL", authority.url)
    monkeypatch.chdir(tmp_path)
    assert qz7_attest.main([str(table), *args]) == 0
    out = lines_of(capsys)
    assert out[6].startswith("RFC 3161 token: attestation.tsr (") and not any(l.startswith("report:") for l in out)
    assert (tmp_path / "attestation.tsr").is_file()


def test_failed_verdict_still_reports_and_stamps(table, authority, monkeypatch, tmp_path, capsys):
    monkeypatch.setattr(qz7_attest, "TSA_URL", authority.url)
    edit_manifest(table, lambda m: m["events"][0].update(op="delete"))
    assert qz7_attest.main([str(table), "--report", str(tmp_path / "r.html"), "--timestamp"]) == 1
    page = (tmp_path / "r.html").read_text()
    assert ".v{font-size:1.3rem;font-weight:700;color:#cf222e}" in page and "VERIFICATION FAILED" in page
    assert len(authority.requests) == 1 and "granted: True)" in capsys.readouterr().out


@pytest.mark.parametrize("mode, line", [
    ("500", "timestamp FAILED (HTTPError: HTTP Error 500: Internal Server Error) -- attestation itself unaffected"),
    ("302", "timestamp FAILED (HTTPError: HTTP Error 302: Found) -- attestation itself unaffected"),
    ("huge", "timestamp FAILED (ValueError: time-stamp reply larger than 1 MiB (1048576 bytes); nothing saved) "
             "-- attestation itself unaffected"),
])
def test_a_failed_time_stamp_leaves_the_status_alone(table, authority, monkeypatch, tmp_path, capsys, mode, line):
    monkeypatch.setattr(qz7_attest, "TSA_URL", authority.url)
    monkeypatch.chdir(tmp_path)
    authority.mode = mode
    assert qz7_attest.main([str(table), "--timestamp"]) == 0
    assert lines_of(capsys)[6:] == [line, ""]
    assert sorted(os.listdir(tmp_path)) == ["_tmp", "table"]


def test_garbage_from_the_authority_is_saved_as_not_granted(table, authority, monkeypatch, tmp_path, capsys):
    monkeypatch.setattr(qz7_attest, "TSA_URL", authority.url)
    monkeypatch.chdir(tmp_path)
    authority.mode = "garbage"
    assert qz7_attest.main([str(table), "--timestamp"]) == 0
    out = lines_of(capsys)
    assert out[6] == "RFC 3161 token: attestation.tsr (300 B, digest embedded + granted: False)"
    assert out[7].startswith("verify: openssl ts -verify -digest ")


def test_an_unreachable_authority(table, authority, monkeypatch, tmp_path, capsys):
    monkeypatch.setattr(qz7_attest, "TSA_URL", authority.url)
    authority.close()
    monkeypatch.chdir(tmp_path)
    assert qz7_attest.main([str(table), "--timestamp"]) == 0
    assert lines_of(capsys)[6] == ("timestamp FAILED (URLError: <urlopen error [Errno 111] Connection refused>) "
                                   "-- attestation itself unaffected")


def test_an_error_without_message(table, monkeypatch, tmp_path, capsys):
    def fail(*args):
        raise OSError()

    monkeypatch.setattr(qz7_attest, "rfc3161_timestamp", fail)
    monkeypatch.chdir(tmp_path)
    assert qz7_attest.main([str(table), "--timestamp"]) == 0
    assert lines_of(capsys)[6] == "timestamp FAILED (OSError: ) -- attestation itself unaffected"


def test_empty_checks_begin_with_the_empty_line(monkeypatch, tmp_path, capsys):
    r = {"dir": "/x", "at": "t", "segments": 0, "rows": 0, "events": 0, "checks": [], "root_hash": "ab",
         "verdict": True}
    monkeypatch.setattr(qz7_attest, "attest", lambda table_dir, deep: r)
    assert qz7_attest.main(["x", "--report", str(tmp_path / "r.html")]) == 0
    assert lines_of(capsys)[:3] == ["", "root hash: ab", "verdict: ALL CHECKS VERIFIED"]
    assert "<th>what was checked</th></tr></table>" in (tmp_path / "r.html").read_text()


def test_a_report_that_cannot_be_written_ends_the_run(table, authority, monkeypatch, tmp_path, capsys):
    monkeypatch.setattr(qz7_attest, "TSA_URL", authority.url)
    assert qz7_attest.main([str(table), "--report", str(tmp_path / "no" / "r.html"), "--timestamp"]) == 1
    captured = capsys.readouterr()
    assert captured.out.endswith("verdict: ALL CHECKS VERIFIED\n") and authority.requests == []
    assert captured.err.startswith("error: No such file or directory: ")


def test_command_line_through_the_start_script(tool, table, tmp_path):
    ok = tool("qz7_attest", table, "--deep", cwd=tmp_path)
    assert ok.returncode == 0, ok.stderr
    lines = ok.stdout.split("\n")
    assert len(lines) == 6 + 6 + 1 and lines[6] == "VERIFIED    contents: 3 segment(s) re-hashed against the manifest"
    missing = tool("qz7_attest", tmp_path / "nope", cwd=tmp_path)
    assert (missing.returncode, missing.stdout) == (1, "")
    assert missing.stderr.startswith("error: No such file or directory: ") and not (tmp_path / "nope").exists()
    (table / "_manifest.json").write_text("{broken")
    broken = tool("qz7_attest", table, cwd=tmp_path)
    assert (broken.returncode, broken.stderr) == (1, "error: table manifest is not JSON "
                                                     "(Expecting property name enclosed in double quotes: line 1 "
                                                     f"column 2 (char 1)): {table / '_manifest.json'}\n")


@pytest.mark.parametrize("args, status, text", [
    ([], 2, "error: the following arguments are required: table_dir"),
    (["t", "--sign"], 2, "error: unrecognized arguments: --sign"),
    (["t", "--report"], 2, "error: argument --report: expected one argument"),
    (["--help"], 0, "get an RFC 3161 token for the root hash from a public TSA"),
])
def test_usage(tool, tmp_path, args, status, text):
    r = tool("qz7_attest", *args, cwd=tmp_path)
    assert r.returncode == status and text in (r.stdout if status == 0 else r.stderr)
    assert (r.stdout if status == 0 else r.stderr).startswith("usage: qz7_attest [-h] [--deep] [--report REPORT]")


def test_loading_puts_the_module_folder_first_and_loads_nothing_else(tmp_path):
    code = ("import sys, os, qz7_attest; print(qz7_attest.HERE == sys.path[0] == "
            "os.path.dirname(os.path.abspath(qz7_attest.__file__)), 'qz7_table' in sys.modules, 'qz7' in sys.modules)")
    r = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True)
    assert r.stdout == "True False False\n", r.stderr


# The report.

def result(**changes):
    r = {"dir": "/data/t", "at": "2025-01-02T03:04:05Z", "segments": 2, "rows": 1234567, "events": 3,
         "checks": [("contents", True, "2 segment(s) re-hashed against the manifest"),
                    ("history", False, "hash chain recomputed across 3 event(s) (appends/compactions) -- CHAIN BROKEN"),
                    ("bytes", None, "NOT CHECKED (run with --deep ...)")],
         "root_hash": "ab" * 32, "verdict": False}
    r.update(changes)
    return r


def test_the_whole_report(tmp_path):
    qz7_attest.render(result(), str(tmp_path / "r.html"))
    assert (tmp_path / "r.html").read_bytes().decode() == (
        '<!DOCTYPE html><html><head><meta charset="utf-8"><title>QZ-7 attestation</title>\n'
        "<style>body{font:14px/1.6 system-ui,sans-serif;max-width:760px;margin:2rem auto;color:#1b2733}\n"
        "table{border-collapse:collapse;width:100%}td,th{border:1px solid #d4dde5;padding:.4rem .6rem;"
        "text-align:left}\n"
        ".v{font-size:1.3rem;font-weight:700;color:#cf222e}\n"
        "code{background:#f2f7fb;padding:.1rem .3rem}</style></head><body>\n"
        "<h1>QZ-7 archive attestation</h1>\n"
        '<p class="v">VERIFICATION FAILED</p>\n'
        "<p><b>/data/t</b> \u2014 2 segment(s), 1,234,567 rows,\n"
        "3 history event(s), generated 2025-01-02T03:04:05Z (UTC).</p>\n"
        "<table><tr><th>layer</th><th>status</th><th>what was checked</th></tr>"
        "<tr><td>contents</td><td style='color:#2da44e'>VERIFIED</td><td>2 segment(s) re-hashed against the "
        "manifest</td></tr>"
        "<tr><td>history</td><td style='color:#cf222e'>FAILED</td><td>hash chain recomputed across 3 event(s) "
        "(appends/compactions) -- CHAIN BROKEN</td></tr>"
        "<tr><td>bytes</td><td style='color:#9a6700'>NOT CHECKED</td><td>NOT CHECKED (run with --deep ...)</td></tr>"
        "</table>\n"
        f"<p>Root hash (segment hashes + chain head): <code>{'ab' * 32}</code><br>\n"
        "Timestamp/sign this value externally (RFC 3161, sigstore) for third-party\n"
        "non-repudiation; this report is reproducible evidence, not a signature.</p>\n"
        "</body></html>")


@pytest.mark.parametrize("rows, shown", [(0, "0 rows"), (999, "999 rows"), (1000, "1,000 rows")])
def test_row_totals(tmp_path, rows, shown):
    qz7_attest.render(r=result(rows=rows, verdict=True), path=str(tmp_path / "r.html"))
    page = (tmp_path / "r.html").read_text()
    assert f"segment(s), {shown},\n" in page and "color:#2da44e}" in page and "ALL CHECKS VERIFIED" in page


def test_every_inserted_value_is_escaped(tmp_path):
    hostile = "<script>alert('x')</script>&\""
    r = result(dir="/t/" + hostile, at=hostile, root_hash=hostile,
               checks=[(hostile, True, "MISMATCH: ['" + hostile + "']")])
    qz7_attest.render(r, str(tmp_path / "r.html"))
    page = (tmp_path / "r.html").read_text()
    assert "<script" not in page and page.count(html.escape(hostile)) == 5


def test_an_existing_report_is_replaced(tmp_path):
    (tmp_path / "r.html").write_text("old")
    qz7_attest.render(result(), str(tmp_path / "r.html"))
    assert (tmp_path / "r.html").read_text().startswith("<!DOCTYPE html>")


def test_a_report_sent_to_standard_output_carries_the_page_alone(tool, table, tmp_path):
    r = tool("qz7_attest", str(table), "--report", "/dev/stdout", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout.lstrip().lower().startswith("<!doctype html") and r.stdout.rstrip().endswith("</html>")
    assert "verdict: ALL CHECKS VERIFIED" in r.stderr and "report: /dev/stdout" in r.stderr


@pytest.mark.parametrize("report", ["table/_manifest.json", "./table/seg_000001.qz7", "link.html", "hard.html"])
def test_the_report_is_never_one_of_the_files_it_attests(table, tool, tmp_path, report):
    (tmp_path / "link.html").symlink_to("table/_manifest.json")
    os.link(table / "seg_000000.qz7", tmp_path / "hard.html")
    before = {p.name: p.read_bytes() for p in table.iterdir() if p.is_file()}
    r = tool("qz7_attest", "table", "--report", report, cwd=tmp_path)
    assert r.returncode != 0
    assert r.stderr.splitlines()[-1] == f"error: refusing to write the output over its own input: {report}"
    assert {p.name: p.read_bytes() for p in table.iterdir() if p.is_file()} == before
