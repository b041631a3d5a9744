"""ShredDeriveJSON encoding: the tape, the identifiers, the derivation rules and the
json stream set."""
import json

import pytest
from hypothesis import given, settings, strategies as st

import codec_json_v3 as v3
from qz7_core import encode_varint

API, WEB, AVATAR = v3.API_ROOT, v3.WEB_ROOT, v3.AVATAR_ROOT


def dumps(v):
    return json.dumps(v, separators=(",", ":"), ensure_ascii=False)


def encode_lines(lines, trailing_nl=False):
    codec = v3.ShredDeriveJSON()
    streams, stats = codec.encode_lines(lines, trailing_nl)
    return codec, streams, stats


class Model:
    """The encoder as its format describes it, over parsed values (test oracle)."""

    def __init__(self):
        self.key_vocab, self.key_list, self.path_map, self.columns, self.last = {}, [], {}, [], {}
        self.derived = 0

    def key_id(self, k):
        kt = dumps(k)
        if kt not in self.key_vocab:
            self.key_vocab[kt] = len(self.key_list)
            self.key_list.append(kt)
        return self.key_vocab[kt]

    def col_id(self, path):
        if path not in self.path_map:
            self.path_map[path] = len(self.columns)
            self.columns.append([])
        return self.path_map[path]

    def emit(self, v, path, tape):
        if isinstance(v, dict):
            tape += bytes([1]) + encode_varint(len(v))
            for k, x in v.items():
                tape += encode_varint(self.key_id(k))
                self.emit(x, path + "/" + k, tape)
        elif isinstance(v, list):
            tape += bytes([2]) + encode_varint(len(v))
            for x in v:
                self.emit(x, path + "/*", tape)
        else:
            text = dumps(v)
            rid = v3.RULE_BY_PATH.get(path)
            if rid is not None:
                _, lits, srcs = v3.RULES[rid]
                cols = [self.col_id(s) for s in srcs]
                fragments = [p for i, c in enumerate(cols) for p in (lits[i], self.last.get(c, "\x00"))]
                if '"' + "".join(fragments) + lits[-1] + '"' == text:
                    tape += bytes([3]) + encode_varint(rid)
                    self.derived += 1
                    return
            c = self.col_id(path)
            tape += bytes([0]) + encode_varint(c)
            self.columns[c].append(text)
            self.last[c] = json.loads(text) if text.startswith('"') else text

    def encode_lines(self, lines, trailing_nl):
        flags, tape, verbatim = bytearray(), bytearray(), []
        for line in lines:
            v = None
            if line.startswith("{"):
                try:
                    v = json.loads(line)
                except ValueError:
                    pass
            if isinstance(v, dict) and dumps(v) == line:
                self.emit(v, "", tape)
                flags.append(1)
            else:
                flags.append(0)
                verbatim.append(line)
        rules = bytearray(encode_varint(len(v3.RULES)))
        for _, lits, srcs in v3.RULES:
            rules += encode_varint(len(lits))
            for lit in lits:
                rules += encode_varint(len(lit)) + lit.encode("latin-1")
            rules += encode_varint(len(srcs)) + b"".join(encode_varint(self.path_map.get(s, 0)) for s in srcs)
        chunks = ["\n".join(c).encode("latin-1") for c in self.columns]
        return {
            "meta": encode_varint(len(lines)) + bytes([1 if trailing_nl else 0]),
            "flags": bytes(flags),
            "tape": bytes(tape),
            "keyvocab": "\n".join(self.key_list).encode("latin-1"),
            "rules": bytes(rules),
            "value_index": encode_varint(len(chunks)) + b"".join(encode_varint(len(c)) for c in chunks),
            "values": b"\x00".join(chunks),
            "verbatim": "\n".join(verbatim).encode("latin-1"),
        }


# --- worked examples ---------------------------------------------------------


def test_value_shredding_example_writes_the_documented_tape():
    line = '{"actor":{"id":7,"login":"ab","display_login":"ab"},"payload":{"commits":[{"sha":"c1"},{}]}}'
    codec, streams, stats = encode_lines([line])
    assert streams["tape"].hex(" ") == (
        "01 02 00 01 03 01 00 00 02 00 01 03 03 03 04 01 01 05 02 02 01 01 06 00 02 01 00")
    assert codec.key_list == ['"actor"', '"id"', '"login"', '"display_login"', '"payload"', '"commits"', '"sha"']
    assert codec.path_map == {"/actor/id": 0, "/actor/login": 1, "/payload/commits/*/sha": 2}
    assert codec.columns == [["7"], ['"ab"'], ['"c1"']]
    assert codec.last_content == {0: "7", 1: "ab", 2: "c1"}
    assert codec.derived_count == stats["derived"] == 1


