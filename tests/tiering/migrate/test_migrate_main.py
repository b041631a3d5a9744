"""The migration driver: files found, pool modes, progress, summary and manifest."""
import json
import os
import re

import pytest

import qz7
import qz7_migrate
from migrate_inputs import LOG, Recorder
from migrate_reference import summary

DEFAULTS = ".csv, .tsv, .log, .json, .ndjson, .jsonl, .txt, .vcf"
PROGRESS = re.compile(r"  \[(\d+)/(\d+)\] (.{40}) (ok|FAIL: .*)  \| (\d+\.\d) MB/s agg")


def ndjson(n):
    return b"".join(b'{"id": %d, "kind": "k%d", "value": %d.5}\n' % (i, i % 5, i * 3) for i in range(n))


@pytest.fixture
def tree(tmp_path):
    src = tmp_path / "src"
    (src / "logs" / "old").mkdir(parents=True)
    files = {"logs/app.log": LOG, "logs/old/app.1.log": LOG[:5000], "events.ndjson": ndjson(200),
             "skip.bin": b"\0\1", "done.log.qz7": b"not again"}
    for rel, data in files.items():
        (src / rel).write_bytes(data)
    return src


def run(capsys, *argv):
    assert qz7_migrate.main([str(a) for a in argv]) is None
    return capsys.readouterr().out.split("\n")


def run_with_failures(capsys, *argv):
    """A run in which files fail: status 1; the lines of standard output and of
    standard error."""
    with pytest.raises(SystemExit) as e:
        qz7_migrate.main([str(a) for a in argv])
    assert e.value.code == 1
    out, err = capsys.readouterr()
    return out.split("\n"), err.splitlines()


def check_run(out, manifest_path, src, dst, mode, workers, files):
    """The whole output of a finished run, with the manifest's wall time and rate."""
    text = manifest_path.read_text()
    m = json.loads(text)
    assert text == json.dumps(m, indent=1)  # indent 1, no final newline
    assert list(m) == ["wall", "agg_mbps", "ratio", "ok", "failed", "mode", "workers", "results"]
    results = m["results"]
    assert out[0] == f"migrating {files} files  src={src} -> dst={dst}  mode={mode} workers={workers} " \
                     f"codec=auto optimize=query"
    progress = [PROGRESS.fullmatch(line) for line in out[1:1 + files]]
    assert all(progress), out
    assert [int(p[1]) for p in progress] == list(range(1, files + 1))
    assert [p[3].rstrip() for p in progress] == [os.path.basename(r["src"]) for r in results]
    assert out[1 + files:] == summary(results, files, workers, mode, m["wall"], m["agg_mbps"]) + \
        [f"  manifest -> {manifest_path}", ""]
    return m


def test_thread_run_writes_verified_containers_and_manifest(tree, tmp_path, capsys):
    dst, man = tmp_path / "dst", tmp_path / "m.json"
    out = run(capsys, tree, dst, "--workers", 2, "--manifest", man)
    m = check_run(out, man, tree, dst, "thread", 2, 3)
    assert (m["ok"], m["failed"], m["mode"], m["workers"]) == (3, 0, "thread", 2)
    total_orig = total_qz7 = 0
    for r in m["results"]:
        rel = os.path.relpath(r["src"], tree)
        assert r["dst"] == f"{dst}/{rel}.qz7"
        assert r["orig"] == os.path.getsize(r["src"]) and r["qz7"] == os.path.getsize(r["dst"])
        qz7.decompress(r["dst"], str(tmp_path / "back"))
        assert (tmp_path / "back").read_bytes() == (tree / rel).read_bytes()
        total_orig, total_qz7 = total_orig + r["orig"], total_qz7 + r["qz7"]
    assert m["ratio"] == total_orig / total_qz7
    assert sorted(p.relative_to(dst).as_posix() for p in dst.rglob("*.qz7")) == \
        ["events.ndjson.qz7", "logs/app.log.qz7", "logs/old/app.1.log.qz7"]


