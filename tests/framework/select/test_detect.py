"""Structural detection, checked against the same rules written with the
interpreter's json, re and str methods (reference_detect.py)."""
import json
import sys
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import qz7

sys.path.insert(0, str(Path(__file__).parent))
import reference_detect as ref  # noqa: E402


def family_of(tmp_path, data: bytes):
    path = tmp_path / "input"
    path.write_bytes(data)
    return qz7.detect_family(str(path))


PREAMBLE = b"\x00" * 128
CASES = [
    ("empty", b"", ("log", None)),
    ("white_space_only", b" \n\t\n", ("log", None)),
    ("dicom", PREAMBLE + b"DICM" + b"\x02\x00", ("dicom", None)),
    ("dicom_wins_over_numpy", b"\x93NUMPY" + b"\x00" * 122 + b"DICM", ("dicom", None)),
    ("dicom_without_preamble", b"DICM" + b"\x00" * 200, ("log", None)),
    ("dicom_head_of_131_bytes", PREAMBLE + b"DIC", ("log", None)),
    ("numpy", b"\x93NUMPY\x01\x00v\x00{'descr': '<f8'}", ("embed", None)),
    ("vcf_after_blank_lines", b"\n\n  ##fileformat=VCFv4.2\n#CHROM\tPOS\n", ("vcf", None)),
    ("vcf_lower_case", b"##fileformat=vcfv4.2\n", ("log", None)),
    ("bom_then_ndjson", b"\xef\xbb\xbf" + b'{"a": 1}\n' * 3, ("ndjson", None)),
    ("bom_then_vcf", b"\xef\xbb\xbf##fileformat=VCFv4.2\n", ("vcf", None)),
    ("bom_inside_is_text", b"\n\xef\xbb\xbf" + b'{"a": 1}\n' * 3, ("log", None)),
    ("one_line_object", b'{"a": 1, "b": [1, 2]}', ("jsondoc", None)),
    ("ndjson", b'{"a": 1}\n{"a": 2}\n\n{"a": 3}\n', ("ndjson", None)),
    ("empty_objects_show_no_key", b"{}\n{}\n{}\n", ("log", None)),
    ("pretty_object", b'{\n  "a": 1,\n  "b": 2\n}\n', ("jsondoc", None)),
    ("nested_value_on_line_two", b'{"a":\n{"b": 1}}\n', ("ndjson", None)),
    ("array_of_objects", b'[\n{"a": 1},\n{"a": 2}\n]\n', ("jsondoc", None)),
    ("number_arrays_are_a_table", b"[1, 2, 3]\n[4, 5, 6]\n[7, 8, 9]\n", ("table", ",")),
    ("bracket_log_without_keys", b"[Sun Dec 04] [error] x; y\n" * 3, ("table", ";")),
    ("semicolons_beat_ragged_commas", b"a,b;c\nd,e;f\ng,h,i;j\nk;l\n", ("table", ";")),
    ("tab_beats_comma", b"a,b\tc\td\ne,f\tg\th\ni,j\tk\tl\n", ("table", "\t")),
    ("leading_tab_counts", b"\ta\tb\n\tc\td\n\te\tf\n", ("table", "\t")),
    ("two_lines_are_too_few", b"a,b\nc,d\n", ("log", None)),
    ("crlf_lines", b"a,b\r\nc,d\r\ne,f\r\n", ("table", ",")),
    ("cr_only_lines", b"a|b\rc|d\re|f\r", ("table", "|")),
    ("comma_and_bar_tie_goes_to_comma", b"a,b|c\nd,e|f\ng,h|i\n", ("table", ",")),
    ("deep_nesting", b"[" * 50000 + b"]" * 50000, ("log", None)),
    ("deep_nesting_with_key", b'["k": ' + b"[" * 50000, ("jsondoc", None)),
    ("binary", bytes(range(256)) * 4, ("log", None)),
]


@pytest.mark.parametrize("name,data,expected", CASES, ids=[c[0] for c in CASES])
def test_families(tmp_path, name, data, expected):
    assert family_of(tmp_path, data) == expected
    if name not in ("deep_nesting",):  # the interpreter's parser fails there by recursion
        assert ref.detect_family_of_head(data[:65536]) == expected


def test_only_the_first_64_kib_is_read(tmp_path):
    data = b"x" * 65536 + b"a,b\nc,d\ne,f\n"
    assert family_of(tmp_path, data) == ("log", None)