def test_target_before_its_source_maps_the_source_first_and_derives_on_later_lines():
    first = '{"actor":{"id":7,"display_login":"ab","login":"ab"}}'
    codec, streams, stats = encode_lines([first, first])
    assert codec.path_map == {"/actor/id": 0, "/actor/login": 1, "/actor/display_login": 2}
    assert codec.columns == [["7", "7"], ['"ab"', '"ab"'], ['"ab"']]
    assert stats["derived"] == 1


def test_two_line_example_gives_the_documented_streams():
    codec, streams, stats = encode_lines(['{"a":1}', "x"], True)
    assert {k: streams[k] for k in ("meta", "flags", "tape", "keyvocab", "value_index", "values", "verbatim")} == {
        "meta": b"\x02\x01", "flags": b"\x01\x00", "tape": b"\x01\x01\x00\x00\x00", "keyvocab": b'"a"',
        "value_index": b"\x01\x01", "values": b"1", "verbatim": b"x"}
    assert list(streams) == ["meta", "flags", "tape", "keyvocab", "rules", "value_index", "values", "verbatim"]
    assert streams["rules"][0] == 15
    assert stats == {"lines": 2, "structured": 1, "verbatim": 1, "columns": 1, "keys": 1, "derived": 0}


def test_a_number_at_a_rule_target_is_stored_after_the_rule_sources_empty_column():
    codec, streams, _ = encode_lines(['{"repo":{"url":7}}'])
    assert streams["tape"] == bytes.fromhex("0101000101010001")
    assert streams["value_index"] == b"\x02\x00\x01"
    assert streams["values"] == b"\x007"
    assert codec.columns == [[], ["7"]]


@pytest.mark.parametrize(
    "lines, trailing_nl, meta, flags",
    [([""], False, b"\x01\x00", b"\x00"), ([""], True, b"\x01\x01", b"\x00"), ([], True, b"\x00\x01", b"")],
    ids=["empty_file", "single_newline", "no_lines"],
)
def test_empty_inputs(lines, trailing_nl, meta, flags):
    _, streams, stats = encode_lines(lines, trailing_nl)
    assert (streams["meta"], streams["flags"], streams["value_index"]) == (meta, flags, b"\x00")
    assert streams["tape"] == streams["keyvocab"] == streams["values"] == streams["verbatim"] == b""


# --- derivation --------------------------------------------------------------


EVENT = {
    "repo": {"name": "o/r", "url": API + "/repos/o/r"},
    "actor": {"id": 42, "login": "u", "display_login": "u", "url": API + "/users/u",
              "avatar_url": AVATAR + "/u/42?"},
    "org": {"id": 9, "login": "g", "url": API + "/orgs/g", "avatar_url": AVATAR + "/u/9?"},
    "payload": {
        "commits": [{"sha": "s1", "url": API + "/repos/o/r/commits/s1"},
                    {"sha": "s2", "url": API + "/repos/o/r/commits/s2"}],
        "pull_request": {
            "number": 5, "head": {"sha": "h"},
            "_links": {
                "self": {"href": API + "/repos/o/r/pulls/5"},
                "html": {"href": WEB + "/o/r/pull/5"},
                "issue": {"href": API + "/repos/o/r/issues/5"},
                "comments": {"href": API + "/repos/o/r/issues/5/comments"},
                "review_comments": {"href": API + "/repos/o/r/pulls/5/comments"},
                "review_comment": {"href": API + "/repos/o/r/pulls/comments{/number}"},
                "commits": {"href": API + "/repos/o/r/pulls/5/commits"},
                "statuses": {"href": API + "/repos/o/r/statuses/h"},
            },
        },
    },
}


def test_every_rule_derives_its_target_in_an_event_record():
    codec, streams, stats = encode_lines([dumps(EVENT)])
    # Each of the 15 rules once, and rule 6 for the second commit too: no URL is stored.
    assert stats["derived"] == 16
    assert b"https://" not in streams["values"]
    assert codec.decode(streams) == dumps(EVENT).encode()


