"""LosslessVCF encode: the worked example, line classes, the reference genotype and
vocabulary, POS deltas, and a plain-Python model on generated files."""
import sys
from pathlib import Path

import pytest
from hypothesis import given, settings, strategies as st

sys.path.insert(0, str(Path(__file__).parent))

import codec_osm  # noqa: E402
import codec_ssh  # noqa: E402
import codec_vcf  # noqa: E402
import qz7_core  # noqa: E402
import vcf_reference as ref  # noqa: E402

VCF = codec_vcf.LosslessVCF()


def row(*fields):
    return "\t".join(fields).encode()


EXAMPLE = [b"#h", row("1", "100", ".", "A", "G", ".", "PASS", ".", "GT", "0|0", "0|1", "0|0"),
           row("1", "105", "rs7", "C", "T", "50", "PASS", "DP=3", "GT", "1|1", "0|0", "0|1")]


def test_worked_example():
    streams, stats = VCF.encode_lines(EXAMPLE, True)
    expected = {
        "meta": "03 01 03 01 03 30 7C 30 02 03 30 7C 31 03 31 7C 31", "flags": "00 01 01", "chrom": "31 0A 31",
        "pos": "C8 01 0A", "id": "2E 0A 72 73 37", "ref": "41 0A 43", "alt": "47 0A 54", "qual": "2E 0A 35 30",
        "filter": "50 41 53 53 0A 50 41 53 53", "info": "2E 0A 44 50 3D 33", "format": "47 54 0A 47 54",
        "gt": "01 01 00 02 00 01 02 00", "verbatim": "23 68",
    }
    assert list(streams) == list(expected)
    assert {k: v.hex(" ").upper() for k, v in streams.items()} == expected
    assert stats == {"lines": 3, "structured": 2, "verbatim": 1, "samples": 3, "vocab": 2}
    assert VCF.decode(streams) == b"\n".join(EXAMPLE) + b"\n"


@pytest.mark.parametrize("data,meta", [(b"", "01 00 00 01 03 30 7C 30 00"), (b"\n", "01 01 00 01 03 30 7C 30 00")])
def test_empty_inputs(tmp_path, data, meta):
    path = tmp_path / "e.vcf"
    path.write_bytes(data)
    streams, stats, raw = VCF.encode(str(path))
    assert streams["meta"].hex(" ").upper() == meta and streams["flags"] == b"\x00" and raw == data
    assert all(v == b"" for k, v in streams.items() if k not in ("meta", "flags"))
    assert stats == {"lines": 1, "structured": 0, "verbatim": 1, "samples": 0, "vocab": 0}
    assert VCF.decode(streams) == data


CASES = {
    "sites_only": [b"##fileformat=VCFv4.2", row("1", "5", ".", "A", "C", ".", ".", ".", "GT")],
    "first_line_fixes_samples": [row("1", "1", *"....", ".", ".", "GT", "0|0", "0|1", "1|1"),
                                 *[row("1", "2", *"....", ".", ".", "GT", "0|0", "0|0", "0|0", "0|1")] * 3],
    "pos_zero": [row("1", "0", *"....", ".", ".", "GT", "0|0")],
    "first_pos_2_69": [row("1", str(2 ** 69), *"....", ".", ".", "GT", "0|0")],
    "largest_fall": [row("1", str(2 ** 69 - 1), *"....", ".", ".", "GT", "0|0"),
                     row("1", "0", *"....", ".", ".", "GT", "0|0")],
    **{f"pos_{name}": [row("1", "5", *"....", ".", ".", "GT", "0|0"), row("1", p, *"....", ".", ".", "GT", "0|1")]
       for name, p in [("leading_zero", "007"), ("empty", ""), ("plus", "+7"), ("decimal", "7.0"),
                       ("decreasing", "3"), ("zigzag_2_70", str(2 ** 69 + 5)), ("zigzag_below_2_70", str(2 ** 69 + 4)),
                       ("beyond_128_bits", str(2 ** 128)), ("max_128_bits", str(2 ** 128 - 1)),
                       ("unicode_digit", "٣")]},
    "tie_first_seen_wins": [row("1", "1", *"....", ".", ".", "GT", "b", "a", "a", "b", "c", "d", "d", "c")],
    "sample_zero_differs": [row("1", "1", *"....", ".", ".", "GT", "1|1", "0|0", "0|0")],
    "crlf": [row("1", "1", *"....", ".", ".", "GT", "0|0", "0|0\r"), row("1", "2", *"....", ".", ".", "GT", "0|0",
                                                                         "0|1\r")],
    "empty_fields": [b"1\t\t\t\t\t\t\t\t\t\t", row("1", "1", *"....", ".", ".", "GT", "", "")],
    "blank_and_tabless_lines": [b"", b"no tabs here", b"#\ta\tb\tc\td\te\tf\tg\th\ti\tj"],
    "latin1_bytes": [row("1", "1", "\xe9", *"...", ".", ".", "GT", "\xff", "0|0", "0|0").replace(b"\xc3", b"")],
}


