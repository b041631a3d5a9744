"""LosslessVCF decode: edge cases of the stream set, the failure table and its order,
fuzzed stream sets, and the real 1000 Genomes file whole and framed."""
import subprocess
import sys

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import codec_vcf
import qz7
from qz7_core import encode_signed_varint as sv, encode_varint as v

VCF = codec_vcf.LosslessVCF()
COLUMNS = ["chrom", "pos", "id", "ref", "alt", "qual", "filter", "info", "format"]


def meta(n_lines, trailing=1, nsamp=2, pos_delta=0, ref=b"0|0", vocab=(b"0|1", b"1|1")):
    out = v(n_lines) + bytes([trailing]) + v(nsamp) + bytes([pos_delta]) + v(len(ref)) + ref + v(len(vocab))
    return out + b"".join(v(len(t)) + t for t in vocab)


def stream_set(n_lines=2, flags=b"\x00\x01", gt=b"\x00", verbatim=b"#h", pos=b"100", **kw):
    cols = {c: f"{c}1".encode() for c in COLUMNS}
    cols["pos"] = pos
    out = {"meta": meta(n_lines, **kw), "flags": flags, **cols, "gt": gt, "verbatim": verbatim}
    return out


FIXED = b"chrom1\t100\tid1\tref1\talt1\tqual1\tfilter1\tinfo1\tformat1"


@pytest.mark.parametrize(
    "streams,expected",
    [
        (stream_set(), b"#h\n" + FIXED + b"\t0|0\t0|0\n"),
        (stream_set(n_lines=0), b"\n"),
        (stream_set(n_lines=0, trailing=0), b""),
        (stream_set(trailing=2), b"#h\n" + FIXED + b"\t0|0\t0|0"),
        (stream_set(flags=b"\x00\x07"), b"#h\n" + FIXED + b"\t0|0\t0|0\n"),
        (stream_set(nsamp=0), b"#h\n" + FIXED + b"\n"),
        ({**stream_set(), "id": b""}, b"#h\n" + FIXED.replace(b"id1", b"") + b"\t0|0\t0|0\n"),
        (stream_set(gt=b"\x01\x00\x00"), b"#h\n" + FIXED + b"\t0|1\t0|0\n"),
        (stream_set(gt=b"\x02\x01\x00\x00\x01"), b"#h\n" + FIXED + b"\t0|0\t1|1\n"),  # second id wins
        (stream_set(gt=b"\x02\x00\x01\x01\x00extra"), b"#h\n" + FIXED + b"\t1|1\t0|1\n"),
        (stream_set(ref=b"a\nb\r", vocab=(b"\t",), gt=b"\x01\x01\x00"), b"#h\n" + FIXED + b"\ta\nb\r\t\t\n"),
        (stream_set(pos_delta=1, pos=sv(100)), b"#h\n" + FIXED + b"\t0|0\t0|0\n"),
        (stream_set(pos_delta=2, pos=b"007"), b"#h\n" + FIXED.replace(b"100", b"007") + b"\t0|0\t0|0\n"),
        (stream_set(pos_delta=1, pos=sv(-7) + sv(3)), b"#h\n" + FIXED.replace(b"100", b"-7") + b"\t0|0\t0|0\n"),
        (stream_set(pos_delta=1, pos=sv(2 ** 69 - 1)),
         b"#h\n" + FIXED.replace(b"100", str(2 ** 69 - 1).encode()) + b"\t0|0\t0|0\n"),
        (stream_set(verbatim=b"#h\nextra", flags=b"\x00\x01\x00"), b"#h\n" + FIXED + b"\t0|0\t0|0\n"),
        ({**stream_set(), "unknown": b"x"}, b"#h\n" + FIXED + b"\t0|0\t0|0\n"),
    ],
)
def test_edge_cases(streams, expected):
    assert VCF.decode(streams) == expected


def test_pos_deltas_accumulate():
    streams = stream_set(n_lines=3, flags=b"\x01\x01\x01", gt=b"\x00" * 3, pos_delta=1, pos=sv(100) + sv(5) + sv(-3))
    for c in COLUMNS:
        if c != "pos":
            streams[c] = b"\n".join([c.encode()] * 3)
    lines = VCF.decode(streams).split(b"\n")
    assert [line.split(b"\t")[1] for line in lines[:3]] == [b"100", b"105", b"102"]


def without(streams, *names):
    return {k: val for k, val in streams.items() if k not in names}


