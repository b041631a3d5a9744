"""LosslessLog: the stream set of codec 3, its decoder and their round trips."""
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import codec_log
from codec_log import MARK, LosslessLog, decode_varint

STREAMS = ["meta", "templates", "flags", "tids", "vars", "verbatim"]
STAT_KEYS = ["lines", "templated", "verbatim", "templates"]


@pytest.fixture
def codec():
    return LosslessLog()


@pytest.fixture
def write(tmp_path):
    def write(data: bytes, name="in.log"):
        path = tmp_path / name
        path.write_bytes(data)
        return path
    return write


def varints(buf):
    pos, out = 0, []
    while pos < len(buf):
        value, pos = decode_varint(buf, pos)
        out.append(value)
    return out


def check_invariants(streams, stats):
    """The invariants every stream set of codec 3 holds."""
    assert list(streams) == STREAMS and list(stats) == STAT_KEYS
    n_lines, pos = decode_varint(streams["meta"], 0)
    flags = streams["flags"]
    assert n_lines == len(flags) == stats["lines"]
    assert streams["meta"][pos] in (0, 1)
    templates = streams["templates"].split(b"\n")
    tids = varints(streams["tids"])
    assert len(tids) == flags.count(1) == stats["templated"]
    assert stats["templated"] + stats["verbatim"] == stats["lines"]
    # Ids in order of first appearance, each template once.
    first_seen = list(dict.fromkeys(tids))
    assert first_seen == list(range(len(first_seen)))
    if tids:
        assert len(templates) == len(first_seen) == stats["templates"]
        assert len(set(templates)) == len(templates)
    variables = streams["vars"].split(b"\n") if streams["vars"] else []
    assert len(variables) == sum(templates[t].count(0) for t in tids)
    assert all(v and not any(ch.isspace() for ch in v.decode("latin-1")) for v in variables)
    verbatim = streams["verbatim"].split(b"\n") if streams["verbatim"] else []
    assert len(verbatim) == flags.count(0) == stats["verbatim"]
    assert all(b"\x00" in line for line in verbatim)


# --- encoder ---------------------------------------------------------------

def test_worked_example_two_lines(codec, write):
    streams, stats, raw = codec.encode(write(b"a 1\nb 2\n"))
    assert streams == {"meta": b"\x02\x01", "templates": b"a \x00\nb \x00", "flags": b"\x01\x01",
                       "tids": b"\x00\x01", "vars": b"1\n2", "verbatim": b""}
    assert stats == {"lines": 2, "templated": 2, "verbatim": 0, "templates": 2}
    assert raw == b"a 1\nb 2\n"


def test_worked_example_with_a_nul_line(codec, write):
    streams, stats, raw = codec.encode(write(b"x\x00 1\n\nq"))
    assert streams == {"meta": b"\x03\x00", "templates": b"\nq", "flags": b"\x00\x01\x01",
                       "tids": b"\x00\x01", "vars": b"", "verbatim": b"x\x00 1"}
    assert stats == {"lines": 3, "templated": 2, "verbatim": 1, "templates": 2}


EMPTY_LINE = {"templates": b"", "flags": b"\x01", "tids": b"\x00", "vars": b"", "verbatim": b""}
NOTHING = {"templates": b"", "flags": b"", "tids": b"", "vars": b"", "verbatim": b""}


@pytest.mark.parametrize("data,max_lines,meta,rest,n,raw", [
    (b"", None, b"\x01\x00", EMPTY_LINE, 1, b""),
    (b"\n", None, b"\x01\x01", EMPTY_LINE, 1, b"\n"),
    (b"a\n", 0, b"\x00\x01", NOTHING, 0, b"\n"),
    (b"a", 0, b"\x00\x00", NOTHING, 0, b""),
    (b"a\nb\nc", 1, b"\x01\x00", None, 1, b"a"),
    (b"a\nb\nc\n", 1, b"\x01\x01", None, 1, b"a\n"),
    (b"a\nb\nc\n", -1, b"\x02\x01", None, 2, b"a\nb\n"),
    (b"a\nb\nc\n", -9, b"\x00\x01", NOTHING, 0, b"\n"),
    (b"a\nb\n", 2**80, b"\x02\x01", None, 2, b"a\nb\n"),
], ids=["empty", "one_newline", "limit0_with_newline", "limit0_without", "limit1_without_newline",
        "limit1_with_newline", "negative_limit", "negative_beyond_start", "huge_limit"])
def test_line_model_and_limit(codec, write, data, max_lines, meta, rest, n, raw):
    streams, stats, got_raw = codec.encode(write(data), max_lines=max_lines)
    assert streams["meta"] == meta and got_raw == raw and stats["lines"] == n
    if rest is not None:
        assert {k: v for k, v in streams.items() if k != "meta"} == rest
    assert codec.decode(streams) == raw


