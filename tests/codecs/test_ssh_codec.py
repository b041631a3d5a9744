"""The OpenSSH codec's encoder and decoder: stream layout, line kinds, errors and round trips."""
import pytest
from hypothesis import given, settings, strategies as st

from codec_ssh import LosslessSSH, decode_varint, encode_varint

NAMES = ["meta", "templates", "flags", "months", "days", "times", "hosts", "pids", "template_ids", "vars", "rawmsgs",
         "verbatim"]
LINE = "Dec 10 06:55:46 host1 sshd[812]: connection closed"


CATALOGUE = ("EventId,EventTemplate\nE1,Accepted password for <*> from <*> port <*> ssh2\n"
             "E2,Connection closed by <*> [preauth]\nE3,session opened\nE4,<*> <*>\n")


def make_codec(folder):
    path = folder / "t.csv"
    path.write_text(CATALOGUE, encoding="utf-8")
    return LosslessSSH(str(path))


@pytest.fixture
def codec(tmp_path):
    return make_codec(tmp_path)


@pytest.fixture(scope="module")
def fixed_codec(tmp_path_factory):
    """One codec for generated cases, which must not change it."""
    return make_codec(tmp_path_factory.mktemp("catalogue"))


def encode_text(codec, data: bytes, tmp_path, **kw):
    path = tmp_path / "in.log"
    path.write_bytes(data)
    return codec.encode(str(path), **kw)


def split_varints(data):
    out, pos = [], 0
    while pos < len(data):
        v, pos = decode_varint(data, pos)
        out.append(v)
    return out


def check_invariants(streams, stats):
    """The counts the stream layout ties together."""
    assert list(streams) == NAMES
    count, pos = decode_varint(streams["meta"], 0)
    flags = streams["flags"]
    assert count == len(flags) == stats["lines"] and len(streams["meta"]) == pos + 1
    structured = sum(1 for f in flags if f)
    items = lambda name: len(streams[name].split(b"\n"))  # noqa: E731
    if structured:
        assert items("months") == items("days") == items("times") == items("hosts") == structured
    assert len(split_varints(streams["pids"])) == structured
    assert len(split_varints(streams["template_ids"])) == flags.count(2) == stats["templated"]
    assert flags.count(1) == stats["structured_raw"] and flags.count(0) == stats["verbatim"]
    assert list(stats) == ["lines", "templated", "structured_raw", "verbatim"]


# --- encoder -----------------------------------------------------------------


def test_empty_input(codec, tmp_path):
    streams, stats, raw = encode_text(codec, b"", tmp_path)
    assert streams["meta"] == b"\x01\x00" and streams["flags"] == b"\x00" and raw == b""
    assert all(streams[n] == b"" for n in NAMES if n not in ("meta", "flags", "templates"))
    assert stats == {"lines": 1, "templated": 0, "structured_raw": 0, "verbatim": 1}


def test_single_line_feed(codec, tmp_path):
    streams, stats, raw = encode_text(codec, b"\n", tmp_path)
    assert streams["meta"] == b"\x01\x01" and raw == b"\n" and stats["verbatim"] == 1


def test_structured_line_without_template():
    streams, stats = LosslessSSH().encode_lines([LINE], False)
    assert streams["flags"] == b"\x01" and streams["months"] == b"Dec" and streams["days"] == b"10"
    assert streams["times"] == b"06:55:46" and streams["hosts"] == b"host1"
    assert streams["pids"] == bytes.fromhex("ac 06") and streams["rawmsgs"] == b"connection closed"
    assert streams["templates"] == b"" and stats == {"lines": 1, "templated": 0, "structured_raw": 1, "verbatim": 0}


def test_templated_lines(codec):
    lines = ["Dec 10 06:55:46 h sshd[1]: Accepted password for root from 1.2.3.4 port 22 ssh2",
             "Dec 10 06:55:47 h sshd[2]: session opened"]
    streams, stats = codec.encode_lines(lines, True)
    assert streams["flags"] == b"\x02\x02" and split_varints(streams["template_ids"]) == [1, 3]
    assert streams["vars"] == b"root\x001.2.3.4\x0022\n"  # a template without markers gives an empty item
    assert streams["templates"] == "\n".join(codec.template_strs).encode("latin-1")
    assert streams["meta"] == b"\x02\x01"
    check_invariants(streams, stats)