@pytest.mark.parametrize(
    "streams,error,message",
    [
        (without(stream_set(), "meta"), KeyError, "'meta'"),
        (without(stream_set(), "verbatim", "gt"), KeyError, "'verbatim'"),
        (without(stream_set(), "gt", "info"), KeyError, "'info'"),
        ({**without(stream_set(), "flags"), "meta": meta(2)[:-4]}, ValueError, "truncated varint"),
        ({**without(stream_set(), "id"), "pos": b"\x81"}, KeyError, "'id'"),
        ({**without(stream_set(pos_delta=1), "id"), "pos": b"\x81"}, ValueError, "truncated varint"),
        (stream_set(pos_delta=1, pos=sv(100) + b"\x80"), ValueError, "truncated varint"),
        (stream_set(pos_delta=1, pos=b"\xff" * 10), ValueError, "varint too long"),
        ({**stream_set(), "meta": b"\x02"}, IndexError, None),
        ({**stream_set(), "meta": b"\x02\x01\x02"}, IndexError, None),
        ({**stream_set(), "meta": b"\x02\x01\x02\x00\x05ab"}, ValueError, "truncated varint"),
        (stream_set(flags=b"\x00"), IndexError, None),
        (stream_set(flags=b"\x00\x00"), IndexError, None),
        (stream_set(n_lines=3, flags=b"\x00\x01\x01", gt=b"\x00\x00"), IndexError, None),
        (stream_set(pos_delta=1, pos=b""), IndexError, None),
        (stream_set(gt=b""), ValueError, "truncated varint"),
        (stream_set(gt=b"\x01\x02\x00"), IndexError, None),
        (stream_set(gt=b"\x01\x00\x02"), IndexError, None),
        (stream_set(gt=b"\x02\x01\x00\x01\x00"), IndexError, None),
        (stream_set(gt=b"\x05\x00\x00"), ValueError, "truncated varint"),
        (stream_set(gt=b"\x01" + b"\xff" * 10), ValueError, "varint too long"),
    ],
)
def test_failures(streams, error, message):
    with pytest.raises(error) as e:
        VCF.decode(streams)
    if message:
        assert str(e.value) == message


@pytest.mark.parametrize("nsamp", [2 ** 40, 2 ** 62, 2 ** 70 - 1])
def test_huge_sample_count_is_an_error_not_a_crash(nsamp):
    with pytest.raises((ValueError, MemoryError)):
        VCF.decode(stream_set(nsamp=nsamp))


def test_output_is_capped():
    streams = stream_set()
    size = len(VCF.decode(streams))
    assert len(VCF.decode(streams, max_output=size)) == size
    with pytest.raises(ValueError, match="exceeds decode ceiling"):
        VCF.decode(streams, max_output=size - 1)
    huge = stream_set(nsamp=2 ** 20, ref=b"x" * 1000)
    with pytest.raises(ValueError, match="exceeds decode ceiling"):
        VCF.decode(huge, max_output=2 ** 24)


NAMES = ["meta", "flags", *COLUMNS, "verbatim", "gt"]


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.dictionaries(st.sampled_from(NAMES), st.binary(max_size=20), max_size=len(NAMES)))
def test_fuzzed_stream_sets_fail_cleanly(streams):
    try:
        VCF.decode(streams, max_output=1 << 20)
    except (KeyError, ValueError, IndexError, MemoryError):
        pass


@settings(max_examples=200, deadline=None)
@given(st.binary(max_size=30), st.sampled_from(NAMES), st.data())
def test_damaged_real_stream_sets_fail_cleanly(junk, name, data):
    lines = [b"##x", b"1\t5\t.\tA\tC\t.\tPASS\t.\tGT\t0|0\t0|1\t1|1", b"1\t9\t.\tA\tC\t.\tPASS\t.\tGT\t0|0\t0|0\t0|1"]
    streams, _ = VCF.encode_lines(lines, True)
    pos = data.draw(st.integers(0, len(streams[name])))
    streams[name] = streams[name][:pos] + junk
    try:
        VCF.decode(streams, max_output=1 << 20)
    except (ValueError, IndexError):
        pass


@pytest.fixture(scope="module")
def chr22(corpus):
    return corpus / "vcf" / "1KG_phase3_subset_chr22.vcf"


def test_real_file_round_trips(chr22):
    streams, stats, raw = VCF.encode(str(chr22))
    assert raw == chr22.read_bytes()
    assert stats == {"lines": 1346, "structured": 1120, "verbatim": 226, "samples": 1126, "vocab": 15}
    _, at = codec_vcf.decode_varint(streams["meta"], 0)
    _, at = codec_vcf.decode_varint(streams["meta"], at + 1)
    assert streams["meta"][at] == 1  # every POS canonical: deltas
    assert codec_vcf.LosslessVCF().decode(streams) == raw


def test_real_file_framed(chr22, tmp_path):
    out, back = tmp_path / "x.qz7", tmp_path / "x.vcf"
    qz7.compress_stream("vcf", str(chr22), str(out), 0, 400)
    qz7.decompress(str(out), str(back))
    assert back.read_bytes() == chr22.read_bytes()


def test_qz7_auto_selects_vcf(chr22, tmp_path, modules):
    out, back = tmp_path / "x.qz7", tmp_path / "x.vcf"
    r = subprocess.run([sys.executable, str(modules / "qz7"), "compress", "auto", str(chr22), str(out)],
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    assert "selected codec: vcf" in r.stdout and "[vcf transform]" in r.stdout
    assert out.read_bytes()[4] == qz7.CODEC_ID["vcf"]
    r = subprocess.run([sys.executable, str(modules / "qz7"), "decompress", str(out), str(back)],
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    assert back.read_bytes() == chr22.read_bytes()
