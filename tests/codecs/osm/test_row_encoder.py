"""CodecOSM.encode: grouping, the re-render check, the value policy, vocabularies and streams."""
import pytest

import codec_osm
from codec_osm import CodecOSM
from codec_osm_v2 import ColumnarOSM
from codec_ssh import decode_varint
from osm_reference import expected_opcodes, generated_document, node, rel, way

WORKED = "\n".join([
    '<?xml version="1.0" encoding="UTF-8"?>', '<osm version="0.6">',
    '  <node id="1000" version="2" timestamp="2012-01-05T10:00:00Z" lat="49.6" lon="6.1">',
    '    <tag k="amenity" v="bench"/>', "  </node>",
    '  <way id="7" version="1" timestamp="2012-01-05T10:01:00Z">', '    <nd ref="1000"/>', '    <nd ref="1001"/>',
    "  </way>", "</osm>"]) + "\n"


@pytest.fixture
def encode(tmp_path):
    def run(text, max_lines=None, codec=None, decoder=None):
        path = tmp_path / "in.osm"
        path.write_bytes(text.encode() if isinstance(text, str) else text)
        codec = codec or CodecOSM()
        streams, counts, raw = codec.encode(path, max_lines=max_lines)
        assert (decoder or CodecOSM()).decode(streams) == raw
        return streams, counts, raw
    return run


def test_worked_example_streams(encode):
    streams, counts, raw = encode(WORKED)
    assert list(streams) == ["meta", "opcodes", "tag_keys", "roles", "nodes", "ways", "relations", "verbatim"]
    hexed = {k: v.hex(" ") for k, v in streams.items()}
    assert hexed["meta"] == "01" and hexed["opcodes"] == "00 00 01 02 00"
    assert streams["tag_keys"] == b"\x01amenity\x00" and hexed["roles"] == "00"
    assert hexed["nodes"] == "d0 0f 02 c0 d2 ab f0 09 80 f0 82 d9 03 80 a5 96 3a 01 00 05 62 65 6e 63 68"
    assert hexed["ways"] == "0e 01 b8 d3 ab f0 09 02 d0 0f 02 00" and streams["relations"] == b""
    lines = WORKED.split("\n")
    assert streams["verbatim"] == b"".join(bytes([len(lines[i])]) + lines[i].encode() for i in (0, 1, 9))
    assert counts == {"verbatim": 3, "nodes": 1, "ways": 1} and list(counts) == ["verbatim", "nodes", "ways"]
    assert raw == WORKED.encode()


@pytest.mark.parametrize("text,meta", [("", b"\x00"), ("\n", b"\x01")])
def test_empty_input_is_one_empty_verbatim_line(encode, text, meta):
    streams, counts, _ = encode(text)
    assert (streams["opcodes"], streams["verbatim"], streams["meta"]) == (b"\x00", b"\x00", meta)
    assert streams["tag_keys"] == streams["roles"] == b"\x00" and counts == {"verbatim": 1}


@pytest.mark.parametrize(
    "text,opcodes",
    [
        (node(), b"\x01"),
        (node() + "  ", b"\x00"),                                        # trailing blanks after "/>"
        (node().replace("  <node", "\t<node"), b"\x00"),                 # other indentation
        (node() + "\n  </node>", b"\x01\x00"),                           # stray closing line is its own block
        (node(tags=[("a", "b")]).replace("  </node>", "\n  </node>"), b"\x00"),  # blank line inside the block
        ('  <node id="1"></node>\n' + node(2) + "\n  </node>\n" + node(3), b"\x00\x01"),  # head holding its close
        ("\t<nodeX a=\"1\">\n" + node() + "\n  </nodeX> tail\n" + node(2), b"\x00\x01"),
        ('  <node\tid="1">\n' + node(2), b"\x00"),                         # tab after the name: runs to the end
        (node(tags=[("a", "b")]).replace("  </node>", "  </node> x"), b"\x00"),
        (way(1, [5], [("k", "v")]).replace('    <nd ref="5"/>\n    <tag k="k" v="v"/>', '    <tag k="k" v="v"/>\n    <nd ref="5"/>'), b"\x00"),
        ("<nodes/>\n<waypoint/>", b"\x00\x00"),
        (node().replace("/>", ">") + "\n", b"\x00"),                     # an element cut off by the end
    ],
)
def test_grouping_and_the_rerender_check(encode, text, opcodes):
    streams, _, _ = encode(text)
    assert streams["opcodes"] == opcodes


