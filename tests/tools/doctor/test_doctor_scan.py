"""The scan's console table, totals and projection, its report hand-off, and the
command line."""
import os
import re

import pytest

import qz7_doctor

HEADER = "file".ljust(50) + " " + "size".rjust(10) + " " + "codec".rjust(9) + " sample ratio  note"


@pytest.fixture(autouse=True)
def no_temporary_file_stays(private_tmp):
    return private_tmp


def measured(size, ratio, codec="log", raw=False, sample=None):
    return {"size": size, "sample": size if sample is None else sample, "out": 1, "ratio": ratio, "codec": codec,
            "raw_fallback": raw}


def fake_rows(monkeypatch, tmp_path, rows):
    """A tree of empty-named files whose measurement is given: {relative name: record}."""
    root = tmp_path / "scan-root"
    for name in rows:
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text("x\n")
    calls = []

    def measure(path, sample_mb):
        calls.append((path, sample_mb))
        return {"file": path, **rows[os.path.relpath(path, root)]}

    monkeypatch.setattr(qz7_doctor, "measure", measure)
    return root, calls


def test_table_rows_totals_and_projection(monkeypatch, tmp_path, capsys):
    long_name = "n" * 60 + ".log"
    root, calls = fake_rows(monkeypatch, tmp_path, {
        "a.log": measured(1234567, 3.4166666),
        "b.bin": measured(999, 0.95, raw=True),
        "c.log": measured(10, 0.0),
        "d.log": {"size": 1_000_000, "error": "did not verify (gate refused)"},
        "e.log": measured(1234567890, 10.0, codec="qcolumnar"),
        long_name: measured(5, 1.0),
    })
    rows = qz7_doctor.scan(str(root), 1, 200, 0.5)
    lines = capsys.readouterr().out.split("\n")
    assert [c[1] for c in calls] == [1] * 6 and [r["file"] for r in rows] == [p for p, _ in calls]
    assert len(HEADER) == 90 and lines[0] == HEADER
    assert lines[1:7] == [
        "a.log".ljust(50) + "  1,234,567       log        3.42x  measured",
        "b.bin".ljust(50) + "        999       log        0.95x  ties xz -- no structural win",
        "c.log".ljust(50) + "         10       log        0.00x  measured",
        "d.log".ljust(50) + "  1,000,000         -            -  did not verify (gate refused)",
        "e.log".ljust(50) + " 1,234,567,890 qcolumnar       10.00x  measured",
        "n" * 50 + "          5       log        1.00x  measured",
    ]
    total = 1234567 + 999 + 10 + 1_000_000 + 1234567890 + 5
    est = 1234567 / 3.4166666 + 999 / 0.95 + 10 + 1_000_000 + 1234567890 / 10.0 + 5 / 1.0
    yearly = (max(0, total - est) / 1e9) * 0.5 * 12
    assert lines[7] == ""
    assert lines[8] == (f"scanned 6 file(s), {total / 1e9:.3f} GB in 0s "
                        "(sample=1 MB/file -- ratios measured, totals extrapolated)")
    assert lines[9] == f"projected after QZ-7: {est / 1e9:.3f} GB  -> ~${yearly:,.0f}/yr storage at $0.5/GB-mo (assumption)"
    assert lines[10:] == [""]


def test_the_worked_example(monkeypatch, tmp_path, capsys):
    root, _ = fake_rows(monkeypatch, tmp_path, {"big.log": measured(10**10, 4.0),
                                                 "failed.log": {"size": 1_000_000, "error": "QZ7Error"}})
    qz7_doctor.scan(str(root))
    out = capsys.readouterr().out.split("\n")
    assert out[-3:] == ["scanned 2 file(s), 10.001 GB in 0s (sample=8 MB/file -- ratios measured, totals extrapolated)",
                        "projected after QZ-7: 2.501 GB  -> ~$2/yr storage at $0.023/GB-mo (assumption)", ""]


def test_a_ratio_below_one_saves_nothing(monkeypatch, tmp_path, capsys):
    root, _ = fake_rows(monkeypatch, tmp_path, {"x.bin": measured(2 * 10**9, 0.5, raw=True)})
    qz7_doctor.scan(str(root), rate_storage=1.0)
    assert "projected after QZ-7: 4.000 GB  -> ~$0/yr storage at $1.0/GB-mo (assumption)" in capsys.readouterr().out


