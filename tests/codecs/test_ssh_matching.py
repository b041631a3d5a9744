"""PREFIX_RE and template matching of codec_ssh, checked against the interpreter's re module."""
import re
import time

import pytest
from hypothesis import given, settings, strategies as st

from codec_ssh import PREFIX_RE, LosslessSSH

PREFIX = re.compile(PREFIX_RE.pattern)


def test_prefix_pattern_text():
    assert PREFIX_RE.pattern == r"^([A-Z][a-z]{2}) ([ \d]\d) (\d\d:\d\d:\d\d) (\S+) sshd\[(\d+)\]: (.*)$"


PREFIX_CASES = [
    ("plain", "Dec 10 06:55:46 host1 sshd[812]: connection closed",
     ("Dec", "10", "06:55:46", "host1", "812", "connection closed")),
    ("day_with_leading_space", "Dec  3 06:55:46 h sshd[1]: x", ("Dec", " 3", "06:55:46", "h", "1", "x")),
    ("day_with_leading_zero", "Dec 03 06:55:46 h sshd[1]: x", ("Dec", "03", "06:55:46", "h", "1", "x")),
    ("empty_message", "Dec 10 06:55:46 h sshd[1]: ", ("Dec", "10", "06:55:46", "h", "1", "")),
    ("message_keeps_carriage_return", "Dec 10 06:55:46 h sshd[1]: x\r", ("Dec", "10", "06:55:46", "h", "1", "x\r")),
    ("host_of_high_bytes", "Dec 10 06:55:46 h\xe9\xff sshd[1]: x", ("Dec", "10", "06:55:46", "h\xe9\xff", "1", "x")),
    ("final_line_feed_is_outside_the_match", "Dec 10 06:55:46 h sshd[1]: x\n", ("Dec", "10", "06:55:46", "h", "1", "x")),
    ("single_digit_day", "Dec 3 06:55:46 h sshd[1]: x", None),
    ("lower_case_month", "dec 10 06:55:46 h sshd[1]: x", None),
    ("capital_month", "DEC 10 06:55:46 h sshd[1]: x", None),
    ("other_daemon", "Dec 10 06:55:46 h cron[5]: x", None),
    ("no_break_space_in_host", "Dec 10 06:55:46 h\xa0x sshd[1]: x", None),
    ("information_separator_in_host", "Dec 10 06:55:46 h\x1cx sshd[1]: x", None),
    ("next_line_in_host", "Dec 10 06:55:46 h\x85x sshd[1]: x", None),
    ("empty_pid", "Dec 10 06:55:46 h sshd[]: x", None),
    ("line_feed_inside_message", "Dec 10 06:55:46 h sshd[1]: x\ny", None),
    ("two_final_line_feeds", "Dec 10 06:55:46 h sshd[1]: x\n\n", None),
    ("superscript_digit_is_not_a_digit", "Dec 1\xb2 06:55:46 h sshd[1]: x", None),
    ("missing_space_after_colon", "Dec 10 06:55:46 h sshd[1]:x", None),
]


@pytest.mark.parametrize("name,line,groups", PREFIX_CASES, ids=[c[0] for c in PREFIX_CASES])
def test_prefix_cases(name, line, groups):
    m = PREFIX_RE.match(line)
    assert (m.groups() if m else None) == groups
    expected = PREFIX.match(line)
    assert (m and m.span()) == (expected and expected.span())


latin1 = st.characters(min_codepoint=0, max_codepoint=0xFF)
prefix_fragment = st.sampled_from(["Dec", "dec", "Ja", " ", "  ", "1", "10", "06:55:46", "0:5:4", "h", "sshd[", "]: ", "]:",
                                "\t", "\xa0", "\x85", "\x1f", "\n", "[", "]", "x"])
prefix_line = st.lists(st.one_of(prefix_fragment, latin1), max_size=14).map("".join)
well_formed = st.builds(lambda mon, day, host, pid, msg: f"{mon} {day} 06:55:46 {host} sshd[{pid}]: {msg}",
                        st.sampled_from(["Dec", "Jan", "JAN", "jan", "Ja"]), st.sampled_from([" 3", "03", "3", "31", "3 "]),
                        st.text(latin1, min_size=0, max_size=6), st.text("0123456789a", max_size=4),
                        st.text(latin1, max_size=8))


