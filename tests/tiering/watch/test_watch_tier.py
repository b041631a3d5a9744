"""The tiering step: archive beside the source, ledger entries, the re-check before a
delete, the refusal of the gate, and what survives an interruption or a crash."""
import hashlib
import json
import os
import signal
import subprocess
import sys
import time

import pytest

import qz7
import qz7_watch
from disk_space import fill
from privileges import require
from watch_helpers import DAY, LOG, TABLE, hold_open, ledger, put, restored, settled, warnings


class Recorder:
    """Stands in for compress: records the call and writes a 300-byte archive that ends
    in the integrity trailer of the source."""

    def __init__(self):
        self.calls = []

    def __call__(self, domain, src, out, **kw):
        self.calls.append((domain, kw))
        with open(src, "rb") as f:
            trailer = hashlib.sha256(f.read()).digest() + qz7.INTEG_MAGIC
        with open(out, "wb") as f:
            f.write(b"x" * (300 - len(trailer)) + trailer)


@pytest.mark.parametrize("name,data,codec", [("a.log", LOG, "log"), ("t.csv", TABLE, "qcolumnar")])
def test_keep_mode_writes_a_verified_archive_and_one_entry(tmp_path, capsys, name, data, codec):
    src = put(tmp_path / "in" / name, data)
    os.chmod(src, 0o640)
    w = qz7_watch.Watcher(str(tmp_path), 0)
    rec = w.tier(str(src))
    archive = tmp_path / "in" / (name + ".qz7")
    assert list(rec) == ["file", "codec", "in_bytes", "out_bytes", "sha256"]
    assert rec == {"file": f"in/{name}", "codec": codec, "in_bytes": len(data), "out_bytes": archive.stat().st_size,
                   "sha256": hashlib.sha256(data).hexdigest()}
    assert ledger(tmp_path) == [("tier", json.dumps(rec, sort_keys=True))]
    ratio = "%.1f" % (len(data) / rec["out_bytes"])
    assert capsys.readouterr().out == f"  tiered in/{name}: {len(data):,} -> {rec['out_bytes']:,} B ({ratio}x, {codec})\n"
    assert src.read_bytes() == data and restored(archive, tmp_path) == data
    assert archive.stat().st_mode & 0o777 == 0o640
    assert sorted(p.name for p in archive.parent.iterdir()) == [name, name + ".qz7"]  # no scratch file left


def test_delete_mode_removes_the_source_after_the_recheck(tmp_path, capsys):
    src = put(tmp_path / "a.log")
    inode = src.stat().st_ino
    rec = qz7_watch.Watcher(str(tmp_path), 0, delete_original=True).tier(str(src))
    out = capsys.readouterr().out.splitlines()
    # The re-check hashes the archive's bytes as they are decoded: no copy of them anywhere.
    assert out[0].startswith("[raw] decompressed -> /proc/self/fd/") and list((tmp_path / "_tmp").iterdir()) == []
    assert out[-1] == f"  tiered a.log: {len(LOG):,} -> {rec['out_bytes']:,} B (12.9x, log, original deleted)"
    assert not src.exists() and restored(tmp_path / "a.log.qz7", tmp_path) == LOG
    staging = json.dumps({"file": "a.log", "inode": inode, "sha256": rec["sha256"]}, sort_keys=True)
    assert ledger(tmp_path) == [("tier", json.dumps(rec, sort_keys=True)), ("stage-original", staging),
                                ("delete-original", "a.log:" + hashlib.sha256(LOG).hexdigest())]


def test_recheck_mismatch_keeps_the_source(tmp_path, monkeypatch, capsys):
    src = put(tmp_path / "a.log")

    def wrong(archive, out):
        with open(out, "wb") as f:
            f.write(b"not the original")

    monkeypatch.setattr(qz7, "decompress", wrong)
    rec = qz7_watch.Watcher(str(tmp_path), 0, delete_original=True).tier(str(src))
    assert rec["file"] == "a.log" and src.read_bytes() == LOG and (tmp_path / "a.log.qz7").exists()
    assert [e for e in ledger(tmp_path)][1] == ("delete-refused", "a.log:verify-mismatch")
    out = capsys.readouterr().out.splitlines()
    assert out[0] == f"  !! re-verify failed for {src}; original KEPT" and out[1].endswith(" B (12.9x, log)")


