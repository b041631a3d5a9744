"""The line scanners behind parse_block, checked against the interpreter's own re.

parse_block exposes every group of the four line patterns: the head's attributes
through the record fields, the child patterns through the tags, nds and members (or
the refusal). A reference parse_block built on re with the same patterns is the
oracle, on a table of hard cases and on generated blocks.
"""
import random
import re
import time

import pytest

import codec_osm

ATTR = re.compile(r'(\w+)="([^"]*)"')
TAG = re.compile(r'^    <tag k="([^"]*)" v="([^"]*)"/>$')
ND = re.compile(r'^    <nd ref="(\d+)"/>$')
MEMBER = re.compile(r'^    <member type="(node|way|relation)" ref="(\d+)" role="([^"]*)"/>$')


def reference_parse_block(lines):
    head = lines[0]
    s = head.lstrip()
    attrs = dict(ATTR.findall(head))
    children = lines[1:-1]
    rec = {"id": attrs.get("id"), "version": attrs.get("version"), "ts": attrs.get("timestamp")}
    if s.startswith("<node"):
        op, rec["lat"], rec["lon"] = 1, attrs.get("lat"), attrs.get("lon")
        first = None
    elif s.startswith("<way"):
        op, first, rec["nds"] = 2, ND, []
    elif s.startswith("<relation"):
        op, first, rec["members"] = 3, MEMBER, []
    else:
        return None, None
    rec["tags"] = []
    for child in children:
        m = first.match(child) if first else None
        if m and op == 2:
            rec["nds"].append(int(m.group(1)))
            continue
        if m and op == 3:
            rec["members"].append((m.group(1), int(m.group(2)), m.group(3)))
            continue
        m = TAG.match(child)
        if not m:
            return None, None
        rec["tags"].append((m.group(1), m.group(2)))
    return op, rec


def parse(lines):
    return codec_osm.CodecOSM().parse_block(lines)


def assert_same(lines):
    got = parse(lines)
    want = reference_parse_block(lines)
    assert got == want, lines
    if want[1] is not None:
        assert list(got[1]) == list(want[1]), "record key order"


HEAD = '  <node id="1" version="2" timestamp="2012-01-05T10:00:00Z" lat="49.6" lon="6.1"'

HARD_HEADS = [
    HEAD + "/>",
    '  <node lon="6.1" lat="49.6" timestamp="t" version="2" id="1"/>',  # any attribute order
    '  <node id="1" id="2" foo-id="3"/>',           # later wins; foo-id contributes "id"
    '  <node xid="1" id_="2" lat ="3" lon=\'4\'/>',  # other names; spaced "=" and single quotes not found
    '  <node id="1"version="2"timestamp="3"/>',      # no blank needed between attributes
    '  <node id="a=b" version=""/>',                 # "=" in a value, empty value
    '  <node id="1 version="2"/>',                   # quote ends the value early
    '  <node id="unterminated',                       # no closing quote
    '  <node ид="5" id٥="6" id="7" é="8"/>',          # non-ASCII word characters
    '  <node \u2028id="1" \xa0lat="2" lon\u3000="3"/>',
    '  <node ="1" _="2" id=="3" id="4"/>',
    '  <node a="x" ="y" id="z"',
    '\t\u2003<node id="1"/>',                           # Unicode white space before the element
    '\u200b<node id="1"/>',                            # not white space: no element
    '<nodes id="1"/>', "<Node id=\"1\"/>", "x<node id=\"1\"/>", "<osm>", "",
    '  <way id="9" timestamp="t">', '  <relation version="1">', '<waypoint lat="1"/>',
    '  <node id="\ud800" lat="\udfff"/>',             # lone surrogates survive
]


@pytest.mark.parametrize("head", HARD_HEADS)
def test_head_attributes_match_re(head):
    assert_same([head])
    assert_same([head, "  </node>"])


