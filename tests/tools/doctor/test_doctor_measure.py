"""One file's sample: the cut, the measurement through the real pipeline, and the error
records of refused, failed and unreadable files."""
import os

import pytest

import qz7
import qz7_doctor


@pytest.fixture(autouse=True)
def no_temporary_file_stays(private_tmp):
    return private_tmp


@pytest.mark.parametrize("data, n, sample", [
    (b"a\nbb\nccc", 100, b"a\nbb\nccc"),          # not larger than the sample: whole, no final LF needed
    (b"a\nbb\nccc", 9, b"a\nbb\nccc"),
    (b"a\nbb\nccc\n", 8, b"a\nbb\n"),             # larger: cut after the last LF in the head
    (b"abcdefgh\n", 4, b"abcd"),                  # no LF in the head: kept as read
    (b"\nabcdefgh", 4, b"\nabc"),                 # an LF only at position 0: kept as read
    (b"a\nbcdef", 3, b"a\n"),
    (b"a\nb\n", 0, b""),
    (b"a\nb\nc", -1, b"a\nb\nc"),
    (b"a\nb\nc", None, b"a\nb\nc"),
])
def test_sample_cut(tmp_path, data, n, sample):
    (tmp_path / "f").write_bytes(data)
    assert qz7_doctor._sample(str(tmp_path / "f"), n) == (sample, len(data))
    assert qz7_doctor._sample(path=str(tmp_path / "f"), sample_bytes=n) == (sample, len(data))


@pytest.mark.parametrize("make, kind", [
    (lambda p: None, FileNotFoundError),
    (lambda p: p.mkdir(), IsADirectoryError),
])
def test_sample_lets_file_errors_through(tmp_path, make, kind):
    make(tmp_path / "f")
    with pytest.raises(kind):
        qz7_doctor._sample(str(tmp_path / "f"), 10)


def own_container(sample: bytes, domain, delimiter, tmp_path):
    """The container compress writes for the same sample with the same codec."""
    src, out = tmp_path / "own-sample", tmp_path / "own.qz7"
    src.write_bytes(sample)
    qz7.compress(domain, str(src), str(out), delimiter=delimiter or ",", quiet=True)
    return out.read_bytes()


def test_a_log_is_measured_on_its_cut_sample(corpus, tmp_path, capfd):
    path = str(corpus / "logs" / "HDFS_2k.log")
    empty = qz7_doctor.measure(path, 0)
    assert empty["sample"] == 0 and empty["ratio"] == 0.0 and empty["size"] == os.path.getsize(path)
    whole = qz7_doctor.measure(path)
    assert list(whole) == ["file", "size", "sample", "out", "ratio", "codec", "raw_fallback"]
    assert whole["file"] is path and whole["size"] == os.path.getsize(path) == whole["sample"]
    data = (corpus / "logs" / "HDFS_2k.log").read_bytes()
    domain, delimiter = qz7.auto_select(path)
    container = own_container(data, domain, delimiter, tmp_path)
    assert (whole["codec"], whole["out"]) == (domain, len(container))
    assert whole["ratio"] == len(data) / len(container) and whole["ratio"] > 3
    assert whole["raw_fallback"] is (container[4] == qz7.RAW_ID)
    assert capfd.readouterr().out == ""


def test_a_larger_file_describes_its_sample_only(tmp_path):
    line = b"2024-01-01 12:00:00 INFO worker-7 request served in 12 ms path=/api/v1/items\n"
    (tmp_path / "big.log").write_bytes(line * 30000)  # 2.4 MB, sample 1 MiB
    r = qz7_doctor.measure(str(tmp_path / "big.log"), 1)
    assert r["size"] == len(line) * 30000
    assert r["sample"] == (1 << 20) // len(line) * len(line)
    assert r["ratio"] == r["sample"] / r["out"]


def test_incompressible_data_is_measured_with_the_raw_container(tmp_path):
    (tmp_path / "noise.bin").write_bytes(os.urandom(20000))
    r = qz7_doctor.measure(str(tmp_path / "noise.bin"), 1)
    assert r["raw_fallback"] is True and r["ratio"] < 1
    assert r["codec"] == qz7.auto_select(str(tmp_path / "noise.bin"))[0]