LINE_KINDS = [
    ("day_with_leading_space", "Dec  3 06:55:46 h sshd[1]: x", 1),
    ("day_with_leading_zero", "Dec 03 06:55:46 h sshd[1]: x", 1),
    ("empty_message", "Dec 10 06:55:46 h sshd[1]: ", 1),
    ("carriage_return_in_message", "Dec 10 06:55:46 h sshd[1]: x\r", 1),
    ("high_bytes_in_host_and_message", "Dec 10 06:55:46 h\xe9 sshd[1]: \xff\x80", 1),
    ("other_daemon", "Dec 10 06:55:46 h cron[5]: x", 0),
    ("one_character_day", "Dec 3 06:55:46 h sshd[1]: x", 0),
    ("lower_case_month", "dec 10 06:55:46 h sshd[1]: x", 0),
    ("carriage_return_line", "\r", 0),
    # A pid that would not come back as written stays verbatim.
    ("pid_with_leading_zero_stays_verbatim", "Dec 10 06:55:46 h sshd[0812]: x", 0),
    ("pid_of_zeros_stays_verbatim", "Dec 10 06:55:46 h sshd[00]: x", 0),
    ("pid_zero_is_structured", "Dec 10 06:55:46 h sshd[0]: x", 1),
    ("pid_below_2_63_is_structured", f"Dec 10 06:55:46 h sshd[{2**63 - 1}]: x", 1),
    ("pid_of_2_63_stays_verbatim", f"Dec 10 06:55:46 h sshd[{2**63}]: x", 0),
    ("pid_of_2_70_stays_verbatim", f"Dec 10 06:55:46 h sshd[{2**70}]: x", 0),
    ("templated", "Dec 10 06:55:46 h sshd[1]: Connection closed by 1.2.3.4 [preauth]", 2),
    # A variable holding NUL would be split by the decoder: the message goes raw.
    ("nul_in_a_variable_goes_raw", "Dec 10 06:55:46 h sshd[1]: Connection closed by a\x00b [preauth]", 1),
]


@pytest.mark.parametrize("name,line,flag", LINE_KINDS, ids=[c[0] for c in LINE_KINDS])
def test_line_kinds_round_trip(codec, name, line, flag):
    streams, stats = codec.encode_lines([line], False)
    assert streams["flags"] == bytes([flag])
    check_invariants(streams, stats)
    assert LosslessSSH().decode(streams) == line.encode("latin-1")


def test_first_matching_template_wins(codec):
    # "<*> <*>" (id 4) would match too, but id 2 comes first.
    streams, _ = codec.encode_lines(["Dec 10 06:55:46 h sshd[1]: Connection closed by x [preauth]"], False)
    assert split_varints(streams["template_ids"]) == [2]


MAX_LINES = [
    ("zero_with_final_newline", b"a\nb\n", 0, b"\x00\x01", b"\n"),
    ("zero_without_final_newline", b"a\nb", 0, b"\x00\x00", b""),
    ("two_of_three", b"a\nb\nc", 2, b"\x02\x00", b"a\nb"),
    ("one_keeps_the_flag_of_the_file", b"a\nb\n", 1, b"\x01\x01", b"a\n"),
    ("negative_drops_from_the_end", b"a\nb\nc\n", -1, b"\x02\x01", b"a\nb\n"),
    ("more_than_there_are", b"a\nb", 10**30, b"\x02\x00", b"a\nb"),
    ("very_negative", b"a\nb", -(10**30), b"\x00\x00", b""),
]


@pytest.mark.parametrize("name,data,limit,meta,raw", MAX_LINES, ids=[c[0] for c in MAX_LINES])
def test_max_lines_is_a_slice_bound(codec, tmp_path, name, data, limit, meta, raw):
    streams, _, covered = encode_text(codec, data, tmp_path, max_lines=limit)
    assert streams["meta"] == meta and covered == raw
    assert LosslessSSH().decode(streams) == raw


