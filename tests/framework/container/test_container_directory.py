"""The stream directory: pack and unpack, and every malformed directory rejected."""
import lzma
import os
import signal
import subprocess
import sys
import time

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import qz7
from fitted_xz import xz_compress
from process_time import children_cpu_seconds, cpu_seconds


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def entry(name: bytes, backend: int, payload: bytes) -> bytes:
    return varint(len(name)) + name + bytes([backend]) + varint(len(payload)) + payload


def test_worked_example():
    body, sizes = qz7.pack({"meta": b"\x01\x02"}, stored=["meta"])
    assert body == bytes.fromhex("01046d65746102020102")
    assert sizes == {"meta": (2, 2)}


def test_mixed_backends_round_trip_in_order():
    streams = {"meta": b"m" * 50, "verbatim": b"line\n" * 400, "index": b"", "": b"\x00\xff" * 10}
    body, sizes = qz7.pack(streams, 0, qz7.B_ZSTD, stored=("index", "absent"))
    assert list(qz7.unpack(body)) == list(streams)
    assert qz7.unpack(body) == streams
    assert list(sizes) == list(streams) and sizes["verbatim"][0] == 2000
    # Backend bytes as written: stored for the named stream, zstd for the others.
    pos, backends = 1, []
    for name in streams:
        n = len(name.encode())
        backends.append(body[pos + 1 + n])
        plen = sizes[name][1]
        pos += 1 + n + 1 + len(varint(plen)) + plen
    assert backends == [1, 1, 2, 1] and pos == len(body)


def test_pack_accepts_bytes_like_values_and_keeps_the_interpreters_xz_bytes():
    body, _ = qz7.pack({"a": bytearray(b"abc"), "b": memoryview(b"def")}, 6)
    assert body == b"\x02" + entry(b"a", 0, xz_compress(b"abc", preset=6)) + entry(b"b", 0, xz_compress(b"def", preset=6))


def test_large_streams_pack_to_the_same_bytes_as_one_by_one():
    # Several streams above the threshold are compressed concurrently.
    streams = {f"s{i}": bytes((j * (i + 3)) % 251 for j in range(300_000)) for i in range(4)}
    body, _ = qz7.pack(streams, 1)
    expected = varint(4) + b"".join(entry(n.encode(), 0, xz_compress(v, preset=1)) for n, v in streams.items())
    assert body == expected


@pytest.mark.parametrize("preset", [9, 6 | lzma.PRESET_EXTREME])
def test_streams_compressed_in_turn_are_each_the_interpreters_bytes(preset):
    # One encoder serves the streams one after another: what an earlier stream left in
    # its tables never shows in a later one (the same text twice, then a prefix of it).
    text = b"".join(b"%d,node,%d\n" % (i, i * 7919 % 1000) for i in range(6000))
    streams = {"a": text, "b": text, "c": b"", "d": text[:5000], "e": bytes(range(256)) * 40, "f": b"x"}
    body, _ = qz7.pack(streams, preset)
    expected = varint(6) + b"".join(entry(n.encode(), 0, xz_compress(v, preset=preset)) for n, v in streams.items())
    assert body == expected


PACK_UNDER_A_LIMIT = """
import hashlib, resource, qz7
resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
streams = {f"s{i}": bytes((j * (i + 3)) % 251 for j in range(300_000)) for i in range(3)}
body, _ = qz7.pack(streams, 9)
assert qz7.unpack(body) == streams
print(hashlib.sha256(body).hexdigest())
"""


