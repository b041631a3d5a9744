"""ColumnarOSM.encode: the 31 columns, their deltas, counters and the value policy."""
import pytest

import codec_osm
from codec_osm_v2 import ColumnarOSM
from osm_reference import expected_opcodes, generated_document, node, rel, way

NAMES = ["meta", "opcodes", "tag_keys", "roles", "verbatim",
         "n_id", "n_ver", "n_ts", "n_lat", "n_lon", "n_tagcnt", "n_tagkey", "n_tagval",
         "w_id", "w_ver", "w_ts", "w_ndcnt", "w_ndref", "w_tagcnt", "w_tagkey", "w_tagval",
         "r_id", "r_ver", "r_ts", "r_memcnt", "r_memtype", "r_memref", "r_memrole", "r_tagcnt", "r_tagkey", "r_tagval"]


@pytest.fixture
def encode(tmp_path):
    def run(text, max_lines=None, codec=None):
        path = tmp_path / "in.osm"
        path.write_text(text, encoding="utf-8")
        streams, counts, raw = (codec or ColumnarOSM()).encode(path, max_lines)
        assert ColumnarOSM().decode(streams) == raw
        return streams, counts, raw
    return run


def test_stream_set_without_elements(encode):
    streams, counts, _ = encode("<osm>\n\n</osm>")
    assert list(streams) == NAMES
    assert streams["opcodes"] == b"\x00\x00\x00" and counts == {"verbatim": 3}
    assert all(streams[name] == b"" for name in NAMES[5:])


def test_empty_block_list(encode):
    streams, counts, raw = encode("a\n", max_lines=0)
    assert (streams["meta"], streams["opcodes"], streams["verbatim"], counts, raw) == (b"\x01", b"", b"", {}, b"\n")


@pytest.mark.parametrize(
    "text,column,hexbytes",
    [
        (node(5) + "\n" + node(2), "n_id", "0a 05"),
        (node(lat="49.6116"), "n_lat", "c0 84 91 d9 03"),
        (node(lon="0") + "\n" + node(2, lon="-0.1"), "n_lon", "00 ff 88 7a"),
        (way(1, [100, 101]) + "\n" + node() + "\n<x/>\n" + way(2, [99]), "w_ndref", "c8 01 02 03"),
        (rel(1, [("node", 5, ""), ("way", 3, "")]), "r_memref", "0a 03"),
        (rel(1, [("node", 5, ""), ("way", 3, "")]), "r_memtype", "00 01"),
        (way(1, []) + "\n" + way(2, [7]) + "\n" + way(3, []) + "\n" + way(4, [8]), "w_ndref", "0e 02"),
        (way(1, []), "w_ndcnt", "00"),
        (node(), "n_tagcnt", "00"),
        (node(tags=[("k", "é"), ("k", "")]), "n_tagval", "02 c3 a9 00"),
        (node(version="0"), "n_ver", "00"),
        (way(1, [5], [("a", "1")]) + "\n" + rel(1, [], [("b", "2"), ("a", "3")]), "r_tagkey", "01 00"),
    ],
)
def test_column_entries(encode, text, column, hexbytes):
    streams, _, _ = encode(text)
    assert streams[column].hex(" ") == hexbytes


def test_counts_list_kinds_in_order_of_first_occurrence(encode):
    _, counts, _ = encode("\n".join(["<osm>", way(1, [1]), node(), rel(1, []), node(2), "</osm>"]))
    assert list(counts.items()) == [("verbatim", 2), ("ways", 1), ("nodes", 2), ("relations", 1)]


def test_counters_accumulate_and_rank_the_vocabularies(encode):
    codec = ColumnarOSM()
    encode(node(tags=[("a", "1")]) + "\n" + rel(1, [("node", 1, "x")]), codec=codec)
    streams, _, _ = encode(node(tags=[("b", "1"), ("b", "2")]) + "\n" + rel(1, [("node", 1, "y"), ("way", 1, "y")]),
                           codec=codec)
    assert codec.tag_key_counter == {"a": 1, "b": 2} and type(codec.tag_key_counter).__name__ == "Counter"
    assert codec._tag_keys == ["b", "a"] and codec._roles == ["y", "x"] and codec._role_dict == {"y": 0, "x": 1}
    assert codec_osm.decode_vocab(streams["roles"]) == ["y", "x"] and streams["r_memrole"] == b"\x00\x00"


@pytest.mark.parametrize(
    "element,structured",
    [(node(lat="49.60"), False), (node(lat="49.6"), True), (node("007"), False), (node(timestamp="2012-1-5T1:2:3Z"), False),
     (node(tags=[("k\0", "v")]), False), (rel(1, [("way", 1, "r\0")]), False), (node(2**62), False)],
)
def test_the_value_policy_of_the_row_major_codec_applies(encode, element, structured):
    streams, _, _ = encode(element)
    assert (streams["opcodes"] != b"\x00") is structured


@pytest.mark.parametrize("seed", range(100, 112))
def test_generated_documents_round_trip_with_the_reference_decisions(encode, seed):
    text = generated_document(seed)
    streams, counts, raw = encode(text)
    assert raw == text.encode() and streams["opcodes"] == expected_opcodes(text)


def test_encode_errors(tmp_path):
    path = tmp_path / "bad.osm"
    path.write_bytes(b"<osm>\n")
    with pytest.raises(FileNotFoundError):
        ColumnarOSM().encode(input_path=tmp_path / "missing.osm")
    with pytest.raises(TypeError):
        ColumnarOSM().encode(path, 1, 2)
