"""The bounded path's frames learn from the frames before them: a log that repeats itself
costs about what one xz stream of the whole of it costs, every frame decodes with what
the archive holds before it, the bytes do not depend on how many frames are encoded side
by side, and framed archives written before still decode."""
import hashlib
import lzma
import os
import random
import re
import subprocess
import sys
from pathlib import Path

import pytest

import qz7
from memory_inputs import program

BUDGET = "160M"  # 10 MB of log take the bounded path in frames of about 1 MB, two at a time
DATA = Path(__file__).parent / "data"


def qz7_cli(modules, *args, threads=None):
    env = {**os.environ, "QZ7_MEMORY_BUDGET": BUDGET}
    if threads is not None:
        env["QZ7_THREADS"] = str(threads)
    return subprocess.run(program(modules, "qz7", *map(str, args)), capture_output=True, text=True, env=env)


def frame_ends(blob):
    """(kind, offset after the frame) of every frame of a framed archive with its trailer."""
    assert blob[:4] == qz7.MAGIC_STREAM
    _, pos = qz7.decode_varint(blob, 5)
    frames = []
    while pos < len(blob) - 36:
        length, pos = qz7.decode_varint(blob, pos)
        frames.append((blob[pos], pos + length))
        pos += length
    assert pos == len(blob) - 36
    return frames


@pytest.fixture(scope="module")
def repeated(corpus, modules, tmp_path_factory):
    """A real log repeated 48 times (10 MB), as the days of one service repeat, and its
    bounded archive, with the report that made it."""
    folder = tmp_path_factory.mktemp("repeated")
    src = folder / "days.log"
    src.write_bytes((corpus / "logs" / "OpenSSH_2k.log").read_bytes() * 48)
    out = folder / "days.qz7"
    r = qz7_cli(modules, "compress", "log", src, out, "--preset", "6")
    assert r.returncode == 0, r.stderr
    assert "the framed stream container, " in r.stdout
    return src, out, r.stdout


def test_a_repeated_log_costs_what_one_xz_stream_of_it_costs(modules, repeated, tmp_path):
    src, out, _ = repeated
    data = src.read_bytes()
    assert len(frame_ends(out.read_bytes())) >= 4
    assert out.stat().st_size <= 1.3 * len(lzma.compress(data, preset=6))
    back = tmp_path / "back.log"
    r = qz7_cli(modules, "decompress", out, back)
    assert r.returncode == 0, r.stderr
    assert back.read_bytes() == data


def test_each_frame_decodes_with_the_frames_before_it(repeated, tmp_path, capsys):
    # The archive cut after any frame, with the digest of the lines its frames hold,
    # decodes to those lines: a frame needs nothing but the archive before it.
    src, out, _ = repeated
    lines, blob = src.read_bytes().splitlines(keepends=True), out.read_bytes()
    chunk_lines, _ = qz7.decode_varint(blob, 5)
    frames = frame_ends(blob)
    assert {kind for kind, _ in frames[1:]} <= {0x10, 0x11}
    for k, (_, end) in enumerate(frames, 1):
        prefix = b"".join(lines[:k * chunk_lines])
        part, back = tmp_path / "part.qz7", tmp_path / "part.log"
        part.write_bytes(blob[:end] + hashlib.sha256(prefix).digest() + qz7.INTEG_MAGIC)
        qz7.decompress(str(part), str(back))
        assert back.read_bytes() == prefix


@pytest.mark.parametrize("where", [0.3, 0.6, 0.95])
def test_a_damaged_frame_is_an_error_never_other_bytes(modules, repeated, tmp_path, where):
    _, out, _ = repeated
    blob = bytearray(out.read_bytes())
    frames = frame_ends(bytes(blob))
    start = frames[0][1]
    at = start + int((len(blob) - 36 - start) * where)
    blob[at] ^= 0x20
    bad, back = tmp_path / "bad.qz7", tmp_path / "back.log"
    bad.write_bytes(bytes(blob))
    r = qz7_cli(modules, "decompress", bad, back)
    assert r.returncode != 0 and r.stderr.startswith("error: ") and not back.exists()


