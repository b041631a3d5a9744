"""Crafted and damaged stream sets: decode fails with ValueError (or, where a change
means nothing, still gives the original bytes); never a crash, a hang or a huge
allocation."""
import pytest

from codec_columnar import ColumnarDelimited

HUGE_VARINT = b"\xff" * 9 + b"\x7f"  # about 2^70
BIG_VARINT = b"\xff" * 8 + b"\x3f"   # about 2^62
STREAMS = ["meta", "text", "ids", "nums"]


def sample_table() -> bytes:
    rows = ['id,name,price,when,tag,city']
    for i in range(60):
        name = ['"a,b"', 'c', '"d ""q"""', 'e'][i % 4]
        price = ["2.50", "", "3.75", "bad", "0012.5"][i % 5]
        rows.append(f"{i},{name},{price},2020-01-{1 + i % 28:02d},{'xy'[i % 2]},{['Oslo', 'Rome', 'Lima'][i // 20]}"
                    + ("\r" if i % 7 else ""))
    rows.insert(10, "ragged")
    rows.insert(20, '"unclosed,1,2')
    return ("\n".join(rows) + "\n").encode()


@pytest.fixture(scope="module")
def sample():
    codec = ColumnarDelimited(",", True)
    streams, _ = codec.encode_lines(*_lines(sample_table()))
    assert set(streams) == set(STREAMS)
    return streams


def _lines(data):
    text = data.decode("latin-1")
    return text[:-1].split("\n"), True


def outcome(streams):
    try:
        return ColumnarDelimited(",", False).decode(streams)
    except ValueError:
        return "ValueError"


def damaged(sample, name, replace):
    out = dict(sample)
    out[name] = replace(sample[name])
    return out


def test_sample_decodes(sample):
    assert outcome(sample) == sample_table()


@pytest.mark.parametrize("name", STREAMS)
def test_every_truncation_is_refused(sample, name):
    for cut in range(len(sample[name])):
        assert outcome(damaged(sample, name, lambda v: v[:cut])) == "ValueError", (name, cut)


@pytest.mark.parametrize("name", STREAMS)
def test_every_bit_flip_is_refused_or_harmless(sample, name):
    original = sample_table()
    for i in range(len(sample[name])):
        for bit in range(8):
            flip = lambda v: v[:i] + bytes([v[i] ^ (1 << bit)]) + v[i + 1:]
            assert outcome(damaged(sample, name, flip)) in ("ValueError", original), (name, i, bit)


@pytest.mark.parametrize("name", STREAMS)
@pytest.mark.parametrize("varint", [HUGE_VARINT, BIG_VARINT], ids=["2^70", "2^62"])
def test_huge_counts_anywhere_are_refused(sample, name, varint):
    for i in range(len(sample[name])):
        assert outcome(damaged(sample, name, lambda v: v[:i] + varint + v[i + 1:])) == "ValueError", (name, i)


@pytest.mark.parametrize("name", STREAMS)
def test_a_missing_stream_is_refused(sample, name):
    assert outcome({k: v for k, v in sample.items() if k != name}) == "ValueError"


@pytest.mark.parametrize("streams", [{}, {"meta": b""}, {"meta": b"\x01"}, {"meta": b"\x09,\x00\x00\x00\x00\x00\x00"}],
                         ids=["empty set", "empty meta", "short meta", "unknown version"])
def test_malformed_sets_are_refused(streams):
    assert outcome(streams) == "ValueError"


def test_unknown_streams_and_names_are_refused(sample):
    assert outcome({**sample, "extra": b"1"}) == "ValueError"
    with pytest.raises(ValueError):
        ColumnarDelimited(",", False).decode({1: b"x", **sample})
    with pytest.raises(TypeError):
        ColumnarDelimited(",", False).decode({**sample, "text": "not bytes"})


@pytest.mark.parametrize("streams", [None, [], (), 5, "meta"])
def test_what_is_no_stream_set_is_a_type_error(streams):
    with pytest.raises(TypeError, match="^stream set must be a mapping"):
        ColumnarDelimited(",", False).decode(streams)


def test_payloads_may_be_any_bytes_like_object(sample):
    as_views = {k: memoryview(bytearray(v)) for k, v in sample.items()}
    assert outcome(as_views) == sample_table()
