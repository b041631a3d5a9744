"""An answer that rests on parts no checksum covers (the stream directory of an archive
written before it carried one) says so in one line on standard error, and the library
readers' statistics name those parts; an archive written now answers without it."""
import hashlib
import json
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


def as_written_before_the_checksum(table):
    """Each segment of the table as written before its directory carried a checksum, its
    record and the history holding the digest of those bytes, as such a table was saved."""
    manifest_path = table / "_manifest.json"
    m = json.loads(manifest_path.read_text())
    digests = {}
    for record in m["segments"]:
        segment = table / record["file"]
        data = segment.read_bytes()
        segment.write_bytes(data[:-48] + data[-36:])  # without the directory's checksum record
        digests[record["sha256"]] = hashlib.sha256(segment.read_bytes()).hexdigest()
        record.update(bytes=segment.stat().st_size, sha256=digests[record["sha256"]])
    prev = "genesis"
    for ev in m["events"]:
        name, digest = ev["detail"].split(":")
        ev["detail"] = f"{name}:{digests[digest]}"
        ev["prev"] = prev
        ev["chain"] = prev = hashlib.sha256(f"{prev}|{ev['op']}|{ev['detail']}|{ev['at']}".encode()).hexdigest()
    manifest_path.write_text(json.dumps(m, indent=2))


@pytest.mark.parametrize("segments", [1, 2])
def test_a_table_scan_names_the_segments_whose_directory_is_unchecked(modules, archives, tmp_path, segments):
    def tool(*args):
        r = subprocess.run([sys.executable, str(modules / "qz7-tool"), "qz7_table", *args], cwd=tmp_path,
                           capture_output=True, text=True, timeout=120)
        assert r.returncode == 0, r.stderr
        return r

    for _ in range(segments):
        tool("t", "append", str(archives / "t.csv"))
    scanned = tool("t", "scan")
    assert "no checksum" not in scanned.stderr
    as_written_before_the_checksum(tmp_path / "t")
    # The advice is the table's own rewrite: a segment rewritten by hand would no
    # longer be the one its record names.
    names = ", ".join(f"the stream directory of t/seg_{i:06d}.qz7" for i in range(segments))
    advice = [f"no checksum on {names}: damage there can change answers unnoticed; "
              "rewrite the segments through the table to add them (qz7-tool qz7_table t compact)"]
    assert tool("t", "scan").stderr.splitlines() == advice
    # Following it rewrites every segment with its checksum; the rows stay.
    tool("t", "compact")
    assert tool("t", "scan").stdout.split(";")[0] == scanned.stdout.split(";")[0] == f"{31 * segments} rows"
    assert "no checksum" not in tool("t", "scan").stderr
    r = subprocess.run([sys.executable, str(modules / "qz7-tool"), "qz7_attest", "t", "--deep"], cwd=tmp_path,
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0 and "ALL CHECKS VERIFIED" in r.stdout, r.stdout + r.stderr
