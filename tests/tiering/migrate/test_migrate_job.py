"""One migration job: codec choice, the container it writes and the result it returns."""
import os
import pickle
import time

import pytest

import qz7
import qz7_migrate
from migrate_inputs import LOG, TABLE, Recorder


def job(src, dst, codec="auto", optimize="size"):
    return (str(src), str(dst), codec, optimize)


def test_success_result_and_container(tmp_path, capsys):
    src = tmp_path / "in" / "app.log"
    src.parent.mkdir()
    src.write_bytes(LOG)
    dst = tmp_path / "out" / "deep" / "app.log.qz7"
    r = qz7_migrate._encode_one(job(src, dst))
    assert list(r) == ["src", "dst", "codec", "orig", "qz7", "sec", "ok"]
    assert r["src"] == str(src) and r["dst"] == str(dst) and r["ok"] is True and r["codec"] == "log"
    assert r["orig"] == len(LOG) and r["qz7"] == dst.stat().st_size and 0 < r["sec"] < 60
    assert capsys.readouterr().out == ""  # quiet
    back = tmp_path / "back.log"
    qz7.decompress(str(dst), str(back))
    assert back.read_bytes() == LOG and src.read_bytes() == LOG


@pytest.mark.parametrize("codec,optimize,selects,expected_call,kept", [
    ("auto", "query", True, ("col", "\t"), {"keep_queryable": True}),  # as compress auto --optimize query
    ("auto", "size", True, ("col", "\t"), {}),
    ("columnar", "query", False, ("columnar", ","), {}),  # a named codec always gets the comma
    ("AUTO", "size", False, ("AUTO", ","), {}),           # only "auto" exactly is the automatic choice
])
def test_codec_choice_and_compress_call(tmp_path, monkeypatch, codec, optimize, selects, expected_call, kept):
    src = tmp_path / "t.tsv"
    src.write_bytes(TABLE)
    select, compress = Recorder(("col", "\t")), Recorder(1234)
    monkeypatch.setattr(qz7, "auto_select", select)
    monkeypatch.setattr(qz7, "compress", compress)
    r = qz7_migrate._encode_one(job(src, tmp_path / "t.tsv.qz7", codec, optimize))
    assert select.calls == ([((str(src),), {"optimize": optimize})] if selects else [])
    domain, delim = expected_call
    assert compress.calls == [((domain, str(src), str(tmp_path / "t.tsv.qz7")),
                               {"delimiter": delim, "quiet": True, **kept})]
    assert r["codec"] == domain and r["qz7"] == 1234 and r["orig"] == len(TABLE)


def test_none_delimiter_is_passed_on(tmp_path, monkeypatch):
    src = tmp_path / "a.log"
    src.write_bytes(LOG)
    compress = Recorder(10)
    monkeypatch.setattr(qz7, "auto_select", Recorder(("log", None)))
    monkeypatch.setattr(qz7, "compress", compress)
    qz7_migrate._encode_one(job(src, tmp_path / "a.qz7"))
    assert compress.calls[0][1] == {"delimiter": None, "quiet": True}


def test_real_gate_refusal_is_a_failed_result(tmp_path, refusing_log_codec, capsys):
    src = tmp_path / "a.log"
    src.write_bytes(LOG)
    dst = tmp_path / "o" / "a.log.qz7"
    r = qz7_migrate._encode_one(job(src, dst, codec="log"))
    assert list(r) == ["src", "ok", "err", "sec"]
    assert r["ok"] is False and r["err"] == "exit 2 (verify)" and r["src"] == str(src)
    assert "REFUSING TO TRUST THIS OUTPUT" in capsys.readouterr().out
    assert not dst.exists() and dst.parent.is_dir()  # no container; the folder stays


def test_an_archive_not_of_the_files_bytes_is_withdrawn(tmp_path, monkeypatch):
    # A write within one tick of the file system's clock after the file's last change
    # leaves its size and times as they were: the bytes the encoder read tell it. (A
    # file whose times are ahead of the clock may be in that tick whenever it is read.)
    src, other = tmp_path / "a.log", tmp_path / "other.log"
    src.write_bytes(LOG)
    os.utime(src, (time.time() + 3600,) * 2)
    other.write_bytes(LOG.replace(b"INFO", b"WARN"))
    real = qz7.compress
    monkeypatch.setattr(qz7, "compress", lambda domain, _, out, **kw: real(domain, str(other), out, **kw))
    dst = tmp_path / "o" / "a.log.qz7"
    r = qz7_migrate._encode_one(job(src, dst, codec="log"))
    assert list(r) == ["src", "ok", "err", "sec"]
    assert (r["ok"], r["err"]) == (False, "changed while it was read")
    assert not dst.exists() and dst.parent.is_dir() and src.read_bytes() == LOG