@pytest.mark.parametrize("step,delete,entries,line", [
    ("compress", False, [], "left for a later pass"),
    ("compress", True, [], "left for a later pass"),
    ("decompress", True, [("tier", ""), ("delete-refused", "a.log:changed")], "original KEPT"),
], ids=["compress keep", "compress delete", "recheck delete"])
def test_a_source_written_while_it_is_tiered_keeps_no_stale_archive(tmp_path, monkeypatch, capsys, step, delete,
                                                                       entries, line):
    src = put(tmp_path / "a.log")
    w = settled(tmp_path, delete_original=delete)
    real = getattr(qz7, step)

    def append_meanwhile(*a, **kw):  # a writer appends while the step runs
        real(*a, **kw)
        with open(src, "ab") as f:
            f.write(b"late line\n")

    monkeypatch.setattr(qz7, step, append_meanwhile)
    assert w.scan_once() == []
    assert src.read_bytes() == LOG + b"late line\n" and not (tmp_path / "a.log.qz7").exists()
    assert [(op, "" if op == "tier" else detail) for op, detail in ledger(tmp_path)] == entries
    assert f"  !! {src} changed while it was tiered; {line}\n" in capsys.readouterr().out
    # Later passes tier the file once it is old and settled again, with what it holds now.
    monkeypatch.setattr(qz7, step, real)
    os.utime(src, (time.time() - DAY,) * 2)
    assert [r["file"] for r in w.scan_once() + w.scan_once()] == ["a.log"]
    assert restored(tmp_path / "a.log.qz7", tmp_path) == LOG + b"late line\n" and src.exists() != delete


def replace_keeping_size_and_times(path, how):
    """Changes one byte of the file the way copying tools and editors do, keeping its
    size and times: a copy renamed over it (cp -p new x.new && mv x.new x), or the byte
    rewritten in place and the times put back (touch -r). Returns what it holds now."""
    st = path.stat()
    data = bytearray(path.read_bytes())
    at = len(data) // 2
    data[at] ^= 0x01
    if how == "cp -p, mv":
        new = path.with_name(path.name + ".new")
        new.write_bytes(data)
        os.utime(new, ns=(st.st_atime_ns, st.st_mtime_ns))
        os.rename(new, path)
    else:
        with open(path, "r+b") as f:
            f.seek(at)
            f.write(data[at:at + 1])
        os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
    return bytes(data)


@pytest.mark.parametrize("how", ["cp -p, mv", "rewrite, touch -r"])
@pytest.mark.parametrize("step,when", [("auto_select", "before"), ("compress", "before"), ("compress", "after"),
                                       ("_log", "tier"), ("decompress", "before"), ("decompress", "after")])
def test_a_file_replaced_during_its_step_is_never_deleted_for_the_old_archive(tmp_path, monkeypatch, step, when, how):
    src = put(tmp_path / "big.log")
    w = settled(tmp_path, delete_original=True)
    now = []

    def replace_once():
        if not now:
            now.append(replace_keeping_size_and_times(src, how))

    if step == "_log":
        real_log = w._log

        def log(op, detail):
            if op == when:
                replace_once()
            real_log(op, detail)

        w._log = log

        def undo():
            w._log = real_log
    else:
        real = getattr(qz7, step)

        def hooked(*a, **kw):
            if when == "before":
                replace_once()
            result = real(*a, **kw)
            if when == "after":
                replace_once()
            return result

        monkeypatch.setattr(qz7, step, hooked)

        def undo():
            monkeypatch.setattr(qz7, step, real)
    w.scan_once()
    archive = tmp_path / "big.log.qz7"
    # Deleted only if the archive holds what the path held last; else kept as it is now.
    if src.exists():
        assert src.read_bytes() == now[0]
    else:
        assert restored(archive, tmp_path) == now[0]
    # A later pass tiers what the file holds now, and the ledger vouches for it.
    undo()
    w.scan_once()
    assert not src.exists() and restored(archive, tmp_path) == now[0]
    assert qz7_watch.main([str(tmp_path), "--verify-ledger", "--deep"]) == 0


