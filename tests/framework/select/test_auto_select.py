"""Automatic codec selection: family shortcuts, trial slices and the smallest trial."""
import lzma
import os
import tempfile

import pytest

import qz7
from fitted_xz import xz_compress


@pytest.fixture
def tmpdir_for_slices(tmp_path, monkeypatch):
    """Slice files go to a folder of their own, so a test sees every one made."""
    folder = tmp_path / "slices"
    folder.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(folder))
    return folder


@pytest.fixture
def trials(monkeypatch, tmpdir_for_slices):
    """Replaces the trial with a table of sizes and records each call."""
    calls, sizes = [], {}

    def fake(domain, path, delimiter):
        calls.append((domain, delimiter, open(path, "rb").read()))
        result = sizes.get(domain)
        if isinstance(result, BaseException):
            raise result
        return result

    monkeypatch.setattr(qz7, "_trial_size", fake)
    return calls, sizes


def write(tmp_path, data: bytes, name="input"):
    path = tmp_path / name
    path.write_bytes(data)
    return str(path)


TABLE = b"a,b,c\n1,2,3\n4,5,6\n7,8,9\n"
NDJSON = b'{"a": 1}\n{"a": 2}\n{"a": 3}\n'
SSH_LOG = b"Dec 10 06:55:46 LabSZ sshd[24200]: Invalid user webmaster\n" * 3
PLAIN_LOG = b"2015-10-18 18:01:47 INFO main started\n" * 3


@pytest.mark.parametrize("data,family", [
    (b"##fileformat=VCFv4.2\n", "vcf"),
    (b'{"a": {"b": 1}}', "jsondoc"),
    (b"\x00" * 128 + b"DICM....", "dicom"),
    (b"\x93NUMPY\x01\x00", "embed"),
])
def test_single_codec_families_answer_at_once(tmp_path, trials, tmpdir_for_slices, data, family):
    assert qz7.auto_select(write(tmp_path, data)) == (family, None)
    assert trials[0] == [] and list(tmpdir_for_slices.iterdir()) == []


def test_plain_log_needs_no_trial(tmp_path, trials, tmpdir_for_slices):
    assert qz7.auto_select(write(tmp_path, PLAIN_LOG)) == ("log", None)
    late_ssh = PLAIN_LOG * 2000 + SSH_LOG  # "sshd[" only after the first 64 KiB
    assert qz7.auto_select(write(tmp_path, late_ssh)) == ("log", None)
    assert trials[0] == [] and list(tmpdir_for_slices.iterdir()) == []


@pytest.mark.parametrize("sizes,expected", [
    ({"log": 100, "ssh": 90}, "ssh"),
    ({"log": 90, "ssh": 90}, "log"),
    ({"log": None, "ssh": 120}, "ssh"),
    ({"log": None, "ssh": None}, "log"),
])
def test_ssh_log_trials_log_and_ssh(tmp_path, trials, sizes, expected):
    calls, table = trials
    table.update(sizes)
    assert qz7.auto_select(write(tmp_path, SSH_LOG)) == (expected, None)
    assert [(c[0], c[1]) for c in calls] == [("log", None), ("ssh", None)]
    assert calls[0][2] == SSH_LOG


@pytest.mark.parametrize("sizes,expected", [
    ({"columnar": 50, "qcolumnar": 60}, ("columnar", ",")),
    ({"columnar": 70, "qcolumnar": 60}, ("qcolumnar", ",")),
    ({"columnar": 60, "qcolumnar": 60}, ("columnar", ",")),
    ({}, ("columnar", ",")),
])
def test_table_trials_keep_the_smallest(tmp_path, trials, sizes, expected):
    trials[1].update(sizes)
    assert qz7.auto_select(write(tmp_path, TABLE)) == expected


def test_ndjson_ties_go_to_the_name_that_sorts_first(tmp_path, trials):
    trials[1].update({"json": 80, "jsondoc": 80})
    assert qz7.auto_select(write(tmp_path, NDJSON)) == ("json", None)
    assert [c[0] for c in trials[0]] == ["json", "jsondoc"]


@pytest.mark.parametrize("data,queryable,smallest", [
    (b"a;b\n1;2\n3;4\n", ("qcolumnar", ";"), ("columnar", ";")),
    (NDJSON, ("qjson", None), ("json", None)),
], ids=["table", "ndjson"])
@pytest.mark.parametrize("optimize,trialled", [("query", False), ("size", True), ("Query", True), ("sql", True)])
def test_query_prefers_the_queryable_codec(tmp_path, trials, optimize, trialled, data, queryable, smallest):
    trials[1].update({"columnar": 1, "qcolumnar": 2, "json": 1, "jsondoc": 2})
    assert qz7.auto_select(write(tmp_path, data), optimize=optimize) == (smallest if trialled else queryable)
    assert bool(trials[0]) is trialled


