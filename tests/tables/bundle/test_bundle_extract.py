"""_open, list_entries and extract: lines, selection, containment and member checks."""
import hashlib
import os
import re

import pytest

import qz7
import qz7_bundle
from bundle_helpers import inner_container, log_bytes, record, write_bundle

A, B = log_bytes(60, "a"), log_bytes(80, "b")


def entry_lines(dest, data, name, quiet=False):
    """The lines of one entry; the decode line names the inner container's domain (log or raw)."""
    lines = [rf"\[(log|raw)\] decompressed -> {re.escape(str(dest))} \({len(data):,} bytes\)",
             re.escape("  integrity: SHA-256 verified (decode == original)")]
    return lines + ([] if quiet else [re.escape(f"  = {name} ({len(data):,} B, sha256 verified)")])


def assert_lines(out, patterns):
    lines = out.splitlines()
    assert len(lines) == len(patterns), lines
    for line, pattern in zip(lines, patterns):
        assert re.fullmatch(pattern, line), (line, pattern)


def test_extract_restores_every_entry_with_its_lines(hand_bundle, tmp_path, monkeypatch, capsys):
    path = hand_bundle([("a.log", A), ("logs/deep/b.log", B)])
    monkeypatch.chdir(tmp_path)
    done = qz7_bundle.extract(path, "out")
    assert done == ["out/a.log", "out/logs/deep/b.log"]
    assert (tmp_path / "out/a.log").read_bytes() == A and (tmp_path / "out/logs/deep/b.log").read_bytes() == B
    assert_lines(capsys.readouterr().out,
                 entry_lines("out/a.log", A, "a.log") + entry_lines("out/logs/deep/b.log", B, "logs/deep/b.log"))
    # New files get what a plain open would give them; no temporary file stays beside them.
    umask = os.umask(0)
    os.umask(umask)
    assert (tmp_path / "out/a.log").stat().st_mode & 0o777 == 0o666 & ~umask
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["a.log", "logs"]


def test_quiet_drops_only_the_entry_line(hand_bundle, tmp_path, capsys):
    path = hand_bundle([("a.log", A)])
    qz7_bundle.extract(path, tmp_path / "o", quiet=True)
    assert_lines(capsys.readouterr().out, entry_lines(tmp_path / "o" / "a.log", A, "a.log", quiet=True))


def test_entry_selects_by_exact_name_only(hand_bundle, tmp_path):
    path = hand_bundle([("a.log", A), ("0", B)])
    assert qz7_bundle.extract(path, tmp_path / "o", entry="0") == [str(tmp_path / "o" / "0")]
    assert not (tmp_path / "o" / "a.log").exists()
    for missing in ("A.LOG", 0):
        with pytest.raises(KeyError) as e:
            qz7_bundle.extract(path, tmp_path / "o", entry=missing)
        assert e.value.args[0] == f"no entry named {missing!r}"


def test_an_empty_bundle_lists_and_extracts_nothing(hand_bundle, tmp_path, capsys):
    path = hand_bundle([])
    assert qz7_bundle.list_entries(path) == []
    assert qz7_bundle.extract(path, tmp_path / "new" / "dir") == [] and (tmp_path / "new" / "dir").is_dir()
    with pytest.raises(KeyError, match="no entry named 'x'"):
        qz7_bundle.extract(path, tmp_path / "o", "x")
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("content", [b"", b"QZ7\x02", b"QZ7\x02\x0b", b"QZ7\x03\x0c\x00", b"PK\x03\x04 not a bundle"])
def test_files_that_are_not_bundles_are_refused_before_anything_is_made(tmp_path, content):
    path = tmp_path / "x.qz7"
    path.write_bytes(content)
    for call in (lambda: qz7_bundle.list_entries(str(path)), lambda: qz7_bundle.extract(str(path), tmp_path / "o")):
        with pytest.raises(qz7.QZ7Error) as e:
            call()
        assert str(e.value) == f"{str(path)!r} is not a QZ-7 bundle"
    assert not (tmp_path / "o").exists()


def test_an_ordinary_container_is_not_a_bundle(tmp_path):
    path = tmp_path / "one.qz7"
    path.write_bytes(inner_container(tmp_path, A))
    with pytest.raises(qz7.QZ7Error, match="is not a QZ-7 bundle"):
        qz7_bundle.extract(path, tmp_path / "o")


def test_open_gives_the_manifest_and_streams_read_on_demand(hand_bundle):
    path = hand_bundle([("a.log", A), ("b.log", B)], streams={"extra": b"kept"})
    manifest, streams = qz7_bundle._open(path)
    unpacked = qz7.unpack(path.read_bytes(), 5)
    assert manifest == qz7_bundle.list_entries(path)
    assert list(streams) == list(unpacked) == ["e0", "e1", "extra", "manifest"]
    assert dict(streams) == unpacked and len(streams) == 4 and "extra" in streams and "e9" not in streams
    with pytest.raises(KeyError):
        streams["e9"]