def test_records_longer_than_the_head_are_told_by_the_lines_that_follow(tmp_path):
    # The NDJSON test takes the first five non-blank lines however long they are: a
    # record longer than the head is one of them, and the lines after it are read on.
    def record(i, size):
        return json.dumps({"id": i, "note": "lorem ipsum " * (size // 12)}, ensure_ascii=False)

    cases = [
        ("long_first_record", [record(0, 70_000)] + [record(i, 20) for i in range(1, 40)], "ndjson"),
        ("first_longer_than_a_slice", [record(0, 1_200_000), record(1, 20)], "ndjson"),
        ("crlf_and_blank_lines", [record(0, 70_000) + "\r", "", "  " + record(1, 20) + "\r"], "ndjson"),
        ("character_cut_by_the_head", [json.dumps({"n": "\u00e9" * 40_000}, ensure_ascii=False), '{"id": 1}'],
         "ndjson"),
        ("one_record_alone", [record(0, 70_000)], "jsondoc"),
        ("a_document_across_lines", ['{"note": "' + "x" * 70_000 + '",', '  "items": [1, 2]}'], "jsondoc"),
        ("second_line_no_object", [record(0, 70_000), "[1, 2]", record(2, 20)], "jsondoc"),
    ]
    for name, lines, family in cases:
        assert family_of(tmp_path, ("\n".join(lines) + "\n").encode()) == (family, None), name


def test_a_key_beyond_the_8192_character_window_is_not_seen(tmp_path):
    pad = "é" * 8180  # 8180 characters, 16360 bytes
    inside = "{" + pad + '"k":'  # the match ends at character 8185
    outside = "{" + pad + '"keykey":'  # ... at character 8189: still inside
    beyond = "{" + pad + '"keykeykey":'  # ... at character 8193: cut by the window
    assert qz7._looks_like_json(inside) and qz7._looks_like_json(outside)
    assert not qz7._looks_like_json(beyond)
    for text in (inside, outside, beyond):
        assert qz7._looks_like_json(text) == ref.looks_like_json(text)


@pytest.mark.parametrize("key_len,expected", [(1, True), (60, True), (61, False)])
def test_quoted_key_length_counts_characters(key_len, expected):
    text = '[ "' + "ü" * key_len + '" :'
    assert qz7._looks_like_json(text) is expected


JSON_TEXTS = [
    "[NaN, Infinity, -Infinity]", "-NaN", "Inf", "[1,]", "01", "1.", ".5", "1e5", "1E+5", "-0", "-", '"\\x"',
    '"\\u12g4"', '"\\ud800"', '{"a":1,"a":2}', '"a\x1fb"', " 1 \x0c", "1 \t\r\n", "1" * 4300, "1" * 4301,
    "-" + "1" * 4301, "1" * 4301 + ".0", "1" * 4301 + "e1", "[[[]]]", "[[[]]", "{'a': 1}", '{"a" 1}', "{1: 2}",
    "[true, false, null]", "[truex]", "", "   ", '"\\', '{"a": [1, {"b": null}], "c": "\\"x\\""}',
]


@pytest.mark.parametrize("text", JSON_TEXTS)
def test_json_acceptance_matches_the_interpreter(text):
    stripped = text.lstrip()
    assert qz7._looks_like_json(stripped) == ref.looks_like_json(stripped)


def test_50000_nested_brackets_fail_cleanly():
    assert qz7._looks_like_json("[" * 50000 + "]" * 50000) is False
    assert qz7._looks_like_json("{" * 50000) is False


DELIM_CASES = [
    ("a,b,c\nd,e,f\ng,h,i\n", ","),
    ("a,b;x\nc;y\nd,e,f;z\ng;w\n", ";"),
    ("a,b\tc\td\ne,f\tg\th\ni,j\tk\tl\n", "\t"),
    ("a,b\nc,d,e\nf,g\nh,i,j\n", ","),
    ("x\na,b\na,b,c\n", None),  # counts 0, 1, 2: the modal count is 0
    ("a,b\nc\nd,e,f\n", ","),
    ("a\nb\nc\n", None),
    ("a,b\n\n  \nc,d\n", None),
]


@pytest.mark.parametrize("text,expected", DELIM_CASES)
def test_delimiter_statistics(text, expected):
    assert qz7._detect_delim(text) == expected == ref.detect_delim(text)


def test_white_space_and_line_boundaries_are_the_interpreters_for_every_code_point():
    # A quoted key followed by the character and a colon shows a key exactly when the
    # character is white space; three table lines joined by it split exactly when it
    # is a line boundary.
    for c in map(chr, [*range(0xD800), *range(0xE000, 0x110000)]):
        assert qz7._looks_like_json('"k"' + c + ":") is (c.isspace() or c == ":"), hex(ord(c))
        text = "a,b" + c + "c,d" + c + "e,f"
        assert qz7._detect_delim(text) == ref.detect_delim(text), hex(ord(c))


FRAGMENTS = st.sampled_from([
    b"{", b"}", b"[", b"]", b'"', b":", b",", b"\t", b";", b"|", b"\n", b"\r", b"\r\n", b" ", b"a", b"1", b'"k": ',
    b"\x1c", b"\xc2\x85", b"\xe2\x80\xa8", b"\xef\xbb\xbf", b"\xc3\xa9", b"NaN", b"true", b"\\", b"-", b".", b"e0",
    b"\xff", b"\xed\xa0\x80", b"\xe2\x82", b"\xc0\xaf", b"\xf0\x9f\x98", b"\xf4\x90\x80\x80", b"\x0b", b"\x0c",
    b"##fileformat=VCF", b"\xe3\x80\x80",
])


@settings(max_examples=600, deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture])
@given(st.lists(FRAGMENTS, max_size=60).map(b"".join))
def test_generated_heads_match_the_reference(tmp_path, head):
    assert family_of(tmp_path, head) == ref.detect_family_of_head(head)


@settings(max_examples=300, deadline=None)
@given(st.lists(FRAGMENTS, max_size=40).map(b"".join))
def test_generated_texts_match_the_reference_helpers(raw):
    text = raw.decode("utf-8", "replace")
    assert qz7._detect_delim(text) == ref.detect_delim(text)
    stripped = text.lstrip()
    assert qz7._looks_like_json(stripped) == ref.looks_like_json(stripped)


@settings(max_examples=200, deadline=None)
@given(st.recursive(st.none() | st.booleans() | st.integers() | st.floats() | st.text(max_size=5),
                    lambda kids: st.lists(kids, max_size=4) | st.dictionaries(st.text(max_size=4), kids, max_size=4),
                    max_leaves=20))
def test_documents_the_interpreter_writes_parse(value):
    text = json.dumps(value, indent=1 if isinstance(value, list) else None)
    assert qz7._looks_like_json(text) is True
    assert qz7._looks_like_json(text[:-1] if len(text) > 1 and text[-1] in "]}" else text) == ref.looks_like_json(
        text[:-1] if len(text) > 1 and text[-1] in "]}" else text)


CORPUS_FAMILIES = {
    "README.md": ("log", None),  # its notices' text outweighs its tables of files
    "csv/airports.csv": ("table", ","),
    "csv/birdstrikes.csv": ("table", ","),
    "csv/sp500-2000.csv": ("table", ","),
    "csv/zipcodes.csv": ("table", ","),
    "json/amazon_cellphones.ndjson": ("table", ","),  # lines of arrays show no quoted key
    "json/citm_catalog.json": ("jsondoc", None),
    "json/earthquakes.json": ("ndjson", None),  # its first lines all begin with "{"
    "json/earthquakes.ndjson": ("ndjson", None),
    "json/twitter.json": ("jsondoc", None),
    "logs/Apache_2k.log": ("log", None),
    "logs/HDFS_2k.log": ("log", None),
    "logs/Linux_2k.log": ("table", ";"),  # its lines hold a ";" each
    "logs/OpenSSH_2k.log": ("log", None),
    "logs/OpenSSH_2k.log_templates.csv": ("table", ","),
    "osm/liechtenstein-2013-08-03-public.osm.bz2": ("log", None),  # compressed bytes
    "osm/liechtenstein-2013-08-03.osm.bz2": ("log", None),
    "vcf/1KG_phase3_subset_chr22.vcf": ("vcf", None),
    "dicom/CT_small.dcm": ("dicom", None),
    "dicom/examples_jpeg2k.dcm": ("dicom", None),
    "dicom/examples_rgb_color.dcm": ("dicom", None),
    "dicom/rtdose.dcm": ("dicom", None),
    # Zip archives, PDFs and media files are binary: no rule claims them.
    "docs/bigfile-01.docx": ("log", None),
    "docs/google-doc-document.pdf": ("log", None),
    "docs/habibi.pdf": ("log", None),
    "docs/imagemagick-CCITTFaxDecode.pdf": ("log", None),
    "docs/multicolumn.pdf": ("log", None),
    "docs/pdflatex-4-pages.pdf": ("log", None),
    "docs/test11.docx": ("log", None),
    "docs/test16.docx": ("log", None),
    "media/cockatoo.mp4": ("log", None),
    "media/newtonscradle.gif": ("log", None),
}


def test_every_corpus_file_is_pinned(corpus):
    files = {p.relative_to(corpus).as_posix() for p in corpus.rglob("*") if p.is_file()}
    assert files == set(CORPUS_FAMILIES)


@pytest.mark.parametrize("name", list(CORPUS_FAMILIES))
def test_corpus_families(corpus, name):
    path = corpus / name
    assert qz7.detect_family(str(path)) == CORPUS_FAMILIES[name]
    assert ref.detect_family_of_head(path.read_bytes()[:65536]) == CORPUS_FAMILIES[name]


def test_read_head(tmp_path):
    path = tmp_path / "f"
    path.write_bytes(b"0123456789")
    assert qz7._read_head(str(path), 4) == b"0123"
    assert qz7._read_head(path, 100) == b"0123456789"
    assert qz7._read_head(str(path), 0) == b""
    with pytest.raises(FileNotFoundError):
        qz7.detect_family(str(tmp_path / "missing"))
    with pytest.raises(IsADirectoryError):
        qz7._read_head(str(tmp_path), 10)