def test_an_archive_whose_ledger_entry_cannot_be_written_is_withdrawn(small_disk, monkeypatch, capsys):
    root = small_disk / "w"
    src = put(root / "a.log")
    real = qz7.compress
    filled = []

    def compress_then_fill(*a, **kw):  # room for the archive, none left for its entry
        real(*a, **kw)
        filled.append(fill(small_disk))

    monkeypatch.setattr(qz7, "compress", compress_then_fill)
    args = [str(root), "--once", "--delete-original", "--older-than", "0"]
    assert qz7_watch.main(args) == 1
    out, err = capsys.readouterr()
    assert f"  !! error tiering {src}: " in out and "No space left on device" in out
    assert err == f"error: 1 file could not be tiered: {root}\n"
    assert sorted(p.name for p in root.iterdir()) == ["a.log"] and src.read_bytes() == LOG
    # Once there is room again, a run tiers the file and the ledger vouches for the folder.
    monkeypatch.setattr(qz7, "compress", real)
    filled[0].unlink()
    assert qz7_watch.main(args) == 0
    assert not src.exists() and restored(root / "a.log.qz7", small_disk) == LOG
    capsys.readouterr()
    assert qz7_watch.main([str(root), "--verify-ledger", "--deep"]) == 0
    assert capsys.readouterr().out.endswith("ledger: VERIFIED (chain intact)\n")


def test_dry_run_reads_and_reports_only(tmp_path, capsys):
    src = put(tmp_path / "big.log", b"x" * 1_000_000)
    assert qz7_watch.Watcher(str(tmp_path), 0, dry_run=True, delete_original=True).tier(str(src)) is None
    assert capsys.readouterr().out == f"  would tier {src} (1,000,000 B)\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["_tmp", "big.log"]


@pytest.mark.parametrize("chosen,domain,delimiter,keep", [
    (("qcolumnar", "\t"), "qcolumnar", "\t", True),
    (("qjson", None), "qjson", ",", True),
    (("qjson2", ""), "qjson2", ",", True),
    (("qlog", None), "qlog", ",", True),
    (("columnar", ";"), "columnar", ";", False),
    (OSError("unreadable"), "log", ",", False),
])
def test_codec_choice_and_compress_settings(tmp_path, monkeypatch, chosen, domain, delimiter, keep):
    src = put(tmp_path / "a.dat")
    seen = []

    def auto_select(path, **kw):
        seen.append((path, kw))
        if isinstance(chosen, Exception):
            raise chosen
        return chosen

    compress = Recorder()
    monkeypatch.setattr(qz7, "auto_select", auto_select)
    monkeypatch.setattr(qz7, "compress", compress)
    rec = qz7_watch.Watcher(str(tmp_path), 0).tier(str(src))
    assert seen == [(str(src), {"optimize": "query"})]
    assert compress.calls == [(domain, {"delimiter": delimiter, "quiet": True, "keep_queryable": keep})]
    assert rec["codec"] == domain and rec["out_bytes"] == 300


def test_gate_refusal_leaves_the_file_and_no_archive(tmp_path, refusing_gate, capsys):
    src = put(tmp_path / "a.log")
    assert qz7_watch.Watcher(str(tmp_path), 0, delete_original=True).tier(str(src)) is None
    assert ledger(tmp_path) == [("refused", f"{src}:gate")]
    out = capsys.readouterr().out
    assert out.endswith(f"  !! gate refused {src} (left untouched)\n") and "REFUSING TO TRUST" in out
    assert src.read_bytes() == LOG
    assert sorted(p.name for p in tmp_path.iterdir()) == [qz7_watch.LEDGER, "_tmp", "a.log"]


@pytest.mark.parametrize("effect,kind", [(ValueError("codec trouble"), ValueError),
                                         (KeyboardInterrupt(), KeyboardInterrupt)])
def test_errors_of_compress_pass_through_and_leave_nothing(tmp_path, monkeypatch, effect, kind):
    src = put(tmp_path / "a.log")

    def fail(*a, **kw):
        raise effect

    monkeypatch.setattr(qz7, "compress", fail)
    with pytest.raises(kind):
        qz7_watch.Watcher(str(tmp_path), 0, delete_original=True).tier(str(src))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["_tmp", "a.log"]


def test_interrupted_recheck_keeps_source_and_removes_its_temporary_file(tmp_path, monkeypatch):
    src = put(tmp_path / "a.log")
    monkeypatch.setattr(qz7, "decompress", lambda *a: (_ for _ in ()).throw(KeyboardInterrupt))
    with pytest.raises(KeyboardInterrupt):
        qz7_watch.Watcher(str(tmp_path), 0, delete_original=True).tier(str(src))
    assert src.read_bytes() == LOG and [op for op, _ in ledger(tmp_path)] == ["tier"]