EMPTY = [HEADER, "", "scanned 0 file(s), 0.000 GB in 0s (sample=8 MB/file -- ratios measured, totals extrapolated)",
         "projected after QZ-7: 0.000 GB  -> ~$0/yr storage at $0.023/GB-mo (assumption)", ""]


@pytest.mark.parametrize("root", ["empty", "missing"])
def test_nothing_to_scan(monkeypatch, tmp_path, capsys, root):
    (tmp_path / "empty").mkdir()
    monkeypatch.setattr(qz7_doctor, "measure", lambda *a: pytest.fail("measure called"))
    assert qz7_doctor.scan(str(tmp_path / root)) == []
    assert capsys.readouterr().out.split("\n") == EMPTY


def test_a_file_gone_after_the_walk_is_an_error_row(monkeypatch, tmp_path, capsys, corpus):
    here = tmp_path / "d"
    here.mkdir()
    real = str(corpus / "logs" / "Apache_2k.log")
    monkeypatch.setattr(qz7_doctor, "_candidates", lambda root, cap: [str(here / "gone.log"), real])
    rows = qz7_doctor.scan(str(here), 1)
    assert rows[0] == {"file": str(here / "gone.log"), "size": 0, "error": "FileNotFoundError"}
    assert rows[1]["codec"] == "log" and rows[1]["ratio"] > 5
    lines = capsys.readouterr().out.split("\n")
    assert lines[1].endswith("         0         -            -  FileNotFoundError")


def test_the_report_is_written_and_announced(monkeypatch, tmp_path, capsys):
    root, _ = fake_rows(monkeypatch, tmp_path, {"a.log": measured(100, 2.0)})
    seen = []
    monkeypatch.setattr(qz7_doctor, "_write_html", lambda *args: seen.append(args))
    rows = qz7_doctor.scan(str(root), 3, 7, 0.25, "out.html")
    assert seen == [("out.html", str(root), rows, 100, 50.0, (50 / 1e9) * 0.25 * 12, 0.25, 3)]
    assert capsys.readouterr().out.endswith("(assumption)\nreport written: out.html\n")
    qz7_doctor.scan(str(root), report="")
    assert len(seen) == 1 and "report written" not in capsys.readouterr().out


def test_every_corpus_log_gets_a_measured_row(corpus, capsys):
    rows = qz7_doctor.scan(str(corpus / "logs"), 1)
    assert len(rows) == len(os.listdir(corpus / "logs")) and not any(r.get("error") for r in rows)
    assert all(r["sample"] == r["size"] and r["ratio"] > 1 for r in rows)


# The command line, end to end on real files.

@pytest.fixture
def real_tree(tmp_path, corpus):
    root = tmp_path / "data"
    (root / "tables").mkdir(parents=True)
    for name in ("Apache_2k.log", "OpenSSH_2k.log"):
        (root / name).write_bytes((corpus / "logs" / name).read_bytes())
    (root / "tables" / "airports.csv").write_bytes((corpus / "csv" / "airports.csv").read_bytes())
    (root / "old.log.gz").write_bytes(b"\x1f\x8b")
    (root / "empty.log").write_bytes(b"")
    return root