def test_process_run(tree, tmp_path, capsys):
    dst, man = tmp_path / "dst", tmp_path / "m.json"
    out = run(capsys, tree, dst, "--workers", 2, "--mode", "process", "--optimize", "size", "--ext", "log",
              "--manifest", man)
    m = json.loads(man.read_text())
    assert out[0].endswith("mode=process workers=2 codec=auto optimize=size")
    assert [r["ok"] for r in m["results"]] == [True, True] and m["mode"] == "process"
    for r in m["results"]:
        qz7.decompress(r["dst"], str(tmp_path / "back"))
        assert (tmp_path / "back").read_bytes() == open(r["src"], "rb").read()


def test_every_file_failing(tree, tmp_path, capsys):
    man = tmp_path / "m.json"
    out, err = run_with_failures(capsys, tree, tmp_path / "dst", "--codec", "nosuch", "--workers", 1, "--manifest", man)
    m = json.loads(man.read_text())
    assert err == [f"failed {r['src']}: unknown domain: nosuch" for r in m["results"]] + ["error: 3 of 3 files failed"]
    assert m["agg_mbps"] == 0.0 and m["ratio"] == 0.0 and m["failed"] == 3
    tail = summary(m["results"], 3, 1, "thread", m["wall"], 0.0)
    assert out[4:] == tail + [f"  manifest -> {man}", ""]
    assert tail[2:5] == ["  files ok           : 0 / 3   FAILED: 3", "  original           : 0.0 B",
                         "  QZ-7               : 0.0 B   (0.0x smaller)"]
    assert all(line.endswith("FAIL: ValueError: unknown domain: nosuch  | 0.0 MB/s agg") for line in out[1:4])
    assert not any(">>" in line for line in out)


def test_gate_refusal_inside_a_job(tree, tmp_path, capsys, refusing_log_codec):
    out, err = run_with_failures(capsys, tree, tmp_path / "dst", "--codec", "log", "--ext", "log", "--workers", 1)
    assert err == [f"failed {tree}/{name}: refused by the verification gate: the decoded copy differs from the file"
                   for name in ("logs/app.log", "logs/old/app.1.log")] + ["error: 2 of 2 files failed"]
    assert out.count("  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch") == 2
    fails = [line for line in out if line.startswith("  !! FAILED ")]
    assert fails == [f"  !! FAILED {tree}/logs/app.log: exit 2 (verify)",
                     f"  !! FAILED {tree}/logs/old/app.1.log: exit 2 (verify)"]
    assert not list((tmp_path / "dst").rglob("*.qz7"))


def test_worker_that_dies_gives_error_records(tree, tmp_path, capsys, monkeypatch):
    # Worker processes start as copies of this one, with compress replaced.
    monkeypatch.setattr(qz7, "compress", lambda *a, **k: os._exit(3))
    out, err = run_with_failures(capsys, tree, tmp_path / "dst", "--mode", "process", "--workers", 1, "--ext", "log")
    fails = [line for line in out if line.startswith("  !! FAILED ")]
    # The file in flight fails as its worker died; the next one, never handed to the
    # pool that lost its worker, with the pool's reason.
    died = "A process in the process pool was terminated abruptly while the future was running or pending."
    unusable = "A child process terminated abruptly, the process pool is not usable anymore"
    assert fails == [f"  !! FAILED {tree}/logs/app.log: BrokenProcessPool: {died}",
                     f"  !! FAILED {tree}/logs/old/app.1.log: BrokenProcessPool: {unusable}"]
    assert err == [f"failed {tree}/logs/app.log: {died}", f"failed {tree}/logs/old/app.1.log: {unusable}",
                   "error: 2 of 2 files failed"]


def fake_job(job, threads=None):
    return {"src": job[0], "dst": job[1], "codec": "log", "orig": 3_000_000, "qz7": 1_000_000, "sec": 0.0, "ok": True}


@pytest.mark.parametrize("tb,shown", [("600", "600"), ("2.5", "2.5"), ("2500000", "2.5e+06"), ("0.0001", "0.0001"),
                                      ("0.00001", "1e-05"), ("123456789", "1.23457e+08"), ("999999.5", "1e+06"),
                                      ("-3", "-3"), ("inf", "inf")])