@pytest.mark.parametrize(
    "element,structured",
    [
        (node(-5), True), (node("007"), False), (node("+7"), False), (node("-0"), False), (node("abc"), False),
        (node("None"), False), (node(2**62 - 1), True), (node(2**62), False), (node(-(2**62) + 1), True),
        (node(version="0"), True), (node(version="-1"), False), (node(version="02"), False),
        (node(timestamp="2012-1-5T1:2:3Z"), False), (node(timestamp="2012-01-05t10:00:00z"), False),
        (node(timestamp="0999-01-01T00:00:00Z"), True), (node(timestamp="2012-02-30T00:00:00Z"), False),
        (node(lat="49.60"), False), (node(lat="4.96e1"), False), (node(lat="1e300"), False), (node(lat="nan"), False),
        (node(lat="-0"), False), (node(lat="-0.5"), True), (node(lat="0.12345678"), False),
        (node(lat="123456789.1234567"), True), (node(lat="461168601842.7387903"), False),
        (node(tags=[("k\0", "v")]), False), (node(tags=[("k", "v\0")]), True),
        (way(1, ["٥"]), False), (way(1, [str(2**62)]), False), (way(1, [str(2**62 - 1)]), True),
        (rel(1, [("node", 5, "r\0")]), False), (rel(1, [("way", 0, "")]), True),
    ],
)
def test_value_policy_stores_only_values_that_render_back(encode, element, structured):
    streams, counts, _ = encode(element)
    assert (streams["opcodes"] != b"\x00") is structured
    assert expected_opcodes(element) == streams["opcodes"]


def varints(buf):
    out, pos = [], 0
    while pos < len(buf):
        value, pos = decode_varint(buf, pos)
        out.append(value)
    return out


def zz(v):
    return 2 * v if v >= 0 else -2 * v - 1


def test_deltas_run_per_kind_across_other_blocks(encode):
    text = "\n".join([node(10), way(1, [5, 6]), "<x/>", node(7), way(2, [4]), rel(1, [("node", 5, "a")]),
                      rel(2, [("way", 3, "a"), ("relation", 9, "b")])])
    streams, _, _ = encode(text)
    ts = codec_osm.parse_ts("2012-01-05T10:00:00Z")  # nodes; ways a minute later, relations two
    lat, lon = zz(496000000), zz(61000000)
    assert varints(streams["nodes"]) == [20, 2, zz(ts), lat, lon, 0, zz(-3), 2, 0, lat, lon, 0]
    assert varints(streams["ways"]) == [2, 1, zz(ts + 60), 2, zz(5), zz(1), 0, 2, 1, 0, 1, zz(-2), 0]
    assert varints(streams["relations"]) == [2, 1, zz(ts + 120), 1, 0, zz(5), 0, 0,
                                             2, 1, 0, 2, 1, zz(-2), 0, 2, zz(6), 1, 0]


def test_vocabularies_by_count_then_first_counting(encode):
    text = "\n".join([node(1, [("name", "a"), ("highway", "b")]), node(2, [("highway", "c"), ("x", "1")]),
                      node(3, [("name", "d"), ("name", "e")]), node("007", [("only_verbatim", "z")]),
                      rel(1, [("node", 1, "outer"), ("way", 2, ""), ("node", 3, "outer")])])
    codec = CodecOSM()
    streams, _, _ = encode(text, codec=codec)
    assert codec._tag_keys == ["name", "highway", "x"] and codec._tag_key_dict == {"name": 0, "highway": 1, "x": 2}
    assert codec._roles == ["outer", ""] and codec._role_dict == {"outer": 0, "": 1}
    assert codec_osm.decode_vocab(streams["tag_keys"]) == codec._tag_keys
    assert dict(codec.tag_key_counter) == {"name": 3, "highway": 2, "x": 1}