def test_a_float_sample_size_is_refused(tmp_path):
    (tmp_path / "f").write_bytes(b"x\n")
    with pytest.raises(TypeError):
        qz7_doctor.measure(str(tmp_path / "f"), 0.5)


def refusing_compress(*args, **kw):
    print("  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch")
    raise SystemExit(2)


def raising(kind):
    def compress(*args, **kw):
        raise kind("details that stay out of the record")
    return compress


@pytest.mark.parametrize("compress, error", [
    (refusing_compress, "did not verify (gate refused)"),
    (raising(qz7.QZ7Error), "QZ7Error"),
    (raising(ValueError), "ValueError"),
    (raising(PermissionError), "PermissionError"),
])
def test_a_refused_or_failed_compression_is_an_error_record(tmp_path, monkeypatch, capfd, compress, error):
    (tmp_path / "f.log").write_bytes(b"a line\n" * 10)
    monkeypatch.setattr(qz7, "compress", compress)
    r = qz7_doctor.measure(str(tmp_path / "f.log"), 1)
    assert r == {"file": str(tmp_path / "f.log"), "size": 70, "error": error}
    assert list(r) == ["file", "size", "error"]
    refused = "  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch\n"
    assert capfd.readouterr().out == (refused if compress is refusing_compress else "")


@pytest.mark.parametrize("answer", [RuntimeError("no"), ("log",), ("log", ",", "x"), 42])
def test_a_failing_codec_choice_falls_back_to_the_log_codec(tmp_path, monkeypatch, answer):
    (tmp_path / "f.csv").write_bytes(b"a,b\n1,2\n3,4\n")
    seen = {}

    def choose(path):
        if isinstance(answer, Exception):
            raise answer
        return answer

    def compress(domain, src, out, **kw):
        seen.update(domain=domain, **kw)
        return real(domain, src, out, **kw)

    real = qz7.compress
    monkeypatch.setattr(qz7, "auto_select", choose)
    monkeypatch.setattr(qz7, "compress", compress)
    r = qz7_doctor.measure(str(tmp_path / "f.csv"), 1)
    assert r["codec"] == "log" and "error" not in r
    assert seen == {"domain": "log", "delimiter": ",", "quiet": True}


@pytest.mark.parametrize("delimiter, passed", [(None, ","), ("", ","), (";", ";"), (b";", ",")])
def test_the_delimiter_passed_on(tmp_path, monkeypatch, delimiter, passed):
    (tmp_path / "f.csv").write_bytes(b"a;b\n1;2\n")
    seen = []
    real = qz7.compress
    monkeypatch.setattr(qz7, "auto_select", lambda path: ("columnar", delimiter))
    monkeypatch.setattr(qz7, "compress", lambda d, s, o, **kw: seen.append(kw["delimiter"]) or real(d, s, o, **kw))
    qz7_doctor.measure(str(tmp_path / "f.csv"), 1)
    assert seen == [passed]


def test_an_interrupt_passes_after_the_clean_up(tmp_path, monkeypatch):
    (tmp_path / "f.log").write_bytes(b"x\n")
    monkeypatch.setattr(qz7, "compress", raising(KeyboardInterrupt))
    with pytest.raises(KeyboardInterrupt):
        qz7_doctor.measure(str(tmp_path / "f.log"), 1)


@pytest.mark.parametrize("make, error, size", [
    (lambda p: None, "FileNotFoundError", 0),
    (lambda p: p.mkdir(), "IsADirectoryError", None),
    (lambda p: os.symlink(p.parent / "nowhere", p), "FileNotFoundError", 0),
])
def test_a_file_that_cannot_be_read_is_an_error_record(tmp_path, make, error, size):
    make(tmp_path / "f")
    r = qz7_doctor.measure(str(tmp_path / "f"), 1)
    expected = os.stat(tmp_path / "f").st_size if size is None else size
    assert r == {"file": str(tmp_path / "f"), "size": expected, "error": error}