def test_lines_that_differ_in_numbers_share_a_template(codec, write):
    streams, stats, _ = codec.encode(write(b"GET /x 200 12ms\r\nGET /x 404 7ms\r\n"))
    assert streams["templates"] == b"GET /x \x00 \x00\r"   # the carriage return stays in the template
    assert streams["tids"] == b"\x00\x00" and streams["vars"] == b"200\n12ms\n404\n7ms"
    assert stats["templates"] == 1


@pytest.mark.parametrize("line,flag", [
    (b"user=alice logged in", b"\x01"),     # no digit: templated without variables
    (b"x\x001 done", b"\x00"),              # NUL inside a digit token would refill, still verbatim
    (b"\x00", b"\x00"),
])
def test_line_kind(codec, line, flag):
    streams, _ = codec.encode_lines([line.decode("latin-1")], False)
    assert streams["flags"] == flag


def test_every_call_starts_a_fresh_vocabulary(codec):
    first = codec.encode_lines(["a 1", "b 2"], True)
    assert codec.encode_lines(["b 3"], True)[0]["tids"] == b"\x00"
    assert codec.encode_lines(["a 1", "b 2"], True) == first


def test_encode_lines_equals_encode(codec, write):
    data = b"k=1 v\n\xe9t\xe9 \xb2\r\nz\x00 9\n"
    streams, stats, _ = codec.encode(write(data))
    lines = data.decode("latin-1").split("\n")[:-1]
    assert codec.encode_lines(lines, True) == (streams, stats)
    assert codec.encode_lines(lines=tuple(lines), trailing_nl="yes") == (streams, stats)


def test_encode_accepts_path_forms(codec, write):
    path = write(b"a 1\n")
    assert codec.encode(str(path)) == codec.encode(path) == codec.encode(bytes(path))


@pytest.mark.parametrize("call,error", [
    (lambda c, d: c.encode(d / "missing.log"), FileNotFoundError),
    (lambda c, d: c.encode(d), IsADirectoryError),
    (lambda c, d: c.encode(d / "in.log", max_lines="3"), TypeError),
    (lambda c, d: c.encode(d / "in.log", max_lines=1.0), TypeError),
    (lambda c, d: c.encode_lines(["ok", 5], False), TypeError),
    (lambda c, d: c.encode_lines(["ok", b"x"], False), TypeError),
    (lambda c, d: c.encode_lines(["\u0100 1"], False), UnicodeEncodeError),
])
def test_encode_errors(codec, tmp_path, call, error):
    (tmp_path / "in.log").write_bytes(b"a\n")
    with pytest.raises(error):
        call(codec, tmp_path)


def test_missing_file_error_names_the_file(codec, tmp_path):
    with pytest.raises(FileNotFoundError) as e:
        codec.encode(tmp_path / "missing.log")
    assert e.value.filename == str(tmp_path / "missing.log")


# --- decoder ---------------------------------------------------------------

def streams_of(**over):
    base = {"meta": b"\x02\x01", "templates": b"a \x00\nb \x00", "flags": b"\x01\x01",
            "tids": b"\x00\x01", "vars": b"1\n2", "verbatim": b""}
    base.update(over)
    return base


@pytest.mark.parametrize("streams,expected", [
    ({"meta": b"\x00\x01", **NOTHING}, b"\n"),
    ({"meta": b"\x00\x00", **NOTHING}, b""),
    ({"meta": b"\x01\x00", **EMPTY_LINE}, b""),
    ({"meta": b"\x01\x01", **EMPTY_LINE}, b"\n"),
    (streams_of(), b"a 1\nb 2\n"),
    ({"meta": b"\x03\x00", "templates": b"\nq", "flags": b"\x00\x01\x01", "tids": b"\x00\x01",
      "vars": b"", "verbatim": b"x\x00 1"}, b"x\x00 1\n\nq"),
    (streams_of(meta=b"\x02\x02"), b"a 1\nb 2"),                      # only 0x01 means a final newline
    (streams_of(meta=b"\x02\x01junk"), b"a 1\nb 2\n"),
    (streams_of(flags=b"\x02\x01"), b"a 1\nb 2\n"),                   # any nonzero flag is templated
    (streams_of(extra=b"ignored"), b"a 1\nb 2\n"),
    (streams_of(flags=b"\x01\x01\x00", tids=b"\x00\x01\x00", vars=b"1\n2\n3", verbatim=b"v"), b"a 1\nb 2\n"),
    (streams_of(vars=b"1"), b"a 1\nb \n"),                              # too few variables cut the line short
    (streams_of(templates=b"\x00-\x00-\x00", flags=b"\x01", tids=b"\x00", meta=b"\x01\x00", vars=b"1\n2"), b"1-2-"),
], ids=["no_lines_newline", "no_lines", "one_empty_line", "one_empty_line_newline", "worked_example",
        "worked_example_nul", "meta_flag_2", "meta_surplus", "flag_2", "extra_stream", "surplus_items",
        "short_vars", "short_vars_mid_template"])
def test_decode(codec, streams, expected):
    assert codec.decode(streams) == expected
    assert codec.decode(streams=streams) == expected


def without(name):
    s = streams_of()
    del s[name]
    return s


