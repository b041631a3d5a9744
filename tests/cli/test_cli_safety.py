"""compress and decompress keep data safe when things go wrong: interrupts, file
system failures, memory running out, damaged OSM streams and non-UTF-8 OSM input."""
import hashlib
import lzma
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import qz7
from qz7_core import encode_signed_varint as sv
from fitted_xz import xz_compress

EARLIER = b"an earlier file that must survive"


def run(*argv):
    return qz7.main([str(a) for a in argv])


def exit_status(capsys, *argv):
    with pytest.raises(SystemExit) as e:
        run(*argv)
    return e.value.code, capsys.readouterr().err


# --- interrupts --------------------------------------------------------------------

def log_lines(n):
    return b"".join(b"2024-05-01 10:%02d:%02d host%d sshd[%d]: Accepted password for user%d from 10.0.%d.%d port %d\n"
                    % (i // 60 % 60, i % 60, i % 9, 1000 + i % 7919, i % 500, i % 256, i * 7 % 256, 40000 + i % 9999)
                    for i in range(n))


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    """A 30 MB log, and a framed container of it in 1 MB raw frames."""
    folder = tmp_path_factory.mktemp("inputs")
    block = log_lines(10_000)  # about 1 MB
    (folder / "big.log").write_bytes(block * 30)
    frame = b"\x01\x00" + xz_compress(block, preset=0)
    frames = (qz7.encode_varint(len(frame)) + frame) * 30
    digest = hashlib.sha256(block * 30).digest()
    (folder / "big.qz7").write_bytes(b"QZ7\x03\x03" + qz7.encode_varint(10_000) + frames + digest + qz7.INTEG_MAGIC)
    return folder


def start(modules, *argv, cwd):
    # SIGINT back at its default, whatever the test runner was started with, so the
    # interpreter in the child turns it into KeyboardInterrupt.
    return subprocess.Popen([sys.executable, str(modules / "qz7"), *map(str, argv)], cwd=cwd,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))


