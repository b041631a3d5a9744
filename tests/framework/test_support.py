"""The shared C++ support library, checked against the interpreter's standard library.

The probe module _qz7_support exposes the helpers that every codec builds on.
"""
import errno
import lzma
import os
import subprocess
import sys

import pytest
from hypothesis import given, settings, strategies as st
from fitted_xz import xz_compress

import _qz7_support as s


# --- xz -------------------------------------------------------------------

SAMPLES = [b"", b"a", b"hello world\n" * 1000, bytes(range(256)) * 40, os.urandom(5000)]


@pytest.mark.parametrize("preset", [0, 1, 6, 9, 0 | lzma.PRESET_EXTREME])
@pytest.mark.parametrize("data", SAMPLES, ids=lambda d: f"{len(d)}B")
def test_xz_compress_is_byte_identical_to_lzma(data, preset):
    assert s.xz_compress(data, preset) == xz_compress(data, preset=preset)


# Over 1 MiB: the encoder's tables are cleared by liblzma, not taken zeroed from calloc.
LARGE = b"".join(b"%d,row %d,%d\n" % (i, i % 977, i * 7919 % 100003) for i in range(60000))


def test_xz_compress_of_a_large_input_is_byte_identical_to_lzma():
    assert len(LARGE) > 1 << 20
    assert s.xz_compress(LARGE, 0) == xz_compress(LARGE, preset=0)


@pytest.mark.parametrize("preset,size,dict_size", [(0, 1 << 18, 1 << 18), (0, 150_000, 196_608),
                                                    (1, 700_000, 786_432), (9, 100, 4096)])
def test_the_dictionary_is_fitted_to_the_input_and_no_more(preset, size, dict_size):
    """An input of the preset's dictionary or more gets the preset's own stream; a smaller
    one the least dictionary an xz header names that holds it, read by any decoder."""
    data = (LARGE * 2)[:size]
    ours = s.xz_compress(data, preset)
    # The LZMA2 properties byte of the block header: 12 bytes of stream header, then
    # the block header's size, flags, filter id and properties size.
    assert lzma._decode_filter_properties(lzma.FILTER_LZMA2, ours[16:17])["dict_size"] == dict_size
    assert (ours == lzma.compress(data, preset=preset)) == (size >= 1 << 18 and preset == 0)
    assert lzma.decompress(ours) == data


@settings(max_examples=50, deadline=None)
@given(st.binary(max_size=3000))
def test_xz_compress_matches_on_generated_data(data):
    assert s.xz_compress(data, 0) == xz_compress(data, preset=0)


def test_xz_compress_refuses_a_bad_preset_like_lzma():
    with pytest.raises(lzma.LZMAError, match="^Invalid or unsupported options$"):
        s.xz_compress(b"x", 10)


@pytest.mark.parametrize("preset", [0, 9, 10, 99, 2**31 - 1, 9 | lzma.PRESET_EXTREME, 10 | lzma.PRESET_EXTREME,
                                    0x40000000, 2**32 - 1])
def test_xz_preset_supported_is_what_the_compressor_takes(preset):
    try:
        lzma.compress(b"", preset=preset)
        taken = True
    except lzma.LZMAError:
        taken = False
    assert s.xz_preset_supported(preset) is taken


def _outcome(func, data):
    try:
        return ("ok", func(data))
    except lzma.LZMAError as e:
        return ("LZMAError", str(e))


one = xz_compress(b"first stream", preset=0)
two = xz_compress(b"second", preset=0)
DECOMPRESS_CASES = {
    "one stream": one,
    "two streams": one + two,
    "stream padding": one + b"\x00" * 4,
    "trailing garbage": one + b"garbage!",
    "truncated": one[:-5],
    "empty": b"",
    "only garbage": b"not xz at all",
    "corrupt crc": one[:-20] + bytes([one[-20] ^ 0xFF]) + one[-19:],
    "lzma alone": lzma.compress(b"legacy" * 100, format=lzma.FORMAT_ALONE),
    "trailing nuls only": b"\x00" * 16,
    "big": xz_compress(b"0123456789" * 100000, preset=0),
}


@pytest.mark.parametrize("name", list(DECOMPRESS_CASES))
def test_xz_decompress_behaves_like_lzma_decompress(name):
    data = DECOMPRESS_CASES[name]
    assert _outcome(s.xz_decompress, data) == _outcome(lzma.decompress, data)


def test_xz_decompress_caps_its_output():
    data = xz_compress(b"z" * 100000, preset=0)
    assert s.xz_decompress(data, max_output=100000) == b"z" * 100000
    with pytest.raises(ValueError):
        s.xz_decompress(data, max_output=99999)