@settings(max_examples=500, deadline=None)
@given(st.one_of(prefix_line, well_formed))
def test_prefix_matches_like_re(line):
    m, expected = PREFIX_RE.match(line), PREFIX.match(line)
    assert (m is None) == (expected is None)
    if m:
        assert m.groups() == expected.groups() and m.span() == expected.span()


def test_prefix_on_text_beyond_latin1_answers_like_re():
    line = "Dec 10 06:55:46 h\u20ac sshd[1]: \u2603"
    assert PREFIX_RE.match(line).groups() == PREFIX.match(line).groups()
    assert PREFIX_RE.match("Dec 10 06:55:46 h\u2003x sshd[1]: x") is None


def test_match_object_interface():
    m = PREFIX_RE.match("Dec 10 06:55:46 h sshd[812]: bye\n")
    assert m.group() == m.group(0) == m[0] == "Dec 10 06:55:46 h sshd[812]: bye"
    assert m.group(5) == m[5] == "812" and m.group(1, 6) == ("Dec", "bye")
    assert m.span(4) == (16, 17) and m.start(6) == 29 and m.end() == 32
    assert m.string.endswith("\n")
    with pytest.raises(IndexError):
        m.group(7)


# --- templates ---------------------------------------------------------------


def codec_for(tmp_path, *templates):
    path = tmp_path / "t.csv"
    path.write_text("".join(f'E{i},"{t}"\n' for i, t in enumerate(templates)), encoding="utf-8")
    return LosslessSSH(str(path))


def expression(text):
    return "^" + "(.+?)".join(re.escape(p) for p in text.split("<*>")) + "$"


MATCH_CASES = [
    ("two_markers_over_three_words", "<*> <*>", "one two three", ["one", "two three"]),
    ("adjacent_markers", "<*><*>", "abc", ["a", "bc"]),
    ("marker_alone_takes_everything", "<*>", "a b: [c]\r", ["a b: [c]\r"]),
    ("no_markers_exact", "Connection closed", "Connection closed", []),
    ("no_markers_other_text", "Connection closed", "Connection closed!", None),
    ("variable_needs_a_character", "closed by <*>", "closed by ", None),
    ("message_ending_in_line_feed", "closed by <*>", "closed by x\n", None),
    ("line_feed_inside_variable", "a <*> b", "a x\ny b", None),
    ("special_characters_are_literal", "x.*+?[]{}()\\^$| <*>", "x.*+?[]{}()\\^$| v", ["v"]),
    ("dot_is_not_a_wildcard", "a.b <*>", "axb v", None),
    ("case_matters", "Closed <*>", "closed x", None),
    ("empty_template_matches_empty_message", "", "", []),
    ("empty_template_refuses_text", "", "x", None),
    ("shortest_first_variable_wins", "<*>:<*>", "a:b:c", ["a", "b:c"]),
    ("later_literals_constrain_earlier", "<*> port <*> ssh2", "u port x port 22 ssh2", ["u", "x port 22"]),
    ("markers_do_not_overlap", "<*>*>", "ab*>", ["ab"]),
]


@pytest.mark.parametrize("name,template,msg,expected", MATCH_CASES, ids=[c[0] for c in MATCH_CASES])
def test_template_cases(tmp_path, name, template, msg, expected):
    codec = codec_for(tmp_path, template)
    assert codec.match_template(msg) == ((0, expected) if expected is not None else (None, None))
    m = re.match(expression(template), msg)
    assert (list(m.groups()) if m and m.end() == len(msg) else None) == expected


tpl_text = st.lists(st.sampled_from(["<*>", "a", "b", " ", ".", "*", "\t", "\xe9", "<", ">"]), max_size=8).map("".join)
msg_text = st.lists(st.sampled_from(["a", "b", " ", ".", "*", "\r", "\xe9", "<", ">", "\n", "\x00"]), max_size=14).map("".join)


