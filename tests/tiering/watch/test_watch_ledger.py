"""The watcher's event-chain ledger: line bytes, the two digest rules, tampering,
broken lines, the crash-safe rewrite, and the check of the ledger against the archives
in the tree."""
import hashlib
import json
import os
import re
import subprocess
import sys

import pytest

import qz7
import qz7_watch
from preload_shims import FAIL_SYNC, preloaded
from watch_helpers import LOG, ledger, put, settled, warnings, watcher_child

LINE = re.compile(r'^\{"op": "(.*)", "detail": "(.*)", "prev": "([^"]*)", "chain": "([0-9a-f]{64})", '
                  r'"at": "(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"\}\n$')


def watcher(tmp_path):
    return qz7_watch.Watcher(str(tmp_path), 0)


def digest(*texts):
    return hashlib.sha256("|".join(texts).encode("utf-8", "surrogateescape")).hexdigest()


@pytest.mark.parametrize("op,detail", [
    ("refused", "/data/a.log:gate"),
    ("tier", '{"codec": "log", "file": "caf\u00e9 \U0001F600.log"}'),
    ("delete-refused", 'x|y\\z\t"q":verify-mismatch'),
    ("refused", "/data/\udcff\udcfe.log:gate"),  # a name that is not UTF-8
])
def test_lines_are_ascii_json_and_chain_over_the_raw_texts(tmp_path, op, detail):
    w = watcher(tmp_path)
    w._log("tier", "first")
    w._log(op, detail)
    raw = (tmp_path / qz7_watch.LEDGER).read_bytes()
    assert raw.isascii()
    first, second = raw.decode().splitlines(keepends=True)
    m1, m2 = LINE.match(first), LINE.match(second)
    assert m1 and m2
    assert m1.group(3) == "genesis" and m1.group(4) == digest("genesis", "tier", "first", m1.group(5))
    entry = json.loads(second)
    assert list(entry) == ["op", "detail", "prev", "chain", "at"]
    assert second == json.dumps(entry) + "\n"
    assert (entry["op"], entry["detail"], entry["prev"]) == (op, detail, m1.group(4))
    assert entry["chain"] == digest(m1.group(4), op, detail, entry["at"])
    assert w.verify_ledger() is True


def test_same_second_appends_chain_apart_and_missing_ledger_is_intact(tmp_path):
    w = watcher(tmp_path)
    assert w.verify_ledger() is True
    for _ in range(3):
        w._log("refused", "p:gate")
    entries = [json.loads(l) for l in (tmp_path / qz7_watch.LEDGER).read_text().splitlines()]
    assert len({e["chain"] for e in entries}) == 3
    assert [e["prev"] for e in entries[1:]] == [e["chain"] for e in entries[:-1]]


def tamper_value(lines):
    e = json.loads(lines[1])
    e["detail"] = "other"
    lines[1] = json.dumps(e) + "\n"


def tamper_number(lines):
    e = json.loads(lines[2])
    e["op"] = 5  # hashed as "5", which differs from the op it had
    lines[2] = json.dumps(e) + "\n"


@pytest.mark.parametrize("edit,intact", [
    (tamper_value, False),
    (tamper_number, False),
    (lambda lines: lines.__setitem__(slice(1, 3), [lines[2], lines[1]]), False),  # swapped
    (lambda lines: lines.__delitem__(1), False),  # one taken from the middle
    (lambda lines: lines.__delitem__(slice(2, None)), True),  # the tail cut off
    (lambda lines: lines.__setitem__(-1, lines[-1].rstrip("\n") + "\r\n"), True),  # another line end
])
def test_tampering(tmp_path, edit, intact):
    w = watcher(tmp_path)
    for i in range(4):
        w._log("tier", f"record {i}")
    path = tmp_path / qz7_watch.LEDGER
    lines = path.read_text().splitlines(keepends=True)
    edit(lines)
    path.write_text("".join(lines))
    assert w.verify_ledger() is intact


