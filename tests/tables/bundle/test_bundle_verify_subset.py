"""verify and subset."""
import hashlib
import os

import pytest

import qz7
import qz7_bundle
from bundle_helpers import inner_container, log_bytes, record, write_bundle

A, B, C = log_bytes(30, "a"), log_bytes(40, "b"), log_bytes(50, "c")


def test_verify_restores_everything_in_a_scratch_folder_that_goes_away(hand_bundle, private_tmp, capsys):
    path = hand_bundle([("a.log", A), ("d/b.log", B), ("c.log", C)])
    assert qz7_bundle.verify(path) == (True, "3 entries byte-exact")
    out = capsys.readouterr().out.splitlines()
    assert len(out) == 6 and "  = " not in "\n".join(out)
    assert out[2].split(" -> ")[1].startswith(str(private_tmp / f".qz7tmp.{os.getpid()}.run-"))
    assert qz7_bundle.verify(hand_bundle([])) == (True, "0 entries byte-exact")


def test_verify_raises_the_first_failure(tmp_path):
    inner = inner_container(tmp_path, A)
    bad = [record("a.log", A, inner), record("b.log", B, inner)]
    path = write_bundle(tmp_path / "b.qz7", [inner, inner], bad)
    with pytest.raises(qz7.QZ7Error, match="entry 'b.log' failed manifest sha256"):
        qz7_bundle.verify(path)
    (tmp_path / "x").write_bytes(b"no")
    with pytest.raises(qz7.QZ7Error, match="is not a QZ-7 bundle"):
        qz7_bundle.verify(tmp_path / "x")


@pytest.fixture
def three(hand_bundle):
    return hand_bundle([("logs/a.log", A), ("b.log", B), ("0", C)])


@pytest.mark.parametrize("sel,names,contents", [
    ([0, -1], ["logs/a.log", "0"], [A, C]),
    (["0", True, "logs/a.log"], ["0", "b.log", "logs/a.log"], [C, B, A]),
    ([], [], []),
])
def test_subset_picks_positions_and_names_and_keeps_the_names(three, tmp_path, sel, names, contents):
    out = tmp_path / "s.qz7"
    assert qz7_bundle.subset(three, out, iter(sel), quiet=True) == names
    manifest = qz7_bundle.list_entries(out)
    assert [m["name"] for m in manifest] == names
    assert [m["sha256"] for m in manifest] == [hashlib.sha256(c).hexdigest() for c in contents]
    assert qz7_bundle.verify(out)[0]


@pytest.mark.parametrize("sel,data", [([0], A), (["x.log"], B), ([1], B)])
def test_a_position_selects_that_entry_and_a_name_the_last_of_its_name(hand_bundle, tmp_path, sel, data):
    path = hand_bundle([("x.log", A), ("x.log", B), ("y.log", C)])
    out = tmp_path / "s.qz7"
    assert qz7_bundle.subset(path, out, sel, quiet=True) == ["x.log"]
    assert [m["sha256"] for m in qz7_bundle.list_entries(out)] == [hashlib.sha256(data).hexdigest()]


@pytest.mark.parametrize("sel,name", [([1, 1], "b.log"), ([1, "b.log"], "b.log"), (["x.log", 0], "x.log")])
def test_entries_selected_under_one_name_twice_are_refused_before_anything_is_made(hand_bundle, tmp_path,
                                                                                   private_tmp, sel, name):
    path = hand_bundle([("x.log", A), ("b.log", B)])
    out = tmp_path / "s.qz7"
    with pytest.raises(qz7.QZ7Error) as e:
        qz7_bundle.subset(path, out, sel)
    assert str(e.value) == f"two selected entries are both named {name!r}"
    assert not out.exists() and list(private_tmp.iterdir()) == []


@pytest.mark.parametrize("sel,error", [([3], IndexError), ([-4], IndexError), ([2**80], IndexError),
                                       (["nope"], KeyError), ([1.0], TypeError), ([None], TypeError)])
def test_bad_selectors_fail_before_anything_is_made(three, tmp_path, private_tmp, sel, error):
    out = tmp_path / "s.qz7"
    with pytest.raises(error):
        qz7_bundle.subset(three, out, sel)
    assert not out.exists() and list(private_tmp.iterdir()) == []


def test_subset_may_replace_its_own_input(three, capsys):
    assert qz7_bundle.subset(three, three, [2, 0]) == ["0", "logs/a.log"]
    assert [m["name"] for m in qz7_bundle.list_entries(three)] == ["0", "logs/a.log"]
    out = capsys.readouterr().out.splitlines()
    assert [line for line in out if line.startswith("  + ")] == [
        line for line in out if line.startswith("  + 0: ") or line.startswith("  + logs/a.log: ")]
    assert out[-1].startswith("bundle: 2 entries, ")


def test_a_failing_entry_leaves_the_output_untouched(tmp_path):
    inner = inner_container(tmp_path, A)
    path = write_bundle(tmp_path / "b.qz7", [inner, inner], [record("a.log", A, inner), record("../up", A, inner)])
    out = tmp_path / "s.qz7"
    out.write_bytes(b"old")
    with pytest.raises(qz7.QZ7Error, match="unsafe entry path '../up'"):
        qz7_bundle.subset(path, out, [0, 1])
    assert out.read_bytes() == b"old"