def test_projection_lines(tmp_path, capsys, monkeypatch, tb, shown):
    src = tmp_path / "src"
    src.mkdir()
    (src / "a.log").write_bytes(b"")
    monkeypatch.setattr(qz7_migrate, "_encode_one", fake_job)
    man = tmp_path / "m.json"
    out = run(capsys, src, tmp_path / "dst", "--project-tb", tb, "--workers", 1, "--manifest", man)
    m = json.loads(man.read_text())
    assert out[2:] == summary(m["results"], 1, 1, "thread", m["wall"], m["agg_mbps"], float(tb)) + \
        [f"  manifest -> {man}", ""]
    assert out[9].startswith(f"  >> project {shown} TB on THIS machine : ")
    assert out[13].startswith(f"  >> at 3.0x, {shown} TB -> ")


def test_progress_names_are_cut_and_padded(tmp_path, capsys, monkeypatch):
    src = tmp_path / "src"
    src.mkdir()
    long_name = "é" * 30 + "x" * 15 + ".log"
    for name in (long_name, "s.log"):
        (src / name).write_bytes(b"")
    monkeypatch.setattr(qz7_migrate, "_encode_one", fake_job)
    out = run(capsys, src, tmp_path / "dst", "--workers", 1)
    names = sorted(line[8:8 + 47] for line in out[1:3])
    assert names == sorted([long_name[:40] + " ok  | ", "s.log" + " " * 35 + " ok  | "])


@pytest.mark.parametrize("ext,shown", [("", DEFAULTS), ("csv,.log", ".csv, .log"), ("CSV", ".CSV"),
                                       ("csv, log", ".csv, . log"), ("csv,", ".csv, .")])
def test_no_matching_file(tmp_path, capsys, ext, shown):
    (tmp_path / "a.bin").write_bytes(b"x")
    (tmp_path / "b.tsv.qz7").write_bytes(b"x")
    if ext == "CSV":
        (tmp_path / "b.csv").write_bytes(b"x")  # suffixes are compared with lower-cased names
    argv = [str(tmp_path), str(tmp_path / "dst")] + (["--ext", ext] if ext else [])
    with pytest.raises(SystemExit) as e:
        qz7_migrate.main(argv)
    assert e.value.code == 1
    assert capsys.readouterr() == ("", f"error: no matching files under {tmp_path} (extensions: {shown})\n")
    assert not (tmp_path / "dst").exists()


def test_missing_source_root_is_no_match(tmp_path, capsys):
    with pytest.raises(SystemExit) as e:
        qz7_migrate.main([str(tmp_path / "none"), str(tmp_path / "dst")])
    assert e.value.code == 1 and capsys.readouterr().err.startswith("error: no matching files under ")


def test_no_worker_is_a_usage_error_before_any_work(tree, tmp_path, capsys):
    with pytest.raises(SystemExit) as e:
        qz7_migrate.main([str(tree), str(tmp_path / "dst"), "--workers", "0"])
    out, err = capsys.readouterr()
    assert (e.value.code, out) == (2, "")
    assert err.startswith("usage: qz7_migrate ") and err.endswith("\nqz7_migrate: error: argument --workers: must be at least 1: 0\n")
    assert not (tmp_path / "dst").exists()


def test_manifest_that_cannot_be_written(tree, tmp_path, capsys, monkeypatch):
    monkeypatch.setattr(qz7_migrate, "_encode_one", fake_job)
    with pytest.raises(SystemExit) as e:
        qz7_migrate.main([str(tree), str(tmp_path / "dst"), "--manifest", str(tmp_path / "no" / "m.json")])
    out, err = capsys.readouterr()
    assert e.value.code == 1 and err.startswith("error: No such file or directory: ") and err.count("\n") == 1
    assert "=== migration summary ===" in out and ">> at 3.0x" in out and "manifest ->" not in out


def test_manifest_replaces_an_earlier_one_whole(tree, tmp_path, capsys, monkeypatch):
    monkeypatch.setattr(qz7_migrate, "_encode_one", fake_job)
    man = tmp_path / "m.json"
    man.write_text("earlier " * 10000)
    qz7_migrate.main([str(tree), str(tmp_path / "dst"), "--manifest", str(man)])
    assert json.loads(man.read_text())["ok"] == 3
    assert sorted(p.name for p in tmp_path.iterdir()) == ["m.json", "src"]


