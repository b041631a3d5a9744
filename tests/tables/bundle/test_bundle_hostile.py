"""Damaged and hand-made hostile bundles: always a Python exception, never a crash, and
nothing written outside the output folder; no temporary file stays (see conftest)."""
import itertools
import json
import os

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import qz7
import qz7_bundle
from bundle_helpers import inner_container, log_bytes, record, write_bundle

A, B = log_bytes(20, "a"), log_bytes(25, "b")
HEADER_ERRORS = ("stream count exceeds input size", "stream name out of range", "truncated stream header",
                 "stream body out of range", "truncated varint", "varint too long")
FUZZ = settings(max_examples=int(os.environ.get("QZ7_FUZZ_EXAMPLES", 80)), deadline=None,
                suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
counter = itertools.count()


@pytest.fixture(scope="module")
def good(tmp_path_factory):
    d = tmp_path_factory.mktemp("good")
    inners = [inner_container(d, A), inner_container(d, B)]
    return write_bundle(d / "good.qz7", inners, [record("a.log", A, inners[0]), record("d/b.log", B, inners[1])]) \
        .read_bytes()


def files_under(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*"))


def extract_in_box(tmp_path, blob):
    """Extracts blob into box/out; returns the result or the exception, and checks containment."""
    box = tmp_path / f"box{next(counter)}"
    (box / "out").mkdir(parents=True)
    path = box / "b.qz7"
    path.write_bytes(blob)
    try:
        result = qz7_bundle.extract(str(path), str(box / "out"), quiet=True)
    except Exception as e:  # noqa: BLE001 - any ordinary error is a clean refusal
        result = e
    assert [f for f in files_under(box) if not f.startswith("out")] == ["b.qz7"]
    assert not [f for f in files_under(box / "out") if ".qz7-" in f]
    return result


def open_or_error(blob, path):
    path.write_bytes(blob)
    try:
        manifest, streams = qz7_bundle._open(str(path))
        return dict(streams)
    except Exception as e:  # noqa: BLE001
        return e


@FUZZ
@given(data=st.data())
def test_cut_and_flipped_bundles_fail_cleanly(good, tmp_path, capsys, data):
    blob = bytearray(good)
    if data.draw(st.booleans()):
        blob = blob[:data.draw(st.integers(0, len(blob) - 1))]
    for _ in range(data.draw(st.integers(0 if len(blob) < len(good) else 1, 3))):
        if blob:
            at = data.draw(st.integers(0, len(blob) - 1))
            blob[at] ^= 1 << data.draw(st.integers(0, 7))
    result = extract_in_box(tmp_path, bytes(blob))
    if not isinstance(result, Exception):
        assert len(result) == 2  # every test passed: the digests vouch for the bytes
    capsys.readouterr()


@FUZZ
@given(data=st.data())
def test_the_directory_walk_agrees_with_unpack(good, tmp_path, data):
    blob = bytearray(good)
    cut = data.draw(st.integers(5, len(blob)))
    blob = blob[:cut]
    for _ in range(data.draw(st.integers(0, 2))):
        at = data.draw(st.integers(5, max(5, len(blob) - 1)))
        if at < len(blob):
            blob[at] = data.draw(st.integers(0, 255))
    ours = open_or_error(bytes(blob), tmp_path / f"d{next(counter)}.qz7")
    try:
        theirs = qz7.unpack(bytes(blob), 5)
    except Exception as e:  # noqa: BLE001
        theirs = e
    if isinstance(theirs, UnicodeDecodeError) or str(theirs) in HEADER_ERRORS:
        # A directory error: the walk meets it at the same place, with the same words.
        assert type(ours) is type(theirs) and str(ours) == str(theirs)
    elif not isinstance(theirs, Exception):
        # A readable directory: the same streams, or a manifest that cannot be read.
        assert ours == theirs if isinstance(ours, dict) else isinstance(ours, (KeyError, ValueError, RecursionError))


NAMES = st.one_of(
    st.sampled_from(["a.log", "..", ".", "", "/", "/etc/x", "a/../../x", "a//b", "a/./b", "x\0", "d/b.log",
                     "l/a.log", "very/deep/" * 40 + "x", "\udce9.log", "\ud800"]),
    st.text(alphabet="ab./\\\0\n", max_size=12))
ENTRY = st.fixed_dictionaries({}, optional={
    "name": NAMES, "size": st.one_of(st.integers(-2**70, 2**70), st.floats(), st.text(max_size=3)),
    "sha256": st.one_of(st.sampled_from([record("", A, b"")["sha256"], "0" * 64]), st.text(max_size=4)),
    "codec": st.text(max_size=4), "qz7_bytes": st.integers()})


@FUZZ
@given(manifest=st.one_of(st.lists(ENTRY, max_size=5), st.lists(st.none() | st.integers(), max_size=2),
                          st.dictionaries(st.text(max_size=3), st.integers(), max_size=2)),
       streams=st.lists(st.sampled_from(["a", "b", "nested", "garbage", "missing"]), max_size=5),
       quiet=st.booleans())
def test_hand_made_manifests_fail_cleanly_and_stay_inside(good, tmp_path, capsys, manifest, streams, quiet):
    pieces = {"a": inner_container(tmp_path, A), "nested": good, "garbage": b"QZ7\x02\x03\x01\x01x"}
    pieces["b"] = pieces["a"][:-36]
    box = tmp_path / f"hm{next(counter)}"
    (box / "out" / "l").mkdir(parents=True)
    (box / "elsewhere").mkdir()
    os.symlink(box / "elsewhere", box / "out" / "l" / "a.log")
    inners = [pieces[s] for s in streams if s != "missing"]
    path = write_bundle(box / "b.qz7", inners, json.dumps(manifest))
    try:
        qz7_bundle.extract(str(path), str(box / "out"), quiet=quiet)
    except Exception:  # noqa: BLE001
        pass
    assert files_under(box / "elsewhere") == []
    assert [f for f in files_under(box) if not f.startswith("out")] == ["b.qz7", "elsewhere"]
    capsys.readouterr()


def test_deeply_nested_manifest_json_is_an_ordinary_error(tmp_path):
    path = write_bundle(tmp_path / "deep.qz7", [], "[" * 100000 + "]" * 100000)
    with pytest.raises(RecursionError):
        qz7_bundle.list_entries(path)


def test_a_huge_stream_count_or_length_is_refused_without_allocating(tmp_path):
    for body in (b"\xff\xff\xff\xff\x0f", b"\x01\x01e\x02\xff\xff\xff\xff\xff\xff\xff\xff\x7f"):
        path = tmp_path / "huge.qz7"
        path.write_bytes(qz7.MAGIC + b"\x0c" + body)
        with pytest.raises(qz7.QZ7Error, match="stream count exceeds input size|stream body out of range"):
            qz7_bundle.list_entries(path)
