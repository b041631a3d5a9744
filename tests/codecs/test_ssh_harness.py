"""The developer harness of codec_ssh: harness blob, report and command line."""
import lzma
import subprocess
import sys

import pytest

from codec_ssh import LosslessSSH, decode_varint, deserialize, main, run, serialize
from fitted_xz import xz_compress

NAMES = ["meta", "templates", "flags", "months", "days", "times", "hosts", "pids", "template_ids", "vars", "rawmsgs",
         "verbatim"]
LOG = b"Dec 10 06:55:46 h sshd[1]: Connection closed by 1.2.3.4 [preauth]\nDec 10 06:55:47 h sshd[2]: bye\nfree text\n"


def streams_of(**extra):
    streams = {name: name.encode() * i for i, name in enumerate(NAMES)}
    streams.update(extra)
    return streams


def records(blob):
    """(name, payload) pairs of a blob, read with the shared varint reader."""
    count, pos = decode_varint(blob, 0)
    out = []
    for _ in range(count):
        n, pos = decode_varint(blob, pos)
        name, pos = blob[pos:pos + n].decode("ascii"), pos + n
        c, pos = decode_varint(blob, pos)
        out.append((name, blob[pos:pos + c]))
        pos += c
    assert pos == len(blob)
    return out


def test_blob_layout_in_fixed_order_whatever_the_mapping_order():
    streams = dict(reversed(list(streams_of(extra=b"not written").items())))
    blob, sizes = serialize(streams, preset=0)
    assert blob[0] == 0x0C
    assert [(n, p) for n, p in records(blob)] == [(n, xz_compress(streams[n], preset=0)) for n in NAMES]
    assert list(sizes) == NAMES
    assert sizes["vars"] == (len(streams["vars"]), len(xz_compress(streams["vars"], preset=0)))
    assert list(deserialize(blob).items()) == [(n, streams[n]) for n in NAMES]


def test_default_preset_is_9():
    # A stream that presets 0 and 9 compress differently (tiny ones come out the same).
    streams = streams_of(vars=bytes(range(256)) * 64 + b"".join(b"%d " % (i * 7919 % 10007) for i in range(20000)))
    assert serialize(streams)[0] == serialize(streams, 9)[0] != serialize(streams, 0)[0]


@pytest.mark.parametrize("preset,error", [(10, lzma.LZMAError), (-1, OverflowError), (2**32, OverflowError),
                                          ("9", TypeError)])
def test_bad_preset(preset, error):
    with pytest.raises(error):
        serialize(streams_of(), preset)


def test_missing_stream_is_a_key_error():
    streams = streams_of()
    del streams["pids"]
    with pytest.raises(KeyError, match="pids"):
        serialize(streams, 0)


def test_deserialize_edges():
    blob, _ = serialize(streams_of(), 0)
    assert deserialize(b"\x00") == {}
    assert deserialize(blob + b"trailing bytes") == deserialize(blob)
    one = xz_compress(b"first", preset=0)
    two = xz_compress(b"second", preset=0)
    dup = b"\x02" + b"\x01a" + bytes([len(one)]) + one + b"\x01a" + bytes([len(two)]) + two
    assert deserialize(dup) == {"a": b"second"}


@pytest.mark.parametrize("blob,error,message", [
    (b"", ValueError, "truncated varint"),
    (b"\x02\x01a" + bytes([len(xz_compress(b""))]) + xz_compress(b""), ValueError, "truncated varint"),
    (b"\xff" * 10, ValueError, "varint too long"),
    (b"\x01\x01\xe9\x00", UnicodeDecodeError, "ascii"),
    (b"\x01\x01a\x05abcde", lzma.LZMAError, "^Input format not supported by decoder$"),
    (b"\x01\x01a\x7f" + xz_compress(b"x")[:-3], lzma.LZMAError, "ended before the end-of-stream marker"),  # a length past the end takes what is there
])
def test_deserialize_errors(blob, error, message):
    with pytest.raises(error, match=message):
        deserialize(blob)


