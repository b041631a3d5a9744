"""The migration tool as a program: qz7 migrate, qz7-tool qz7_migrate, exit statuses,
the environment it sets."""
import json
import os
import subprocess
import sys

import pytest

import qz7
import qz7_migrate
from migrate_inputs import LOG, UNPRIVILEGED
from disk_space import fill
from preload_shims import CHANGE_DURING_READ, CLOCK_AHEAD, preloaded


@pytest.mark.parametrize("extra,tail", [([], []), (["--workers", "0"], []), (["--workers", "4"], ["--workers", "4"]),
                                        (["--workers", "-1"], ["--workers", "-1"])])
def test_subcommand_hands_its_arguments_over(monkeypatch, extra, tail):
    seen = []
    monkeypatch.setattr(sys, "argv", ["qz7"])
    monkeypatch.setattr(qz7_migrate, "main", lambda *a: seen.append((a, list(sys.argv))))
    assert qz7.main(["migrate", "in dir", "out", *extra]) is None
    assert seen == [((), ["qz7_migrate", "in dir", "out", *tail])]
    assert sys.argv == ["qz7_migrate", "in dir", "out", *tail]  # stays replaced


def launch(modules, script, *args, **env):
    return subprocess.run([sys.executable, str(modules / script), *map(str, args)], capture_output=True,
                          env=dict(os.environ, **env))


def test_qz7_migrate_end_to_end(modules, tmp_path):
    src = tmp_path / "src"
    (src / "a").mkdir(parents=True)
    (src / "a" / "app.log").write_bytes(LOG)
    # An undecodable name on a strict UTF-8 output stream: printed with an escape.
    with open(os.fsencode(str(src)) + b"/\xff.log", "wb") as f:
        f.write(LOG[:3000])
    r = launch(modules, "qz7", "migrate", src, tmp_path / "dst", "--workers", "2", PYTHONIOENCODING="utf-8:strict")
    out = r.stdout.decode()
    assert r.returncode == 0, r.stderr
    assert out.startswith(f"migrating 2 files  src={src} -> dst={tmp_path / 'dst'}  mode=thread workers=2 ")
    assert "  [2/2] " in out and "files ok           : 2 / 2\n" in out and "\\udcff.log" in out
    for name in (b"a/app.log", b"\xff.log"):
        container = os.fsencode(str(tmp_path / "dst")) + b"/" + name + b".qz7"
        qz7.decompress(container, str(tmp_path / "back"))
        assert (tmp_path / "back").read_bytes() == open(os.fsencode(str(src)) + b"/" + name, "rb").read()


@pytest.mark.parametrize("args,status,out,err", [
    (["src-missing", "dst"], 1, b"", b"error: no matching files under src-missing (extensions: .csv, .tsv, .log, "
                                     b".json, .ndjson, .jsonl, .txt, .vcf)\n"),
    (["a", "b", "--mode", "x"], 2, b"", b"usage: qz7_migrate "),
    (["a"], 2, b"", b"usage: qz7_migrate "),
])
def test_tool_exit_statuses(modules, tmp_path, args, status, out, err):
    r = subprocess.run([sys.executable, str(modules / "qz7-tool"), "qz7_migrate", *args], capture_output=True,
                       cwd=tmp_path)
    assert r.returncode == status and r.stdout == out and r.stderr.startswith(err)


CHECK_ENV = ("import ctypes, os; libc = ctypes.CDLL(None); libc.getenv.restype = ctypes.c_char_p\n"
             "before = dict(os.environ), libc.getenv(b'QZ7_ENCODE_WORKERS')\n"
             "import qz7_migrate, qz7, codec_qcolumnar\n"
             "after = dict(os.environ), libc.getenv(b'QZ7_ENCODE_WORKERS')\n"
             "print(after == before, codec_qcolumnar.ENCODE_WORKERS)")


@pytest.mark.parametrize("before", [None, "", "3"])
def test_importing_the_tool_leaves_the_environment_as_it_was(before):
    """Only the tool's worker processes keep their encodes to one thread: a program that
    imports it compresses as it did before."""
    env = {k: v for k, v in os.environ.items() if k != "QZ7_ENCODE_WORKERS"}
    if before is not None:
        env["QZ7_ENCODE_WORKERS"] = before
    r = subprocess.run([sys.executable, "-c", CHECK_ENV], capture_output=True, text=True, env=env)
    default = min(os.cpu_count(), 8)
    assert r.stdout.split() == ["True", "3" if before == "3" else str(default)], r.stderr