def test_slice_file_is_removed_on_every_way_out(tmp_path, trials, tmpdir_for_slices):
    trials[1].update({"columnar": 5})
    qz7.auto_select(write(tmp_path, TABLE))
    trials[1].update({"columnar": KeyboardInterrupt()})
    with pytest.raises(KeyboardInterrupt):
        qz7.auto_select(write(tmp_path, TABLE))
    assert list(tmpdir_for_slices.iterdir()) == []


@pytest.mark.parametrize("data,cap,expected", [
    (b"a\nb\nc\n", 100, b"a\nb\nc\n"),       # not longer than cap: the whole file
    (b"abcdef", 6, b"abcdef"),
    (b"x" * 30, 10, b"x" * 10),             # no newline below cap
    (b"\n" + b"x" * 30, 10, b"\n" + b"x" * 9),  # the only newline at index 0
    (b"ab\ncd\nefgh\nij", 10, b"ab\ncd"),  # cut before the last newline below cap (index 5)
    (b"ab\ncdefghij\n", 10, b"ab"),
])
def test_newline_slice(tmp_path, tmpdir_for_slices, data, cap, expected):
    path = qz7._newline_slice_to_tmp(write(tmp_path, data), cap)
    assert path.startswith(str(tmpdir_for_slices)) and path.endswith(".qz7autosel")
    assert open(path, "rb").read() == expected


class FakeCodec:
    """A codec that keeps every line in one stream, and records its delimiter."""

    built = []

    def __init__(self, *args, **kwargs):
        FakeCodec.built.append((args, kwargs))

    def encode(self, input_path, max_lines=None):
        data = open(input_path, "rb").read()
        return {"meta": b"\x01", "lines": data}, {"lines": data.count(b"\n")}, data


class StoredFakeCodec(FakeCodec):
    stored_streams = ("lines",)


@pytest.mark.parametrize("codec,delimiter,expect_delim", [
    (FakeCodec, ";", ";"),
    (FakeCodec, "", ","),
    (StoredFakeCodec, None, ","),
])
def test_trial_size_is_the_smaller_container_estimate(tmp_path, monkeypatch, codec, delimiter, expect_delim):
    monkeypatch.setattr(qz7, "ColumnarDelimited", codec, raising=False)
    FakeCodec.built.clear()
    data = b"".join(b"%d;%d;row\n" % (i, i * 7) for i in range(3000))
    path = write(tmp_path, data)
    stored = getattr(codec, "stored_streams", ())
    body = qz7.pack({"meta": b"\x01", "lines": data}, 6, qz7.B_XZ, stored)[0]
    expected = min(5 + len(body), 6 + len(xz_compress(data, preset=6)))
    assert qz7._trial_size("columnar", path, delimiter) == expected
    assert FakeCodec.built == [((expect_delim, False), {})]


class BrokenCodec(FakeCodec):
    def encode(self, input_path, max_lines=None):
        raise RuntimeError("codec failure")


class ExitingCodec(FakeCodec):
    def encode(self, input_path, max_lines=None):
        raise SystemExit(3)


class NoTruthValue:
    def __bool__(self):
        raise RuntimeError("no truth value")


def test_a_failed_trial_gives_none_but_exits_pass(tmp_path, monkeypatch):
    path = write(tmp_path, TABLE)
    assert qz7._trial_size("no-such-domain", path, ",") is None
    monkeypatch.setattr(qz7, "ColumnarDelimited", FakeCodec, raising=False)
    FakeCodec.built.clear()
    assert qz7._trial_size("columnar", path, NoTruthValue()) is None and FakeCodec.built == []
    monkeypatch.setattr(qz7, "ColumnarDelimited", BrokenCodec, raising=False)
    assert qz7._trial_size("columnar", path, ",") is None
    monkeypatch.setattr(qz7, "ColumnarDelimited", ExitingCodec, raising=False)
    with pytest.raises(SystemExit):
        qz7._trial_size("columnar", path, ",")


def test_unreadable_input_propagates(tmp_path):
    with pytest.raises(FileNotFoundError):
        qz7.auto_select(str(tmp_path / "missing"))


AUTO_CORPUS = ["README.md", "csv/airports.csv", "csv/birdstrikes.csv", "csv/sp500-2000.csv", "csv/zipcodes.csv",
               "json/amazon_cellphones.ndjson", "json/citm_catalog.json", "json/earthquakes.json",
               "json/earthquakes.ndjson", "json/twitter.json", "logs/Apache_2k.log", "logs/HDFS_2k.log",
               "logs/Linux_2k.log", "logs/OpenSSH_2k.log", "logs/OpenSSH_2k.log_templates.csv",
               "osm/liechtenstein-2013-08-03-public.osm.bz2", "osm/liechtenstein-2013-08-03.osm.bz2"]
TRIAL_CANDIDATES = {"table": ["columnar", "qcolumnar"], "ndjson": ["json", "jsondoc"]}