def test_xz_decompress_honours_a_memory_limit():
    data = lzma.compress(b"abc", preset=9)  # a 64 MiB dictionary
    with pytest.raises(lzma.LZMAError, match="Memory usage limit exceeded"):
        s.xz_decompress(data, memlimit=1 << 20)


# --- line model and text lists -------------------------------------------

def reference_lines(data: bytes, max_lines):
    text = data.decode("latin-1")
    trailing = text.endswith("\n")
    lines = text.split("\n")
    if trailing:
        lines = lines[:-1]
    if max_lines is not None:
        lines = lines[:max_lines]
    covered = ("\n".join(lines) + ("\n" if trailing else "")).encode("latin-1")
    return lines, trailing, covered


LINE_INPUTS = [b"", b"\n", b"a", b"a\n", b"a\nb", b"a\r\nb\r\n", b"\n\n", b"x\xff\x00y\nz\n"]


@pytest.mark.parametrize("max_lines", [None, 0, 1, 2, -1, -5, 2**80, -(2**80)])
@pytest.mark.parametrize("data", LINE_INPUTS)
def test_line_model_matches_the_reference(data, max_lines):
    assert s.split_lines(data, max_lines) == reference_lines(data, max_lines)


def test_line_limit_must_be_an_integer():
    with pytest.raises(TypeError):
        s.split_lines(b"a\nb", 1.0)


@pytest.mark.parametrize("items", [[], [""], ["a"], ["a", ""], ["", ""], ["x", "y", "z"]])
def test_text_list_join_and_read(items):
    data = s.join_text_list(items)
    assert data == "\n".join(items).encode()
    # A reader takes only what it needs; an empty stream still yields one item.
    wanted = max(len(items), 1)
    assert s.read_text_list(data, wanted) == [i.encode() for i in (items or [""])]
    with pytest.raises(IndexError, match="list index out of range"):
        s.read_text_list(data, wanted + 1)


@pytest.mark.parametrize("count,trailing_nl", [(0, False), (3, True), (2**64 - 1, False)])
def test_line_meta_round_trips(count, trailing_nl):
    meta = s.line_meta(count, trailing_nl)
    assert meta == s.put_varint_u128(count)[0] + bytes([trailing_nl])
    assert s.read_line_meta(meta + b"ignored") == (count, trailing_nl)


@pytest.mark.parametrize("meta,expected", [
    (b"\x02\x02", (2, False)),                       # only 0x01 means a final newline
    (b"\xff" * 9 + b"\x7f\x01", (2**70 - 1, True)),  # counts past 64 bits are read whole
    (b"\x02", IndexError("index out of range")),
    (b"", ValueError("truncated varint")),
    (b"\xff" * 10, ValueError("varint too long")),
])
def test_read_line_meta(meta, expected):
    if isinstance(expected, Exception):
        with pytest.raises(type(expected), match=f"^{expected}$"):
            s.read_line_meta(meta)
    else:
        assert s.read_line_meta(meta) == expected


# --- text ------------------------------------------------------------------

UTF8_CASES = [b"", b"plain ascii text", "\u00e9\u20ac\U0001f600".encode(), b"a\xc3", b"\xc0\x80", b"\xed\xa0\x80",
              b"\xf4\x90\x80\x80", b"\xe0\x9f\xbf", b"\xf0\x8f\xbf\xbf", b"12345678\xff", b"\x80", b"ok\xe2\x82"]


def _reference_error_offset(data):
    try:
        data.decode("utf-8")
        return None
    except UnicodeDecodeError as e:
        return e.start


@pytest.mark.parametrize("data", UTF8_CASES)
def test_utf8_error_offset_is_where_the_strict_decoder_fails(data):
    assert s.utf8_error_offset(data) == _reference_error_offset(data)


@settings(max_examples=300, deadline=None)
@given(st.binary(max_size=40) | st.text(max_size=20).map(lambda t: t.encode("utf-8", "surrogatepass")))
def test_utf8_error_offset_on_generated_bytes(data):
    assert s.utf8_error_offset(data) == _reference_error_offset(data)


@settings(max_examples=200, deadline=None)
@given(st.binary(max_size=60))
def test_bytes_repr_is_the_interpreters(data):
    assert s.bytes_repr(data) == repr(data)


def test_white_space_is_str_isspace():
    assert s.space_code_points() == [c for c in range(0x110000) if chr(c).isspace()]


# --- formatting ------------------------------------------------------------