def test_counters_accumulate_across_encodes(encode):
    codec = CodecOSM()
    encode(node(1, [("a", "1")]), codec=codec)
    streams, _, _ = encode(node(1, [("b", "1"), ("b", "2")]), codec=codec)
    assert codec._tag_keys == ["b", "a"] and codec.tag_key_counter == {"a": 1, "b": 2}
    assert codec_osm.decode_vocab(streams["tag_keys"]) == ["b", "a"]


@pytest.mark.parametrize(
    "text,max_lines,raw,opcodes",
    [
        ("a\nb\nc\n", 0, b"\n", b""),
        ("a\nb\nc", 0, b"", b""),
        ("a\nb\nc", 2, b"a\nb", b"\x00\x00"),
        ("a\nb\nc\n", 2, b"a\nb\n", b"\x00\x00"),
        ("a\nb\nc\n", -1, b"a\nb\n", b"\x00\x00"),
        ("a\nb\nc\n", 10, b"a\nb\nc\n", b"\x00\x00\x00"),
        ("a\nb\nc\n", True, b"a\n", b"\x00"),
        (node(tags=[("k", "v")]) + "\n", 2, node(tags=[("k", "v")]).rsplit("\n", 1)[0].encode() + b"\n", b"\x00"),
    ],
)
def test_max_lines_cuts_a_leading_slice(encode, text, max_lines, raw, opcodes):
    streams, _, got = encode(text, max_lines=max_lines)
    assert got == raw and streams["opcodes"] == opcodes


def test_crlf_lines_are_grouped_but_stay_verbatim(encode):
    text = (node(tags=[("a", "b")]) + "\n" + node(2)).replace("\n", "\r\n") + "\r\n"
    streams, counts, _ = encode(text)
    assert streams["opcodes"] == b"\x00\x00" and counts == {"verbatim": 2}


@pytest.mark.parametrize(
    "setup,error",
    [
        (lambda p: None, FileNotFoundError),
        (lambda p: p.mkdir(), IsADirectoryError),
    ],
)
def test_encode_errors(tmp_path, setup, error):
    path = tmp_path / "in.osm"
    setup(path)
    with pytest.raises(error):
        CodecOSM().encode(path)


NODE = b'  <node id="1" version="1" timestamp="2012-01-05T10:00:00Z" lat="49.6" lon="6.1">'


@pytest.mark.parametrize("codec", [CodecOSM, ColumnarOSM])
@pytest.mark.parametrize("text,opcodes", [
    (b"<osm>\n\xff\n", [0, 0]),
    (b"a\n" + "é".encode()[:1], [0, 0]),
    (b"\xed\xa0\x80", [0]),  # an encoded surrogate
    (b"\xff" + NODE[1:] + b"\n  </node>\n", [0, 0]),  # not an element head any more
    (NODE + b'\n    <tag k="name" v="caf\xe9"/>\n  </node>\n' + NODE.replace(b'"1"', b'"2"', 1)[:-1] + b"/>\n",
     [0, 1]),  # the element with the bad tag is one verbatim block, the next one structured
])
def test_lines_that_are_not_utf8_stay_verbatim(encode, codec, text, opcodes):
    streams, counts, raw = encode(text, codec=codec(), decoder=codec())
    assert raw == text and list(streams["opcodes"]) == opcodes


def test_undecodable_bytes_beyond_the_cut_are_not_read_as_text(encode):
    streams, counts, raw = encode(b"a\nb\n\xff", max_lines=1)
    assert raw == b"a" and counts == {"verbatim": 1}


def test_max_lines_must_be_a_slice_bound(tmp_path):
    path = tmp_path / "in.osm"
    path.write_bytes(b"a\n")
    with pytest.raises(TypeError):
        CodecOSM().encode(path, 1.5)


@pytest.mark.parametrize("seed", range(12))
def test_generated_documents_round_trip_with_the_reference_decisions(encode, seed):
    text = generated_document(seed)
    streams, counts, raw = encode(text)
    assert raw == text.encode()
    assert streams["opcodes"] == expected_opcodes(text)
    assert sum(counts.values()) == len(streams["opcodes"])