@pytest.mark.parametrize("lines", list(CASES.values()), ids=list(CASES))
@pytest.mark.parametrize("trailing_nl", [False, True])
def test_cases_match_the_model(lines, trailing_nl):
    streams, stats = VCF.encode_lines(lines, trailing_nl)
    assert (streams, stats) == ref.encode_lines(lines, trailing_nl)
    assert VCF.decode(streams) == b"\n".join(lines) + b"\n" * trailing_nl


@pytest.mark.parametrize(
    "name,pos_delta",
    [("pos_zero", True), ("first_pos_2_69", False), ("largest_fall", True), ("pos_leading_zero", False),
     ("pos_empty", False), ("pos_plus", False),
     ("pos_decimal", False), ("pos_decreasing", True), ("pos_zigzag_2_70", False), ("pos_zigzag_below_2_70", True),
     ("pos_beyond_128_bits", False), ("pos_max_128_bits", False), ("pos_unicode_digit", False)],
)
def test_pos_delta_switch(name, pos_delta):
    streams, _ = VCF.encode_lines(CASES[name], False)
    assert streams["meta"][3] == pos_delta


def test_decreasing_pos_is_a_negative_delta():
    streams, _ = VCF.encode_lines(CASES["pos_decreasing"], False)
    assert streams["pos"] == qz7_core.encode_signed_varint(5) + qz7_core.encode_signed_varint(-2)


def test_later_line_with_other_sample_count_is_verbatim():
    streams, stats = VCF.encode_lines(CASES["first_line_fixes_samples"], False)
    assert streams["flags"] == b"\x01\x00\x00\x00" and stats["samples"] == 3


def test_genotype_records():
    streams, _ = VCF.encode_lines(CASES["sample_zero_differs"] + [row("1", "2", *"....", ".", ".", "GT",
                                                                      "0|0", "0|0", "0|0")], False)
    assert streams["gt"] == b"\x01\x00\x00" + b"\x00"


def test_str_lines_are_latin1():
    lines = [b"#h\xe9", row("1", "1", *"....", ".", ".", "GT", "0|0", "\xe9")]
    text = [line.decode("latin-1") for line in lines]
    assert VCF.encode_lines(text, True) == VCF.encode_lines(lines, True)
    assert VCF.encode_lines(iter(lines), False) == VCF.encode_lines(lines, False)
    with pytest.raises(UnicodeEncodeError):
        VCF.encode_lines(["\u0100"], False)


def test_max_lines_keeps_the_first_lines(tmp_path):
    path = tmp_path / "x.vcf"
    path.write_bytes(b"\n".join(EXAMPLE) + b"\n")
    streams, stats, raw = VCF.encode(str(path), max_lines=2)
    assert stats["lines"] == 2 and streams["meta"][1] == 1
    assert raw == b"\n".join(EXAMPLE[:2]) + b"\n" == VCF.decode(streams)
    with pytest.raises(FileNotFoundError):
        VCF.encode(str(tmp_path / "missing.vcf"))


def test_module_surface():
    assert (codec_vcf.FIXED, codec_vcf.POS_COL) == (9, 1)
    assert codec_vcf.encode_varint is qz7_core.encode_varint
    assert codec_vcf.encode_signed_varint is qz7_core.encode_signed_varint
    assert codec_vcf.decode_varint is codec_ssh.decode_varint
    assert codec_vcf.decode_signed_varint is codec_osm.decode_signed_varint
    assert not hasattr(codec_vcf.LosslessVCF("x", k=1), "stored_streams")


FIELD = st.sampled_from([b"0|0", b"0|0", b"0|0", b"0|1", b"1|0", b"1|1", b"", b".", b"0|0\r", b"\xe9"])
POS = st.sampled_from([b"0", b"1", b"100", b"99", b"007", b"", b"123456789012345678901"])


@st.composite
def vcf_lines(draw):
    width = draw(st.integers(1, 5))
    lines = []
    for _ in range(draw(st.integers(0, 12))):
        kind = draw(st.integers(0, 5))
        if kind == 0:
            lines.append(b"#" + draw(st.binary(max_size=8)).replace(b"\n", b""))
        elif kind == 1:
            lines.append(b"\t".join(draw(st.lists(FIELD, min_size=1, max_size=9))))
        else:
            n = width if kind < 5 else draw(st.integers(1, 6))
            fixed = [b"22", draw(POS), b"rs1", b"A", b"G", b"50", b"PASS", b"AC=1", b"GT"]
            lines.append(b"\t".join(fixed + draw(st.lists(FIELD, min_size=n, max_size=n))))
    return lines


@settings(max_examples=300, deadline=None)
@given(vcf_lines(), st.booleans())
def test_generated_files_match_the_model(lines, trailing_nl):
    streams, stats = VCF.encode_lines(lines, trailing_nl)
    assert (streams, stats) == ref.encode_lines(lines, trailing_nl)
    assert VCF.decode(streams) == b"\n".join(lines) + b"\n" * trailing_nl
