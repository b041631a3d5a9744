"""Components and one-shot xz compression (qz7_core)."""
import lzma
import threading

import pytest

from qz7_core import Component, compress_stream
from fitted_xz import xz_compress

DATA = [b"", b"a", b"typed records " * 500, bytes(range(256)) * 20]


@pytest.mark.parametrize("preset", [0, 6, 9, 1 | lzma.PRESET_EXTREME])
@pytest.mark.parametrize("data", DATA, ids=lambda d: f"{len(d)}B")
def test_compress_stream_is_byte_identical_to_lzma(data, preset):
    assert compress_stream(data, preset) == xz_compress(data, preset=preset)


@pytest.mark.parametrize("wrap", [bytearray, memoryview])
def test_compress_stream_takes_any_bytes_like_object(wrap):
    assert compress_stream(wrap(b"abc"), preset=0) == xz_compress(b"abc", preset=0)


def test_compress_stream_defaults_to_preset_9_and_none_to_the_codec_default():
    data = b"default preset " * 50
    assert compress_stream(data) == xz_compress(data, preset=9)
    assert compress_stream(data, None) == xz_compress(data, preset=None)


@pytest.mark.parametrize(
    "data,preset,error",
    [
        (b"x", 10, lzma.LZMAError),
        (b"x", -1, OverflowError),
        (b"x", 2**32, OverflowError),
        (b"x", 1.5, TypeError),
        ("text", 0, TypeError),
        (None, 0, TypeError),
    ],
)
def test_compress_stream_errors_match_lzma(data, preset, error):
    with pytest.raises(error) as ours:
        compress_stream(data, preset)
    with pytest.raises(error) as theirs:
        xz_compress(data, preset=preset)
    assert type(ours.value) is type(theirs.value)
    if error is not TypeError:
        assert str(ours.value) == str(theirs.value)


def test_compress_stream_runs_in_parallel_threads():
    data = [bytes([i]) * 200_000 + bytes(range(256)) for i in range(4)]
    out = [None] * 4

    def work(i):
        out[i] = compress_stream(data[i], 1)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert out == [xz_compress(d, preset=1) for d in data]


def test_component_keeps_its_arguments_unchanged():
    data = bytearray(b"abc")
    c = Component(name="stream", data=data)
    assert c.name == "stream" and c.raw is data and c.compressed is None
    c.note = "plain objects take further attributes"
    assert Component.__doc__ == "A named, compressible data stream."


def test_fresh_component_sizes():
    empty, full = Component("e", b""), Component("f", b"x" * 400)
    assert (empty.raw_size, empty.comp_size, empty.ratio) == (0, 0, 0)
    assert type(empty.ratio) is int
    assert (full.raw_size, full.comp_size, full.ratio) == (400, 0, 0.0)
    assert type(full.ratio) is float


def test_compress_stores_and_returns_the_xz_stream():
    c = Component("f", b"x" * 400)
    out = c.compress(preset=0)
    assert out is c.compressed and out == xz_compress(b"x" * 400, preset=0)
    assert c.comp_size == len(out) and c.ratio == len(out) / 400 * 100
    assert c.compress() == xz_compress(b"x" * 400, preset=9) == c.compressed


def test_empty_component_compresses_to_the_empty_xz_stream_with_ratio_zero():
    c = Component("e", b"")
    assert c.compress() == compress_stream(b"") and len(c.compressed) == 32
    assert (c.comp_size, c.ratio, type(c.ratio)) == (32, 0, int)


@pytest.mark.parametrize("raw_len,compressed,ratio", [(100, b"b" * 116, 115.99999999999999),
                                                       (100, b"b" * 29, 28.999999999999996),
                                                       (400, b"b" * 100, 25.0),
                                                       (100, b"", 0.0)])
def test_ratio_divides_first_then_scales(raw_len, compressed, ratio):
    c = Component("r", b"a" * raw_len)
    c.compressed = compressed
    assert c.ratio == ratio


def test_properties_follow_the_attributes():
    c = Component("p", b"abc")
    c.raw = b"abcdef"
    c.compressed = b"12"
    assert (c.raw_size, c.comp_size) == (6, 2)
    c.compressed = None
    assert c.comp_size == 0


@pytest.mark.parametrize("raw,preset,error", [("text", 0, TypeError), (b"abc", 10, lzma.LZMAError)])
def test_failed_compress_keeps_the_earlier_result(raw, preset, error):
    c = Component("c", b"abc")
    before = c.compress(preset=0)
    c.raw = raw
    with pytest.raises(error):
        c.compress(preset=preset)
    assert c.compressed is before


def test_component_takes_exactly_name_and_data():
    with pytest.raises(TypeError):
        Component("only name")
    with pytest.raises(TypeError):
        Component("a", b"b", b"c")
