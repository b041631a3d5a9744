"""The savings scan's walk: which files are sampled, in which order, and where it stops."""
import os

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import qz7_doctor


def reference_walk(root, max_files):
    """The walk as its contract states it, on the interpreter's os.walk: each file once,
    under the first name the walk meets it by."""
    out, seen = [], set()
    for folder, _dirs, names in os.walk(root):
        for name in sorted(names):
            path = os.path.join(folder, name)
            if os.path.splitext(name)[1].lower() in qz7_doctor.SKIP_EXT:
                continue
            if not os.path.isfile(path) or os.path.getsize(path) == 0:
                continue
            st = os.stat(path)
            if (st.st_dev, st.st_ino) in seen:
                continue
            seen.add((st.st_dev, st.st_ino))
            out.append(path)
            if len(out) >= max_files:
                return out
    return out


@pytest.fixture
def tree(tmp_path):
    """Folders, skipped kinds, empty files, links (to a file, to a folder, to nothing; a
    hard link), a pipe and names in three scripts."""
    root = tmp_path / "root"
    files = {
        "B.csv": "b\n", "a.csv": "a\n", "DATA.GZ": "z", "photo.JPEG": "j", "logs.tar.gz": "t", ".gz": "dot\n",
        "archive.gz.bak": "k\n", "empty.txt": "", "notes": "n\n", "sub/x.log": "x\n", "sub/deeper/y.log": "y\n",
        "sub/deeper/w.WOFF2": "w", "sub2/z.log": "z\n", "sub2/\u00e9t\u00e9.log": "e\n", "sub2/\ue000.log": "p\n",
    }
    for name, text in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)
    os.symlink(root / "a.csv", root / "link-to-file")
    os.link(root / "B.csv", root / "sub2" / "hard-B.csv")
    os.symlink(root / "sub", root / "link-to-dir")
    os.symlink(root / "missing", root / "broken-link")
    os.mkfifo(root / "pipe")
    os.mkdir(root / "empty-dir")
    # A name that does not decode as UTF-8: it sorts as U+DCFF, between U+00E9 and U+E000.
    with open(os.path.join(os.fsencode(root / "sub2"), b"\xff.log"), "w") as f:
        f.write("ff\n")
    return root


def test_walk_matches_the_reference_order_and_skips(tree):
    got = qz7_doctor._candidates(str(tree), 1000)
    assert got == reference_walk(str(tree), 1000)
    names = [os.path.relpath(p, tree) for p in got]
    assert [n for n in names if "/" not in n] == [".gz", "B.csv", "a.csv", "archive.gz.bak", "notes"]
    for skipped in ("DATA.GZ", "photo.JPEG", "logs.tar.gz", "empty.txt", "broken-link", "pipe",
                    "sub/deeper/w.WOFF2", "link-to-dir/x.log", "link-to-file", "sub2/hard-B.csv"):
        assert skipped not in names
    assert [n for n in names if n.startswith("sub2/")] == [
        "sub2/z.log", "sub2/\u00e9t\u00e9.log", "sub2/" + os.fsdecode(b"\xff.log"), "sub2/\ue000.log"]


def test_names_sort_by_code_point_and_files_come_before_subfolders(tree):
    names = [os.path.relpath(p, tree) for p in qz7_doctor._candidates(str(tree), 1000)]
    top = [n for n in names if "/" not in n]
    assert names.index("sub/x.log") < names.index("sub/deeper/y.log")
    assert max(names.index(n) for n in top) < names.index("sub/x.log")


def test_each_file_is_taken_once_under_the_first_name_met(tmp_path):
    """A hard link or a link to a file taken before adds nothing, and takes no place under
    the cap; a link met before its file is the name the file is taken by."""
    root = tmp_path / "r"
    (root / "sub").mkdir(parents=True)
    (root / "sub" / "x.log").write_text("x\n")
    (root / "b.csv").write_text("b\n")
    (root / "z.txt").write_text("z\n")
    os.symlink(root / "sub" / "x.log", root / "a-link.log")
    os.link(root / "b.csv", root / "c-hard.csv")
    os.symlink("b.csv", root / "d-soft.csv")
    os.link(root / "b.csv", root / "sub" / "hard.csv")
    want = [str(root / n) for n in ("a-link.log", "b.csv", "z.txt")]
    assert qz7_doctor._candidates(str(root), 100) == want == reference_walk(str(root), 100)
    assert qz7_doctor._candidates(str(root), 3) == want


@pytest.mark.parametrize("cap, count", [(2, 2), (1, 1), (0, 1), (-5, 1), (10**30, None)])
def test_the_cap_stops_the_walk_after_the_append(tree, cap, count):
    everything = reference_walk(str(tree), 10**9)
    assert len(everything) > 5
    assert qz7_doctor._candidates(str(tree), cap) == everything[:count]


@pytest.mark.parametrize("root", ["missing", "a.csv", ""])
def test_a_root_that_is_no_folder_gives_nothing(tree, root):
    assert qz7_doctor._candidates(str(tree / root) if root else "", 10) == []


def test_paths_begin_with_the_root_as_given(tree, monkeypatch):
    monkeypatch.chdir(tree)
    assert qz7_doctor._candidates(".", 2) == ["./.gz", "./B.csv"]
    assert qz7_doctor._candidates(str(tree) + "/", 1) == [str(tree) + "/.gz"]
    monkeypatch.chdir(tree.parent)
    assert qz7_doctor._candidates("root/sub", 1) == ["root/sub/x.log"]


def test_a_link_to_a_folder_as_root_is_walked(tree, tmp_path):
    os.symlink(tree / "sub", tmp_path / "via")
    assert qz7_doctor._candidates(str(tmp_path / "via"), 5) == [str(tmp_path / "via" / "x.log"),
                                                                  str(tmp_path / "via" / "deeper" / "y.log")]


def test_the_skip_list_is_read_at_each_call(tree, monkeypatch):
    monkeypatch.setattr(qz7_doctor, "SKIP_EXT", qz7_doctor.SKIP_EXT | {".csv"})
    assert not any(p.endswith(".csv") for p in qz7_doctor._candidates(str(tree), 100))


def test_skip_list_holds_the_fifteen_extensions():
    assert qz7_doctor.SKIP_EXT == {".gz", ".zst", ".xz", ".zip", ".bz2", ".7z", ".qz7", ".png", ".jpg", ".jpeg",
                                   ".mp4", ".pdf", ".gif", ".woff", ".woff2"}


names = st.text(alphabet="aB.gzZ\u00e9\ue000_", min_size=1, max_size=6).filter(lambda n: n not in (".", ".."))
trees = st.recursive(st.booleans(), lambda inner: st.dictionaries(names, inner, max_size=5), max_leaves=20)


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(layout=st.dictionaries(names, trees, max_size=6), cap=st.integers(-1, 12))
def test_generated_trees_walk_as_the_reference(tmp_path_factory, layout, cap):
    root = tmp_path_factory.mktemp("gen")

    def make(folder, entries):
        for name, entry in entries.items():
            if isinstance(entry, dict):
                (folder / name).mkdir()
                make(folder / name, entry)
            else:
                (folder / name).write_bytes(b"x\n" if entry else b"")

    make(root, layout)
    assert qz7_doctor._candidates(str(root), cap) == reference_walk(str(root), cap)