@pytest.mark.parametrize(
    "event, derived",
    [
        ({"actor": {"login": 'a"b', "display_login": 'a"b'}}, 0),   # a quote is escaped in the leaf only
        ({"actor": {"login": "a\tb", "display_login": "a\tb"}}, 0),
        ({"actor": {"login": "ab", "display_login": "abc"}}, 0),
        ({"actor": {"display_login": "ab"}}, 0),                     # no source content yet
        ({"actor": {"login": "é", "display_login": "é"}}, 1),
        ({"actor/login": "ab", "actor": {"display_login": "ab"}}, 1),  # shared path /actor/login
        ({"actor": {"id": 7, "avatar_url": AVATAR + "/u/7?"}}, 1),  # a number is a source's content as is
        ({"repo": {"name": "x"}, "actor": {"display_login": 7}}, 0),
    ],
    ids=["quote", "tab", "different", "no_source", "latin1", "slash_key", "number_source", "number_target"],
)
def test_derivation_only_when_the_built_text_is_the_leaf_text(event, derived):
    codec, streams, stats = encode_lines([dumps(event)])
    assert stats["derived"] == derived
    assert codec.decode(streams) == dumps(event).encode("latin-1")


def test_a_derived_leaf_takes_its_source_from_an_earlier_line():
    lines = [dumps({"actor": {"login": "ab"}}), dumps({"actor": {"display_login": "ab"}})]
    codec, streams, stats = encode_lines(lines)
    assert stats["derived"] == 1
    assert codec.decode(streams) == "\n".join(lines).encode()


# --- the whole stream set against the model ----------------------------------


names = st.sampled_from(["o/r", "a", "é", 'q"t', "x/y", ""])
logins = st.sampled_from(["u", "v", "\x7f", "tab\t"])


@st.composite
def events(draw):
    repo, login, ident = draw(names), draw(logins), draw(st.integers(0, 300))
    candidates = {
        "repo": {"name": repo, "url": draw(st.sampled_from([API + "/repos/" + repo, "other"]))},
        "actor": {"id": ident, "login": login, "display_login": draw(st.sampled_from([login, "z"])),
                  "url": API + "/users/" + draw(logins), "avatar_url": AVATAR + "/u/%d?" % draw(st.integers(0, 3))},
        "payload": {"commits": [{"sha": s, "url": API + "/repos/" + draw(names) + "/commits/" + s}
                                for s in draw(st.lists(st.sampled_from(["s1", "s2"]), max_size=3))]},
        "n": draw(st.lists(st.integers() | st.floats() | st.none(), max_size=3)),
    }
    keys = draw(st.permutations(list(candidates)))
    chosen = draw(st.lists(st.sampled_from(keys), unique=True))
    event = {k: candidates[k] for k in chosen}
    for part in event.values():
        if isinstance(part, dict):
            order = draw(st.permutations(list(part)))
            part_items = {k: part[k] for k in order}
            part.clear()
            part.update(part_items)
    return event


lines_strategy = st.lists(events().map(dumps) | st.sampled_from(['{"a": 1}', "[1]", "", '{"a":1,"a":2}']), max_size=8)


@settings(max_examples=200, deadline=None)
@given(lines_strategy, st.booleans())
def test_stream_set_matches_the_model(lines, trailing_nl):
    codec, streams, stats = encode_lines(lines, trailing_nl)
    model = Model()
    assert streams == model.encode_lines(lines, trailing_nl)
    assert (codec.key_list, codec.path_map, codec.columns, codec.derived_count) == (
        model.key_list, model.path_map, model.columns, model.derived)
    assert codec.last_content == model.last


@settings(max_examples=100, deadline=None)
@given(lines_strategy, st.booleans())
def test_each_call_starts_from_empty_tables(lines, trailing_nl):
    codec = v3.ShredDeriveJSON()
    codec.encode_lines([dumps(EVENT), '{"zz":1}'], True)
    assert codec.encode_lines(lines, trailing_nl) == v3.ShredDeriveJSON().encode_lines(lines, trailing_nl)


# --- the module's tables and the helper methods --------------------------------


def test_rule_tables():
    assert len(v3.RULES) == len(v3.RULE_BY_PATH) == 15
    assert [v3.RULE_BY_PATH[p] for p in ("/repo/url", "/actor/display_login", "/payload/commits/*/url",
                                         "/payload/pull_request/_links/statuses/href")] == [0, 3, 6, 14]
    sources = {s for _, _, srcs in v3.RULES for s in srcs}
    assert not sources & set(v3.RULE_BY_PATH)
    assert all(len(lits) == len(srcs) + 1 for _, lits, srcs in v3.RULES)
    assert (v3.T_LEAF, v3.T_OBJECT, v3.T_ARRAY, v3.T_DERIVED) == (0, 1, 2, 3)