@pytest.mark.parametrize("name", AUTO_CORPUS)
def test_corpus_choice_round_trips_and_is_the_smallest_candidate(corpus, name):
    path = str(corpus / name)
    family, delim = qz7.detect_family(path)
    candidates = TRIAL_CANDIDATES.get(family, [family])
    if family == "log" and b"sshd[" in open(path, "rb").read(65536):
        candidates.append("ssh")
    for d in candidates:
        qz7.make_codec(d)  # an ImportError here is a broken build
    domain, chosen_delim = qz7.auto_select(path)
    assert domain in candidates
    if len(candidates) > 1:
        sizes = {d: qz7._trial_size(d, path, delim) for d in candidates}
        assert sizes[domain] == min(s for s in sizes.values() if s is not None)
    codec = qz7.make_codec(domain, delimiter=chosen_delim or ",")
    streams, _, original = codec.encode(path)
    body, _ = qz7.pack(streams, 0, qz7.B_XZ, getattr(codec, "stored_streams", ()))
    assert original == open(path, "rb").read()
    assert qz7.make_codec(domain).decode(qz7.unpack(body)) == original


class TinyCodec(FakeCodec):
    """A structured form far smaller than RAW."""

    def encode(self, input_path, max_lines=None):
        data = open(input_path, "rb").read()
        return {"n": b"%d" % data.count(b"\n")}, {}, data


class HalfCodec(FakeCodec):
    """Hands back only the first half of the slice: its RAW estimate is its own."""

    def encode(self, input_path, max_lines=None):
        data = open(input_path, "rb").read()[:-40000]
        return {"meta": b"\x01", "lines": data}, {}, data


class ShortCodec(FakeCodec):
    """A structured form a little smaller than RAW: the RAW estimate is passed only near
    its end."""

    def encode(self, input_path, max_lines=None):
        data = open(input_path, "rb").read()
        return {"lines": data[:-3000]}, {}, data


class InterruptedCodec(FakeCodec):
    def encode(self, input_path, max_lines=None):
        raise KeyboardInterrupt


BIG_TABLE = b"a,b,c\n" + b"".join(b"%d,%d,%d\n" % (i, i * 7919 % 10007, i * i % 65521) for i in range(20000))


@pytest.mark.parametrize("columnar,qcolumnar,expected", [
    (FakeCodec, TinyCodec, "qcolumnar"),
    (TinyCodec, TinyCodec, "columnar"),      # equal sizes: the name that sorts first
    (FakeCodec, StoredFakeCodec, "columnar"),  # both above RAW: equal sizes again
    (BrokenCodec, FakeCodec, "qcolumnar"),
    (BrokenCodec, BrokenCodec, "columnar"),  # every trial failed: the first candidate
    (HalfCodec, FakeCodec, "columnar"),
    (FakeCodec, HalfCodec, "qcolumnar"),
    (ShortCodec, FakeCodec, "columnar"),     # the slice itself as a stream: sized as RAW
    (FakeCodec, ShortCodec, "qcolumnar"),
])
def test_trials_side_by_side_choose_as_one_by_one(tmp_path, monkeypatch, tmpdir_for_slices, columnar, qcolumnar,
                                                  expected):
    monkeypatch.setattr(qz7, "ColumnarDelimited", columnar, raising=False)
    monkeypatch.setattr(qz7, "QueryableColumnar", qcolumnar, raising=False)
    path = write(tmp_path, BIG_TABLE)
    sizes = {d: qz7._trial_size(d, path, ",") for d in ("columnar", "qcolumnar")}
    if any(sizes.values()):
        assert sizes[expected] == min(s for s in sizes.values() if s is not None)
    for threads in ("1", ""):
        monkeypatch.setenv("QZ7_THREADS", threads)
        assert qz7.auto_select(path) == (expected, ",")
        assert list(tmpdir_for_slices.iterdir()) == []


@pytest.mark.parametrize("codec,error", [(ExitingCodec, SystemExit), (InterruptedCodec, KeyboardInterrupt)])
def test_an_exit_in_a_trial_side_by_side_passes_and_removes_the_slice(tmp_path, monkeypatch, tmpdir_for_slices,
                                                                      codec, error):
    monkeypatch.setattr(qz7, "ColumnarDelimited", FakeCodec, raising=False)
    monkeypatch.setattr(qz7, "QueryableColumnar", codec, raising=False)
    monkeypatch.setenv("QZ7_THREADS", "")
    before = set(os.listdir("/proc/self/task"))  # ids: other tests' threads may end meanwhile
    with pytest.raises(error):
        qz7.auto_select(write(tmp_path, BIG_TABLE))
    assert list(tmpdir_for_slices.iterdir()) == [] and set(os.listdir("/proc/self/task")) <= before


@pytest.mark.parametrize("name", ["csv/airports.csv", "csv/sp500-2000.csv", "json/amazon_cellphones.ndjson",
                                  "logs/OpenSSH_2k.log"])
def test_corpus_choice_does_not_depend_on_threads(corpus, monkeypatch, name):
    choices = []
    for threads in ("1", ""):
        monkeypatch.setenv("QZ7_THREADS", threads)
        choices.append(qz7.auto_select(str(corpus / name)))
    assert choices[0] == choices[1]