HARD_CHILDREN = [
    '    <tag k="a" v="b"/>', '    <tag k="" v=""/>', '    <tag k="a&amp;b" v="&quot;<>"/>',
    '    <tag k="a" v="b"/>\n', '    <tag k="a" v="b"/>\n\n', '    <tag k="a" v="b"/> ', '    <tag k="a" v="b"/>\r',
    '\t<tag k="a" v="b"/>', '  <tag k="a" v="b"/>', '      <tag k="a" v="b"/>', "    <tag k='a' v='b'/>",
    '    <tag k="a" v="b" />', '    <tag k="a"b" v="c"/>', '    <tag k="a" v="b\nc"/>', '    <tag v="b" k="a"/>',
    '    <nd ref="5"/>', '    <nd ref="007"/>', '    <nd ref="٥٠"/>', '    <nd ref="-5"/>', '    <nd ref="+5"/>',
    '    <nd ref=""/>', '    <nd ref="5"/>\n', '    <nd ref="1.5"/>', '    <nd ref="²"/>', '    <nd ref="5"/>x',
    '    <member type="node" ref="5" role="outer"/>', '    <member type="way" ref="0" role=""/>',
    '    <member type="relation" ref="12" role="a b"/>', '    <member type="area" ref="5" role=""/>',
    '    <member type="nodes" ref="5" role=""/>', '    <member type="node" ref="x" role=""/>',
    '    <member ref="5" type="node" role=""/>', '    <member type="node" ref="5" role="r"/>\n',
    '    <member type="way" ref="٣" role="inner"/>',
]


@pytest.mark.parametrize("kind", ["  <node id=\"1\">", "  <way id=\"1\">", "  <relation id=\"1\">"])
@pytest.mark.parametrize("child", HARD_CHILDREN)
def test_child_lines_match_re(kind, child):
    assert_same([kind, child, "  </x>"])


def test_closing_line_is_never_examined():
    assert parse(['  <node id="1">', '  </way>']) == parse(['  <node id="1">', object()])


def test_empty_block_is_an_index_error():
    with pytest.raises(IndexError):
        parse([])


FRAGMENTS = ['id', 'version', 'timestamp', 'lat', 'lon', 'xid', 'id_', 'foo-', 'é', '٥', '_', '=', '"', '="', ' ',
             '\t', '\u2028', '\xa0', '1', '2012-01-05T10:00:00Z', '49.6', '-', 'a', '/>', '>', '<', '&amp;', "'",
             ' id="', ' version="', ' timestamp="', ' lat="', ' lon="', 'xlat="', '5"', '7" ', 'é"', '" ']


def random_head(rng):
    prefix = rng.choice(["  <node", "  <way", "  <relation", "<node", "\u3000<nodes", "  <x", " <way"])
    return prefix + "".join(rng.choice(FRAGMENTS) for _ in range(rng.randrange(40)))


def random_child(rng):
    if rng.random() < 0.5:
        good = [f'    <tag k="{rng.choice(["a", "é", ""])}" v="{rng.choice(["1", "x y", ""])}"/>',
                f'    <nd ref="{rng.choice(["5", "007", "٥", "12345678901234567890"])}"/>',
                f'    <member type="{rng.choice(["node", "way", "relation"])}" ref="{rng.randrange(99)}" role="{rng.choice(["", "outer"])}"/>']
        line = rng.choice(good)
        if rng.random() < 0.3:  # damage it
            i = rng.randrange(len(line) + 1)
            line = line[:i] + rng.choice(['"', " ", "x", "\n", "٥", ""]) + line[i + 1:]
        return line
    return "    <" + "".join(rng.choice(FRAGMENTS + ['tag k', ' v', 'nd ref', 'member type']) for _ in range(rng.randrange(12)))


def test_generated_blocks_match_re():
    rng = random.Random(1234)
    for _ in range(4000):
        lines = [random_head(rng)] + [random_child(rng) for _ in range(rng.randrange(4))] + ["  </node>"]
        assert_same(lines[: rng.randrange(1, len(lines) + 1)])


@pytest.mark.parametrize(
    "head",
    ["  <node " + "a" * 2_000_000 + ' id="1"/>',      # a long word run without '="'
     "  <node " + 'a="' * 400_000,                    # many openings, no closing quote
     "  <node " + "a=" * 1_000_000 + ' lat="5"/>'],
)
def test_attribute_scan_is_linear_on_long_heads(head):
    start = time.thread_time()  # the work of this thread, whatever else the machine runs
    op, rec = parse([head])
    assert time.thread_time() - start < 1.0
    assert op == 1