UNSAFE = ["../x", "a/../../x", "", ".", "a/..", "a//b", "a/", "/abs/x", "./a", "x\0y", "\udcff\ud800"]


@pytest.mark.parametrize("name", UNSAFE)
def test_unsafe_names_are_refused_after_the_entries_before_them(hand_bundle, tmp_path, name):
    root = tmp_path / "box"
    out = root / "out"
    path = hand_bundle([("first.log", A), (name, B), ("last.log", A)])
    with pytest.raises(qz7.QZ7Error) as e:
        qz7_bundle.extract(path, out)
    assert str(e.value) == f"unsafe entry path {name!r}"
    assert sorted(p.name for p in out.iterdir()) == ["first.log"]
    assert sorted(p.name for p in root.iterdir()) == ["out"]


def test_an_absolute_name_inside_outdir_is_refused_too(hand_bundle, tmp_path):
    out = tmp_path / "out"
    path = hand_bundle([(str(out / "a.log"), A)])
    with pytest.raises(qz7.QZ7Error, match="unsafe entry path"):
        qz7_bundle.extract(path, out)


def test_a_link_inside_outdir_may_lead_only_inside_it(hand_bundle, tmp_path):
    out, elsewhere = tmp_path / "out", tmp_path / "elsewhere"
    (out / "real").mkdir(parents=True)
    elsewhere.mkdir()
    (out / "inside").symlink_to(out / "real")
    (out / "outside").symlink_to(elsewhere)
    (out / "dangling").symlink_to(tmp_path / "nothing")
    ok = hand_bundle([("inside/new/a.log", A)])
    assert qz7_bundle.extract(ok, out) == [str(out / "inside" / "new" / "a.log")]
    assert (out / "real" / "new" / "a.log").read_bytes() == A
    for name in ("outside/a.log", "outside/sub/a.log", "dangling/a.log"):
        with pytest.raises(qz7.QZ7Error, match=re.escape(f"unsafe entry path {name!r}")):
            qz7_bundle.extract(hand_bundle([(name, A)]), out)
    assert list(elsewhere.iterdir()) == [] and not (tmp_path / "nothing").exists()