@pytest.mark.parametrize("tail,error", [
    ("\n", json.JSONDecodeError),  # an empty line
    ('{"op": "x"}\n', KeyError),  # no prev
    ("garbage\n", json.JSONDecodeError),
])
def test_unreadable_lines_raise_unless_a_broken_link_comes_first(tmp_path, tail, error):
    w = watcher(tmp_path)
    w._log("tier", "a")
    path = tmp_path / qz7_watch.LEDGER
    good = path.read_text()
    path.write_text(good + tail)
    with pytest.raises(error):
        w.verify_ledger()
    path.write_text(good.replace('"prev": "genesis"', '"prev": "elsewhere"') + tail)
    assert w.verify_ledger() is False


@pytest.mark.parametrize("last,error", [
    (b"", json.JSONDecodeError),  # the file ends with an empty line
    (b"{not json}", json.JSONDecodeError),
    (b'{"op": "tier"}', KeyError),
])
def test_append_after_a_broken_last_line_raises_and_appends_nothing(tmp_path, last, error):
    w = watcher(tmp_path)
    w._log("tier", "a")
    path = tmp_path / qz7_watch.LEDGER
    before = path.read_bytes() + last + b"\n"
    path.write_bytes(before)
    with pytest.raises(error):
        w._log("tier", "b")
    assert path.read_bytes() == before


def test_append_adds_the_line_in_place_and_leaves_nothing_beside(tmp_path):
    w = watcher(tmp_path)
    w._log("tier", "a")
    path = tmp_path / qz7_watch.LEDGER
    os.chmod(path, 0o640)
    inode, before = path.stat().st_ino, path.read_bytes()
    w._log("tier", "b")
    after = path.read_bytes()
    assert after.startswith(before) and after.count(b"\n") == 2
    assert path.stat().st_ino == inode and path.stat().st_mode & 0o777 == 0o640
    assert sorted(p.name for p in tmp_path.iterdir()) == [qz7_watch.LEDGER, "_tmp"]


@pytest.mark.parametrize("cut,untiered", [
    (lambda raw: raw[:-40], "b.log.qz7"),  # in the middle of the last line
    (lambda raw: raw[:30], "a.log.qz7, b.log.qz7"),  # in the middle of the only line
], ids=["last line", "only line"])
def test_a_line_a_crash_cut_short_is_cut_off_by_the_next_writer(tmp_path, capsys, cut, untiered):
    """A write a crash cut short was never acknowledged: the check reads the lines
    before it (and leaves the file as it is), the next writer cuts it off, and the file
    it recorded, its archive now without an entry, is tiered again."""
    for name in ("a.log", "b.log"):
        put(tmp_path / name, LOG[:6000])
    w = settled(tmp_path)
    assert len(w.scan_once()) == 2
    path = tmp_path / qz7_watch.LEDGER
    torn = cut(path.read_bytes())
    path.write_bytes(torn)
    capsys.readouterr()
    assert qz7_watch.main([str(tmp_path), "--verify-ledger"]) == 1
    assert capsys.readouterr().out == f"ledger: INCOMPLETE (no tier entry for {untiered})\n"
    assert path.read_bytes() == torn
    put(tmp_path / "c.log", LOG[:5000])
    after = settled(tmp_path)  # as started again after the crash
    assert sorted(r["file"] for r in after.scan_once()) == sorted(["c.log"] + [n[:-4] for n in untiered.split(", ")])
    assert w.scan_once() == []
    raw = path.read_bytes()
    assert raw.startswith(torn[: torn.rfind(b"\n") + 1]) and raw.endswith(b"\n")
    assert sorted(json.loads(d)["file"] for _, d in ledger(tmp_path)) == ["a.log", "b.log", "c.log"]
    assert w.verify_ledger() is True