def write(tmp_path, name, data):
    path = tmp_path / name
    path.write_bytes(data)
    return path


def catalogue(tmp_path):
    return write(tmp_path, "t.csv", b"EventId,EventTemplate\nE1,Connection closed by <*> [preauth]\n")


def expected_report(path, csv, data, preset):
    """The report lines, rebuilt from the harness functions and the interpreter's formatting."""
    codec = LosslessSSH(str(csv))
    streams, stats, _ = codec.encode(str(path))
    blob, sizes = serialize(streams, preset)
    lzma_size = len(xz_compress(data, preset=preset))
    pct = lambda n: f"{n / len(data) * 100:.2f}%" if data else "n/a"  # noqa: E731
    wins = len(blob) < lzma_size
    delta = (lzma_size / len(blob) - 1) * 100 if wins else (len(blob) / lzma_size - 1) * 100
    return [
        "",
        f"=== Lossless SSH: {path.name} ===",
        f"Original:            {len(data):>12,} bytes",
        f"Lines: {stats['lines']:,} | templated: {stats['templated']:,} | structured-raw: "
        f"{stats['structured_raw']:,} | verbatim: {stats['verbatim']:,}",
        "",
        "Per-stream (raw -> lzma):",
        *[f"  {name:14s} {raw:>12,} -> {comp:>10,}" for name, (raw, comp) in sizes.items()],
        "",
        f"QZ-7 lossless:       {len(blob):>12,} bytes  ({pct(len(blob))} of original)",
        f"plain LZMA (preset{preset}): {lzma_size:>12,} bytes  ({pct(lzma_size)} of original)",
        f"Winner: {'QZ-7 WINS' if wins else 'LZMA WINS'} by {abs(delta):.1f}%",
        "",
        "LOSSLESS (byte-for-byte): True",
    ], (True, len(blob), lzma_size)


@pytest.mark.parametrize("data", [LOG, b""], ids=["log", "empty_input_prints_na"])
def test_run_report(tmp_path, capsys, data):
    path, csv = write(tmp_path, "sub.log", data), catalogue(tmp_path)
    lines, result = expected_report(path, csv, data, 0)
    assert run(str(path), str(csv), 0) == result
    assert capsys.readouterr().out.split("\n")[:-1] == lines


def test_main_takes_its_arguments_in_order(tmp_path, capsys):
    path, csv = write(tmp_path, "x.log", LOG), catalogue(tmp_path)
    assert main([str(path), str(csv), "0", "ignored"]) == 0
    assert capsys.readouterr().out.split("\n")[:-1] == expected_report(path, csv, LOG, 0)[0]


def test_main_without_catalogue_templates_nothing(tmp_path, capsys):
    path = write(tmp_path, "x.log", LOG)
    main([str(path), "", "0"])
    assert "Lines: 3 | templated: 0 | structured-raw: 2 | verbatim: 1" in capsys.readouterr().out


def test_main_defaults_to_files_under_data_sets(tmp_path, monkeypatch, capsys):
    (tmp_path / "data_sets").mkdir()
    write(tmp_path / "data_sets", "SSH.log", LOG)
    write(tmp_path / "data_sets", "OpenSSH_2k.log_templates.csv", catalogue(tmp_path).read_bytes())
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(sys, "argv", ["codec_ssh"])
    assert main() == 0
    out = capsys.readouterr().out
    assert "=== Lossless SSH: SSH.log ===" in out and "plain LZMA (preset9): " in out and "templated: 1 " in out