def test_a_name_taken_during_compression_is_never_overwritten(tmp_path, monkeypatch):
    src = put(tmp_path / "a.log")
    real = qz7.compress

    def race(domain, s, out, **kw):
        real(domain, s, out, **kw)
        os.symlink(tmp_path / "victim", str(src) + ".qz7")  # someone takes the name meanwhile

    monkeypatch.setattr(qz7, "compress", race)
    with pytest.raises(FileExistsError):
        qz7_watch.Watcher(str(tmp_path), 0, delete_original=True).tier(str(src))
    assert not (tmp_path / "victim").exists() and src.read_bytes() == LOG
    assert sorted(p.name for p in tmp_path.iterdir()) == ["_tmp", "a.log", "a.log.qz7"] and ledger(tmp_path) == []


CRASH = """
import os, signal, sys
import qz7, qz7_watch
real = getattr(qz7, sys.argv[2])
def crash(*a, **kw):
    real(*a, **kw)
    os.kill(os.getpid(), signal.SIGKILL)
setattr(qz7, sys.argv[2], crash)
qz7_watch.main([sys.argv[1], "--once", "--delete-original", "--older-than", "0"])
"""


@pytest.mark.parametrize("step,archive_after_crash", [("compress", False), ("decompress", True)])
def test_sigkill_between_steps_never_loses_the_original(tmp_path, modules, step, archive_after_crash):
    root = tmp_path / "w"
    src = put(root / "a.log")
    env = dict(os.environ, TMPDIR=str(tmp_path))
    r = subprocess.run([sys.executable, "-c", CRASH, str(root), step], env=env, capture_output=True)
    assert r.returncode == -signal.SIGKILL
    assert src.read_bytes() == LOG and (root / "a.log.qz7").exists() == archive_after_crash
    w = qz7_watch.Watcher(str(root), 0, delete_original=True)
    assert w.verify_ledger()
    r = subprocess.run([sys.executable, str(modules / "qz7-tool"), "qz7_watch", str(root), "--once",
                        "--delete-original", "--older-than", "0"], env=env, capture_output=True)
    assert r.returncode == 0, r.stderr
    assert w.verify_ledger() and restored(root / "a.log.qz7", tmp_path) == LOG
    # After a crash with the archive in place the next run removes the original, as
    # planned, since its archive holds it; otherwise it tiers it now. The scratch
    # archive of the killed watcher was never offered for tiering, and the next run
    # removed it.
    assert sorted(p.name for p in root.iterdir()) == sorted(["a.log.qz7", qz7_watch.LEDGER])


@pytest.mark.parametrize("make", [lambda p: os.symlink(p.parent / "target.log", p), os.mkfifo])
def test_only_regular_files_are_tiered(tmp_path, make):
    put(tmp_path / "target.log")
    make(tmp_path / "a.log")
    with pytest.raises(ValueError, match="not a regular file: "):
        qz7_watch.Watcher(str(tmp_path), 0).tier(str(tmp_path / "a.log"))
    assert not (tmp_path / "a.log.qz7").exists() and ledger(tmp_path) == []


def test_undecodable_name_is_tiered_and_logged(tmp_path, capsys):
    root = os.fsencode(str(tmp_path))
    raw = root + b"/\xff\xfe.log"
    with open(raw, "wb") as f:
        f.write(LOG)
    w = qz7_watch.Watcher(str(tmp_path), 0, delete_original=True)
    rec = w.tier(os.fsdecode(raw))
    assert rec["file"] == "\udcff\udcfe.log" and not os.path.exists(raw)
    assert w.verify_ledger() and ledger(tmp_path)[2] == ("delete-original", "\udcff\udcfe.log:" + rec["sha256"])
    assert os.path.exists(raw + b".qz7")


def after_step(w, monkeypatch, step, action):
    """Runs action right after each call of the step (a function of qz7, or the ledger
    entry "tier"); returns what takes the hook away again."""
    if step == "tier entry":
        real_log = w._log

        def log(op, detail):
            real_log(op, detail)
            if op == "tier":
                action()

        w._log = log
        return lambda: setattr(w, "_log", real_log)
    real = getattr(qz7, step)

    def hooked(*a, **kw):
        result = real(*a, **kw)
        action()
        return result

    monkeypatch.setattr(qz7, step, hooked)
    return lambda: monkeypatch.setattr(qz7, step, real)