@pytest.mark.parametrize("argv,message", [
    (["a"], "the following arguments are required: dst"),
    (["a", "b", "--mode", "fork"], "argument --mode: invalid choice: 'fork'"),
    (["a", "b", "--workers", "x"], "argument --workers: invalid int value: 'x'"),
    (["a", "b", "--nope"], "unrecognized arguments: --nope"),
])
def test_parser_refusals(capsys, argv, message):
    with pytest.raises(SystemExit) as e:
        qz7_migrate.main(argv)
    err = capsys.readouterr().err
    assert e.value.code == 2 and err.startswith("usage: qz7_migrate ") and message in err


def test_help_text(capsys):
    with pytest.raises(SystemExit):
        qz7_migrate.main(["--help"])
    out = capsys.readouterr().out
    for text in ("Bulk parallel migration of a data estate to QZ-7.", "'auto' (default) or a codec name",
                 "auto policy: 'query' keeps files searchable (default), 'size' smallest",
                 "comma list of extensions (default: common data types)", "per-file timeout (s)"):
        assert text in " ".join(out.split())


@pytest.mark.parametrize("n,text", [(0, "0.0 B"), (1023, "1023.0 B"), (1024, "1.0 KB"), (1536, "1.5 KB"),
                                    (2 ** 20, "1.0 MB"), (2 ** 51, "2048.0 TB"), (-2048, "-2.0 KB"),
                                    (1023.96, "1024.0 B"), (0.05, "0.1 B"), (0.25, "0.2 B")])
def test_human(n, text):
    assert qz7_migrate._human(n) == text


@pytest.mark.parametrize("sec,text", [(0, "0s"), (2.5, "2s"), (89, "89s"), (89.6, "90s"), (90, "1.5 min"),
                                      (5399, "90.0 min"), (5400, "1.5 h"), (172799, "48.0 h"),
                                      (172800, "2.0 days"), (-5, "-5s")])
def test_fmt_dur(sec, text):
    assert qz7_migrate._fmt_dur(sec) == text


@pytest.mark.parametrize("root,files,dst,expected", [
    ("src", ["src/a/x.log", "src/y.log"], "out", ["out/a/x.log.qz7", "out/y.log.qz7"]),
    ("src/", ["src/y.log"], "out/", ["out/y.log.qz7"]),
    ("src", ["src/./a/../y.log", "other/z.log"], "", ["y.log.qz7", "../other/z.log.qz7"]),
])
def test_jobs_mirror_the_source_tree(capsys, monkeypatch, root, files, dst, expected):
    jobs = []
    monkeypatch.setattr(qz7_migrate, "_walk", lambda src, exts: list(files))
    monkeypatch.setattr(qz7_migrate, "_encode_one", lambda job: jobs.append(job) or fake_job(job))
    run(capsys, root, dst, "--workers", 1, "--codec", "c", "--optimize", "size")
    assert sorted(jobs) == sorted(zip(files, expected, ["c"] * len(files), ["size"] * len(files)))


# Memory running out, as the in-memory encode meets it and as the bounded path refuses it.
OUT_OF_MEMORY = [MemoryError(), qz7.QZ7Error("not enough memory to compress app.log (44.4 kB) within the 1 MiB budget: "
                                             "even a piece at a time it needs about 58.0 MiB")]


@pytest.mark.parametrize("raised", OUT_OF_MEMORY, ids=["memory_error", "refused"])
def test_memory_running_out_is_said_in_the_users_words(tree, tmp_path, capsys, monkeypatch, raised):
    monkeypatch.delenv("QZ7_MEMORY_BUDGET", raising=False)
    monkeypatch.setattr(qz7, "compress", Recorder(effect=raised))
    out, err = run_with_failures(capsys, tree, tmp_path / "dst", "--codec", "log", "--ext", "log", "--workers", 1)
    lines = [line for line in out if "FAIL: " in line]
    assert len(lines) == 2 and all(PROGRESS.fullmatch(line) for line in lines), out
    assert all(line.split("FAIL: ", 1)[1].startswith("not enough memory to compress app") for line in lines), lines
    assert [line for line in out + err if "Error" in line] == []