@pytest.mark.parametrize("command", [["qz7", "migrate"], ["qz7-tool", "qz7_migrate"]], ids=" ".join)
@pytest.mark.parametrize("cause", ["destination full", "source unreadable"])
def test_failed_files_end_the_run_in_an_error_naming_each(modules, tmp_path, small_disk, command, cause):
    src, dst = tmp_path / "src", small_disk / "dst"
    src.mkdir()
    dst.mkdir()
    for name in ("a.log", "b.log"):
        (src / name).write_bytes(LOG)
    if cause == "destination full":
        fill(small_disk)
        prefix, reasons = [], {n: f"No space left on device: {dst / n}.qz7" for n in ("a.log", "b.log")}
    else:
        (src / "b.log").chmod(0)
        prefix, reasons = UNPRIVILEGED, {"b.log": "Permission denied"}
    r = subprocess.run(prefix + [sys.executable, str(modules / command[0]), command[1], str(src), str(dst),
                                 "--workers", "2"], capture_output=True, text=True)
    failed = len(reasons)
    assert r.returncode == 1
    assert f"  files ok           : {2 - failed} / 2   FAILED: {failed}\n" in r.stdout and "error" not in r.stdout
    assert f"  !! FAILED {src}/b.log: " in r.stdout  # the summary keeps its own lines
    err = r.stderr.splitlines()
    assert sorted(err[:-1]) == [f"failed {src / n}: {why}" for n, why in sorted(reasons.items())]
    assert err[-1] == f"error: {failed} of 2 files failed"
    assert sorted(p.name for p in dst.iterdir()) == (["a.log.qz7"] if failed == 1 else [])


# A log read in many pieces, and what a writer puts in it once half of it has been read
# (past the first MiB, which the run reads before the job starts, to count what the
# file's compression takes): the same size with other text, or more lines after its end.
BIG_LOG = LOG * 100
CHANGES = {"rewritten in place": (BIG_LOG.replace(b"INFO", b"WARN"), {}),
           "appended": (b"late line\n" * 50, {"QZ7_TEST_CHANGE_APPEND": "1"})}
REREAD = "changed while it was read"


@pytest.mark.parametrize("command,change,settled", [
    (["qz7", "migrate"], "rewritten in place", True),
    (["qz7", "migrate"], "appended", False),
    (["qz7-tool", "qz7_migrate", "--mode", "process"], "rewritten in place", False),
    (["qz7-tool", "qz7_migrate", "--mode", "process"], "appended", True),
], ids=["threads, rewritten, settled", "threads, appended, just written", "processes, rewritten, just written",
        "processes, appended, settled"])
def test_a_file_changed_while_it_is_read_is_never_reported_done(modules, tmp_path, command, change, settled):
    src, dst, manifest = tmp_path / "src", tmp_path / "dst", tmp_path / "manifest.json"
    src.mkdir()
    (src / "a.log").write_bytes(BIG_LOG)
    (src / "b.log").write_bytes(LOG)
    written, how = CHANGES[change]
    (tmp_path / "written").write_bytes(written)
    env = dict(os.environ, QZ7_TEST_CHANGE_FILE="/src/a.log", QZ7_TEST_CHANGE_PAST=str(len(BIG_LOG) // 2),
               QZ7_TEST_CHANGE_WITH=str(tmp_path / "written"), **how)
    shims = [preloaded(tmp_path / "shims", "change", CHANGE_DURING_READ)["LD_PRELOAD"]]
    if settled:  # read by its times alone
        shims.append(preloaded(tmp_path / "shims", "clock", CLOCK_AHEAD)["LD_PRELOAD"])
        env["QZ7_TEST_CLOCK_AHEAD"] = "3600"
    env["LD_PRELOAD"] = ":".join(shims)
    tool = command[0] == "qz7-tool"
    args = [sys.executable, str(modules / command[0]), *command[1:], str(src), str(dst), "--workers", "1"]
    r = subprocess.run(args + (["--manifest", str(manifest)] if tool else []), capture_output=True, text=True,
                       env=env)
    after = BIG_LOG + written if how else written
    assert (src / "a.log").read_bytes() == after  # the writer came
    assert r.returncode == 1, r.stdout
    assert f"  [1/2] {'a.log':40} FAIL: {REREAD}  | " in r.stdout
    assert "  files ok           : 1 / 2   FAILED: 1\n" in r.stdout
    assert r.stderr.splitlines() == [f"failed {src / 'a.log'}: {REREAD}; no archive kept, a later run takes it again",
                                     "error: 1 of 2 files failed"]
    assert sorted(os.listdir(dst)) == ["b.log.qz7"]
    if tool:
        results = {os.path.basename(e["src"]): e for e in json.loads(manifest.read_text())["results"]}
        assert (results["a.log"]["ok"], results["a.log"]["err"], results["b.log"]["ok"]) == (False, REREAD, True)

    # Still now: the next run takes it, with what it holds.
    r = subprocess.run(args, capture_output=True, text=True)
    assert r.returncode == 0 and "  files ok           : 2 / 2\n" in r.stdout, r.stderr
    qz7.decompress(str(dst / "a.log.qz7"), str(tmp_path / "back"))
    assert (tmp_path / "back").read_bytes() == after