def test_frames_side_by_side_give_the_bytes_of_frames_one_at_a_time(modules, repeated, tmp_path):
    src, out, report = repeated
    side_by_side = re.search(r"up to (\d+) chunks at a time", report)
    assert side_by_side and int(side_by_side[1]) >= 2, report
    serial = tmp_path / "serial.qz7"
    r = qz7_cli(modules, "compress", "log", src, serial, "--preset", "6", threads=1)
    assert r.returncode == 0, r.stderr
    assert serial.read_bytes() == out.read_bytes()


# Compresses argv[1] into argv[2] in this process and prints the CPU seconds of this
# (the main) thread and of the whole process while it ran.
CPU_OF_THE_CALLER = """
import os, resource, sys
import qz7
def mine():
    fields = open(f"/proc/self/task/{os.getpid()}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
def everyone():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime
m, e = mine(), everyone()
qz7.compress("log", sys.argv[1], sys.argv[2], 6, quiet=True)
print(mine() - m, everyone() - e)
"""


def test_the_chunks_compress_beside_the_thread_that_reads_them(modules, tmp_path):
    # 11 MB of a log whose values vary at random, in frames of about 1 MB: while threads
    # are allowed, every chunk's forms compress on threads of their own and the caller
    # only reads, checks and writes. (It compressed the raw form of every chunk given both
    # forms itself, after their directories, a third of the work, and the chunks behind
    # waited for it.)
    r = random.Random(5)
    words = ["GET", "POST", "user", "session", "cache", "miss", "hit", "db", "query", "ok", "failed", "retry"]
    src = tmp_path / "varied.log"
    with open(src, "w") as f:
        for i in range(110_000):
            f.write(f"2026-12-{1 + i % 28:02d}T{r.randrange(24):02d}:{r.randrange(60):02d}:{r.randrange(60):02d} "
                    f"host{r.randrange(40)} app[{r.randrange(99999)}]: {r.choice(words)} {r.choice(words)} "
                    f"id={r.getrandbits(48):x} took {r.random() * 900:.2f} ms from 10.{r.randrange(256)}."
                    f"{r.randrange(256)}.{r.randrange(256)}\n")
    out = tmp_path / "varied.qz7"
    env = {**os.environ, "QZ7_MEMORY_BUDGET": BUDGET, "PYTHONPATH": str(modules)}
    env.pop("QZ7_THREADS", None)
    got = subprocess.run([sys.executable, "-c", CPU_OF_THE_CALLER, src, out], capture_output=True, text=True, env=env)
    assert got.returncode == 0, got.stderr
    caller, process = map(float, got.stdout.split())
    assert out.read_bytes()[:4] == qz7.MAGIC_STREAM
    assert caller < 0.15 * process, f"the caller spent {caller:.1f} s of the {process:.1f} s of CPU"
    back = tmp_path / "back.log"
    qz7.decompress(str(out), str(back), quiet=True)
    assert back.read_bytes() == src.read_bytes()


def test_a_framed_archive_written_before_priming_still_decodes(corpus, tmp_path):
    # Written by the framed writer before frames were primed: two directory frames and a
    # raw one, 1,000 lines each (the corpus log's first thousand lines, a thousand
    # random ones, its next thousand).
    archive = DATA / "framed_written_before_priming.qz7"
    assert [kind for kind, _ in frame_ends(archive.read_bytes())] == [0, 1, 0]
    back = tmp_path / "back.log"
    qz7.decompress(str(archive), str(back))
    lines = back.read_bytes().splitlines(keepends=True)
    log = (corpus / "logs" / "OpenSSH_2k.log").read_bytes().splitlines(keepends=True)
    assert len(lines) == 3000 and lines[:1000] == log[:1000] and lines[2000:] == log[1000:2000]