@pytest.mark.parametrize("streams,error,message", [
    *[(without(name), KeyError, repr(name)) for name in STREAMS],
    ({"flags": b""}, KeyError, "'meta'"),
    (streams_of(meta=b""), ValueError, "truncated varint"),
    (streams_of(meta=b"\x82"), ValueError, "truncated varint"),
    (streams_of(meta=b"\xff" * 10), ValueError, "varint too long"),
    (streams_of(meta=b"\x02"), IndexError, "index out of range"),
    ({"meta": b"\x02"}, IndexError, "index out of range"),          # the flag byte is read before other streams
    (streams_of(flags=b"\x01"), IndexError, "index out of range"),
    (streams_of(tids=b"\x00"), ValueError, "truncated varint"),
    (streams_of(tids=b"\x00" + b"\xff" * 10), ValueError, "varint too long"),
    (streams_of(tids=b"\x00" + b"\xff" * 9 + b"\x01"), IndexError, "list index out of range"),  # id 2**63+...
    (streams_of(tids=b"\x00\x02"), IndexError, "list index out of range"),
    (streams_of(flags=b"\x00\x00", verbatim=b"only one"), IndexError, "list index out of range"),
    (streams_of(meta=b"\xff" * 9 + b"\x01\x01"), IndexError, "index out of range"),  # 2**70-1 lines, 2 flags
])
def test_decode_errors(codec, streams, error, message):
    with pytest.raises(error) as e:
        codec.decode(streams)
    assert str(e.value) == message


def test_decode_output_is_capped(codec, monkeypatch):
    streams, _ = codec.encode_lines(["a" * 10] * 3, True)
    monkeypatch.setattr(codec_log, "_MAX_DECODE_OUT", 33)
    assert len(codec.decode(streams)) == 33
    monkeypatch.setattr(codec_log, "_MAX_DECODE_OUT", 32)
    with pytest.raises(ValueError, match="ceiling"):
        codec.decode(streams)


def test_a_reused_template_cannot_blow_up_the_output(codec, monkeypatch):
    monkeypatch.setattr(codec_log, "_MAX_DECODE_OUT", 1 << 20)
    n = 10**6
    streams = {"meta": codec_log.encode_varint(n) + b"\x00", "templates": b"x" * 4096,
               "flags": b"\x01" * n, "tids": b"\x00" * n, "vars": b"", "verbatim": b""}
    with pytest.raises(ValueError, match="ceiling"):
        codec.decode(streams)


# --- round trips -----------------------------------------------------------

def test_corpus_logs_round_trip(codec, corpus):
    logs = sorted((corpus / "logs").glob("*.log"))
    assert {p.name.split("_")[0] for p in logs} >= {"OpenSSH", "Apache", "HDFS", "Linux"}
    for path in logs:
        data = path.read_bytes()
        streams, stats, raw = codec.encode(path)
        assert raw == data
        check_invariants(streams, stats)
        assert LosslessLog().decode(streams) == data
        # Chunk by chunk, as the framed streaming path calls it: each chunk stands alone.
        text = data.decode("latin-1")
        lines = text.split("\n")
        if text.endswith("\n"):
            lines.pop()
        rebuilt = b""
        for start in range(0, len(lines), 700):
            last = start + 700 >= len(lines)
            chunk, _ = codec.encode_lines(lines[start:start + 700], text.endswith("\n") or not last)
            assert chunk["tids"][:1] == b"\x00"
            rebuilt += LosslessLog().decode(chunk)
        assert rebuilt == data


loggy = st.sampled_from(["sshd[", "]:", "port", "user=", "10.0.0.1", "42", "0x1f", "ms", "\xb2", "\xbd",
                         " ", "  ", "\t", "\r", "\x0b", "\x1c", "\x85", "\xa0", "\x00", "\xe9", ":", "-"])
log_line = st.lists(loggy, max_size=12).map("".join)
log_file = st.builds(lambda lines, nl: ("\n".join(lines) + ("\n" if nl else "")).encode("latin-1"),
                     st.lists(log_line, max_size=30), st.booleans())


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(data=st.one_of(log_file, st.binary(max_size=400)),
       max_lines=st.one_of(st.none(), st.integers(-40, 40)))
def test_generated_logs_round_trip(codec, tmp_path, data, max_lines):
    path = tmp_path / "gen.log"
    path.write_bytes(data)
    streams, stats, raw = codec.encode(path, max_lines=max_lines)
    check_invariants(streams, stats)
    text = data.decode("latin-1")
    lines = text.split("\n")
    if text.endswith("\n"):
        lines.pop()
    if max_lines is not None:
        lines = lines[:max_lines]
    expected = ("\n".join(lines) + ("\n" if text.endswith("\n") else "")).encode("latin-1")
    assert raw == expected
    assert LosslessLog().decode(streams) == raw
    assert codec.encode_lines(lines, text.endswith("\n")) == (streams, stats)
    assert stats["verbatim"] == sum(MARK in line for line in lines)