def test_max_lines_must_be_an_integer(codec, tmp_path):
    with pytest.raises(TypeError):
        encode_text(codec, b"a\n", tmp_path, max_lines="1")


def test_encode_and_encode_lines_agree(codec, tmp_path):
    data = b"Dec 10 06:55:46 h sshd[1]: session opened\r\nx\xff\n\nDec  1 00:00:00 h sshd[2]: y\n"
    streams, stats, raw = encode_text(codec, data, tmp_path)
    assert raw == data
    assert (streams, stats) == codec.encode_lines(data.decode("latin-1")[:-1].split("\n"), True)


def test_encode_errors(codec, tmp_path):
    with pytest.raises(FileNotFoundError):
        codec.encode(str(tmp_path / "absent.log"))
    with pytest.raises(IsADirectoryError):
        codec.encode(str(tmp_path))


@pytest.mark.parametrize("lines,error", [
    (["ok", 5], TypeError),
    (["caf\u20ac"], UnicodeEncodeError),
    (None, TypeError),
])
def test_encode_lines_refuses_what_it_cannot_store(codec, lines, error):
    with pytest.raises(error):
        codec.encode_lines(lines, False)


def test_template_strs_beyond_latin1_fail_every_encode(codec):
    codec.template_strs.append("wait\u2026")
    with pytest.raises(UnicodeEncodeError):
        codec.encode_lines(["x"], False)


def test_encode_reads_the_catalogue_at_call_time(codec):
    line = "Dec 10 06:55:46 h sshd[1]: session opened"
    codec.template_strs[3] = "session closed"  # refill no longer gives the message back
    assert codec.encode_lines([line], False)[0]["flags"] == b"\x02"  # "<*> <*>" (id 4) takes it
    codec.templates = codec.templates[:4]
    codec.template_strs = codec.template_strs[:4]
    streams, _ = codec.encode_lines([line], False)
    assert streams["flags"] == b"\x01" and streams["templates"].count(b"\n") == 3


# --- decoder -----------------------------------------------------------------


def empty_set(**streams):
    base = {n: b"" for n in NAMES if n != "templates"}
    base.update(streams)
    return base


DECODE_CASES = [
    ("no_lines", empty_set(meta=b"\x00\x00"), b""),
    ("no_lines_final_newline", empty_set(meta=b"\x00\x01"), b"\n"),
    ("one_empty_line", empty_set(meta=b"\x01\x00", flags=b"\x00"), b""),
    ("two_raw_messages", empty_set(meta=b"\x02\x01", flags=b"\x01\x01", months=b"Dec\nDec", days=b" 3\n03",
                                   times=b"00:00:00\n11:11:11", hosts=b"h\nh", pids=b"\xac\x06\x00", rawmsgs=b"\nx"),
     b"Dec  3 00:00:00 h sshd[812]: \nDec 03 11:11:11 h sshd[0]: x\n"),
    ("unknown_flag_reads_a_raw_message", empty_set(meta=b"\x01\x00", flags=b"\x05", months=b"Jan", days=b"01",
                                                    times=b"00:00:00", hosts=b"h", pids=b"\x07", rawmsgs=b"m"),
     b"Jan 01 00:00:00 h sshd[7]: m"),
    ("final_byte_other_than_1_means_no_newline", empty_set(meta=b"\x01\x02", flags=b"\x00", verbatim=b"v"), b"v"),
    ("surplus_flags_items_and_bytes_are_ignored",
     empty_set(meta=b"\x01\x01\xff", flags=b"\x00\x01\x02", verbatim=b"v\nw", pids=b"\x01", template_ids=b"\x01"),
     b"v\n"),
    ("largest_pid", empty_set(meta=b"\x01\x00", flags=b"\x01", months=b"Jan", days=b"01", times=b"00:00:00",
                              hosts=b"h", pids=b"\xff" * 9 + b"\x7f"),
     f"Jan 01 00:00:00 h sshd[{2**70 - 1}]: ".encode()),
    ("templated_with_and_without_values",
     empty_set(templates=b"a <*> b <*>\nplain", meta=b"\x02\x00", flags=b"\x02\x02", months=b"Jan\nJan",
               days=b"01\n01", times=b"00:00:00\n00:00:00", hosts=b"h\nh", pids=b"\x01\x02",
               template_ids=b"\x00\x01", vars=b"1\x002\n"),
     b"Jan 01 00:00:00 h sshd[1]: a 1 b 2\nJan 01 00:00:00 h sshd[2]: plain"),
    ("fewer_values_than_markers", empty_set(templates=b"a <*> b <*> c", meta=b"\x01\x00", flags=b"\x02",
                                            months=b"Jan", days=b"01", times=b"00:00:00", hosts=b"h", pids=b"\x01",
                                            template_ids=b"\x00", vars=b"1"),
     b"Jan 01 00:00:00 h sshd[1]: a 1 b "),
]