@pytest.mark.parametrize("step, said", [
    # Before its archive is made: gone, no failure, nothing written.
    ("compress", "  gone meanwhile: {src} (renamed or removed before its archive was made); left for a later pass"),
    ("tier entry", "  !! {src} was removed while it was tiered; archive withdrawn"),
    ("decompress", "  !! {src} was removed while it was tiered; archive withdrawn"),
])
def test_an_original_its_owner_removes_during_the_step_leaves_the_ledger_consistent(tmp_path, monkeypatch, capsys,
                                                                                   step, said):
    src = put(tmp_path / "a.log")
    w = settled(tmp_path, delete_original=True)
    after_step(w, monkeypatch, step, src.unlink)
    assert w.scan_once() == [] and w._failed == []
    out = capsys.readouterr().out
    assert [line for line in out.splitlines() if line.startswith(("  !! ", "  gone "))] == [said.format(src=src)]
    assert not src.exists() and not (tmp_path / "a.log.qz7").exists()
    assert qz7_watch.main([str(tmp_path), "--verify-ledger", "--deep"]) == 0
    assert capsys.readouterr().out == "ledger: VERIFIED (chain intact)\n"


# Two passes of a watcher in delete mode over argv[1], in a child process.
TWO_PASSES = """\
import sys, qz7_watch
w = qz7_watch.Watcher(sys.argv[1], 3600, delete_original=True)
assert w.scan_once() == [] and w.scan_once() == [] and w.scan_once() == []
"""

IN_USE = "in use (open for writing); left for a later pass"


@pytest.mark.parametrize("how, opened, said", [
    # A read lease is refused while another process has the file open for writing.
    ("lease", "before the pass", [IN_USE]),
    # Opened between the scan and the removal: the original stays, the archive goes.
    ("lease", "during the step", ["in use (open for writing); original KEPT", IN_USE]),
    # Without CAP_LEASE, on a file another user owns, no lease can be taken: the open
    # descriptors tell.
    ("open descriptors", "before the pass", [IN_USE]),
])
def test_a_file_open_for_writing_is_left_until_it_is_closed(tmp_path, monkeypatch, capsys, modules, how, opened,
                                                             said):
    src = put(tmp_path / "app.log")
    holders = [hold_open(src)] if opened == "before the pass" else []
    try:
        if how == "lease":
            w = settled(tmp_path, delete_original=True)
            unhook = after_step(w, monkeypatch, "decompress", lambda: holders.append(hold_open(src))) \
                if holders == [] else (lambda: None)
            assert w.scan_once() == [] and w.scan_once() == []
            unhook()
            out = capsys.readouterr().out
        else:
            require("chown")
            os.chown(src, 65534, 65534)
            r = subprocess.run(["setpriv", "--bounding-set", "-lease", "--inh-caps", "-lease", sys.executable, "-c",
                                f"import sys; sys.path.insert(0, {str(modules)!r})\n" + TWO_PASSES, str(tmp_path)],
                               env=dict(os.environ, TMPDIR=str(tmp_path / "_tmp")), capture_output=True, text=True,
                               timeout=120)
            assert r.returncode == 0, r.stderr
            out = r.stdout
        # Named once while it stays open; left as it is, and no archive stays.
        assert warnings(out) == [f"  !! {src} {line}" for line in said]
        assert src.read_bytes() == LOG and not (tmp_path / "app.log.qz7").exists()
        holders[0].communicate(b"go\n", timeout=30)
        assert holders[0].returncode == 0
    finally:
        for h in holders:
            h.kill()
            h.wait()
    # The line written through the open descriptor is in the file; once the file is
    # closed and old again, it is tiered with that line.
    assert src.read_bytes() == LOG + b"written later\n"
    put(src, src.read_bytes())
    w = qz7_watch.Watcher(str(tmp_path), 3600, delete_original=True)
    assert w.scan_once() == [] and [r["file"] for r in w.scan_once()] == ["app.log"]
    assert not src.exists() and restored(tmp_path / "app.log.qz7", tmp_path) == LOG + b"written later\n"
    assert qz7_watch.main([str(tmp_path), "--verify-ledger", "--deep"]) == 0