@pytest.mark.parametrize("raised,err", [
    (SystemExit(None), "exit None (verify)"),
    (SystemExit("why"), "exit why (verify)"),
    (KeyError("x"), "KeyError: 'x'"),
    (qz7.QZ7Error("bad"), "QZ7Error: bad"),
    # Memory is said against the budget, with the file's name and size.
    (MemoryError(), "MemoryError: not enough memory to compress a.log ({size:.1f} kB) within the 1 GiB budget: the "
                    "system gave the process less memory than that (a smaller --memory-budget or QZ7_MEMORY_BUDGET "
                    "keeps larger inputs on the bounded path)"),
])
def test_failures_become_results(tmp_path, monkeypatch, raised, err):
    src = tmp_path / "a.log"
    src.write_bytes(LOG)
    monkeypatch.delenv("QZ7_MEMORY_BUDGET", raising=False)
    monkeypatch.setattr(qz7, "compress", Recorder(effect=raised))
    r = qz7_migrate._encode_one(job(src, tmp_path / "a.qz7", codec="log"))
    assert r["err"] == err.format(size=len(LOG) / 1e3) and r["ok"] is False


def test_bad_input_is_one_failed_result(tmp_path):
    (tmp_path / "in").mkdir()
    src = tmp_path / "in" / "a.log"
    src.write_bytes(LOG)
    (tmp_path / "blocker").write_bytes(b"")
    os.mkfifo(tmp_path / "in" / "pipe.log")
    cases = {
        "missing": (job(tmp_path / "in" / "nope.log", tmp_path / "x.qz7"),
                    f"FileNotFoundError: [Errno 2] No such file or directory: '{tmp_path}/in/nope.log'"),
        "file in the way": (job(src, tmp_path / "blocker" / "sub" / "a.log.qz7"),
                            f"NotADirectoryError: [Errno 20] Not a directory: '{tmp_path}/blocker/sub'"),
        "pipe": (job(tmp_path / "in" / "pipe.log", tmp_path / "p.qz7"),
                 f"ValueError: not a regular file: '{tmp_path}/in/pipe.log'"),
        "unknown domain": (job(src, tmp_path / "y.qz7", codec="Auto"), "ValueError: unknown domain: Auto"),
    }
    for what, (j, err) in cases.items():
        r = qz7_migrate._encode_one(j)
        assert (what, r["err"]) == (what, err) and r["ok"] is False
    assert src.read_bytes() == LOG


def test_destination_without_folder_goes_to_current_folder(tmp_path, monkeypatch):
    (tmp_path / "a.log").write_bytes(LOG)
    monkeypatch.chdir(tmp_path)
    r = qz7_migrate._encode_one(("a.log", "a.log.qz7", "log", "query"))
    assert r["ok"] and (tmp_path / "a.log.qz7").stat().st_size == r["qz7"]


def test_interruption_passes_through(tmp_path, monkeypatch):
    (tmp_path / "a.log").write_bytes(LOG)
    monkeypatch.setattr(qz7, "compress", Recorder(effect=KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        qz7_migrate._encode_one(job(tmp_path / "a.log", tmp_path / "a.qz7", codec="log"))


@pytest.mark.parametrize("bad,kind,message", [
    (("a", "b", "c"), ValueError, "not enough values to unpack (expected 4, got 3)"),
    (("a", "b", "c", "d", "e"), ValueError, "too many values to unpack (expected 4)"),
    (7, TypeError, "cannot unpack non-iterable int object"),
])
def test_a_job_of_the_wrong_shape_raises(bad, kind, message):
    with pytest.raises(kind, match=message.replace("(", r"\(").replace(")", r"\)")):
        qz7_migrate._encode_one(bad)


def test_job_function_pickles_by_reference():
    assert pickle.loads(pickle.dumps(qz7_migrate._encode_one)) is qz7_migrate._encode_one
