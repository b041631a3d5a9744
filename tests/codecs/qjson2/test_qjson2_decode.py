"""Decode, template listing and query of the multi-template codec on hand-built line
maps and stream sets: interleaving, the order in which streams are looked up, damaged
and crafted sets (never a crash, never an allocation from a count alone)."""
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import codec_qjson as q
import codec_qjson2 as q2
import qjson2_reference as ref
from qz7_core import encode_varint

MT = q2.MultiTemplateJSON
QJ = q.QueryableJSON


@pytest.fixture(scope="module")
def sub(tmp_path_factory):
    """The codec-8 encoding of a text, as a template group holds it."""
    folder = tmp_path_factory.mktemp("sub")

    def encode(text):
        path = folder / "t.txt"
        path.write_bytes(text)
        return QJ(4).encode(path)[0]
    return encode


def hand_built(sub, shards, verbatim, line_map, nlines, trailing=0):
    streams = {}
    for j, text in enumerate(shards):
        streams.update((f"t{j}:{name}", data) for name, data in sub(text).items())
    streams["meta"] = encode_varint(nlines) + bytes([trailing]) + encode_varint(len(shards))
    streams["line_map"] = bytes(line_map)
    streams["verbatim"] = verbatim
    return streams


A = b'{"a":1,"s":"x"}\n{"a":2,"s":"y"}'
B = b'{"b":[1, 2]}\n{"b":null}'


@pytest.mark.parametrize("shards,verbatim,line_map,nlines,trailing,expected", [
    ([A, B], b"v0", [1, 2, 1, 0, 2], 5, 0, b'{"a":1,"s":"x"}\n{"b":[1, 2]}\n{"a":2,"s":"y"}\nv0\n{"b":null}'),
    ([], b"x\ny\n", [0, 0, 0], 3, 1, b"x\ny\n\n"),
    ([], b"x", [0], 1, 2, b"x\n"),                           # any non-zero flag is a final "\n"
    ([], b"", [], 0, 0, b""),
    ([], b"", [], 0, 1, b"\n"),
    ([b"a\rb\t\x80\xff", b""], b"\xe9", [2, 1, 0], 3, 0, b"\na\rb\t\x80\xff\n\xe9"),
    ([A], b"v", [1, 1, 9, 9, 9], 2, 0, b'{"a":1,"s":"x"}\n{"a":2,"s":"y"}'),  # untaken bytes and lines
], ids=["interleaved", "verbatim_only", "flag_two", "no_lines", "no_lines_newline", "raw_bytes", "extra_bytes"])
def test_hand_built_line_maps(sub, shards, verbatim, line_map, nlines, trailing, expected):
    streams = hand_built(sub, shards, verbatim, line_map, nlines, trailing)
    assert MT().decode(streams) == expected == ref.decode(streams)


@pytest.mark.parametrize("line_map,nlines,error", [
    ([3], 1, IndexError),                      # above nt
    ([1, 1, 1], 3, IndexError),                # template 0 runs out
    ([0, 0], 2, IndexError),                   # verbatim runs out
    ([1], 2, "^truncated varint$"),            # one varint short
    ([0x80], 1, "^truncated varint$"),
    ([0xFF] * 10 + [1], 1, "^varint too long$"),
    ([1], 2 ** 69, "^truncated varint$"),      # a huge count is not trusted
])
def test_bad_line_maps(sub, line_map, nlines, error):
    streams = hand_built(sub, [A, B], b"v", line_map, nlines)
    if isinstance(error, str):
        with pytest.raises(ValueError, match=error):
            MT().decode(streams)
    else:
        with pytest.raises(error):
            MT().decode(streams)
        with pytest.raises(error):
            ref.decode(streams)


def test_streams_are_looked_up_in_order(sub):
    streams = hand_built(sub, [A, B], b"", [1, 2], 2)
    for name in ("meta", "verbatim", "line_map"):
        with pytest.raises(KeyError) as err:
            MT().decode({k: v for k, v in streams.items() if k != name})
        assert err.value.args == (name,)
    # Every sub-decode comes before verbatim and line_map, even with no lines.
    broken = {k: v for k, v in streams.items() if k not in ("t1:index", "verbatim", "line_map")}
    with pytest.raises(KeyError) as err:
        MT().decode(broken)
    assert err.value.args == ("index",)
    with pytest.raises(KeyError) as err:
        MT().decode({"meta": b"\x00\x00\x00"})
    assert err.value.args == ("verbatim",)