@pytest.mark.parametrize("v", [0, 7, 999, 1000, -1234, 1234567, -(2**63), 2**63 - 1])
def test_group_matches_format_spec(v):
    assert s.group(v) == f"{v:,}"


@pytest.mark.parametrize("text,width", [("abc", 0), ("abc", 5), ("été", 5), ("1,234,567", 7)])
def test_justify_pads_and_never_cuts(text, width):
    assert s.rjust(text, width) == f"{text:>{width}}"
    assert s.ljust(text, width) == f"{text:<{width}}"


@pytest.mark.parametrize(
    "v", [0.0, 0.125, 0.375, 2.675, 1.005, 99.995, -0.0, -1.25, 1e300, 116 / 100 * 100,
          float("nan"), float("inf"), float("-inf"), 1 / 3]
)
@pytest.mark.parametrize("prec", [1, 2])
def test_fixed_matches_format_spec(v, prec):
    assert s.fixed(v, prec) == f"{v:.{prec}f}"


@pytest.mark.parametrize(
    "v", [0.0, -0.0, 600.0, 2.5, 2.5e6, 1e-4, 1e-5, 123456.5, 999999.5, 9999995.0, 0.000123456789, 1e16, 1e300,
          5e-324, -3.0, float("nan"), float("inf"), float("-inf")]
)
@pytest.mark.parametrize("prec", [1, 6, 17])
def test_general_matches_percent_g(v, prec):
    assert s.general(v, prec) == "%.*g" % (prec, v)


@settings(max_examples=300, deadline=None)
@given(st.floats(allow_nan=False) | st.floats(min_value=1e-6, max_value=1e7))
def test_general_matches_percent_g_generated(v):
    assert s.general(v) == "%g" % v


def test_percent_of_an_empty_input_is_na():
    assert s.percent_or_na(0, 0, 2) == "n/a"
    assert s.percent_or_na(1, 8, 2) == "12.50%"


# --- files, printing and arguments ---------------------------------------

def test_read_file_maps_errors_to_oserror_subclasses(tmp_path):
    missing = tmp_path / "missing.log"
    with pytest.raises(FileNotFoundError) as e:
        s.read_file(str(missing))
    assert e.value.errno == errno.ENOENT and e.value.filename == str(missing)
    with pytest.raises(IsADirectoryError):
        s.read_file(tmp_path)
    data = bytes(range(256)) * 1000
    (tmp_path / "f").write_bytes(data)
    assert s.read_file(tmp_path / "f") == data
    assert s.read_file(os.fsencode(tmp_path / "f")) == data


@pytest.mark.parametrize("n", [0, 1, 65536, 65537, 10**9, 2**64 - 1])
def test_read_file_prefix_reads_the_first_n_bytes(tmp_path, n):
    data = bytes(range(256)) * 1000
    (tmp_path / "f").write_bytes(data)
    assert s.read_file_prefix(tmp_path / "f", n) == data[:n]


def test_read_file_prefix_errors(tmp_path):
    with pytest.raises(FileNotFoundError):
        s.read_file_prefix(tmp_path / "missing", 0)
    with pytest.raises(IsADirectoryError):
        s.read_file_prefix(tmp_path, 1)
    assert s.read_file_prefix(tmp_path, 0) == b""  # nothing is read, so a folder is not refused


def test_atomic_write_replaces_whole_files_and_leaves_no_temporaries(tmp_path):
    dest = tmp_path / "out.bin"
    dest.write_bytes(b"old")
    s.write_file_atomic(dest, b"new contents")
    assert dest.read_bytes() == b"new contents"
    assert os.listdir(tmp_path) == ["out.bin"]
    mask = os.umask(0)
    os.umask(mask)
    assert dest.stat().st_mode & 0o777 == 0o666 & ~mask
    with pytest.raises(FileNotFoundError):
        s.write_file_atomic(tmp_path / "no" / "such" / "dir", b"x")


@pytest.mark.parametrize("length", [243, 244, 255])
def test_atomic_write_takes_the_longest_file_names(tmp_path, length):
    dest = tmp_path / ("n" * length)
    s.write_file_atomic(dest, b"data")
    assert dest.read_bytes() == b"data" and os.listdir(tmp_path) == [dest.name]


