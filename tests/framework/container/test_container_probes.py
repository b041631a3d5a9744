"""Container probes: the codec id of a file from its first five bytes."""
import os
import subprocess
import sys

import pytest

import qz7

CASES = [
    ("raw", b"QZ7\x02\xff\x00payload", 255, False),
    ("bundle", b"QZ7\x02\x0c\x00", 12, False),
    ("framed_log", b"QZ7\x03\x03\xa0\xc2\x1e", 3, False),
    ("qcolumnar", b"QZ7\x02\x07\x00", 7, True),
    ("qjson_header_only", b"QZ7\x02\x08", 8, True),
    ("qjson2", b"QZ7\x02\x0b\x00", 11, False),
    ("unknown_id", b"QZ7\x02\xc8", 200, False),
    ("four_bytes", b"QZ7\x02", None, False),
    ("empty", b"", None, False),
    ("other_version", b"QZ7\x04\x07", None, False),
    ("not_a_container", b"PK\x03\x04\x14\x00", None, False),
]


@pytest.mark.parametrize("name,content,codec_id,queryable", CASES, ids=[c[0] for c in CASES])
def test_codec_id_and_queryable(tmp_path, name, content, codec_id, queryable):
    path = tmp_path / "f.qz7"
    path.write_bytes(content)
    assert qz7.qz7_codec_id(str(path)) == codec_id
    assert qz7.qz7_codec_id(path) == codec_id
    assert qz7.is_queryable_qz7(str(path)) is queryable


def test_files_that_cannot_be_read_are_not_containers(tmp_path):
    for path in (tmp_path / "missing.qz7", tmp_path):
        assert qz7.qz7_codec_id(str(path)) is None
        assert qz7.is_queryable_qz7(str(path)) is False


def test_other_errors_are_not_absorbed():
    with pytest.raises(TypeError):
        qz7.qz7_codec_id(3.5)


BUNDLE_TEXT = (" is a bundle of files. To search the PDFs/Word docs inside it, export a quorvane-database (.html)"
               " from it (Quorvane DB tab / 'qz7 page'). To get the original files back, use 'decompress'.")
NOT_TABULAR_TEXT = (" can't be searched - it isn't tabular data. Query works on CSV/JSON-style data stored as a"
                    " queryable (qcolumnar/qjson) archive. This file holds documents or other files; use"
                    " 'decompress' to restore the originals, or export a quorvane-database to full-text search"
                    " documents.")


@pytest.mark.parametrize("content,text", [
    (b"QZ7\x02\x0c\x00", BUNDLE_TEXT),
    (b"QZ7\x03\x0c", BUNDLE_TEXT),
    (b"QZ7\x02\x07\x00", NOT_TABULAR_TEXT),
    (b"QZ7\x02\xff\x00", NOT_TABULAR_TEXT),
    (b"plain text", NOT_TABULAR_TEXT),
    (None, NOT_TABULAR_TEXT),
], ids=["bundle", "framed_bundle_id", "qcolumnar", "raw", "not_a_container", "missing"])
def test_friendly_message_texts(tmp_path, content, text):
    path = tmp_path / "docs.qz7"
    if content is not None:
        path.write_bytes(content)
    assert qz7._friendly_not_queryable(str(path)) == "docs.qz7" + text


def test_friendly_message_of_a_path_ending_in_a_separator_has_an_empty_name(tmp_path):
    assert qz7._friendly_not_queryable(str(tmp_path) + os.sep) == NOT_TABULAR_TEXT


def test_probe_of_a_blocking_file_leaves_the_interpreter_running(tmp_path):
    # Opening a FIFO blocks until a writer comes; the writer below runs on the main
    # thread, which only works while the probe waits without holding the GIL.
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    code = f"""
import threading, qz7
result = []
t = threading.Thread(target=lambda: result.append(qz7.qz7_codec_id({str(fifo)!r})))
t.start()
with open({str(fifo)!r}, "wb") as f:
    f.write(b"QZ7\\x02\\x07")
t.join()
print(result[0])
"""
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert r.stdout.strip() == "7", r.stderr


def test_friendly_message_names_the_file_and_its_kind(tmp_path):
    docs = tmp_path / "sub" / "docs.qz7"
    docs.parent.mkdir()
    docs.write_bytes(b"QZ7\x02\x0c\x00")
    bundle = qz7._friendly_not_queryable(str(docs))
    assert bundle.startswith("docs.qz7 is a bundle of files. To search the PDFs/Word docs inside it")
    assert bundle.endswith("To get the original files back, use 'decompress'.")
    docs.write_bytes(b"QZ7\x02\xff\x00")
    other = qz7._friendly_not_queryable(str(docs), err=RuntimeError("ignored"))
    assert other.startswith("docs.qz7 can't be searched - it isn't tabular data. Query works on CSV/JSON-style")
    docs.unlink()
    assert qz7._friendly_not_queryable(str(docs)) == other