@pytest.mark.parametrize("name,streams,expected", DECODE_CASES, ids=[c[0] for c in DECODE_CASES])
def test_decode_cases(name, streams, expected):
    assert LosslessSSH().decode(streams) == expected


TEMPLATED = dict(templates=b"x <*>", meta=b"\x01\x00", flags=b"\x02", months=b"Jan", days=b"01", times=b"00:00:00",
                 hosts=b"h", pids=b"\x01", template_ids=b"\x00", vars=b"v")
DECODE_ORDER = ["meta", "flags", "months", "days", "times", "hosts", "vars", "rawmsgs", "verbatim", "pids",
                "template_ids"]


@pytest.mark.parametrize("missing", DECODE_ORDER)
def test_first_missing_stream_is_reported(missing):
    later = DECODE_ORDER[DECODE_ORDER.index(missing):]
    for gone in (later, [missing]):
        streams = {k: v for k, v in empty_set(**TEMPLATED).items() if k not in gone}
        with pytest.raises(KeyError) as e:
            LosslessSSH().decode(streams)
        assert e.value.args == (missing,)


DECODE_ERRORS = [
    ("meta_empty", dict(meta=b""), ValueError, "truncated varint"),
    ("meta_cut_in_varint", dict(meta=b"\x80"), ValueError, "truncated varint"),
    ("meta_varint_too_long", dict(meta=b"\xff" * 10), ValueError, "varint too long"),
    ("meta_without_flag_byte", dict(meta=b"\x01"), IndexError, "index out of range"),
    ("meta_error_before_missing_flags", dict(meta=b"\x01", flags=None), IndexError, "index out of range"),
    ("flags_short", dict(flags=b""), IndexError, "index out of range"),
    ("months_short", dict(meta=b"\x02\x00", flags=b"\x02\x02"), IndexError, "list index out of range"),
    ("pids_short", dict(pids=b""), ValueError, "truncated varint"),
    ("pid_too_long", dict(pids=b"\xff" * 10), ValueError, "varint too long"),
    ("template_ids_short", dict(template_ids=b"\x80"), ValueError, "truncated varint"),
    ("template_id_unknown", dict(template_ids=b"\x01"), IndexError, "list index out of range"),
    ("template_id_huge", dict(template_ids=b"\xff" * 9 + b"\x01"), IndexError, "cannot fit"),
    ("verbatim_error_after_earlier_lines", dict(meta=b"\x02\x00", flags=b"\x00\x00"), IndexError, "list index out of range"),
]


@pytest.mark.parametrize("name,change,error,message", DECODE_ERRORS, ids=[c[0] for c in DECODE_ERRORS])
def test_decode_errors(name, change, error, message):
    streams = dict(TEMPLATED)
    streams.update(change)
    streams = {k: v for k, v in empty_set(**streams).items() if v is not None}
    with pytest.raises(error, match=message):
        LosslessSSH().decode(streams)