def test_concurrent_xz_encoders_fit_the_address_space_limit():
    # Three preset-9 encoders need 3 x 674 MiB: more than 2 GiB allows once the
    # interpreter is loaded. The pack takes as many as fit, and the bytes are those
    # of a serial pack.
    def pack_in_child(workers):
        env = dict(os.environ, QZ7_ENCODE_WORKERS=workers)
        r = subprocess.run([sys.executable, "-c", PACK_UNDER_A_LIMIT], env=env, capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
        return r.stdout

    assert pack_in_child("3") == pack_in_child("1")


PACK_UNTIL_CTRL_C = """
import random, sys, qz7
rng = random.Random(7)
streams = {f"s{i}": rng.randbytes(8 << 20) for i in range(3)}
print("packing", flush=True)
try:
    qz7.pack(streams, 6)
except KeyboardInterrupt:
    sys.exit(130)
"""


def test_ctrl_c_ends_a_pack_on_several_threads_at_once():
    """Three streams of seconds each, one of them compressed on the caller's thread: a
    Ctrl-C that this thread meets in its own stream ends the pack there, its workers'
    streams too (under a processor-second of work after it, all threads counted), not
    once the other streams are done."""
    proc = subprocess.Popen([sys.executable, "-c", PACK_UNTIL_CTRL_C], stdout=subprocess.PIPE,
                            env={k: v for k, v in os.environ.items() if k not in ("QZ7_ENCODE_WORKERS", "QZ7_THREADS")},
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    assert proc.stdout.readline() == b"packing\n"
    time.sleep(1)
    assert proc.poll() is None
    ended_before, at_signal = children_cpu_seconds(), cpu_seconds(proc.pid)
    proc.send_signal(signal.SIGINT)
    proc.wait(timeout=300)
    after_signal = children_cpu_seconds() - ended_before - at_signal
    assert proc.returncode == 130 and after_signal < 1.0, (proc.returncode, after_signal)


@pytest.mark.parametrize("backend", [0, 300, -1])
def test_empty_stream_set_is_one_zero_byte(backend):
    assert qz7.pack({}, backend=backend) == (b"\x00", {})
    assert qz7.unpack(b"\x00") == {}


def test_backend_outside_a_byte_is_refused_and_unknown_bytes_mean_xz():
    with pytest.raises(ValueError, match=r"^byte must be in range\(0, 256\)$"):
        qz7.pack({"a": b"x"}, backend=300)
    # Stored entries never look at the backend argument.
    assert qz7.pack({"a": b"x"}, backend=300, stored={"a"})[0] == b"\x01" + entry(b"a", 2, b"x")
    body, _ = qz7.pack({"a": b"xyz"}, 0, 7)
    assert body == b"\x01" + entry(b"a", 7, xz_compress(b"xyz", preset=0))
    assert qz7.unpack(body) == {"a": b"xyz"}


def test_repeated_name_keeps_its_first_place_and_the_later_bytes():
    blob = b"\x03" + entry(b"a", 2, b"1") + entry(b"b", 2, b"2") + entry(b"a", 2, b"3")
    assert list(qz7.unpack(blob).items()) == [("a", b"3"), ("b", b"2")]


def test_position_and_bytes_after_the_directory():
    body = b"\x01" + entry(b"x", 2, b"data")
    assert qz7.unpack(b"QZ7\x02\x00" + body + b"trailing junk", 5) == {"x": b"data"}
    assert qz7.unpack(b"\x00 anything") == {}


HUGE = varint(2**70 - 1)
BAD = [
    ("empty", b"", ValueError, "truncated varint"),
    ("count_cut", b"\x80", ValueError, "truncated varint"),
    ("count_too_long", b"\xff" * 10 + b"\x01", ValueError, "varint too long"),
    ("count_above_size", b"\x05\x00\x00\x00", qz7.QZ7Error, "stream count exceeds input size"),
    ("count_70_bits", HUGE, qz7.QZ7Error, "stream count exceeds input size"),
    ("name_past_end", b"\x01\x09ab", qz7.QZ7Error, "stream name out of range"),
    ("name_len_70_bits", b"\x01" + HUGE, qz7.QZ7Error, "stream name out of range"),
    ("no_backend_byte", b"\x01\x01a", qz7.QZ7Error, "truncated stream header"),
    ("payload_len_cut", b"\x01\x01a\x02", ValueError, "truncated varint"),
    ("payload_past_end", b"\x01\x01a\x02\x05abc", qz7.QZ7Error, "stream body out of range"),
    ("payload_len_70_bits", b"\x01\x01a\x02" + HUGE, qz7.QZ7Error, "stream body out of range"),
    ("fewer_entries_than_counted", b"\x03" + entry(b"a", 2, b"x"), ValueError, "truncated varint"),
    ("bad_payload", b"\x01" + entry(b"a", 0, b"not xz"), qz7.QZ7Error, "corrupt backend stream (LZMAError)"),
]


@pytest.mark.parametrize("name,blob,exc,message", BAD, ids=[b[0] for b in BAD])
def test_malformed_directories(name, blob, exc, message):
    with pytest.raises(exc) as e:
        qz7.unpack(blob)
    assert str(e.value) == message
    if exc is ValueError:
        assert not isinstance(e.value, qz7.QZ7Error)


@pytest.mark.parametrize("backend,word", [(qz7.B_XZ, "xz"), (qz7.B_ZSTD, "zstd")])
def test_decode_ceiling_bounds_the_whole_directory(monkeypatch, backend, word):
    streams = {"a": b"a" * 3000, "stored": b"s" * 5000, "b": b"b" * 3000}
    body, _ = qz7.pack(streams, 0, backend, stored=["stored"])
    monkeypatch.setattr(qz7, "_MAX_BACKEND_OUT", 6000)  # stored bytes do not count
    assert qz7.unpack(body) == streams
    monkeypatch.setattr(qz7, "_MAX_BACKEND_OUT", 5999)  # each payload fits, the two do not
    with pytest.raises(qz7.QZ7Error) as e:
        qz7.unpack(body)
    assert str(e.value) == f"{word} output exceeds decode ceiling"
    assert e.value.__notes__ == [f"damaged archive: the {word} stream of 'b' decodes to more than an archive may hold"]


def test_count_equal_to_the_blob_size_passes_the_count_check():
    blob = b"\x04" + b"\x00\x02"  # count 4 in a 3-byte blob fails, ...
    with pytest.raises(qz7.QZ7Error, match="stream count"):
        qz7.unpack(blob)
    blob = b"\x03" + b"\x00\x02"  # ... count 3 passes and fails later, for want of bytes
    with pytest.raises(ValueError, match="truncated varint"):
        qz7.unpack(blob)


@pytest.mark.parametrize("name", [b"\xff", b"\xc0\x80", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"ab\xe2\x82"])
def test_names_must_be_strict_utf8(name):
    blob = b"\x01" + entry(name, 2, b"")
    with pytest.raises(UnicodeDecodeError) as e:
        qz7.unpack(blob)
    with pytest.raises(UnicodeDecodeError) as reference:
        name.decode("utf-8")
    assert str(e.value) == str(reference.value)


def test_name_error_comes_before_a_later_payload_error():
    blob = b"\x01" + entry(b"\xff", 0, b"not xz")
    with pytest.raises(UnicodeDecodeError):
        qz7.unpack(blob)


VALID = qz7.pack({"meta": b"m" * 40, "ids": bytes(range(200)), "z": b"zz"}, 0, qz7.B_XZ, stored=["z"])[0]
VALID_ZSTD = qz7.pack({"a": b"a" * 300, "b": b"b"}, 0, qz7.B_ZSTD)[0]


# QZ7_FUZZ_EXAMPLES raises the number of generated inputs for a longer run.
FUZZ = int(os.environ.get("QZ7_FUZZ_EXAMPLES", "400"))


@settings(max_examples=FUZZ, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.sampled_from([VALID, VALID_ZSTD]), st.data())
def test_fuzzed_directories_fail_only_with_value_errors(valid, data):
    blob = bytearray(valid)
    kind = data.draw(st.sampled_from(["cut", "flip", "splice"]))
    if kind == "cut":
        blob = blob[: data.draw(st.integers(0, len(blob)))]
    elif kind == "flip":
        for _ in range(data.draw(st.integers(1, 4))):
            i = data.draw(st.integers(0, len(blob) - 1))
            blob[i] ^= 1 << data.draw(st.integers(0, 7))
    else:
        i = data.draw(st.integers(0, len(blob)))
        blob[i:i] = data.draw(st.binary(max_size=12))
    try:
        qz7.unpack(bytes(blob))
    except ValueError:  # QZ7Error and UnicodeDecodeError included
        pass


@settings(max_examples=FUZZ, deadline=None)
@given(st.binary(max_size=64))
def test_random_bytes_fail_only_with_value_errors(blob):
    try:
        qz7.unpack(blob)
    except ValueError:
        pass
