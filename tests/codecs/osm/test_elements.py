"""Canonical rendering: the builders, _reconstruct and their agreement with parse_block."""
import pytest

import codec_osm
from codec_osm import OP_NODE, OP_REL, OP_VERBATIM, OP_WAY, CodecOSM

NODE_HEAD = '  <node id="1" version="2" timestamp="2012-01-05T10:00:00Z" lat="49.6" lon="6.1"'


def node(**fields):
    rec = {"id": "1", "version": "2", "ts": "2012-01-05T10:00:00Z", "lat": "49.6", "lon": "6.1", "tags": []}
    rec.update(fields)
    return rec


def test_module_constants():
    assert (OP_VERBATIM, OP_NODE, OP_WAY, OP_REL) == (0, 1, 2, 3)
    assert list(codec_osm.MEMBER_TYPE.items()) == [("node", 0), ("way", 1), ("relation", 2)]
    assert list(codec_osm.MEMBER_TYPE_INV.items()) == [(0, "node"), (1, "way"), (2, "relation")]
    assert codec_osm.EPOCH_FMT == "%Y-%m-%dT%H:%M:%SZ"
    assert codec_osm.ATTR_RE.findall('a="1" b="2"') == [("a", "1"), ("b", "2")]


@pytest.mark.parametrize(
    "builder,rec,lines",
    [
        ("build_node", node(), [NODE_HEAD + "/>"]),
        ("build_node", node(tags=[("amenity", "bench")]), [NODE_HEAD + ">", '    <tag k="amenity" v="bench"/>', "  </node>"]),
        ("build_node", node(id=7, version=None, tags=[("a&amp;", '"<')]),
         ['  <node id="7" version="None" timestamp="2012-01-05T10:00:00Z" lat="49.6" lon="6.1">',
          '    <tag k="a&amp;" v=""<"/>', "  </node>"]),
        ("build_way", {"id": 7, "version": 1, "ts": "t", "nds": [], "tags": []}, ['  <way id="7" version="1" timestamp="t"/>']),
        ("build_way", {"id": 7, "version": 1, "ts": "t", "nds": [5, 7], "tags": [("k", "v")]},
         ['  <way id="7" version="1" timestamp="t">', '    <nd ref="5"/>', '    <nd ref="7"/>', '    <tag k="k" v="v"/>', "  </way>"]),
        ("build_way", {"id": 7, "version": 1, "ts": "t", "nds": [], "tags": [("k", "v")]},
         ['  <way id="7" version="1" timestamp="t">', '    <tag k="k" v="v"/>', "  </way>"]),
        ("build_rel", {"id": 3, "version": 1, "ts": "t", "members": [], "tags": []}, ['  <relation id="3" version="1" timestamp="t"/>']),
        ("build_rel", {"id": 3, "version": 1, "ts": "t", "members": [("way", 5, ""), ("node", 6, "outer")], "tags": [("type", "route")]},
         ['  <relation id="3" version="1" timestamp="t">', '    <member type="way" ref="5" role=""/>',
          '    <member type="node" ref="6" role="outer"/>', '    <tag k="type" v="route"/>', "  </relation>"]),
    ],
)
def test_builders(builder, rec, lines):
    assert getattr(CodecOSM, builder)(rec) == lines
    assert getattr(CodecOSM, builder)(rec=rec) == lines


@pytest.mark.parametrize(
    "builder,rec,error",
    [
        ("build_node", {"id": 1}, KeyError),
        ("build_node", node(tags=[("only-key",)]), ValueError),
        ("build_node", node(tags=[("k", "v", "extra")]), ValueError),
        ("build_node", node(tags=[5]), TypeError),
        ("build_rel", {"id": 3, "version": 1, "ts": "t", "members": [("way", 5)], "tags": []}, ValueError),
        ("build_way", {"id": 7, "version": 1, "ts": "t", "nds": [1]}, KeyError),
    ],
)
def test_builder_errors(builder, rec, error):
    with pytest.raises(error):
        getattr(CodecOSM, builder)(rec)


@pytest.mark.parametrize("op", [OP_VERBATIM, None, 4, "1"])
def test_reconstruct_without_a_builder_gives_none(op):
    assert CodecOSM()._reconstruct(op, node()) is None


def test_reconstruct_dispatches_through_the_object():
    class Loud(CodecOSM):
        @staticmethod
        def build_way(rec):
            return ["way!"]

    codec = Loud()
    assert codec._reconstruct(OP_WAY, {}) == ["way!"]
    assert codec._reconstruct(op=1.0, rec=node()) == [NODE_HEAD + "/>"]
    assert codec._reconstruct(True, node()) == [NODE_HEAD + "/>"]


@pytest.mark.parametrize(
    "lines,same",
    [
        ([NODE_HEAD + "/>"], True),
        ([NODE_HEAD + ">", '    <tag k="a" v="b"/>', "  </node>"], True),
        ([NODE_HEAD + ">", "  </node>"], False),                            # no children: renders self-closing
        ([NODE_HEAD + ' user="x"/>'], False),                               # extra attribute dropped
        (['  <way id="1" version="1" timestamp="t">', '    <tag k="a" v="b"/>', '    <nd ref="5"/>', "  </way>"], False),
        (['  <way id="1" version="1" timestamp="t">', '    <nd ref="007"/>', "  </way>"], False),
        (['  <relation id="1" version="1" timestamp="t">', '    <member type="node" ref="5" role=""/>', "  </relation>"], True),
        ([NODE_HEAD.replace('lat="49.6" ', "") + "/>"], False),             # lat is None, renders "None"
    ],
)
def test_parse_then_reconstruct_is_the_block_only_for_canonical_blocks(lines, same):
    codec = CodecOSM()
    op, rec = codec.parse_block(lines)
    assert (codec._reconstruct(op, rec) == lines) is same


def test_parse_block_keeps_values_as_written():
    op, rec = CodecOSM().parse_block(['  <way id="007" version="-1" timestamp="x">', '    <nd ref="007"/>',
                                      '    <tag k="a&amp;b" v="é"/>', ""])
    assert op == OP_WAY and rec == {"id": "007", "version": "-1", "ts": "x", "nds": [7], "tags": [("a&amp;b", "é")]}


def test_codec_object_state():
    codec = CodecOSM()
    assert type(codec.tag_key_counter).__name__ == "Counter" and not codec.tag_key_counter
    assert type(codec.role_counter).__name__ == "Counter" and codec.role_counter is not CodecOSM().role_counter
    with pytest.raises(TypeError):
        CodecOSM(1)
