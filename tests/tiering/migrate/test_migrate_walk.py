"""Which files a migration takes: the tree walk, the suffix test and the order."""
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest
from hypothesis import given, settings, strategies as st

import qz7_migrate
from migrate_inputs import UNPRIVILEGED
from migrate_reference import walk as reference_walk

TREE = ["a.csv", "a.csv.qz7", "B.CSV", "OLD.QZ7", "x.ndjson", "y.json", "APP.LOG", "note", "dot.",
        "a/z.csv", "a/deep/er/q.TSV", "b.csv", "É.CSV", "İ.CSV", "sub dir/with space.log"]


def make_tree(root: Path, names=TREE):
    for rel in names:
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(b"x\n")
    return root


@pytest.fixture
def tree(tmp_path):
    return make_tree(tmp_path / "src")


@pytest.mark.parametrize("exts,expected", [
    ([".csv"], ["B.CSV", "a.csv", "a/z.csv", "b.csv", "É.CSV", "İ.CSV"]),
    ([".CSV"], []),
    ([".json"], ["y.json"]),
    ([".log", ".tsv"], ["APP.LOG", "a/deep/er/q.TSV", "sub dir/with space.log"]),
    (["."], ["dot."]),
    ([""], sorted(n for n in TREE if not n.endswith(".qz7"))),
    ([], sorted(n for n in TREE if not n.endswith(".qz7"))),
    (None, sorted(n for n in TREE if not n.endswith(".qz7"))),
])
def test_suffix_table(tree, exts, expected):
    got = qz7_migrate._walk(str(tree), exts)
    assert got == sorted(os.path.join(str(tree), n) for n in expected)
    assert got == reference_walk(str(tree), exts)


def test_full_paths_sort_by_code_point(tree):
    # "src/a/z.csv" before "src/b.csv": the folder name a sorts before b.csv.
    got = qz7_migrate._walk(str(tree), [".csv"])
    assert got.index(f"{tree}/a/z.csv") < got.index(f"{tree}/b.csv")


@pytest.mark.parametrize("suffix", ["/", "//"])
def test_root_is_kept_as_given(tree, suffix):
    root = str(tree) + suffix
    got = qz7_migrate._walk(root, [".json"])
    assert got == [root + "y.json"] == reference_walk(root, [".json"])


def test_root_through_a_link_and_relative_root(tree, tmp_path, monkeypatch):
    (tmp_path / "via").symlink_to(tree)
    assert qz7_migrate._walk(str(tmp_path / "via"), [".log"]) == reference_walk(str(tmp_path / "via"), [".log"])
    monkeypatch.chdir(tree)
    assert qz7_migrate._walk(".", [".json"]) == ["./y.json"]
    assert qz7_migrate._walk(Path("."), [".json"]) == ["./y.json"]


def test_links_special_files_and_undecodable_names(tmp_path):
    root = make_tree(tmp_path / "src", ["real/f.csv", "g.csv"])
    outside = make_tree(tmp_path / "outside", ["o.csv"])
    (root / "dirlink.csv").symlink_to(outside)        # a directory: neither listed nor entered
    (root / "filelink.csv").symlink_to(root / "g.csv")  # a file
    (root / "dangling.csv").symlink_to(tmp_path / "missing")
    os.mkfifo(root / "pipe.csv")
    bad = os.fsencode(str(root)) + b"/\xff\xfe.csv"
    with open(bad, "wb") as f:
        f.write(b"x\n")
    got = qz7_migrate._walk(str(root), [".csv"])
    assert got == reference_walk(str(root), [".csv"])
    names = [p[len(str(root)) + 1:] for p in got]
    assert names == ["dangling.csv", "filelink.csv", "g.csv", "pipe.csv", "real/f.csv", "\udcff\udcfe.csv"]


def test_surrogate_escapes_sort_as_code_points(tmp_path):
    # Byte order would put U+D7FF (ED 9F BF) after the escaped byte 0x80 (U+DC80); code
    # point order puts it first. U+E000 comes after both.
    root = tmp_path / "src"
    root.mkdir()
    for name in ["\ud7ff.log".encode("utf-8", "surrogatepass"), b"\x80.log", "\ue000.log".encode()]:
        with open(os.fsencode(str(root)) + b"/" + name, "wb"):
            pass
    names = [os.path.basename(p) for p in qz7_migrate._walk(str(root), [".log"])]
    assert names == ["\ud7ff.log", "\udc80.log", "\ue000.log"]


@pytest.mark.parametrize("make", [
    lambda p: p / "missing",
    lambda p: (p / "file.csv").write_bytes(b"x") or p / "file.csv",
    lambda p: "",
])
def test_roots_that_are_no_folder_give_nothing(tmp_path, make):
    assert qz7_migrate._walk(str(make(tmp_path)), [".csv"]) == []


def test_bad_arguments_are_type_errors(tree):
    with pytest.raises(TypeError):
        qz7_migrate._walk(str(tree), [b".csv"])
    with pytest.raises(TypeError):
        qz7_migrate._walk(os.fsencode(str(tree)), [".csv"])


def test_unreadable_folder_is_skipped_without_a_message(tmp_path):
    root = make_tree(tmp_path / "src", ["ok.csv", "locked/hidden.csv", "locked/inner/deep.csv"])
    (root / "locked").chmod(0)
    try:
        code = "import qz7_migrate, sys; print(qz7_migrate._walk(sys.argv[1], ['.csv']))"
        r = subprocess.run(UNPRIVILEGED + [sys.executable, "-c", code, str(root)], capture_output=True, text=True)
    finally:
        (root / "locked").chmod(0o755)
    assert r.returncode == 0, r.stderr
    assert r.stdout == repr([f"{root}/ok.csv"]) + "\n" and r.stderr == ""


NAME = st.text(alphabet=st.sampled_from("aAbBzZ.é_İ"), min_size=1, max_size=6).filter(
    lambda n: n not in (".", ".."))


@settings(max_examples=40, deadline=None)
@given(names=st.lists(st.lists(NAME, min_size=1, max_size=3).map("/".join), min_size=1, max_size=8),
       exts=st.lists(st.sampled_from([".a", ".A", ".z", "a", "é", ".qz7", "", "i̇"]), max_size=3))
def test_generated_trees_match_the_reference(names, exts):
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp) / "r"
        root.mkdir()
        for rel in names:
            p = root / rel
            try:
                p.parent.mkdir(parents=True, exist_ok=True)
                if not p.exists():
                    p.write_bytes(b"")
            except (FileExistsError, NotADirectoryError, IsADirectoryError):
                pass  # a name used both as a file and a folder: keep the first
        assert qz7_migrate._walk(str(root), exts) == reference_walk(str(root), exts)