def test_a_link_at_the_destination_is_replaced_never_written_through(hand_bundle, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    victim = tmp_path / "victim"
    victim.write_bytes(b"keep me")
    (out / "a.log").symlink_to(victim)
    qz7_bundle.extract(hand_bundle([("a.log", A)]), out)
    assert victim.read_bytes() == b"keep me"
    assert not (out / "a.log").is_symlink() and (out / "a.log").read_bytes() == A


def tampered(data: bytes) -> bytes:
    return data.replace(b"request", b"rEquest", 1)


@pytest.mark.parametrize("case", ["manifest_digest", "inner_payload", "no_trailer"])
def test_a_failing_member_leaves_the_file_already_there(hand_bundle, tmp_path, case, capsys):
    out = tmp_path / "out"
    out.mkdir()
    (out / "a.log").write_bytes(b"precious")
    inner = inner_container(tmp_path, A)
    manifest = [record("a.log", A, inner)]
    if case == "manifest_digest":
        manifest[0]["sha256"] = hashlib.sha256(b"other").hexdigest()
        message = "entry 'a.log' failed manifest sha256"
    elif case == "inner_payload":
        inner = inner_container(tmp_path, tampered(A))[:-36] + inner[-36:]
        message = "INTEGRITY CHECK FAILED"
    else:  # a plain log container without trailer that decodes to other bytes
        src = tmp_path / "t.log"
        src.write_bytes(tampered(A))
        streams = qz7.make_codec("log").encode(str(src))[0]
        inner = qz7.MAGIC + bytes([qz7.CODEC_ID["log"]]) + qz7.pack(streams, preset=0)[0]
        message = "entry 'a.log' failed manifest sha256"
    path = write_bundle(tmp_path / "b.qz7", [inner], manifest)
    with pytest.raises(qz7.QZ7Error, match=re.escape(message)):
        qz7_bundle.extract(path, out)
    assert (out / "a.log").read_bytes() == b"precious"
    assert sorted(p.name for p in out.iterdir()) == ["a.log"]
    assert "  = " not in capsys.readouterr().out


def test_entries_of_one_name_and_the_same_bytes_make_one_file(hand_bundle, tmp_path, capsys):
    path = hand_bundle([("x.log", A), ("y.log", B), ("x.log", A)])
    out = tmp_path / "o"
    assert qz7_bundle.extract(path, out) == [str(out / "x.log"), str(out / "y.log")]
    assert (out / "x.log").read_bytes() == A and sorted(os.listdir(out)) == ["x.log", "y.log"]
    captured = capsys.readouterr()
    assert captured.out.count("  = x.log") == 1 and captured.err == ""


@pytest.mark.parametrize("entry", [None, "x.log"])
def test_different_entries_of_one_name_are_refused_before_anything_is_written(hand_bundle, tmp_path, capsys, entry):
    path = hand_bundle([("y.log", B), ("x.log", A), ("x.log", B)])
    out = tmp_path / "o"
    out.mkdir()
    (out / "x.log").write_bytes(b"precious")
    with pytest.raises(qz7.QZ7Error) as e:
        qz7_bundle.extract(path, out, entry)
    assert str(e.value) == "bundle holds two different entries named 'x.log'"
    assert sorted(os.listdir(out)) == ["x.log"] and (out / "x.log").read_bytes() == b"precious"
    assert capsys.readouterr().out == ""


def own_name_bundle(tmp_path):
    """folder/data.qz7: a bundle whose first entry is named data.qz7, the second a.log."""
    src = tmp_path / "src"
    src.mkdir()
    (src / "data.qz7").write_bytes(A)
    (src / "a.log").write_bytes(B)
    folder = tmp_path / "folder"
    folder.mkdir()
    cwd = os.getcwd()
    os.chdir(src)
    try:
        qz7_bundle.create(folder / "data.qz7", ["data.qz7", "a.log"], quiet=True)
    finally:
        os.chdir(cwd)
    return folder / "data.qz7"


@pytest.mark.parametrize("through_a_link", [False, True])
def test_extraction_over_the_bundle_itself_is_refused_before_anything_is_written(tmp_path, capsys, through_a_link):
    bundle = own_name_bundle(tmp_path)
    before = bundle.read_bytes()
    given = bundle
    if through_a_link:
        given = tmp_path / "link.qz7"
        given.symlink_to(bundle)
    with pytest.raises(qz7.QZ7Error) as e:
        qz7_bundle.extract(given, bundle.parent)
    assert str(e.value) == f"refusing to write the output over its own input: {bundle}"
    assert bundle.read_bytes() == before and sorted(os.listdir(bundle.parent)) == ["data.qz7"]
    assert capsys.readouterr().out == ""
    # Into another folder every entry is restored.
    assert len(qz7_bundle.extract(given, tmp_path / "elsewhere", quiet=True)) == 2
    assert (tmp_path / "elsewhere" / "data.qz7").read_bytes() == A


def test_a_bundle_inside_a_bundle_is_refused(hand_bundle, tmp_path):
    nested = hand_bundle([("a.log", A)]).read_bytes()
    outer = write_bundle(tmp_path / "outer.qz7", [nested], [record("n", A, nested)])
    with pytest.raises(qz7.QZ7Error, match="entry 'n' holds a bundle"):
        qz7_bundle.extract(outer, tmp_path / "o")
    assert not (tmp_path / "o" / "n").exists()


@pytest.mark.parametrize("manifest,error", [
    ([{"name": "a.log", "size": 1, "sha256": "x"}], KeyError),  # no stream e0
    ([{"size": 1}], KeyError),
    ({"name": "a.log"}, TypeError),
    ([["a.log"]], TypeError),
    ([{"name": 7, "sha256": "x", "size": 1}], TypeError),
    ("not json", ValueError),
    (b"\xff[]", UnicodeDecodeError),
])
def test_malformed_manifests_raise_ordinary_errors(tmp_path, manifest, error):
    path = write_bundle(tmp_path / "m.qz7", [], manifest)
    with pytest.raises(error):
        qz7_bundle.extract(path, tmp_path / "o")


def test_a_bundle_without_manifest_is_a_key_error(tmp_path):
    path = write_bundle(tmp_path / "m.qz7", [b"x"], None)
    with pytest.raises(KeyError, match="manifest"):
        qz7_bundle.list_entries(path)


def test_decompress_of_a_bundle_extracts_into_a_folder(hand_bundle, tmp_path, capsys):
    path = hand_bundle([("a.log", A), ("b/b.log", B)])
    qz7.decompress(str(path), str(tmp_path / "dest"))
    assert (tmp_path / "dest" / "b" / "b.log").read_bytes() == B
    assert capsys.readouterr().out.splitlines()[-1] == f"[bundle] extracted 2 entries -> {tmp_path / 'dest'}"


def read_chars():
    with open("/proc/self/io") as f:
        return int(next(line for line in f if line.startswith("rchar:")).split()[1])


def test_one_entry_costs_its_own_bytes_not_the_bundle(tmp_path):
    # 40 stored entries of 256 KiB each: listing and reading one entry must not read the rest.
    big = [os.urandom(256 * 1024) for _ in range(40)]
    small = inner_container(tmp_path, A)
    manifest = [record(f"f{i}", b"", blob) for i, blob in enumerate(big)] + [record("a.log", A, small)]
    path = write_bundle(tmp_path / "big.qz7", big + [small], manifest)
    before = read_chars()
    assert len(qz7_bundle.list_entries(path)) == 41
    listed = read_chars() - before
    before = read_chars()
    _, streams = qz7_bundle._open(path)
    assert streams["e40"] == small
    one = read_chars() - before
    assert listed < 64 * 1024 and one < len(small) + 64 * 1024, (listed, one)