def test_command_line_scan_with_report(tool, real_tree, tmp_path):
    r = tool("qz7_doctor", "scan", "data", "--sample-mb", "1", "--report", "r.html", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.split("\n")
    assert lines[0] == HEADER
    assert [line.split()[0] for line in lines[1:4]] == ["Apache_2k.log", "OpenSSH_2k.log", "tables/airports.csv"]
    assert all(line.endswith("x  measured") for line in lines[1:4])
    assert lines[5].startswith("scanned 3 file(s), 0.001 GB in ")
    assert lines[6].endswith("/yr storage at $0.023/GB-mo (assumption)")
    assert lines[7:] == ["report written: r.html", ""]
    page = (tmp_path / "r.html").read_text(encoding="utf-8")
    assert "<h1>QZ-7 savings scan \u2014 data</h1>" in page and page.count("<tr><td>") == 3


def test_a_report_sent_to_standard_output_carries_the_page_alone(tool, real_tree, tmp_path):
    r = tool("qz7_doctor", "scan", "data", "--sample-mb", "1", "--report", "/dev/stdout", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout.lstrip().lower().startswith("<!doctype html") and r.stdout.rstrip().endswith("</html>")
    assert r.stderr.split("\n")[0] == HEADER and "report written: /dev/stdout" in r.stderr


def test_a_file_is_counted_once_whatever_links_name_it(tool, tmp_path, corpus):
    """A hard link and a link to a file already counted add nothing: the scan of a folder
    holding a.csv, hard.csv (a hard link to it) and soft.csv -> a.csv counts one file, with
    the table, totals and projection of a folder that holds a.csv alone."""
    out = {}
    for name in ("alone", "linked"):
        (tmp_path / name).mkdir()
        (tmp_path / name / "a.csv").write_bytes((corpus / "csv" / "airports.csv").read_bytes())
    os.link(tmp_path / "linked" / "a.csv", tmp_path / "linked" / "hard.csv")
    os.symlink("a.csv", tmp_path / "linked" / "soft.csv")
    for name in ("alone", "linked"):
        r = tool("qz7_doctor", "scan", name, "--sample-mb", "1", cwd=tmp_path)
        assert r.returncode == 0, r.stderr
        out[name] = re.sub(r" GB in \d+s ", " GB in Ns ", r.stdout)
    assert out["linked"] == out["alone"]
    assert out["linked"].split("\n")[1].startswith("a.csv ") and "\nscanned 1 file(s), " in out["linked"]


@pytest.mark.parametrize("args, status, text", [
    ([], 2, "usage: qz7_doctor [-h] {scan}"),
    (["scan"], 2, "error: the following arguments are required: path"),
    (["scan", ".", "--sample-mb", "x"], 2, "invalid int value: 'x'"),
    (["scan", ".", "--rate-storage", "cheap"], 2, "invalid float value: 'cheap'"),
    (["list", "."], 2, "invalid choice: 'list'"),
])
def test_usage_errors(tool, tmp_path, args, status, text):
    r = tool("qz7_doctor", *args, cwd=tmp_path)
    assert (r.returncode, r.stdout) == (status, "") and text in r.stderr


def test_help_texts(tool, tmp_path):
    r = tool("qz7_doctor", "scan", "--help", cwd=tmp_path)
    assert r.returncode == 0 and r.stdout.startswith("usage: qz7_doctor scan [-h]")
    assert "write a self-contained HTML report here" in r.stdout and "$/GB-month (default 0.023" in r.stdout


def test_command_line_texts_of_the_options(tool, tmp_path):
    (tmp_path / "empty").mkdir()
    r = tool("qz7_doctor", "scan", "empty", "--rate-storage", "1", "--report", "", "--sample-mb", "0", cwd=tmp_path)
    assert r.returncode == 0
    assert r.stdout.split("\n")[2:] == [
        "scanned 0 file(s), 0.000 GB in 0s (sample=0 MB/file -- ratios measured, totals extrapolated)",
        "projected after QZ-7: 0.000 GB  -> ~$0/yr storage at $1.0/GB-mo (assumption)", ""]


def test_a_report_that_cannot_be_written_ends_with_status_1(tool, real_tree, tmp_path):
    r = tool("qz7_doctor", "scan", "data/tables", "--sample-mb", "1", "--report", "no/such/dir/r.html", cwd=tmp_path)
    assert r.returncode == 1
    assert r.stdout.split("\n")[-2].endswith("(assumption)") and "report written" not in r.stdout
    assert r.stderr.startswith("error: No such file or directory: ") and "no/such/dir/r.html" in r.stderr


@pytest.mark.parametrize("report", ["data/Apache_2k.log", "./data/tables/airports.csv", "link.html"])
def test_the_report_is_never_one_of_the_files_it_measures(tool, real_tree, tmp_path, report):
    (tmp_path / "link.html").symlink_to("data/OpenSSH_2k.log")
    before = {p: p.read_bytes() for p in real_tree.rglob("*") if p.is_file()}
    r = tool("qz7_doctor", "scan", "data", "--sample-mb", "1", "--report", report, cwd=tmp_path)
    assert r.returncode != 0
    assert r.stderr.splitlines()[-1] == f"error: refusing to write the output over its own input: {report}"
    assert {p: p.read_bytes() for p in real_tree.rglob("*") if p.is_file()} == before