@pytest.mark.parametrize("meta,error", [
    (b"", "^truncated varint$"),
    (b"\x81", "^truncated varint$"),
    (b"\x02", IndexError),
    (b"\x02\x00", "^truncated varint$"),
])
def test_bad_meta(sub, meta, error):
    streams = dict(hand_built(sub, [A], b"", [1, 1], 2), meta=meta)
    for call in (lambda: MT().decode(streams), lambda: MT._split_meta(streams), lambda: MT().templates(streams)):
        if isinstance(error, str):
            with pytest.raises(ValueError, match=error):
                call()
        else:
            with pytest.raises(error):
                call()


@pytest.mark.parametrize("nt", [3, 2 ** 69])
def test_a_template_without_streams_fails_on_its_meta(sub, nt):
    streams = dict(hand_built(sub, [A, B], b"", [1, 2], 2), meta=b"\x02\x00" + encode_varint(nt))
    for call in (lambda: MT().decode(streams), lambda: MT().templates(streams)):
        with pytest.raises(KeyError) as err:
            call()
        assert err.value.args == ("meta",)


def test_split_meta_reads_three_fields():
    assert MT._split_meta({"meta": encode_varint(2 ** 69) + b"\x07" + encode_varint(5) + b"junk"}) == (2 ** 69, 7, 5)


def test_sub_streams_cut_out_one_template(sub):
    streams = hand_built(sub, [A] * 12, b"", [1], 1)
    one = MT._sub_streams(streams, 1)
    assert list(one) == ["meta", "template", "paths", "row_modes", "verbatim", "index", "blocks"]
    assert all(one[name] is streams[f"t1:{name}"] for name in one)
    assert MT._sub_streams(streams, 12) == {} and MT._sub_streams(streams, -1) == {}
    assert MT._sub_streams({"t01:meta": b"a", "t1:": b"b", "x": b"c", "t1:t1:x": b"d"}, 1) == {"": b"b", "t1:x": b"d"}
    # Streams of unknown shape or of indices at nt and above are ignored.
    extra = dict(streams, **{"t12:meta": b"junk", "t00:meta": b"junk", "other": b""})
    assert MT().decode(extra) == MT().decode(streams)


def test_templates_list_names_and_structured_rows(sub):
    streams = hand_built(sub, [A, B, b"plain\ntext"], b"", [1], 1)
    assert MT().templates(streams) == [(0, ["a", "s"], 2), (1, ["b"], 2), (2, [], 0)]
    assert MT().templates(dict(streams, meta=b"\x01\x00\x00")) == []


def test_query_runs_within_one_template(sub, monkeypatch):
    streams = hand_built(sub, [A, B], b"", [1, 2], 2)
    rows, stats = MT().query(streams, 0, {0: (2, None)}, [1])
    assert rows == [('"y"',)] and stats == QJ().query(MT._sub_streams(streams, 0), {0: (2, None)}, [1])[1]
    assert MT().query(streams, template=1)[0] == [("[1, 2]",), ("null",)]
    for bad in (2, -1):
        with pytest.raises(KeyError) as err:
            MT().query(streams, bad)
        assert err.value.args == ("meta",)
    calls = []

    class Spy(QJ):
        def query(self, *args, **kwargs):
            calls.append((args, kwargs))
            return "result"
    monkeypatch.setattr(q2, "QueryableJSON", Spy)
    assert MT().query(streams, 1) == "result"
    assert MT().query(streams, 0, {1: ("=", '"x"')}, [0]) == "result"
    assert calls == [((MT._sub_streams(streams, 1), None, None), {}),
                     ((MT._sub_streams(streams, 0), {1: ("=", '"x"')}, [0]), {})]
    with pytest.raises(TypeError):
        MT().query(streams)


@pytest.fixture(scope="module")
def sample(tmp_path_factory):
    path = tmp_path_factory.mktemp("s") / "s.ndjson"
    lines = [b'{"n":%d,"k":"v%d"}' % (i, i % 3) if i % 3 else b'{"t":%d.5}' % i for i in range(40)] + [b"odd"]
    path.write_bytes(b"\n".join(lines) + b"\n")
    return MT(4).encode(path)[0]


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.integers(0, 10 ** 6), st.integers(0, 10 ** 6), st.integers(0, 255), st.booleans())
def test_mutated_stream_sets_fail_cleanly(sample, which, where, value, cut):
    name = list(sample)[which % len(sample)]
    blob = bytearray(sample[name])
    if blob:
        if cut:
            del blob[where % len(blob):]
        else:
            blob[where % len(blob)] = value
    mutated = dict(sample, **{name: bytes(blob)})
    for call in (lambda: MT().decode(mutated), lambda: MT().templates(mutated),
                 lambda: MT().query(mutated, 0, {0: (1, 9)}, [0])):
        try:
            call()
        except (ValueError, IndexError, KeyError):
            pass