def test_templated_line_without_templates_stream_needs_a_catalogue(codec):
    streams = empty_set(**{k: v for k, v in TEMPLATED.items() if k != "templates"})
    with pytest.raises(IndexError):
        LosslessSSH().decode(streams)
    codec.template_strs = ["x <*>"]
    assert codec.decode(streams) == b"Jan 01 00:00:00 h sshd[1]: x v"
    codec.template_strs = ["x\u2026 <*>"]
    with pytest.raises(UnicodeEncodeError):
        codec.decode(streams)


def test_decode_replaces_template_strs_even_when_it_fails():
    codec = LosslessSSH()
    with pytest.raises(KeyError):
        codec.decode({"templates": b"a <*>\nb"})
    assert codec.template_strs == ["a <*>", "b"]


def test_decode_then_encode_on_one_object(codec):
    """After a decode with a shorter catalogue, ids beyond it never match."""
    line = "Dec 10 06:55:46 h sshd[1]: session opened"
    short = codec.encode_lines([line], False)[0]
    short["templates"] = b"EventTemplate"
    short["flags"] = b"\x01"
    short["rawmsgs"] = b"session opened"
    assert codec.decode(short) == line.encode()
    assert codec.template_strs == ["EventTemplate"]
    streams, stats = codec.encode_lines([line], False)
    assert stats["structured_raw"] == 1 and streams["templates"] == b"EventTemplate"
    assert LosslessSSH().decode(streams) == line.encode()


def test_decode_accepts_any_bytes_like_values(codec):
    streams, _ = codec.encode_lines([LINE, "x"], True)
    views = {k: memoryview(v) if i % 2 else bytearray(v) for i, (k, v) in enumerate(streams.items())}
    assert LosslessSSH().decode(views) == (LINE + "\nx\n").encode()


# --- round trips ---------------------------------------------------------------

latin1 = st.characters(min_codepoint=0, max_codepoint=0xFF, blacklist_characters="\n")
word = st.text(latin1, min_size=1, max_size=6)
message = st.one_of(
    st.text(latin1, max_size=30),
    st.builds("Accepted password for {} from {} port {} ssh2".format, word, word, word),
    st.builds("Connection closed by {} [preauth]".format, word),
    st.just("session opened"),
)
structured = st.builds(
    lambda mon, day, time, host, pid, msg: f"{mon} {day} {time} {host} sshd[{pid}]: {msg}",
    st.sampled_from(["Dec", "Jan", "jan"]), st.sampled_from([" 3", "03", "31", "3"]),
    st.sampled_from(["06:55:46", "6:55:46"]), st.text(latin1, min_size=1, max_size=5),
    st.one_of(st.integers(0, 2**64).map(str), st.sampled_from(["0812", "00", str(2**63)])), message)
line = st.one_of(structured, st.text(latin1, max_size=20))


@settings(max_examples=300, deadline=None)
@given(st.lists(line, min_size=1, max_size=12), st.booleans())
def test_generated_lines_round_trip(fixed_codec, lines, trailing_nl):
    streams, stats = fixed_codec.encode_lines(lines, trailing_nl)
    check_invariants(streams, stats)
    expected = ("\n".join(lines) + ("\n" if trailing_nl else "")).encode("latin-1")
    assert LosslessSSH().decode(streams) == expected


@settings(max_examples=100, deadline=None)
@given(st.binary(max_size=300))
def test_any_file_round_trips(fixed_codec, tmp_path_factory, data):
    streams, stats, raw = encode_text(fixed_codec, data, tmp_path_factory.mktemp("in"))
    assert raw == data and LosslessSSH().decode(streams) == data


def test_real_log_round_trips(corpus):
    catalogue = corpus / "logs" / "OpenSSH_2k.log_templates.csv"
    log = corpus / "logs" / "OpenSSH_2k.log"
    streams, stats, raw = LosslessSSH(str(catalogue)).encode(str(log))
    assert raw == log.read_bytes()
    check_invariants(streams, stats)
    assert stats["templated"] == stats["lines"] == 2000
    assert LosslessSSH().decode(streams) == raw