def test_an_entry_whose_sync_fails_is_taken_out_again(tmp_path, tmp_path_factory):
    """The caller of an entry whose sync failed is told so, and the file holds no such
    line for the next writer to chain to."""
    w = watcher(tmp_path)
    w._log("tier", "a")
    path = tmp_path / qz7_watch.LEDGER
    before = path.read_bytes()
    env = dict(os.environ, QZ7_TEST_FAIL_SYNC=qz7_watch.LEDGER,
               **preloaded(tmp_path_factory.mktemp("shim"), "fail_sync", FAIL_SYNC))
    code = ("import errno, sys, qz7_watch\n"
            "try:\n    qz7_watch.Watcher(sys.argv[1], 0)._log('tier', 'b')\n"
            "except OSError as e:\n    print(errno.errorcode[e.errno])\n")
    r = subprocess.run([sys.executable, "-c", code, str(tmp_path)], env=env, capture_output=True, text=True,
                       timeout=60)
    assert (r.returncode, r.stdout) == (0, "EIO\n"), r.stderr
    assert path.read_bytes() == before
    w._log("tier", "c")
    assert [d for _, d in ledger(tmp_path)] == ["a", "c"] and w.verify_ledger() is True


def test_lines_split_at_cr_lf_and_crlf(tmp_path):
    w = watcher(tmp_path)
    w._log("tier", "a")
    path = tmp_path / qz7_watch.LEDGER
    path.write_bytes(path.read_bytes().replace(b"\n", b"\r"))
    w._log("tier", "b")
    assert w.verify_ledger() is True


def cut_to(n):
    def edit(root):
        path = root / qz7_watch.LEDGER
        path.write_text("".join(path.read_text().splitlines(keepends=True)[:n]))
    return edit


def plant(name, data=b"made by hand"):
    def edit(root):
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_bytes(data)
    return edit


def archive_beside(name):
    """An archive that holds the file beside it, made by hand: the next pass records it."""
    def edit(root):
        put(root / name, LOG[:4000])
        qz7.compress("log", str(root / name), str(root / name) + ".qz7", 0, quiet=True)
    return edit


def change_a_deletion(root):
    path = root / qz7_watch.LEDGER
    lines = path.read_text().splitlines(keepends=True)
    lines[2] = lines[2].replace('"op": "delete-original"', '"op": "delete-refused"')
    path.write_text("".join(lines))


# Each file's entries: "tier", "stage-original", "delete-original".
@pytest.mark.parametrize("edit,verdict", [
    (lambda root: None, "VERIFIED (chain intact)"),
    (cut_to(8), "INCOMPLETE (no delete-original entry for c.log)"),
    (cut_to(1), "INCOMPLETE (no tier entry for b.log.qz7, c.log.qz7; no delete-original entry for a.log)"),
    (cut_to(0), "INCOMPLETE (no tier entry for a.log.qz7, b.log.qz7, c.log.qz7)"),
    (lambda root: (root / qz7_watch.LEDGER).unlink(),
     "INCOMPLETE (no ledger file; no tier entry for a.log.qz7, b.log.qz7, c.log.qz7)"),
    (archive_beside("sub/d.log"), "INCOMPLETE (no tier entry for sub/d.log.qz7)"),
    (change_a_deletion, "TAMPERED (chain broken)"),
    # Names the watcher never writes are not its archives.
    (plant("x.gz.qz7"), "VERIFIED (chain intact)"),
    (plant(".qz7tmp.1.abcdef.e.log.qz7"), "VERIFIED (chain intact)"),
], ids=["intact", "last entry cut", "first entry kept", "emptied", "removed", "archive without entry", "entry changed",
        "skipped suffix", "scratch name"])
def test_the_check_finds_every_archive_the_ledger_does_not_account_for(tmp_path, capsys, edit, verdict):
    for name in ("a.log", "b.log", "c.log"):
        put(tmp_path / name)
    w = settled(tmp_path, delete_original=True)
    assert len(w.scan_once()) == 3
    assert [op for op, _ in ledger(tmp_path)] == ["tier", "stage-original", "delete-original"] * 3
    edit(tmp_path)
    capsys.readouterr()
    status = qz7_watch.main([str(tmp_path), "--verify-ledger"])
    assert (status, capsys.readouterr().out) == (0 if verdict.startswith("VERIFIED") else 1, f"ledger: {verdict}\n")
    assert w.verify_ledger() is (status == 0)