def test_atomic_write_lands_where_a_plain_open_would(tmp_path):
    # Through a symbolic link: the link stays, the file it names gets the contents
    # and keeps its mode.
    (tmp_path / "real").mkdir()
    target = tmp_path / "real" / "out.bin"
    target.write_bytes(b"old")
    target.chmod(0o600)
    link = tmp_path / "link.bin"
    link.symlink_to(target)
    s.write_file_atomic(link, b"new contents")
    assert link.is_symlink() and target.read_bytes() == b"new contents"
    assert target.stat().st_mode & 0o7777 == 0o600 and os.listdir(tmp_path / "real") == ["out.bin"]
    # A name as long as the file system allows still has room for its temporary.
    longest = tmp_path / ("n" * 255)
    s.write_file_atomic(longest, b"x")
    assert longest.read_bytes() == b"x" and len(os.listdir(tmp_path)) == 3


def test_printing_goes_through_sys_stdout_and_stderr(capsys):
    s.print_out("report line é")
    s.print_err("to stderr")
    out, err = capsys.readouterr()
    assert out == "report line é\n" and err == "to stderr\n"


def test_latin1_round_trip_and_refusal():
    text = "".join(map(chr, range(256)))
    assert s.latin1_roundtrip(text) == text
    with pytest.raises(UnicodeEncodeError):
        s.latin1_roundtrip("snowman \u2603")


def test_cli_args_default_to_sys_argv(monkeypatch):
    monkeypatch.setattr("sys.argv", ["prog", "a", "b"])
    assert s.cli_args() == ["a", "b"]
    assert s.cli_args(("x",)) == ["x"]


@pytest.mark.parametrize("v", [0, 2**64 - 1, 2**64, 2**70 - 1])
def test_varint_of_python_ints_round_trips_through_128_bits(v):
    data, back = s.put_varint_u128(v)
    assert back == v


HEADROOM_UNDER_A_LIMIT = """
import resource, _qz7_support as s
vm = int([l for l in open("/proc/self/status") if l.startswith("VmSize")][0].split()[1]) * 1024
resource.setrlimit(resource.RLIMIT_AS, (vm + (500 << 20), resource.RLIM_INFINITY))
print(s.memory_headroom())
"""


def test_memory_headroom_sees_the_address_space_limit():
    headroom = int(subprocess.run([sys.executable, "-c", HEADROOM_UNDER_A_LIMIT], capture_output=True, text=True,
                                  check=True).stdout)
    assert (400 << 20) < headroom <= (500 << 20)
    # Unlimited, a fresh process has what the system and the control groups leave (this
    # worker's own resident memory may already fill the budget after the tests before).
    unlimited = int(subprocess.run([sys.executable, "-c", "import _qz7_support as s; print(s.memory_headroom())"],
                                   capture_output=True, text=True, check=True).stdout)
    assert 0 < unlimited


@pytest.mark.parametrize("value,expected", [
    (None, "cores"), ("", "cores"), ("1", 1), (" 2 ", 2), ("0", "cores"), ("-3", "cores"), ("two", "cores"),
    ("2x", "cores"), ("100000", "cores"),
])
def test_thread_limit_reads_qz7_threads(monkeypatch, value, expected):
    if value is None:
        monkeypatch.delenv("QZ7_THREADS", raising=False)
    else:
        monkeypatch.setenv("QZ7_THREADS", value)
    cores = os.cpu_count()
    assert s.thread_limit() == (cores if expected == "cores" else min(expected, cores))


GRANTS_UNDER_A_LIMIT = """
import resource, sys, _qz7_support as s
vm = int([l for l in open("/proc/self/status") if l.startswith("VmSize")][0].split()[1]) * 1024
resource.setrlimit(resource.RLIMIT_AS, (vm + int(sys.argv[1]), resource.RLIM_INFINITY))
print(s.encoder_threads_granted(700 << 20, 64))
"""


@pytest.mark.parametrize("room_mib,threads,budget,granted", [
    (1000, "", "64G", 0),       # room for the caller's own encoder only
    (2300, "", "64G", 2),       # three encoders of 700 MiB in all
    (2300, "2", "64G", 1),      # never more than QZ7_THREADS, the caller's thread included
    (8000, "1", "64G", 0),
    (8000, "", "1400M", 0),     # the memory budget bounds them too
    (8000, "", "", 0),          # the default budget, 1 GiB
])
def test_encoder_threads_are_bounded_by_memory_and_threads(room_mib, threads, budget, granted):
    if os.cpu_count() < 3 and granted > 1:
        granted = os.cpu_count() - 1
    env = dict(os.environ, QZ7_THREADS=threads, QZ7_MEMORY_BUDGET=budget)
    r = subprocess.run([sys.executable, "-c", GRANTS_UNDER_A_LIMIT, str(room_mib << 20)], env=env,
                       capture_output=True, text=True, check=True)
    assert int(r.stdout) == granted