def wait_for_first_chunk(proc, folder):
    """Waits until the temporary file of the child's output in folder holds its first
    chunk, then stops the child there, so the signal arrives while work remains. A
    child that makes more than one temporary file fails at once."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and proc.poll() is None:
        made = [p for p in folder.iterdir() if p.name.startswith(".")]
        if len(made) > 1:
            proc.kill()
            pytest.fail(f"{len(made)} temporary files for one output")
        for p in made:
            try:
                if p.stat().st_size > 100:
                    proc.send_signal(signal.SIGSTOP)
                    return
            except FileNotFoundError:
                pass
        time.sleep(0.001)
    pytest.fail("the child never wrote its first chunk: " + proc.communicate()[1].decode())


@pytest.mark.parametrize("sig,status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)], ids=["SIGINT", "SIGTERM"])
@pytest.mark.parametrize("command", ["compress", "decompress"])
@pytest.mark.parametrize("locks", ["locks", "no locks"])  # no locks: a file system that refuses them
def test_an_interrupt_stops_within_a_chunk_and_keeps_the_destination(modules, inputs, tmp_path, monkeypatch,
                                                                     no_flock, locks, command, sig, status):
    if locks == "no locks":
        for name, value in no_flock.items():
            monkeypatch.setenv(name, value)
    dest = tmp_path / "dest"
    dest.write_bytes(EARLIER)
    if command == "compress":
        argv = ("compress", "log", inputs / "big.log", dest, "--stream", "--chunk-lines", "20000", "--preset", "0")
        report = "[log/stream]"
    else:
        argv = ("decompress", inputs / "big.qz7", dest)
        report = "decompressed ->"
    proc = start(modules, *argv, cwd=tmp_path)
    wait_for_first_chunk(proc, tmp_path)
    proc.send_signal(sig)
    proc.send_signal(signal.SIGCONT)
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == status, err.decode()
    assert report not in out.decode() and b"Traceback" not in err  # the work did not run to its end
    assert dest.read_bytes() == EARLIER
    assert os.listdir(tmp_path) == ["dest"]


def test_the_sigterm_handler_lasts_only_for_the_command(inputs, tmp_path):
    before = signal.getsignal(signal.SIGTERM)
    run("decompress", inputs / "big.qz7", tmp_path / "back.log")
    assert signal.getsignal(signal.SIGTERM) is before
    assert (tmp_path / "back.log").stat().st_size == 30 * len(log_lines(10_000))


# --- file system failures ------------------------------------------------------------

@pytest.fixture
def files(tmp_path):
    (tmp_path / "in.log").write_bytes(log_lines(300))
    run("compress", "log", tmp_path / "in.log", tmp_path / "in.qz7", "--preset", "0")
    (tmp_path / "folder").mkdir()
    return tmp_path


def read_only_folder(tmp_path):
    if os.geteuid() == 0:
        return Path("/sys")  # root writes anywhere else; sysfs takes no new files
    folder = tmp_path / "ro"
    folder.mkdir()
    folder.chmod(0o555)
    return folder


@pytest.mark.parametrize("command", ["compress", "compress --stream", "decompress"])
@pytest.mark.parametrize("case", ["missing_input", "read_only_folder", "output_is_a_directory", "disk_full"])
def test_file_system_failures_end_in_one_error_line(files, capsys, command, case):
    source = files / ("in.qz7" if command == "decompress" else "in.log")
    output = files / "out"
    what = {"missing_input": "No such file or directory", "read_only_folder": "Permission denied",
            "output_is_a_directory": "Is a directory", "disk_full": "No space left on device"}[case]
    if case == "missing_input":
        source = files / "missing"
        named = source
    elif case == "read_only_folder":
        output = named = read_only_folder(files) / "out"
    elif case == "output_is_a_directory":
        output = named = files / "folder"
    else:
        output = named = Path("/dev/full")
    before = sorted(os.listdir(files))
    argv = command.split() + (["log"] if command != "decompress" else []) + [source, output]
    status, err = exit_status(capsys, *argv, *(["--preset", "0"] if command != "decompress" else []))
    assert (status, err) == (2 if command == "decompress" else 1, f"error: {what}: {named}\n")
    assert sorted(os.listdir(files)) == before and not os.listdir(files / "folder")


# --- memory ---------------------------------------------------------------------------

MEMORY_CHILD = """
import resource, sys, qz7
vm = int([l for l in open("/proc/self/status") if l.startswith("VmSize")][0].split()[1]) * 1024
resource.setrlimit(resource.RLIMIT_AS, (vm + int(sys.argv[1]), resource.RLIM_INFINITY))
qz7.main(["decompress", sys.argv[2], sys.argv[3]])
"""


def huge_dictionary_raw_container():
    # An LZMA-alone header asking for a 768 MiB dictionary: within the decoder's
    # limit, beyond what the child may allocate.
    alone = bytearray(lzma.compress(b"tiny", format=lzma.FORMAT_ALONE))
    alone[1:5] = (768 << 20).to_bytes(4, "little")
    return b"QZ7\x02\xff\x00" + bytes(alone)


def big_stored_stream_container():
    # The stream is copied out of the container, then into a bytes object: the
    # third 100 MB allocation is the one that fails. (Stored streams are read only
    # behind a trailer, which is never reached.)
    return b"QZ7\x02\x03" + qz7.pack({"vars": bytes(100 << 20)}, 0, stored=["vars"])[0] + bytes(32) + qz7.INTEG_MAGIC


@pytest.mark.parametrize("container,room", [(huge_dictionary_raw_container, 300 << 20),
                                            (big_stored_stream_container, 250 << 20)],
                         ids=["decoder_allocation", "bytes_object"])
def test_running_out_of_memory_is_reported_as_memory(tmp_path, container, room):
    src = tmp_path / "f.qz7"
    src.write_bytes(container())
    r = subprocess.run([sys.executable, "-c", MEMORY_CHILD, str(room), str(src), str(tmp_path / "out")],
                       capture_output=True, text=True)
    size = src.stat().st_size
    shown = f"{size / 1e6:.1f} MB" if size >= 1e6 else f"{size} B"
    assert r.returncode == 2 and r.stderr.count("\n") == 1
    # The address-space limit, under the 1 GiB budget, is the budget in force: the line names it.
    assert re.match(rf"error: not enough memory to decompress f\.qz7 \({shown}\) within the [0-9.]+ MiB the system "
                    r"lets the process hold \(its address-space limit; the budget is 1 GiB\): the work needed more "
                    r"than that\n$", r.stderr), r.stderr
    assert not (tmp_path / "out").exists()


# --- OSM input -----------------------------------------------------------------------

def osm_document(name, comment):
    return (b'<?xml version="1.0" encoding="UTF-8"?>\n<osm version="0.6">\n'
            b'  <node id="1" version="1" timestamp="2012-01-05T10:00:00Z" lat="49.6" lon="6.1">\n'
            b'    <tag k="name" v="' + name + b'"/>\n  </node>\n'
            b'  <node id="2" version="1" timestamp="2012-01-05T10:00:00Z" lat="49.6" lon="6.2"/>\n'
            b"<!-- " + comment + b" -->\n</osm>\n")


def test_osm_input_that_is_not_utf8_is_kept_verbatim(tmp_path, capsys):
    latin1 = osm_document(b"caf\xe9", b"\xff\xfe a Latin-1 comment \xe9")
    (tmp_path / "in.osm").write_bytes(latin1)
    run("compress", "osm", tmp_path / "in.osm", tmp_path / "o.qz7", "--preset", "0")
    assert "  stats    : {'verbatim': 5, 'nodes': 1}" in capsys.readouterr().out.splitlines()
    run("decompress", tmp_path / "o.qz7", tmp_path / "back.osm")
    assert (tmp_path / "back.osm").read_bytes() == latin1


def test_an_osm_timestamp_out_of_range_is_a_corrupt_stream(tmp_path, capsys):
    (tmp_path / "in.osm").write_bytes(osm_document(b"cafe", b"fine"))
    streams, _, original = qz7.make_codec("osm").encode(str(tmp_path / "in.osm"))
    streams["n_ts"] = sv(-(2 ** 64)) + sv(0)
    blob = b"QZ7\x02\x02" + qz7.pack(streams, 0)[0] + hashlib.sha256(original).digest() + qz7.INTEG_MAGIC
    (tmp_path / "bad.qz7").write_bytes(blob)
    status, err = exit_status(capsys, "decompress", tmp_path / "bad.qz7", tmp_path / "back.osm")
    assert (status, err) == (2, "error: damaged archive: timestamp out of range\n")
    assert not (tmp_path / "back.osm").exists()