def test_fresh_object_state_and_identifier_helpers():
    codec = v3.ShredDeriveJSON()
    assert (codec.key_vocab, codec.key_list, codec.path_map, codec.columns, codec.last_content,
            codec.derived_count) == ({}, [], {}, [], {}, 0)
    assert [codec._key_id("a"), codec._key_id("a"), codec._key_id("b\t")] == [0, 0, 1]
    assert codec.key_list == ['"a"', '"b\\t"'] and codec.key_vocab == {'"a"': 0, '"b\\t"': 1}
    assert [codec._col_id("/x"), codec._col_id("/x"), codec._col_id("/y")] == [0, 0, 1]
    assert codec.columns == [[], []]


def test_derive_builds_quoted_text_from_last_contents():
    codec = v3.ShredDeriveJSON()
    tape = bytearray(b"\xff")
    codec._emit({"repo": {"name": "o/r"}, "actor": {"login": "me"}}, "", tape)
    assert tape[:1] == b"\xff" and len(tape) > 1
    login, name = codec.path_map["/actor/login"], codec.path_map["/repo/name"]
    assert codec._derive(3, [login]) == '"me"'
    assert codec._derive(12, [name]) == '"' + API + '/repos/o/r/pulls/comments{/number}"'
    assert "\x00" in v3.ShredDeriveJSON()._derive(0, [0])
    with pytest.raises(IndexError):
        codec._derive(15, [0])


def test_emit_matches_the_model_on_a_parsed_value():
    codec, model = v3.ShredDeriveJSON(), Model()
    got, want = bytearray(), bytearray()
    codec._emit(EVENT, "/root", got)
    model.emit(EVENT, "/root", want)
    assert got == want
    assert codec.path_map == model.path_map and codec.columns == model.columns


def test_encode_lines_refuses_characters_beyond_latin1():
    with pytest.raises(UnicodeEncodeError):
        v3.ShredDeriveJSON().encode_lines(['{"a":"\u20ac"}'], False)


# --- encode on files --------------------------------------------------------------


@pytest.mark.parametrize(
    "content, max_lines, lines, raw",
    [
        (b"a\nb\nc", 2, 2, b"a\nb"),
        (b"a\nb\nc\n", 2, 2, b"a\nb\n"),
        (b"a\nb\nc\n", -1, 2, b"a\nb\n"),
        (b"a\nb\n", 0, 0, b"\n"),
        (b"a\nb", 0, 0, b""),
        (b"a\nb\n", 99, 2, b"a\nb\n"),
        (b"{\"a\":\xe9}\xff\n", None, 1, b"{\"a\":\xe9}\xff\n"),
    ],
    ids=["cut", "cut_keeps_final_newline", "negative", "zero", "zero_no_newline", "beyond", "any_bytes"],
)
def test_encode_reads_latin1_and_cuts_at_max_lines(tmp_path, content, max_lines, lines, raw):
    path = tmp_path / "in.ndjson"
    path.write_bytes(content)
    streams, stats, got_raw = v3.ShredDeriveJSON().encode(str(path), max_lines=max_lines)
    assert (stats["lines"], got_raw) == (lines, raw)
    assert v3.ShredDeriveJSON().decode(streams) == raw


def test_encode_of_a_missing_file_raises_the_file_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        v3.ShredDeriveJSON().encode(tmp_path / "absent.ndjson")


def test_real_files_round_trip(corpus):
    eq = corpus / "json" / "earthquakes.ndjson"
    streams, stats, raw = v3.ShredDeriveJSON().encode(eq)
    assert raw == eq.read_bytes() and stats["structured"] == stats["lines"] == 1707
    assert v3.ShredDeriveJSON().decode(streams) == raw
    amazon = corpus / "json" / "amazon_cellphones.ndjson"
    streams, stats, raw = v3.ShredDeriveJSON().encode(amazon)
    assert stats["structured"] == 0 and stats["verbatim"] == stats["lines"]
    assert v3.ShredDeriveJSON().decode(streams) == amazon.read_bytes()


def test_threads_encode_and_decode_side_by_side():
    from concurrent.futures import ThreadPoolExecutor

    shared = v3.ShredDeriveJSON()
    batches = [[dumps({"t": t, "i": i, "actor": {"login": "u%d" % t, "display_login": "u%d" % t}})
                for i in range(2000)] for t in range(8)]

    def work(lines):
        own = v3.ShredDeriveJSON()
        streams, stats = own.encode_lines(lines, True)
        shared.encode_lines(lines, False)  # one object used by every thread at once
        assert shared.key_list  # reading the state while others encode
        return own.decode(streams) == ("\n".join(lines) + "\n").encode() and stats["derived"] == len(lines)

    with ThreadPoolExecutor(8) as pool:
        assert all(pool.map(work, batches))
    assert shared.derived_count == 2000