@pytest.mark.parametrize("args,error_line", [
    (["{log}", "{csv}", "x"], "error: the xz preset is not a whole number: 'x'"),
    (["{log}", "{tmp}/absent.csv"], "error: No such file or directory: {tmp}/absent.csv"),
    (["{tmp}/absent.log", "{csv}"], "error: No such file or directory: {tmp}/absent.log"),
    (["{log}", "{csv}", "10"], "error: Invalid or unsupported options"),
])
def test_main_errors_print_one_line_and_no_report(tmp_path, capsys, args, error_line):
    values = dict(log=write(tmp_path, "x.log", LOG), csv=catalogue(tmp_path), tmp=tmp_path)
    with pytest.raises(SystemExit) as e:
        main([a.format(**values) for a in args])
    assert (e.value.code, *capsys.readouterr()) == (1, "", error_line.format(**values) + "\n")


def tool(modules, *args, cwd):
    return subprocess.run([sys.executable, str(modules / "qz7-tool"), "codec_ssh", *map(str, args)], cwd=cwd,
                          capture_output=True, text=True)


def test_command_line_on_the_real_log(modules, corpus, tmp_path):
    log = corpus / "logs" / "OpenSSH_2k.log"
    r = tool(modules, log, corpus / "logs" / "OpenSSH_2k.log_templates.csv", 1, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    out = r.stdout.split("\n")
    assert out[1] == "=== Lossless SSH: OpenSSH_2k.log ==="
    assert out[2] == f"Original:            {log.stat().st_size:>12,} bytes"
    assert out[3] == "Lines: 2,000 | templated: 2,000 | structured-raw: 0 | verbatim: 0"
    assert out[-4].startswith("Winner: QZ-7 WINS by ")
    assert out[-2] == "LOSSLESS (byte-for-byte): True" and out[-1] == ""


@pytest.mark.parametrize("args,status,stderr", [
    (["{tmp}/empty.log", "", "0"], 0, ""),
    (["{tmp}/empty.log", "", "nine"], 1, "error: the xz preset is not a whole number: 'nine'\n"),
    (["{tmp}/absent.log", ""], 1, "error: No such file or directory: {tmp}/absent.log\n"),
])
def test_command_line_exit_status(modules, tmp_path, args, status, stderr):
    write(tmp_path, "empty.log", b"")
    r = tool(modules, *[a.format(tmp=tmp_path) for a in args], cwd=tmp_path)
    assert (r.returncode, r.stderr) == (status, stderr.format(tmp=tmp_path))
    if status == 0:
        assert "(n/a of original)" in r.stdout and r.stdout.endswith("LOSSLESS (byte-for-byte): True\n")


@pytest.mark.parametrize("first,second", [
    (b"abc'def\n\x01tail", b"abc'dXf\n\x01tail"),
    (b"same start\n", b"same start\nand more"),
], ids=["differing_byte", "prefix"])
def test_differing_rebuild_is_reported_not_raised(tmp_path, capsys, first, second):
    """run reads its input twice (for the comparison, then to encode). The input is a
    link to a pipe that is repointed to a second pipe while the first read is still
    open, so the two reads see different bytes and the rebuild differs."""
    import os
    import threading

    pipes = [tmp_path / "a.pipe", tmp_path / "b.pipe"]
    for p in pipes:
        os.mkfifo(p)
    link = tmp_path / "input.log"
    os.symlink(pipes[0], link)

    def feed():
        with open(pipes[0], "wb") as f:
            f.write(first)
            os.symlink(pipes[1], tmp_path / "next")
            os.replace(tmp_path / "next", link)
        with open(pipes[1], "wb") as f:
            f.write(second)

    writer = threading.Thread(target=feed, daemon=True)
    writer.start()
    lossless, _, _ = run(str(link), "", 0)
    writer.join(timeout=10)
    out = capsys.readouterr().out.split("\n")
    assert not lossless
    diff = next((i for i, (a, b) in enumerate(zip(first, second)) if a != b), None)
    tail = [f"  len original={len(first)} decoded={len(second)}", ""]
    if diff is not None:
        tail.insert(0, f"  first diff at byte {diff}: orig={first[diff:diff + 40]!r} dec={second[diff:diff + 40]!r}")
    assert out[-len(tail) - 1:] == ["LOSSLESS (byte-for-byte): False", *tail]