def swap(root):
    a, b = root / "a.log.qz7", root / "b.log.qz7"
    a.rename(root / "x")
    b.rename(a)
    (root / "x").rename(b)


def flip_a_bit(root):
    archive = root / "c.log.qz7"
    data = bytearray(archive.read_bytes())
    data[len(data) // 2] ^= 0x10
    archive.write_bytes(data)


SIZE = "size differs from the ledger: "
CONTENT = "does not decode to the ledger's SHA-256: "


@pytest.mark.parametrize("edit,plain,deep", [
    (swap, SIZE + "a.log.qz7, b.log.qz7", SIZE + "a.log.qz7, b.log.qz7; " + CONTENT + "a.log.qz7, b.log.qz7"),
    (flip_a_bit, None, CONTENT + "c.log.qz7"),
    (lambda root: (root / "c.log.qz7").write_bytes(b""), SIZE + "c.log.qz7",
     SIZE + "c.log.qz7; " + CONTENT + "c.log.qz7"),
    (lambda root: (root / "b.log.qz7").unlink(), "archive missing: b.log.qz7", "archive missing: b.log.qz7"),
], ids=["swapped by name", "one bit flipped", "emptied", "removed"])
def test_verified_means_every_deleted_original_can_be_rebuilt(tmp_path, capsys, edit, plain, deep):
    for name, size in (("a.log", 18000), ("b.log", 9000), ("c.log", 5000)):
        put(tmp_path / name, LOG[:size])
    w = settled(tmp_path, delete_original=True)
    assert len(w.scan_once()) == 3
    edit(tmp_path)
    for option, damage in (([], plain), (["--deep"], deep)):
        capsys.readouterr()
        status = qz7_watch.main([str(tmp_path), "--verify-ledger", *option])
        verdict = capsys.readouterr().out.splitlines()[-1]
        assert (status, verdict) == ((1, f"ledger: DAMAGED ({damage})") if damage else
                                     (0, "ledger: VERIFIED (chain intact)"))
        assert w.verify_ledger(deep=bool(option)) is (status == 0)


@pytest.mark.parametrize("n", [4, 40])
def test_a_pass_reads_the_ledger_a_few_times_whatever_its_size(tmp_path, capsys, n):
    """A delete-mode pass over n originals kept beside their archives writes three
    entries a file; the watcher folds in its own, and reads the file again only for
    what another watcher added meanwhile: that watcher's "tier" entry of g.log is seen,
    so the next pass removes g.log's original as recorded, without a second entry."""
    for i in range(n):
        put(tmp_path / f"f{i}.log", LOG[: 6000 + 97 * i])
    keep = settled(tmp_path)
    assert len(keep.scan_once()) == n
    w = settled(tmp_path, delete_original=True)
    put(tmp_path / "g.log", LOG[:5000])
    other = settled(tmp_path, include="g.log")
    real_tier, tiered = w.tier, []

    def tier(p):
        if len(tiered) == n // 2:
            assert [r["file"] for r in other.scan_once()] == ["g.log"]
        tiered.append(p)
        return real_tier(p)

    w.tier = tier
    before = w._ledger_reads
    w.scan_once()
    reads = w._ledger_reads - before
    assert sorted(p.name for p in tmp_path.glob("f*")) == sorted(f"f{i}.log.qz7" for i in range(n))
    assert 1 <= reads <= 3
    capsys.readouterr()
    assert w.scan_once() == [] and w._ledger_reads - before == reads
    out = capsys.readouterr().out
    assert out == f"  removed {tmp_path / 'g.log'}: its archive {tmp_path / 'g.log.qz7'} holds it\n"
    assert [op for op, d in ledger(tmp_path) if "g.log" in d] == ["tier", "stage-original", "delete-original"]
    assert w.verify_ledger() is True and not warnings(out)


def user_archive(root, name="sub/notes.qz7"):
    """An archive a user made with qz7 compress and keeps in the tree, of a file that
    is not there."""
    notes = root.parent / "notes.txt"
    notes.write_bytes(b"my own notes\n" * 300)
    (root / name).parent.mkdir(parents=True, exist_ok=True)
    qz7.compress("log", str(notes), str(root / name), 0, quiet=True)
    return root / name


LEFT_OUT = "ledger: left out, not made by the watcher: "


@pytest.mark.parametrize("delete", [False, True], ids=["keep", "delete-original"])
def test_the_check_leaves_out_archives_users_keep_in_the_tree(tmp_path, capsys, delete):
    """A user's own archive is named once and left out; an archive the watcher made
    whose entries were taken off the ledger's end still counts as missing."""
    root = tmp_path / "w"
    for name in ("a.log", "b.log"):
        put(root / name, LOG[:7000])
    w = settled(root, delete_original=delete)
    assert len(w.scan_once()) == 2
    user_archive(root)
    put(root / "sub" / "notes", b"other bytes than its archive holds\n")  # a file beside it of other bytes
    capsys.readouterr()
    assert qz7_watch.main([str(root), "--verify-ledger"]) == 0
    assert capsys.readouterr().out == LEFT_OUT + "sub/notes.qz7\nledger: VERIFIED (chain intact)\n"
    assert w.verify_ledger() is True
    # Later passes leave it as it is.
    w.scan_once()
    assert (root / "sub" / "notes.qz7").exists() and "sub/notes" not in "".join(d for _, d in ledger(root))
    # b.log's entries taken off the end: its archive is the watcher's all the same.
    path = root / qz7_watch.LEDGER
    lines = path.read_text().splitlines(keepends=True)
    path.write_text("".join(lines[:len(lines) // 2]))
    capsys.readouterr()
    assert qz7_watch.main([str(root), "--verify-ledger"]) == 1
    assert capsys.readouterr().out == LEFT_OUT + "sub/notes.qz7\nledger: INCOMPLETE (no tier entry for b.log.qz7)\n"


# A watcher in delete mode over argv[1], killed right before its first "tier" entry.
KILLED_BEFORE_ITS_ENTRY = """\
import os, signal, sys
import qz7_watch
w = qz7_watch.Watcher(sys.argv[1], 3600, delete_original=True)
w.scan_once()
def log(op, detail):
    os.kill(os.getpid(), signal.SIGKILL)
w._log = log
w.scan_once()
"""


def test_an_archive_a_killed_pass_left_without_its_entry_is_the_watchers(modules, tmp_path, capsys):
    """Killed between publishing an archive and writing its entry: the archive is the
    watcher's, also once its original is gone, and the next pass records it."""
    root = tmp_path / "w"
    put(root / "app.log", LOG[:9000])
    watcher_child(modules, tmp_path, KILLED_BEFORE_ITS_ENTRY, root, drop=(), status=-9)
    assert (root / "app.log.qz7").exists() and ledger(root) == []
    missing = "ledger: INCOMPLETE (no ledger file; no tier entry for app.log.qz7)\n"
    capsys.readouterr()
    assert qz7_watch.main([str(root), "--verify-ledger"]) == 1
    assert capsys.readouterr().out == missing
    original = (root / "app.log").read_bytes()
    (root / "app.log").unlink()
    assert qz7_watch.main([str(root), "--verify-ledger"]) == 1
    assert capsys.readouterr().out == missing
    (root / "app.log").write_bytes(original)
    assert qz7_watch.main([str(root), "--once", "--older-than", "0", "--delete-original"]) == 0
    capsys.readouterr()
    assert qz7_watch.main([str(root), "--verify-ledger", "--deep"]) == 0
    assert capsys.readouterr().out.endswith("\nledger: VERIFIED (chain intact)\n")