@settings(max_examples=150, deadline=None)
@given(st.lists(tpl_text, min_size=1, max_size=6), st.lists(msg_text, min_size=1, max_size=15))
def test_template_patterns_match_like_re(tmp_path_factory, templates, messages):
    codec = codec_for(tmp_path_factory.mktemp("t"), *templates)
    for (text, pattern), original in zip(codec.templates, templates):
        assert text == original.strip()  # the catalogue strips cells
        oracle = re.compile(expression(text))
        assert pattern.pattern == oracle.pattern
        for msg in messages:
            got, want = pattern.match(msg), oracle.match(msg)
            assert (got is None) == (want is None), (text, msg)
            if got:
                assert got.groups() == want.groups() and got.span() == want.span()


@settings(max_examples=100, deadline=None)
@given(st.lists(tpl_text, min_size=1, max_size=6), msg_text)
def test_match_template_is_the_first_exact_refill(tmp_path_factory, templates, msg):
    codec = codec_for(tmp_path_factory.mktemp("t"), *templates)
    expected = (None, None)
    for i, text in enumerate(codec.template_strs):
        m = re.match(expression(text), msg)
        if m and codec._fill_template(i, list(m.groups())) == msg:
            expected = (i, list(m.groups()))
            break
    assert codec.match_template(msg) == expected


def test_text_beyond_latin1_in_variables_matches(tmp_path):
    codec = codec_for(tmp_path, "user <*> from <*>")
    assert codec.templates[0][1].match("user \u20ac from \u2603x").groups() == ("\u20ac", "\u2603x")
    assert codec.match_template("user \u20ac from x") == (0, ["\u20ac", "x"])


def test_earlier_template_wins_even_when_a_later_one_fits_better(tmp_path):
    codec = codec_for(tmp_path, "Failed <*>", "Failed password for <*>", "Failed <*>")
    assert codec.match_template("Failed password for root") == (0, ["password for root"])


def test_refill_uses_the_current_template_strs(tmp_path):
    codec = codec_for(tmp_path, "closed by <*>", "<*>")
    codec.template_strs[0] = "opened by <*>"  # the compiled pattern still says "closed"
    assert codec.match_template("closed by x") == (1, ["closed by x"])


def test_template_id_beyond_template_strs_is_no_match(tmp_path):
    codec = codec_for(tmp_path, "a <*>", "b <*>")
    codec.template_strs = ["a <*>"]
    assert codec.match_template("b x") == (None, None)
    assert codec.match_template("a x") == (0, ["x"])


FILL_CASES = [
    ("as_many_variables_as_markers", "a <*> b <*> c", ["1", "2"], "a 1 b 2 c"),
    ("fewer_variables_stop_after_next_literal", "a <*> b <*> c", ["1"], "a 1 b "),
    ("extra_variables_are_ignored", "a <*>", ["1", "2"], "a 1"),
    ("no_markers", "plain", ["x"], "plain"),
    ("no_variables", "a <*> b", [], "a "),
]


@pytest.mark.parametrize("name,template,vars_,expected", FILL_CASES, ids=[c[0] for c in FILL_CASES])
def test_fill_template(name, template, vars_, expected):
    codec = LosslessSSH()
    codec.template_strs = [template]
    assert codec._fill_template(0, vars_) == expected
    assert codec._fill_template(-1, vars_) == expected  # list indexing


def test_fill_template_unknown_id_is_an_index_error():
    with pytest.raises(IndexError):
        LosslessSSH()._fill_template(0, [])


@pytest.mark.parametrize("template,msg", [
    (" ".join(["<*>"] * 300), " ".join(["w"] * 20000)),
    ("<*>a" * 60 + "<*>b", "a" * 50000),
    ("<*>a" * 60 + "<*>b<*>", "a" * 50000),
    ("<*>" * 500, "x" * 100000),
])
def test_many_markers_against_a_long_message_are_fast(tmp_path, template, msg):
    codec = codec_for(tmp_path, template)
    start = time.thread_time()  # the work of this thread, whatever else the machine runs
    for _ in range(5):
        result = codec.templates[0][1].match(msg)
        codec.match_template(msg)
    assert time.thread_time() - start < 2.0
    if "b" in template:
        assert result is None
    else:  # every variable but the last takes one character
        groups = result.groups()
        assert all(len(g) == 1 for g in groups[:-1]) and codec._fill_template(0, list(groups)) == msg
