"""load_schema: the sidecar's name, the character cap, strict UTF-8, and what it does
with files that are not sidecars."""
import errno
import json
import os
import subprocess
import sys

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import parquet_bridge as pb

CAP = 1_048_576


def doc_of_length(n, fill="x", newline=""):
    """A JSON object of exactly n characters (after newline translation), its string
    member made of fill characters, with newline written between the members."""
    head, tail = '{"k": 1,' + newline + '"s": "', '"}'
    text = head + fill * (n - len(head.replace("\r\n", "\n")) - len(tail)) + tail
    assert len(text.replace("\r\n", "\n")) == n
    return text


def sidecar(tmp_path, data):
    (tmp_path / "t.qz7.schema.json").write_bytes(data)
    return str(tmp_path / "t.qz7")


@pytest.mark.parametrize("data, s_len", [
    (doc_of_length(CAP).encode(), CAP - 16),
    # Two bytes a character: 2 MiB on disk, read whole.
    (doc_of_length(CAP, fill="é").encode(), CAP - 16),
    # CR LF is one character: more bytes than the cap, still whole.
    (doc_of_length(CAP, newline="\r\n").encode(), CAP - 17),
    (doc_of_length(CAP, newline="\r").encode(), CAP - 17),
    # Blanks past the cap are cut off, the object before them is whole.
    (b'{"k": 1, "s": "x"}' + b" " * (CAP + 10), 1),
    # Bytes beyond the cap are never read, valid UTF-8 or not.
    (b'{"k": 1, "s": "x"}' + b" " * CAP + b"\xff\xfe", 1),
], ids=["exactly_the_cap", "two_byte_characters", "crlf_counts_once", "lone_cr_counts_once",
        "blanks_beyond_the_cap", "bad_bytes_beyond_the_cap"])
def test_a_sidecar_within_the_cap_parses(tmp_path, data, s_len):
    got = pb.load_schema(sidecar(tmp_path, data))
    assert got["k"] == 1 and len(got["s"]) == s_len


def test_one_character_over_the_cap_fails_to_parse(tmp_path):
    with pytest.raises(json.JSONDecodeError):
        pb.load_schema(sidecar(tmp_path, doc_of_length(CAP + 1).encode()))


@pytest.mark.parametrize("data, start, reason", [
    (b'{"k": "\xff"}', 7, "invalid start byte"),
    (b'{"k": "\xc3("}', 7, "invalid continuation byte"),
    (b'{"k": "\xed\xa0\x80"}', 7, "invalid continuation byte"),  # an encoded surrogate
    (b'{"k": "' + b"x" * 70000 + b'\xe2\x82', 70007, "unexpected end of data"),
])
def test_invalid_utf8_before_the_cap_is_a_decoding_error(tmp_path, data, start, reason):
    with pytest.raises(UnicodeDecodeError) as e:
        pb.load_schema(sidecar(tmp_path, data))
    assert (e.value.encoding, e.value.start, e.value.reason) == ("utf-8", start, reason)


@pytest.mark.parametrize("data, error", [
    (b"", json.JSONDecodeError),
    (b"not json", json.JSONDecodeError),
    ('\ufeff{"k": 1}'.encode(), json.JSONDecodeError),  # a byte-order mark is a character
])
def test_text_that_is_not_json_fails_to_parse(tmp_path, data, error):
    with pytest.raises(error):
        pb.load_schema(sidecar(tmp_path, data))


@pytest.mark.parametrize("text, value", [
    ("[1, 2]", [1, 2]),
    ('{"columns": [{"name": "\\u00e9t\\u00e9"}, {"name": "\\ud83d\\ude00"}], "rows": 2, "header": false}',
     {"columns": [{"name": "été"}, {"name": "😀"}], "rows": 2, "header": False}),
    ('{"zz": 1, "rows": 5}', {"zz": 1, "rows": 5}),
])
def test_the_parsed_value_is_returned_unchanged(tmp_path, text, value):
    got = pb.load_schema(sidecar(tmp_path, text.encode()))
    assert got == value and list(got) == list(value)


def test_the_sidecar_name_is_the_archive_path_with_the_suffix_appended(tmp_path):
    (tmp_path / "a.qz7.schema.json").write_text('{"rows": 1}')
    assert pb.load_schema(str(tmp_path / "a.qz7")) == {"rows": 1}
    assert pb.load_schema(qz7_path=str(tmp_path / "a")) is None
    assert pb.load_schema(str(tmp_path / "missing.qz7")) is None


def test_every_call_reads_the_file_again(tmp_path):
    path = sidecar(tmp_path, b'{"rows": 1}')
    assert pb.load_schema(path) == {"rows": 1}
    sidecar(tmp_path, b'{"rows": 2}')
    assert pb.load_schema(path) == {"rows": 2}


def test_an_entry_that_cannot_be_examined_counts_as_absent(tmp_path):
    os.symlink(tmp_path / "gone", tmp_path / "t.qz7.schema.json")
    assert pb.load_schema(str(tmp_path / "t.qz7")) is None
    assert pb.load_schema(str(tmp_path / "t\0.qz7")) is None


def test_an_entry_that_cannot_be_opened_raises_the_os_error(tmp_path):
    (tmp_path / "t.qz7.schema.json").mkdir()
    with pytest.raises(IsADirectoryError) as e:
        pb.load_schema(str(tmp_path / "t.qz7"))
    assert e.value.filename == str(tmp_path / "t.qz7.schema.json")


# Run in a child process, so that a read that blocks fails the test instead of hanging it.
READ_SIDECAR = """
import sys
import parquet_bridge as pb
for call in (lambda: pb.load_schema(sys.argv[1]), lambda: pb.from_qz7(sys.argv[1], as_table=True)):
    try:
        call()
        print("=> read")
    except OSError as e:
        print("=>", type(e).__name__, e.errno, e.filename)
"""


@pytest.mark.parametrize("kind", ["fifo", "character_device", "fifo_behind_a_link"])
def test_only_a_regular_file_is_read_as_a_sidecar(tmp_path, kind):
    pq.write_table(pa.table({"n": [1, 2]}), tmp_path / "t.parquet")
    pb.to_qz7(str(tmp_path / "t.parquet"))
    side = tmp_path / "t.qz7.schema.json"
    side.unlink()
    if kind == "fifo":
        os.mkfifo(side)
    elif kind == "character_device":
        side.symlink_to("/dev/zero")
    else:
        os.mkfifo(tmp_path / "pipe")
        side.symlink_to(tmp_path / "pipe")
    done = subprocess.run([sys.executable, "-c", READ_SIDECAR, str(tmp_path / "t.qz7")], capture_output=True,
                          text=True, timeout=20)
    results = [line for line in done.stdout.splitlines() if line.startswith("=> ")]
    assert results == [f"=> OSError {errno.EINVAL} {side}"] * 2, done.stderr
