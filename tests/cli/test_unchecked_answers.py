"""An answer that rests on parts no checksum covers (the stream directory of an archive
written before it carried one) says so in one line on standard error, and the library
readers' statistics name those parts; an archive written now answers without it."""
import subprocess
import sys

import pytest

import qz7
import qz7_sql

UNCHECKED = ("no checksum on the stream directory: damage there can change answers unnoticed; rewrite the archive "
             "to add them (qz7 decompress, then qz7 compress)")

ANSWERING = [
    ("qz7", ["query", "{a}", "--where", "id:0:5"]),
    ("qz7", ["query", "{a}", "--extract", "x.qz7"]),
    ("qz7", ["sql", "{a}", "SELECT v WHERE id <= 5"]),
    ("qz7", ["arrow", "{a}", "o.arrow"]),
    ("qz7-tool", ["qz7_sql", "{a}", "SELECT *"]),
    ("qz7-tool", ["qz7_arrow", "{a}", "--out", "o.arrow"]),
    ("qz7-tool", ["qz7_duckdb", "{a}", "SELECT count(*) FROM t"]),
]


@pytest.fixture(scope="module")
def archives(tmp_path_factory):
    folder = tmp_path_factory.mktemp("unchecked")
    (folder / "t.csv").write_bytes(b"id,v\n" + b"".join(b"%d,x%d\n" % (i, i) for i in range(30)))
    qz7.compress("qcolumnar", str(folder / "t.csv"), str(folder / "new.qz7"), 0, quiet=True, keep_queryable=True)
    data = (folder / "new.qz7").read_bytes()
    (folder / "old.qz7").write_bytes(data[:-48] + data[-36:])  # without the directory's checksum record
    return folder


@pytest.mark.parametrize("program,args", ANSWERING, ids=[" ".join(a) for _, a in ANSWERING])
def test_an_answer_from_an_unchecked_directory_says_so(modules, archives, program, args):
    for name, lines in [("old.qz7", 1), ("new.qz7", 0)]:
        r = subprocess.run([sys.executable, str(modules / program), *[a.format(a=name) for a in args]],
                           cwd=archives, capture_output=True, text=True, timeout=120)
        assert r.returncode == 0, r.stderr
        assert r.stderr.splitlines().count(UNCHECKED) == lines and r.stderr.count("no checksum") == lines, \
            (name, r.stderr)


def test_the_sql_front_end_and_the_bridges_report_it_in_their_statistics(archives):
    import qz7_duckdb

    for name, unchecked in [("old.qz7", "the stream directory"), ("new.qz7", None)]:
        path = str(archives / name)
        assert qz7_sql.run_sql(path, "SELECT *")[0][1].get("unchecked") == unchecked
        assert qz7_duckdb.read_qz7(path)[1].get("unchecked") == unchecked


def test_a_table_scan_names_the_segments_whose_directory_is_unchecked(modules, archives, tmp_path):
    def tool(*args):
        r = subprocess.run([sys.executable, str(modules / "qz7-tool"), "qz7_table", *args], cwd=tmp_path,
                           capture_output=True, text=True, timeout=120)
        assert r.returncode == 0, r.stderr
        return r

    tool("t", "append", str(archives / "t.csv"))
    assert "no checksum" not in tool("t", "scan").stderr
    segment = tmp_path / "t" / "seg_000000.qz7"
    data = segment.read_bytes()
    segment.write_bytes(data[:-48] + data[-36:])  # as written before the directory's checksum record
    assert tool("t", "scan").stderr.splitlines() == [
        "no checksum on the stream directory of t/seg_000000.qz7: damage there can change answers unnoticed; rewrite "
        "the archive to add them (qz7 decompress, then qz7 compress)"]
